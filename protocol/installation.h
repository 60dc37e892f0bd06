// What the ptzpatrol tool and every ptzpatrold instance's HTTP API read of
// the whole installation, and how they send a request to a camera's owner
// (see protocol.h for the tables and channels).
//
// Cameras: every row of the camera table with its live owner, its hold and
// the status that owner last published (camera_state), one JSON object each
// (ReadCameras). Requests: queued in the request table, and followed through
// the owners' reports on ptz_event over a session of the follower's own
// (RequestFollower, AwaitAnswer): a report on the request is only a cue to
// read its row (any role that may NOTIFY could forge one), and the row is
// read every second too, for a report missed. Not thread-safe: one thread
// per follower.
#ifndef PROTOCOL_INSTALLATION_H
#define PROTOCOL_INSTALLATION_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/camera.h"
#include "hostlib/db/pg_session.h"
#include "protocol.h"

namespace ptzd {

// The cameras that `where` selects ("" all, else a condition on camera c,
// e.g. "c.id = 7"), by id, through the host layer's pool. Each: the published
// status with every field present (defaults while none was published),
// "camera" (its id), "name" ('' none given), "passwordSet" (whether a
// password is stored; never the password), "user", "path", "host", "port",
// "vendor", "owner" ({"id", "name"} of a live instance, or null) and "hold"
// ({"until", "by"} or null). False: the statement failed.
bool ReadCameras(const std::string& where, nlohmann::json* cameras);
// Every ptzpatrold instance of the instance table (not the tool's holders,
// which show as their camera's owner): id, name, started, live, cameras.
bool ReadInstances(nlohmann::json* instances);
// The control object the snapshot code would make for camera record `c`
// (ONVIF, else a user-defined camera); release it with releaseCameraAPI.
CameraAPI* NewCameraApi(const CameraSettings& c);

// Whether the tables of the instances exist (a database from before them).
bool ServiceTablesExist(bool* exist);

// What became of a request; no state while unknown.
struct RequestAnswer {
    std::optional<RequestState> state;
    std::string result, outcome;
    // The owner took it and, for a run, posted it to the camera's executor
    // (state running with a result; see protocol.h).
    bool Accepted() const { return state == RequestState::kRunning && !result.empty(); }
};

// A sender's session: it listens to the owners' reports before it queues.
class RequestFollower {
public:
    // `applicationName`: the session's application_name ("" libpq's), by
    // which the server's view of its sessions tells them apart.
    explicit RequestFollower(std::string applicationName = "")
        : applicationName_(std::move(applicationName)) {}
    // Opens the session (unless it is open) and listens; reports received
    // before are dropped. False: *error says why.
    bool Open(std::chrono::milliseconds bound, std::string* error = nullptr);
    // Stops listening, so that a session kept for a later request gathers
    // no reports meanwhile; false when the session broke.
    bool Unlisten(std::chrono::milliseconds bound);
    bool IsOpen() const { return session_.IsOpen(); }
    // Queues `r` and wakes its owner; its id in *id. False: it failed
    // (*error says why).
    bool Send(const RequestRow& r, int64_t* id, std::string* error = nullptr);
    // Waits up to `ms` for reports and appends them in order; false when the
    // connection was lost (*error says how).
    bool Next(int ms, std::vector<nlohmann::json>* events, std::string* error = nullptr);
    // The request's row; no state when it cannot be read (or its spelling is
    // not one of Name(RequestState)'s: then it is waited on as if unread).
    RequestAnswer Row(int64_t id);
    // Answers a request nobody took as expired; false when it was taken meanwhile.
    bool Expire(int64_t id);

private:
    const std::string applicationName_;
    PgSession session_;
};

struct AwaitOptions {
    // Nobody took it by then: it is answered as expired (kNotTaken).
    std::chrono::milliseconds takeBound{0};
    // Taken, but no final answer by then (0: wait as long as it takes).
    std::chrono::milliseconds answerBound{0};
    // Return as soon as the owner accepted it (kAccepted).
    bool untilAccepted = false;
    // Every other report seen while waiting.
    std::function<void(const nlohmann::json&)> onEvent;
    // Asked between waits: true ends the wait (kStopped).
    std::function<bool()> stop;
};
enum class AwaitEnd { kFinal, kAccepted, kStopped, kNotTaken, kNoAnswer, kLost };

// Waits for request `id` as `options` say; what is known of it in *answer.
// On kLost, *error (when given) says how the connection was lost.
AwaitEnd AwaitAnswer(RequestFollower& follower, int64_t id, const AwaitOptions& options,
                     RequestAnswer* answer, std::string* error = nullptr);

}  // namespace ptzd

#endif  // PROTOCOL_INSTALLATION_H
