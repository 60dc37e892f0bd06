// Requests and notifications between the tool and the instances (protocol.h).
#include "protocol.h"

#include <unistd.h>

#include "hostlib/db/pg_session.h"

namespace ptzd {

namespace {

// Indexed by RequestKind's value, so the order must stay that of the enum; each text is also what
// the request table stores.
const char* const kKindNames[] = {"run", "stop", "hold", "release", "move", "preset"};
// The count of kind names, which bounds ParseRequestKind's search.
constexpr int kKinds = sizeof kKindNames / sizeof kKindNames[0];
// Seven names in RequestState's order; ParseRequestState's loop bound is the literal 7.
const char* const kStateNames[] = {"queued", "running", "done",   "stopped",
                                   "failed", "refused", "expired"};

}  // namespace

// Uses the enum's value as an index with no range check, so only a declared enumerator may be
// passed.
const char* Name(RequestKind kind) { return kKindNames[static_cast<int>(kind)]; }
const char* Name(RequestState state) { return kStateNames[static_cast<int>(state)]; }

std::optional<RequestKind> ParseRequestKind(const std::string& name) {
    for (int i = 0; i < kKinds; ++i)
        if (name == kKindNames[i]) return static_cast<RequestKind>(i);
    return std::nullopt;
}

std::optional<RequestState> ParseRequestState(const std::string& name) {
    for (int i = 0; i < 7; ++i)
        if (name == kStateNames[i]) return static_cast<RequestState>(i);
    return std::nullopt;
}

bool IsFinal(RequestState state) {
    return state != RequestState::kQueued && state != RequestState::kRunning;
}

std::string QueueRequestSql(const RequestRow& r) {
    const std::string cam = std::to_string(r.camId);
    const bool actor = !r.actor.empty();  // the column only where it is needed
    const bool args = !r.args.empty();
    // Three statements: the INSERT, a notify on the request channel with the camera id as payload,
    // and currval of the table's id sequence, which gives the id this session's INSERT just drew.
    // Texts go through PgSession::Literal; numbers are written with to_string.
    return std::string("INSERT INTO camera_request (camId, kind, patrolId, seconds, target, sender") +
           (actor ? ", actor" : "") + (args ? ", args" : "") + ") VALUES (" + cam + ", " +
           PgSession::Literal(Name(r.kind)) +
           ", " + std::to_string(r.patrolId) + ", " + std::to_string(r.seconds) + ", " +
           std::to_string(r.target) + ", " + PgSession::Literal(r.sender) +
           (actor ? ", " + PgSession::Literal(r.actor) : "") +
           (args ? ", " + PgSession::Literal(r.args) : "") + ");\nSELECT pg_notify('" +
           kRequestChannel + "', '" + cam +
           "');\nSELECT currval(pg_get_serial_sequence('camera_request', 'id'));";
}

std::string IsoSql(const std::string& expr) {
    // expr is pasted in unquoted, so it must already be an SQL expression; the quoted T and Z are
    // literals for to_char.
    return "to_char(" + expr + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";
}

std::string ProcessName() {
    char host[256] = "";
    // gethostname writes at most 255 bytes, so the zeroed last byte stays as the terminator; on
    // failure the host is empty and the result is ":<pid>".
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::string(host) + ":" + std::to_string(getpid());
}

}  // namespace ptzd
