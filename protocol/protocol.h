// How ptzpatrold instances and the tools that talk to them meet in the
// database: the request table, the notification channels and their small
// JSON payloads. Shared by the service (ownership.cpp, the owner's side) and
// the ptzpatrol tool (the sender's side).
//
// Channels (payloads under 8000 bytes, as NOTIFY requires):
//   ptz_request  a request was queued; payload: the camera id
//   ptz_change   the tool changed cameras, patrols or schedules; payload ""
//   ptz_owner    cameras were released or instances removed: look again
//   ptz_event    what an owner reports: one JSON object,
//     {"k":"req","id":R,"cam":C,"state":S,"result":T}     what became of request R
//     {"k":"run","cam":C,"inst":I,"req":R,"p":[...],"name":N}  a run's progress (R 0: not a
//                  request's run; p: PATROL_RUN_PROGRESS as RunProgressArray gives it;
//                  N: the name of the preset the camera is at)
//     {"k":"guard","cam":C,"state":S}                     the guard's state changed
//     {"k":"hold","cam":C,"until":ISO|null}               held until, or released
//     {"k":"owner","cam":C,"inst":I|null}                 who drives the camera now
// A notification reaches only sessions listening when its transaction
// commits: a follower listens first, then sends, and reads the request's row
// when it may have missed something.
#ifndef PROTOCOL_PROTOCOL_H
#define PROTOCOL_PROTOCOL_H

#include <cstdint>
#include <nlohmann/json.hpp>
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

// Request kinds and final states, as the request table spells them.
// States: queued -> running (taken by the owner) -> done | stopped | failed;
// queued -> refused (the owner would not: held camera, patrol of another
// camera ...) or expired (not taken within kRequestExpirySeconds). A run the
// owner accepted (posted to the camera's executor) is answered "running" with
// a result before its final answer.
bool IsFinalState(const std::string& state);

struct RequestRow {
    int64_t id = 0;
    int camId = 0;
    std::string kind;  // run, stop, hold, release
    int patrolId = 0;
    int seconds = 0;
    int64_t target = 0;  // stop: the run request to stop (0: any direct run)
    std::string sender;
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

// PATROL_RUN_PROGRESS as a JSON array and back (the order of the struct; the
// outcome's time is left out).
nlohmann::json RunProgressArray(const PATROL_RUN_PROGRESS& p);
PATROL_RUN_PROGRESS RunProgressFromArray(const nlohmann::json& a);

// SQL that gives the timestamp `expr` as ISO 8601 in UTC to the second
// ("2026-12-07T16:32:54Z").
std::string IsoSql(const std::string& expr);

// "host:pid" of this process.
std::string ProcessName();

}  // namespace ptzd

#endif  // PROTOCOL_PROTOCOL_H
