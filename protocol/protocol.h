// How ptzpatrold instances and the tools that talk to them meet in the
// database: the request table, the notification channels and their small
// JSON payloads. Shared by the service (ownership.cpp, the owner's side) and
// the senders' side (the ptzpatrol tool, the HTTP API).
//
// Requests: rows of camera_request (RequestRow), their kind and state spelt
// as Name(RequestKind) and Name(RequestState) give them (the table's CHECK
// allows no others; should a row hold another, its owner refuses it as an
// unknown request, and a follower reads its state as not known yet).
//
// Channels (payloads under 8000 bytes, as NOTIFY requires):
//   ptz_request  a request was queued; payload: the camera id
//   ptz_change   the API or the tool changed what is stored; payload: a
//                "change" record (below, sent by NotifyChange of change.h);
//                every instance reads the tables again, whatever the payload
//   ptz_owner    cameras were released or instances removed: look again
//   ptz_event    what an owner reports: one JSON object, a record of
//                events.h, its kind in "k" (also the HTTP API's event type),
//                its other fields those of its struct, by the same names:
//     "req"     RequestEvent {id, cam, state, result, outcome}  what became
//               of a request (outcome: a run's PatrolOutcomeName, or "")
//     "run"     RunEvent {cam, req, progress, name}  a run's progress (req 0:
//               not a request's run; progress: PATROL_RUN_PROGRESS by name,
//               {running, patrol, type, count, index, position, runMoves,
//               moves, runs, outcome: null | {name, patrol, type}}; name: the
//               preset the camera is at)
//     "camera"  CameraEvent {cam, status}  the status the owner published
//     "guard"   GuardEvent {cam, state}    the guard's state (GuardStateName)
//     "hold"    HoldEvent {cam, until}     held until (ISO), or null: released
//     "owner"   OwnerEvent {cam, inst}     who drives the camera, or null
//     "change"  ChangeEvent {kind, cam, id, op}  something stored changed
//               (here: a hold made or ended; the others come on ptz_change)
//   Each is written by its ToJson. The statement that sends one may add a
//   part it looks up (the run's preset name, the camera's status), and
//   TakeRequests builds its "req" records in SQL with the same fields.
//   Readers (the C++ ones through events.h, the console through records.js)
//   refuse a record with a field missing or of the wrong type; the OpenAPI
//   document gives each record's schema.
// A notification reaches only sessions listening when its transaction
// commits: a follower listens first, then sends, and reads the request's row
// when it may have missed something.
#ifndef PROTOCOL_PROTOCOL_H
#define PROTOCOL_PROTOCOL_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "executor/patrolExecutor.h"

namespace ptzd {

constexpr const char* kRequestChannel = "ptz_request";
constexpr const char* kChangeChannel = "ptz_change";
constexpr const char* kOwnerChannel = "ptz_owner";
constexpr const char* kEventChannel = "ptz_event";

// A request queued longer than this before an owner takes it is expired.
constexpr int kRequestExpirySeconds = 30;
// Holds: the longest, and the default of the tool.
constexpr int kHoldMaxSeconds = 86400;
constexpr int kHoldDefaultSeconds = 300;

// Request kinds and states; the request table keeps them as Name spells them.
// States: queued -> running (taken by the owner) -> done | stopped | failed;
// queued -> refused (the owner would not: held camera, patrol of another
// camera ...) or expired (not taken within kRequestExpirySeconds). A run the
// owner accepted (posted to the camera's executor) is answered running with
// a result before its final answer.
// kMove, kPreset: a move of the head or a preset change, its JSON in `args`.
enum class RequestKind { kRun, kStop, kHold, kRelease, kMove, kPreset };
enum class RequestState { kQueued, kRunning, kDone, kStopped, kFailed, kRefused, kExpired };

const char* Name(RequestKind kind);
const char* Name(RequestState state);
// The value Name spells as `name`; none for any other text.
std::optional<RequestKind> ParseRequestKind(const std::string& name);
std::optional<RequestState> ParseRequestState(const std::string& name);
// Done, stopped, failed, refused or expired: nothing more comes of it.
bool IsFinal(RequestState state);

struct RequestRow {
    int64_t id = 0;
    int camId = 0;
    RequestKind kind = RequestKind::kRun;
    int patrolId = 0;
    int seconds = 0;
    int64_t target = 0;  // stop: the run request to stop (0: any direct run)
    std::string sender;
    // Who it acts for: a token's name, "local", the tool's Unix user (""
    // none: the sender stands for itself). A hold's holder text.
    std::string actor;
    std::string args;  // move, preset: the request's JSON
};

// The statements that queue `r` (its id comes back as the one row's one
// value) and wake the camera's owner, as one transaction.
std::string QueueRequestSql(const RequestRow& r);

// An executor's progress before its first run.
inline PATROL_RUN_PROGRESS NoRun() {
    PATROL_RUN_PROGRESS p{};
    p.type = PATROL_EXEC_NONE;
    p.presetIndex = -1;
    p.outcomeType = PATROL_EXEC_NONE;
    return p;
}

// SQL that gives the timestamp `expr` as ISO 8601 in UTC to the second
// ("2026-12-07T16:32:54Z").
std::string IsoSql(const std::string& expr);

// "host:pid" of this process.
std::string ProcessName();

}  // namespace ptzd

#endif  // PROTOCOL_PROTOCOL_H
