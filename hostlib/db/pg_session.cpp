// A connection of its own for LISTEN/NOTIFY and urgent statements.
#include "hostlib/db/pg_session.h"

#include <errno.h>
#include <poll.h>

#include <climits>

#include "hostlib/db/pg_conn.h"

namespace {

// libpq's message on one line.
std::string OneLine(const char* message) {
    // Newlines, carriage returns and tabs become spaces, runs of spaces collapse to one, and
    // leading and trailing spaces go: "FATAL:  bad\n" becomes "FATAL: bad".
    std::string line;
    for (const char* p = message ? message : ""; *p; ++p) {
        const char c = *p == '\n' || *p == '\r' || *p == '\t' ? ' ' : *p;
        if (!(c == ' ' && (line.empty() || line.back() == ' '))) line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// The reason of a failure, when the caller wants it; -1.
int Failed(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return -1;
}

}  // namespace

// conn_ stays null until Open succeeds.
PgSession::PgSession() = default;
PgSession::~PgSession() { Close(); }

bool PgSession::IsOpen() const { return conn_ != nullptr; }

// Pending notifications belong to the connection, so they are dropped with it.
void PgSession::Close() {
    conn_.reset();
    pending_.clear();
}

// Adds libpq's message for the connection, when there is one, after `what`.
void PgSession::Fail(const std::string& what, std::string* error) const {
    const std::string why = conn_ != nullptr ? OneLine(PQerrorMessage(conn_.get())) : "";
    Failed(error, why.empty() ? what : what + ": " + why);
}

int PgSession::Open(Clock::time_point deadline, std::string* error) {
    // Any earlier connection is closed first, so a failed Open leaves the session closed.
    Close();
    hostdb::ConnPtr conn = hostdb::Connect(hostdb::ConnInfo(), deadline);
    if (!conn) return Failed(error, "out of memory");
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        const std::string why = OneLine(PQerrorMessage(conn.get()));
        // An attempt that fails without a message is put down to the deadline.
        return Failed(error, why.empty() ? "no answer in time" : why);
    }
    // Makes libpq's sends return instead of blocking; on failure the local holder closes the
    // connection.
    if (PQsetnonblocking(conn.get(), 1) != 0)
        return Failed(error, "cannot make the connection non-blocking");
    conn_ = std::move(conn);
    return 0;
}

int PgSession::Exec(const std::string& sql, Clock::time_point deadline, Rows* rows,
                    std::string* error) {
    if (conn_ == nullptr) return Failed(error, "not connected");
    const hostdb::PgResult res = hostdb::ExecBounded(conn_.get(), sql, deadline);
    if (!res) {
        // A null result leaves the connection mid query; the clock tells a timeout from a lost
        // link, and the session is closed either way.
        Fail(hostdb::Clock::now() >= deadline ? "no answer in time" : "connection lost", error);
        Close();
        return -1;
    }
    // Notifications that arrived with the results are kept for the next Wait.
    Collect();
    if (hostdb::IsError(res.get())) {
        Failed(error, OneLine(PQresultErrorMessage(res.get())));
        // An error inside a transaction leaves nothing open: simple queries
        // roll back on their own. A broken connection is closed.
        if (PQstatus(conn_.get()) != CONNECTION_OK) Close();
        return -1;
    }
    if (rows != nullptr) {
        // Rows are replaced only on success; a SQL NULL reads as "" through PQgetvalue.
        rows->clear();
        const int n = PQntuples(res.get()), cols = PQnfields(res.get());
        for (int r = 0; r < n; ++r) {
            std::vector<std::string> row;
            row.reserve(static_cast<size_t>(cols));
            for (int c = 0; c < cols; ++c) row.emplace_back(PQgetvalue(res.get(), r, c));
            rows->push_back(std::move(row));
        }
    }
    return 0;
}

void PgSession::Collect() {
    // Moves libpq's queued notifications into pending_, freeing each one.
    while (PGnotify* n = PQnotifies(conn_.get())) {
        pending_.push_back({n->relname ? n->relname : "", n->extra ? n->extra : ""});
        PQfreemem(n);
    }
}

int PgSession::Wait(Clock::time_point deadline, int wakeFd, std::vector<Notification>* out,
                    std::string* error) {
    for (;;) {
        if (conn_ == nullptr) return Failed(error, "not connected");
        if (PQconsumeInput(conn_.get()) == 0) {
            Fail("connection lost", error);
            Close();
            return -1;
        }
        Collect();
        if (!pending_.empty()) {
            for (Notification& n : pending_) out->push_back(std::move(n));
            pending_.clear();
            return 0;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        struct pollfd fds[2] = {{PQsocket(conn_.get()), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int rc = poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(left < INT_MAX ? left : INT_MAX));
        // EINTR goes round the loop again with the time left recomputed.
        if (rc < 0 && errno != EINTR) {
            Fail("poll failed", error);
            Close();
            return -1;
        }
        if (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0) return 0;
        // Otherwise the socket is readable, and the next pass consumes its input.
        if (rc == 0) return 0;
    }
}

std::string PgSession::Literal(const std::string& text) {
    // An escape string: right whatever standard_conforming_strings says. A
    // NUL ends the text, as it would for libpq.
    std::string out = "E'";
    for (char c : text) {
        if (c == '\0') break;
        if (c == '\'' || c == '\\') out += c;
        out += c;
    }
    return out + "'";
}
