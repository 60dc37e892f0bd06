// The audit table and its records (see audit.h).
#include "audit.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "host/database.h"
#include "hostlib/db/database_config.h"
#include "hostlib/db/pg_session.h"

namespace ptzd {

namespace {

// Index order must match the AuditAction enumerators, because Name indexes this array by the
// enumerator's value and ParseAuditAction turns an index back into an enumerator. A new action
// needs the same position in both, e.g. kPatrolCreate is 4 and gives "patrol-create".
const char* const kActionNames[] = {"run",           "stop",          "hold",
                                    "release",       "patrol-create", "patrol-change",
                                    "patrol-delete", "schedule-add",  "schedule-remove",
                                    "camera-add",    "camera-change", "camera-remove",
                                    "manual move",   "preset"};
// Derived from the array, so ParseAuditAction's loop covers any name added to it (14 here).
constexpr int kActions = sizeof kActionNames / sizeof kActionNames[0];
// In AuditOutcome order; these spellings are exactly the ones the outcome CHECK in kAuditSchemaSql
// accepts, so a new outcome needs both changed or its inserts are rejected.
const char* const kOutcomeNames[] = {"accepted", "refused", "failed"};
// Names pruning's transaction lock among every session of the database.
constexpr int64_t kPruneLock = 0x7074'7a61'7564'6974;  // "ptzaudit"

}  // namespace

// Every statement is IF NOT EXISTS, so running it again changes nothing. The warning level hides
// the notices those clauses raise for objects already there. The '' default gives existing request
// rows the actor column. The index on at serves pruning by cutoff, and the one on (camId, id)
// serves a camera's records in id order.
const char kAuditSchemaSql[] =
    "SET client_min_messages = warning;\n"
    "ALTER TABLE camera_request ADD COLUMN IF NOT EXISTS actor text NOT NULL DEFAULT '';\n"
    "CREATE TABLE IF NOT EXISTS audit_log (\n"
    "    id      bigserial   PRIMARY KEY,\n"
    "    at      timestamptz NOT NULL DEFAULT clock_timestamp(),\n"
    "    actor   text        NOT NULL,\n"
    "    action  text        NOT NULL,\n"
    "    camId   integer     NOT NULL DEFAULT 0,\n"
    "    detail  text        NOT NULL DEFAULT '',\n"
    "    outcome text        NOT NULL CHECK (outcome IN ('accepted', 'refused', 'failed')),\n"
    "    reason  text        NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS audit_log_at ON audit_log (at);\n"
    "CREATE INDEX IF NOT EXISTS audit_log_camid ON audit_log (camId, id);\n";

// The boolean is cast to int so the single value reads back as the text "1" that EnsureAuditSchema
// compares with.
const char kAuditSchemaCheckSql[] =
    "SELECT (to_regclass('audit_log') IS NOT NULL AND EXISTS (SELECT 1 FROM "
    "information_schema.columns WHERE table_name = 'camera_request' AND column_name = 'actor' "
    "AND table_schema = current_schema()))::int AS ok;";

// The enumerator's value is the array index, e.g. kMove (12) gives "manual move".
const char* Name(AuditAction action) { return kActionNames[static_cast<int>(action)]; }

// Exact, case-sensitive comparison with each name in turn; an unknown or empty name gives nullopt.
std::optional<AuditAction> ParseAuditAction(const std::string& name) {
    for (int i = 0; i < kActions; ++i)
        if (name == kActionNames[i]) return static_cast<AuditAction>(i);
    return std::nullopt;
}

const char* Name(AuditOutcome outcome) { return kOutcomeNames[static_cast<int>(outcome)]; }

// The text fields go through PgSession::Literal and camId as a plain number. The reason is cut to
// its first 1000 bytes. at is left to its column default, clock_timestamp().
std::string AuditInsertSql(const AuditRecord& r) {
    return "INSERT INTO audit_log (actor, action, camId, detail, outcome, reason) VALUES (" +
           PgSession::Literal(r.actor) + ", " + PgSession::Literal(Name(r.action)) + ", " +
           std::to_string(r.camId) + ", " + PgSession::Literal(r.detail) + ", " +
           PgSession::Literal(Name(r.outcome)) + ", " +
           PgSession::Literal(r.reason.substr(0, 1000)) + ");";
}

bool EnsureAuditSchema(std::string* error) {
    // Once there, it stays: a process looks only until it has seen it.
    static std::atomic<bool> seen{false};
    // seen is only ever set to true, so after one success no later call queries the database.
    if (seen) return true;
    std::vector<std::vector<std::string>> rows;
    // A failed check query or a 0 is not final: the schema statements are then tried.
    if (HostDBQuery(kAuditSchemaCheckSql, {"ok"}, &rows) == 0 &&
        !rows.empty() && rows[0][0] == "1")
        return seen = true;
    if (OvDBExecute(kAuditSchemaSql) == 0) return seen = true;
    if (error != nullptr) *error = "the audit table could not be made (run 'ptzpatrol init-db')";
    return false;
}

// The lock is transaction-scoped, so it is released when the statement's transaction ends. While
// another session holds it, got is false, the DELETE matches nothing and the result is -1.
// Otherwise the oldest rows go first: 1200 old rows with batch 500 take three calls, returning
// 500, 500 and 200.
std::string PruneAuditSql(int64_t cutoffEpoch, int batch) {
    return "WITH lock AS (SELECT pg_try_advisory_xact_lock(" + std::to_string(kPruneLock) +
           ") AS got), gone AS (DELETE FROM audit_log WHERE (SELECT got FROM lock) AND id IN "
           "(SELECT id FROM audit_log WHERE at < to_timestamp(" + std::to_string(cutoffEpoch) +
           ") ORDER BY at LIMIT " + std::to_string(batch) +
           ") RETURNING 1) SELECT CASE WHEN (SELECT got FROM lock) THEN (SELECT count(*) FROM "
           "gone) ELSE -1 END;";
}

// Uses the effective uid. getpwuid_r writes the entry's strings into the 16384-byte buffer. When
// the lookup fails or finds no entry, uid 1000 gives "uid 1000".
std::string UnixUserName() {
    const uid_t uid = geteuid();
    std::vector<char> buffer(16384);
    struct passwd pw, *found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

}  // namespace ptzd
