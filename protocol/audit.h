// Who did what: the audit table (audit_log) that the HTTP API and the
// ptzpatrol tool write a record to for every request and change they make,
// with who asked, what, for which camera, when and how it ended; and the
// request table's `actor` column, the name a request acts as (the hold's
// holder text). Read back by GET /api/v1/history; pruned by ptzpatrold
// (service/core/history_pruner.h).
#ifndef PROTOCOL_AUDIT_H
#define PROTOCOL_AUDIT_H

#include <cstdint>
#include <optional>
#include <string>

namespace ptzd {

// What was done; Name spells each as the table keeps it.
enum class AuditAction {
    kRun,
    kStop,
    kHold,
    kRelease,
    kPatrolCreate,
    kPatrolChange,
    kPatrolDelete,
    kScheduleAdd,
    kScheduleRemove,
    kCameraAdd,
    kCameraChange,
    kCameraRemove,
    kMove,          // "manual move": the operator steered the head
    kPresetChange,  // a preset saved, renamed, stored anew or removed
};
// "run", "stop", "hold", "release", "patrol-create", "patrol-change",
// "patrol-delete", "schedule-add", "schedule-remove", "camera-add",
// "camera-change", "camera-remove".
const char* Name(AuditAction action);
std::optional<AuditAction> ParseAuditAction(const std::string& name);

// How it ended: accepted (done), refused (the request was not valid or the
// owner would not: held camera, bad value ...), failed (the database, the
// camera or the owner failed).
enum class AuditOutcome { kAccepted, kRefused, kFailed };
const char* Name(AuditOutcome outcome);

struct AuditRecord {
    std::string actor;  // the acting name: a token's name, "local", a Unix user
    AuditAction action = AuditAction::kRun;
    int camId = 0;       // 0: of no one camera
    std::string detail;  // what it was about: "patrol 4", "300 s", ...
    AuditOutcome outcome = AuditOutcome::kAccepted;
    std::string reason;  // refused or failed: why
};

// The statement that writes `r`, stamped with the database's clock.
std::string AuditInsertSql(const AuditRecord& r);

// The statements that make the audit table and the request table's actor
// column where they are missing (additive: nothing existing changes).
extern const char kAuditSchemaSql[];
// One row, one value: 1 when both are there, else 0.
extern const char kAuditSchemaCheckSql[];
// Runs kAuditSchemaSql unless both are there already, through the host
// layer's pool. False: *error says why.
bool EnsureAuditSchema(std::string* error = nullptr);

// Deletes at most `batch` records stamped before `cutoffEpoch` (seconds),
// the oldest first, and only while no other session prunes (a transaction
// advisory lock): one row, the count deleted, or -1 when another prunes.
std::string PruneAuditSql(int64_t cutoffEpoch, int batch);

// The name of the Unix user this process runs as ("uid N" when it has none).
std::string UnixUserName();

}  // namespace ptzd

#endif  // PROTOCOL_AUDIT_H
