// The records an owner sends on ptz_event (see protocol.h), one struct each,
// with the one function that writes it and the one that reads it. A reader
// gives nothing for a record of another kind, or with a field missing or of
// the wrong type: no part of a broken record is read as a zero.
#ifndef PROTOCOL_EVENTS_H
#define PROTOCOL_EVENTS_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "protocol.h"

struct GuardScheduleEntry;

namespace ptzd {

// "req": what became of request `id` of camera `cam`.
struct RequestEvent {
    int64_t id = 0;
    int cam = 0;
    RequestState state = RequestState::kQueued;
    std::string result;
    std::string outcome;  // a run's PatrolOutcomeName; "" for others and before the end
};

// "run": a run's progress on camera `cam`; `req` the request it serves (0:
// not a request's run). As JSON the progress is an object of named fields,
// those of a camera status's "run" but the outcome's time and the preset's
// name: running, patrol, type ("guard", "direct", "none"), count, index,
// position, runMoves, moves, runs, outcome (null, or {name, patrol, type}).
struct RunEvent {
    int cam = 0;
    int64_t req = 0;
    PATROL_RUN_PROGRESS progress = NoRun();
    std::string name;  // the preset the camera is at; added by the sending statement
};

// "camera": the owner published camera `cam`'s status (camera_work_status.cpp).
// The sending statement puts the status in; null: read the camera instead.
struct CameraEvent {
    int cam = 0;
    nlohmann::json status;
};

// "guard": the state of camera `cam`'s guard (GuardStateName).
struct GuardEvent {
    int cam = 0;
    std::string state;
};

// "hold": camera `cam` is held until `until` (ISO 8601), or released (none).
struct HoldEvent {
    int cam = 0;
    std::optional<std::string> until;
};

// "owner": the instance that drives camera `cam` now; none when nobody does.
struct OwnerEvent {
    int cam = 0;
    std::optional<int64_t> inst;
};

// "change": something stored changed, through the API, the tool or the
// owner: `kind` one of kChangeKinds, `cam` the camera it belongs to (0:
// any camera: read all of that kind again), `id` the patrol, schedule entry
// or camera (0: not one thing), `op` "add", "set" or "remove". Sent by
// NotifyChange (change.h) on ptz_change, and by an owner on ptz_event
// (holds); the event stream carries both.
struct ChangeEvent {
    std::string kind;
    int cam = 0;
    int64_t id = 0;
    std::string op = "set";
};
constexpr const char* kChangeKinds[] = {"patrol", "schedule", "camera", "hold", "settings"};
constexpr const char* kChangeOps[] = {"add", "set", "remove"};

nlohmann::json ToJson(const RequestEvent& e);
nlohmann::json ToJson(const RunEvent& e);
nlohmann::json ToJson(const CameraEvent& e);
nlohmann::json ToJson(const GuardEvent& e);
nlohmann::json ToJson(const HoldEvent& e);
nlohmann::json ToJson(const OwnerEvent& e);
nlohmann::json ToJson(const ChangeEvent& e);

std::optional<RequestEvent> ReadRequestEvent(const nlohmann::json& j);
std::optional<RunEvent> ReadRunEvent(const nlohmann::json& j);
std::optional<CameraEvent> ReadCameraEvent(const nlohmann::json& j);
std::optional<GuardEvent> ReadGuardEvent(const nlohmann::json& j);
std::optional<HoldEvent> ReadHoldEvent(const nlohmann::json& j);
std::optional<OwnerEvent> ReadOwnerEvent(const nlohmann::json& j);
std::optional<ChangeEvent> ReadChangeEvent(const nlohmann::json& j);

// The kind ("k") of a record that its kind's reader reads; "" for any other
// JSON.
std::string EventKind(const nlohmann::json& j);

// A schedule entry as every JSON shows it (the API's schedule, a camera's
// status, the tool's --json): days as a list ["mon", ...].
nlohmann::json EntryToJson(const GuardScheduleEntry& e);

// A run's progress as the named fields of a "run" record, and back.
nlohmann::json ProgressToJson(const PATROL_RUN_PROGRESS& p);
std::optional<PATROL_RUN_PROGRESS> ReadProgress(const nlohmann::json& j);

}  // namespace ptzd

#endif  // PROTOCOL_EVENTS_H
