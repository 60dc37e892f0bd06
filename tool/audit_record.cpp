// ptzpatrol's audit records (see audit_record.h).
#include "audit_record.h"

#include <cstdio>

#include "tool.h"

namespace ptztool {

namespace {

// Process-wide state: at most one pending mark per run of the tool, filled in by the Mark
// functions and consumed by RecordAudit.
bool gMarked = false;
ptzd::AuditRecord gRecord;

}  // namespace

// Overwrites any earlier mark completely; a camera id of 0 can be filled in later by
// MarkAuditCamera.
void MarkAudit(ptzd::AuditAction action, int camId, const std::string& detail) {
    gMarked = true;
    gRecord.action = action;
    gRecord.camId = camId;
    gRecord.detail = detail;
}

// Does not set gMarked, so unless MarkAudit came first, RecordAudit writes nothing.
void MarkAuditCamera(int camId) { gRecord.camId = camId; }

void MarkAuditDetail(const std::string& detail) { gRecord.detail = detail; }

void RecordAudit(int code, const std::string& error) {
    // Without a database or its tables the insert cannot be written, so no attempt is made and no
    // note is printed.
    if (!gMarked || code == kDbUnavailable || code == kNoTables) return;
    // Cleared before writing, so a second call for the same run records nothing.
    gMarked = false;
    gRecord.actor = ptzd::UnixUserName();
    switch (code) {
        case kOk:
        case kInterrupted:  // accepted, then stopped by the user
            gRecord.outcome = ptzd::AuditOutcome::kAccepted;
            break;
        case kUsage:
        case kUnknownId:
        case kNoInput:
        case kBusy:
            gRecord.outcome = ptzd::AuditOutcome::kRefused;
            break;
        default:
            gRecord.outcome = ptzd::AuditOutcome::kFailed;
    }
    // An interrupted run is accepted, and its reason is fixed text instead of the error message.
    gRecord.reason = code == kInterrupted ? "stopped by a signal" : error;
    std::string why;
    // Only EnsureAuditSchema fills `why`; a failed insert prints the note with no reason after it.
    if (!ptzd::EnsureAuditSchema(&why) || OvDBExecute(ptzd::AuditInsertSql(gRecord)) != 0)
        fprintf(stderr, "ptzpatrol: note: the record of who did what was not written%s\n",
                why.empty() ? "" : (": " + why).c_str());
}

}  // namespace ptztool
