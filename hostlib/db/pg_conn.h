// libpq connections bounded in time, shared by the pool (database.cpp) and
// sessions of their own (pg_session.h). Internal to hostlib/db.
#ifndef HOSTLIB_DB_PG_CONN_H
#define HOSTLIB_DB_PG_CONN_H

#include <libpq-fe.h>

#include <chrono>
#include <string>

#include "hostlib/db/pg_handles.h"

namespace hostdb {

using Clock = std::chrono::steady_clock;

// Waits until the connection's socket is ready for `events`. 0: ready; -1
// at the deadline or on a poll error.
int WaitSocket(PGconn* conn, short events, Clock::time_point deadline);
// Drives a started connection attempt (connect or reset) to its end by the
// deadline. 0 when the connection is up, -1 else.
int FinishConnect(PGconn* conn, PostgresPollingStatusType (*pollOnce)(PGconn*),
                   Clock::time_point deadline);
// Opens a connection by the deadline (client_encoding UTF8, notices
// swallowed). Null only when out of memory; otherwise check PQstatus.
ConnPtr Connect(const std::string& conninfo, Clock::time_point deadline);
// Whether a result is an error.
bool IsError(const PGresult* res);
// Sends `sql` and collects its results by the deadline: the first error
// result, else the last one. Null when the connection failed or the deadline
// passed (the connection is then mid query and must be dropped).
PgResult ExecBounded(PGconn* conn, const std::string& sql, Clock::time_point deadline);
// The conninfo string in force (HostDBSetConnInfo; "" for the environment).
std::string ConnInfo();

}  // namespace hostdb

#endif  // HOSTLIB_DB_PG_CONN_H
