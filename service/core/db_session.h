// The ownership thread's database session, behind a narrow interface: the
// real one is a PgSession (hostlib/db/pg_session.h); a test's records the
// statements and answers them from a script.
#ifndef SERVICE_CORE_DB_SESSION_H
#define SERVICE_CORE_DB_SESSION_H

#include <string>
#include <vector>

#include "hostlib/db/pg_session.h"

namespace ptzd {

class DbSession {
public:
    using Clock = PgSession::Clock;
    using Rows = PgSession::Rows;
    using Notification = PgSession::Notification;

    virtual ~DbSession() = default;
    // As PgSession's: every call bounded by its deadline.
    virtual bool Open(Clock::time_point deadline) = 0;
    virtual bool IsOpen() const = 0;
    virtual bool Exec(const std::string& sql, Clock::time_point deadline, Rows* rows = nullptr) = 0;
    virtual bool Wait(Clock::time_point deadline, int wakeFd, std::vector<Notification>* out) = 0;
    virtual const std::string& Error() const = 0;
};

// A PostgreSQL session of its own.
class PgDbSession : public DbSession {
public:
    bool Open(Clock::time_point deadline) override { return session_.Open(deadline); }
    bool IsOpen() const override { return session_.IsOpen(); }
    bool Exec(const std::string& sql, Clock::time_point deadline, Rows* rows = nullptr) override {
        return session_.Exec(sql, deadline, rows);
    }
    bool Wait(Clock::time_point deadline, int wakeFd, std::vector<Notification>* out) override {
        return session_.Wait(deadline, wakeFd, out);
    }
    const std::string& Error() const override { return session_.Error(); }

private:
    PgSession session_;
};

}  // namespace ptzd

#endif  // SERVICE_CORE_DB_SESSION_H
