// ptzpatrol: the record of who did what (protocol/audit.h) for the commands
// that change something: a command marks itself, and main records it once
// it ended, as the Unix user the tool runs as, with its outcome from the
// exit code. Best effort: a record that cannot be written changes neither
// the command's output nor its exit code (a note on stderr says so).
#ifndef TOOL_AUDIT_RECORD_H
#define TOOL_AUDIT_RECORD_H

#include <string>

#include "protocol/audit.h"

namespace ptztool {

// Marks this run of the tool as `action` on camera `camId` (0: not yet known).
void MarkAudit(ptzd::AuditAction action, int camId, const std::string& detail = "");
void MarkAuditCamera(int camId);
void MarkAuditDetail(const std::string& detail);
// Records the mark, if any, for a command that ended with exit code `code`
// (`error`: its message); once. Nothing when the database was not reached.
void RecordAudit(int code, const std::string& error);

}  // namespace ptztool

#endif  // TOOL_AUDIT_RECORD_H
