// The version of our tables (hostlib/db/schema.sql keeps it in ptz_schema).
// `ptzpatrol init-db` brings an older database up to it in place; the
// service refuses to start on an older one.
#ifndef HOSTLIB_SCHEMA_VERSION_H
#define HOSTLIB_SCHEMA_VERSION_H

#include <string>

// Raised with every change to schema.sql, together with the number there.
// 1: the tables before versions were kept; 2: per-step values, park and
// steering, event sources and actions, preset data.
constexpr int kSchemaVersion = 2;

// The version of the database's tables: 0 when it has none of ours, 1 when
// they were made before versions were kept. 0: *version set; -1: a statement
// failed (*error).
int HostSchemaVersion(int* version, std::string* error = nullptr);

#endif  // HOSTLIB_SCHEMA_VERSION_H
