// Owning holders of libpq's handles: a connection closes with PQfinish and a
// result clears with PQclear when its holder goes. Declared over libpq's
// struct tags so that a header (pg_session.h) can hold one without pulling
// in libpq-fe.h; the deleters are defined in database.cpp.
#ifndef HOSTLIB_DB_PG_HANDLES_H
#define HOSTLIB_DB_PG_HANDLES_H

#include <memory>

struct pg_conn;
struct pg_result;

namespace hostdb {

struct ConnCloser {
    void operator()(pg_conn* c) const;
};
using ConnPtr = std::unique_ptr<pg_conn, ConnCloser>;

struct ResultClearer {
    void operator()(pg_result* r) const;
};
using PgResult = std::unique_ptr<pg_result, ResultClearer>;

}  // namespace hostdb

#endif  // HOSTLIB_DB_PG_HANDLES_H
