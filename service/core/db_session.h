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
    // As PgSession's, every call bounded by its deadline, but true when
    // done; on failure *error (when given) says why on one line.
    virtual bool Open(Clock::time_point deadline, std::string* error = nullptr) = 0;
    virtual bool IsOpen() const = 0;
    virtual bool Exec(const std::string& sql, Clock::time_point deadline, Rows* rows = nullptr,
                      std::string* error = nullptr) = 0;
    virtual bool Wait(Clock::time_point deadline, int wakeFd, std::vector<Notification>* out,
                      std::string* error = nullptr) = 0;
};

// A PostgreSQL session of its own.
class PgDbSession : public DbSession {
public:
    bool Open(Clock::time_point deadline, std::string* error = nullptr) override {
        return session_.Open(deadline, error) == 0;
    }
    bool IsOpen() const override { return session_.IsOpen(); }
    bool Exec(const std::string& sql, Clock::time_point deadline, Rows* rows = nullptr,
              std::string* error = nullptr) override {
        return session_.Exec(sql, deadline, rows, error) == 0;
    }
    bool Wait(Clock::time_point deadline, int wakeFd, std::vector<Notification>* out,
              std::string* error = nullptr) override {
        return session_.Wait(deadline, wakeFd, out, error) == 0;
    }

private:
    PgSession session_;
};

}  // namespace ptzd

#endif  // SERVICE_CORE_DB_SESSION_H
