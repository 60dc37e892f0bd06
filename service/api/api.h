// ptzpatrold's HTTP API v1 (JSON over HTTP; README "The HTTP API"), served
// by every instance for the whole installation: what a camera's owner
// publishes is read from the database, and requests go to the owner through
// it (installation.h).
//
// Files: api.cpp routes, errors and the service's own endpoints;
// api_cameras.cpp cameras, presets, snapshots and requests; api_patrols.cpp
// patrols and schedules; events_feed.* the event stream; snapshot_cache.*
// shared snapshots; request_body.* bodies read against the OpenAPI document;
// metrics.* the Prometheus counters; http_server.* listening, TLS, tokens
// and the checks every request passes.
//
// Threads: every handler runs on an HTTP worker thread and may wait for the
// database (the host layer's pool, each statement bounded) or a camera
// (bounded by the camera timeout); none takes the service loop's lock while
// doing so.
#ifndef SERVICE_API_API_H
#define SERVICE_API_API_H

#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "audit.h"
#include "host/camera.h"
#include "live_view.h"
#include "protocol/events.h"
#include "request_sessions.h"
#include "snapshot_cache.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace ptzd {

class EventsFeed;
class RequestBodies;
class Service;

// A request that ends in an error reply: {"error": message} with `status`;
// nothing was changed.
struct ApiError : std::runtime_error {
    ApiError(int status, const std::string& message)
        : std::runtime_error(message), status(status) {}
    int status;
};

namespace api {
// The feed of a camera's live view (LiveViews' open; api_live.cpp).
LiveViews::Feed OpenLive(int camId);
}  // namespace api

// What the handlers reach.
struct ApiContext {
    Service& service;
    EventsFeed& feed;
    SnapshotCache& snapshots;
    const RequestBodies& bodies;
    std::atomic<bool> stopping{false};  // the service stops: waits end
    RequestSessions requests{};         // the sessions requests to owners share
    AuditWriter audit{};                // who did what, written apart from the requests
    LiveViews live{&api::OpenLive};     // the cameras' live views
};

// Every route of the API on `server`, the console's files (ServeStatic) and
// the JSON error replies.
void ServeApi(httplib::Server& server, ApiContext& context);

// The console's files (GET / and what it loads), compiled into the binary;
// defined by the console's sources. Without them only GET / answers, saying so.
void ServeStatic(httplib::Server& server);

// For the handlers (api_*.cpp).
namespace api {
// The positive integer of path part `index` of the route, or 400.
int PathId(const httplib::Request& req, int index = 1);
// The body read against schema `name` of the OpenAPI document, or 400/413/415/422.
nlohmann::json Body(const ApiContext& context, const httplib::Request& req, const char* name);
// A JSON reply.
void Reply(httplib::Response& res, int status, const nlohmann::json& body);
// A database statement failed: 503 when the database cannot be reached, 500 else.
[[noreturn]] void DatabaseFailed(const std::string& what);
// The same error reply, returned for a caller that does not throw.
ApiError DatabaseFailure(const std::string& what);
// Tells every instance and console what changed (ptzd::NotifyChange, change.h):
// made by every route that changes what is stored, once it is committed.
void NotifyChange(const ChangeEvent& change);

// Camera `camId`'s record, its password opened: 404, 502 (does not open), 503.
CameraSettings UsableCamera(int camId);
// The same without throwing: false, and *failure is the error reply.
bool UsableCamera(int camId, CameraSettings* camera, ApiError* failure);
// 404 when there is no camera `camId`.
void RequireCamera(int camId);
// The presets the camera reports now (none for a camera without PTZ presets);
// 502, 503 (the lease lapsed) or 504 when the call fails.
std::map<int, std::string> CameraPresets(const CameraSettings& camera);
// 422 when patrol `patrolId` is of another camera; `missing` when there is none.
void RequirePatrolOf(int patrolId, int camId, int missing);
// Queues request `r` for its camera's owner as `sender` (with the process's
// name) acting as `actor`, and waits as long as its kind needs: a run until
// the owner accepted it, the others until answered. The request's row, or
// ApiError: 409 refused, 502/503 failed or expired, 503 no owner took it or
// no session was free (`busy` is called first: try again in a second).
nlohmann::json QueueRequest(ApiContext& context, RequestRow r, const std::string& sender,
                            const std::string& actor, const std::function<void()>& busy = nullptr);
// One image of the camera through the library's snapshot call (SnapshotCache's fetch).
SnapshotCache::Image FetchSnapshot(int camId);
// Whether camera `camId` exists (SnapshotCache's known): 200, 404 or 503.
SnapshotCache::Image SnapshotCamera(int camId);

// Queues request `r` for the camera's owner and replies with the request once
// answered (200), a run once accepted (202); 409 refused, 502/503 failed.
void Send(ApiContext& context, httplib::Response& res, RequestRow r);
// Events from outside the camera, event actions and preset data (api_events.cpp).
void ServeEvents(httplib::Server& server, ApiContext& context);
// PATCH /api/v1/cameras/{id}: its event sources ("event1", "event2"), when given.
void PatchEventSources(int camId, const nlohmann::json& body);

void ServeCameras(httplib::Server& server, ApiContext& context);
void ServeRequests(httplib::Server& server, ApiContext& context);
void ServePatrols(httplib::Server& server, ApiContext& context);
void ServeSchedules(httplib::Server& server, ApiContext& context);
// Cameras added, changed and removed (api_camera_edit.cpp).
void ServeCameraEdits(httplib::Server& server, ApiContext& context);
// The head: its position, moves and presets (api_head.cpp).
// PATCH of a camera: its park, manualHold and arrivalLimit as `body` gives
// them; the three as stored after.
nlohmann::json PatchHead(int camId, const nlohmann::json& body);
void ServeHead(httplib::Server& server, ApiContext& context);
// Queues `r` for the camera's owner and waits for its final answer (errors
// thrown as the run and hold routes throw them); returns its result.
std::string Exchange(ApiContext& context, httplib::Response& res, RequestRow r);
// Who did what: GET /api/v1/history (api_history.cpp).
void ServeHistory(httplib::Server& server);
// Live views: GET /api/v1/cameras/{id}/live (api_live.cpp).
void ServeLive(httplib::Server& server, ApiContext& context);
}  // namespace api

}  // namespace ptzd

#endif  // SERVICE_API_API_H
