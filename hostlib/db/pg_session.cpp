// A connection of its own for LISTEN/NOTIFY and urgent statements.
#include "hostlib/db/pg_session.h"

#include <errno.h>
#include <poll.h>

#include <climits>

#include "hostlib/db/pg_conn.h"

namespace {

// libpq's message on one line.
std::string OneLine(const char* message) {
    std::string line;
    for (const char* p = message ? message : ""; *p; ++p) {
        const char c = *p == '\n' || *p == '\r' || *p == '\t' ? ' ' : *p;
        if (!(c == ' ' && (line.empty() || line.back() == ' '))) line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

PgSession::PgSession() = default;
PgSession::~PgSession() { Close(); }

bool PgSession::IsOpen() const { return conn_ != nullptr; }

void PgSession::Close() {
    conn_.reset();
    pending_.clear();
}

void PgSession::Fail(const std::string& what) {
    const std::string why = conn_ != nullptr ? OneLine(PQerrorMessage(conn_.get())) : "";
    error_ = why.empty() ? what : what + ": " + why;
}

bool PgSession::Open(Clock::time_point deadline) {
    Close();
    hostdb::ConnPtr conn = hostdb::Connect(hostdb::ConnInfo(), deadline);
    if (!conn) {
        error_ = "out of memory";
        return false;
    }
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        const std::string why = OneLine(PQerrorMessage(conn.get()));
        error_ = why.empty() ? "no answer in time" : why;
        return false;
    }
    if (PQsetnonblocking(conn.get(), 1) != 0) {
        error_ = "cannot make the connection non-blocking";
        return false;
    }
    conn_ = std::move(conn);
    return true;
}

bool PgSession::Exec(const std::string& sql, Clock::time_point deadline, Rows* rows) {
    if (conn_ == nullptr) {
        error_ = "not connected";
        return false;
    }
    const hostdb::PgResult res = hostdb::ExecBounded(conn_.get(), sql, deadline);
    if (!res) {
        Fail(hostdb::Clock::now() >= deadline ? "no answer in time" : "connection lost");
        Close();
        return false;
    }
    Collect();
    if (hostdb::IsError(res.get())) {
        error_ = OneLine(PQresultErrorMessage(res.get()));
        // An error inside a transaction leaves nothing open: simple queries
        // roll back on their own. A broken connection is closed.
        if (PQstatus(conn_.get()) != CONNECTION_OK) Close();
        return false;
    }
    if (rows != nullptr) {
        rows->clear();
        const int n = PQntuples(res.get()), cols = PQnfields(res.get());
        for (int r = 0; r < n; ++r) {
            std::vector<std::string> row;
            row.reserve(static_cast<size_t>(cols));
            for (int c = 0; c < cols; ++c) row.emplace_back(PQgetvalue(res.get(), r, c));
            rows->push_back(std::move(row));
        }
    }
    return true;
}

void PgSession::Collect() {
    while (PGnotify* n = PQnotifies(conn_.get())) {
        pending_.push_back({n->relname ? n->relname : "", n->extra ? n->extra : ""});
        PQfreemem(n);
    }
}

bool PgSession::Wait(Clock::time_point deadline, int wakeFd, std::vector<Notification>* out) {
    for (;;) {
        if (conn_ == nullptr) {
            error_ = "not connected";
            return false;
        }
        if (PQconsumeInput(conn_.get()) == 0) {
            Fail("connection lost");
            Close();
            return false;
        }
        Collect();
        if (!pending_.empty()) {
            for (Notification& n : pending_) out->push_back(std::move(n));
            pending_.clear();
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return true;
        struct pollfd fds[2] = {{PQsocket(conn_.get()), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int rc = poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(left < INT_MAX ? left : INT_MAX));
        if (rc < 0 && errno != EINTR) {
            Fail("poll failed");
            Close();
            return false;
        }
        if (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0) return true;
        if (rc == 0) return true;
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
