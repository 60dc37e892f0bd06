// A PostgreSQL connection of its own, beside the pool of database.cpp: for
// LISTEN/NOTIFY (a notification reaches only the session that listens) and
// for statements that must not wait behind the pool's users (a lease renewal).
// Same settings as the pool (HostDBSetConnInfo or the libpq environment),
// client_encoding UTF8, and every call bounded by the deadline it is given.
//
// Not thread-safe: one thread uses a session at a time.
#ifndef HOSTLIB_DB_PG_SESSION_H
#define HOSTLIB_DB_PG_SESSION_H

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/db/pg_handles.h"

class PgSession {
public:
    using Clock = std::chrono::steady_clock;
    using Rows = std::vector<std::vector<std::string>>;  // values as text, "" for NULL
    struct Notification {
        std::string channel, payload;
    };

    PgSession();
    ~PgSession();
    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;

    // Opens the connection (closing one open before). 0: open; -1: not up by
    // the deadline (*error, when given, says why on one line).
    int Open(Clock::time_point deadline, std::string* error = nullptr);
    void Close();
    bool IsOpen() const;

    // Runs `sql` (several statements run as one transaction). The rows of the
    // last result go to *rows when given. 0: done; -1: it failed (*error says
    // why); when the connection broke or the deadline passed it is closed,
    // and a session that listened must Open and LISTEN again.
    int Exec(const std::string& sql, Clock::time_point deadline, Rows* rows = nullptr,
             std::string* error = nullptr);

    // Waits until a notification arrives, `wakeFd` (>= 0) is readable, or
    // the deadline passes; every notification received (also those that came
    // in during Exec) is appended to *out. 0: waited; -1: the connection
    // broke (it is closed; *error says how).
    int Wait(Clock::time_point deadline, int wakeFd, std::vector<Notification>* out,
             std::string* error = nullptr);

    // `text` as an SQL string literal, quotes included.
    static std::string Literal(const std::string& text);

private:
    void Collect();  // moves libpq's notifications into pending_
    // `what` with libpq's message, on one line, to *error when given.
    void Fail(const std::string& what, std::string* error) const;

    hostdb::ConnPtr conn_;
    std::deque<Notification> pending_;
};

#endif  // HOSTLIB_DB_PG_SESSION_H
