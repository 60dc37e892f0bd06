// The HTTP API's requests to a camera's owner (run, stop, hold, release),
// sent through the database as the ptzpatrol tool sends them, and what became
// of them.
#include <httplib.h>

#include "api.h"
#include "hostlib/db/database_config.h"
#include "http_server.h"
#include "protocol/installation.h"

namespace ptzd {

using nlohmann::json;

namespace api {

namespace {

// How long a request may wait for an owner to take it, and then for its answer.
constexpr std::chrono::seconds kTakeBound(5);
constexpr std::chrono::seconds kAnswerBound(10);

// Request `id` as its row says; null when there is none.
json RequestJson(int64_t id) {
    std::vector<std::vector<std::string>> rows;
    if (HostDBQuery(
            "SELECT id, camId, kind, patrolId, seconds, state, result, outcome, " + IsoSql("created") +
            " AS created, " + IsoSql("updated") + " AS updated FROM camera_request WHERE "
            "id = " +
                std::to_string(id) + ";",
            {"id", "camId", "kind", "patrolId", "seconds", "state", "result", "outcome", "created",
             "updated"},
            &rows) != 0)
        DatabaseFailed("reading request " + std::to_string(id));
    if (rows.empty()) return nullptr;
    const auto& r = rows[0];
    return {{"id", atoll(r[0].c_str())},
            {"camera", atoi(r[1].c_str())},
            {"kind", r[2]},
            {"patrol", atoi(r[3].c_str())},
            {"seconds", atoi(r[4].c_str())},
            {"state", r[5]},
            {"result", r[6]},
            {"outcome", r[7]},
            {"created", r[8]},
            {"updated", r[9]}};
}

// Queues `r` and waits as long as its kind needs; *id, *a: its id and answer.
void Await(ApiContext& context, httplib::Response& res, RequestRow r, int64_t* idOut,
           RequestAnswer* out) {
    const bool run = r.kind == RequestKind::kRun;
    r.sender = "api " + ProcessName();
    // Acts as the request's name; without the column (a database not yet
    // upgraded, and no right to) it goes as the sender alone.
    if (EnsureAuditSchema()) r.actor = RequestActor().empty() ? "local" : RequestActor();
    std::unique_ptr<RequestSessions::Session> session;
    std::string why;
    switch (context.requests.Take(&session, &why)) {
        case RequestSessions::Got::kOk:
            break;
        case RequestSessions::Got::kBusy:
            res.set_header("Retry-After", "1");
            throw ApiError(503, "too many requests to owners at once: try again");
        case RequestSessions::Got::kFailed:
            throw ApiError(503, "the database cannot be reached: " + why);
    }
    RequestFollower& follower = **session;
    int64_t id = 0;
    if (!follower.Send(r, &id)) DatabaseFailed("queueing the request");
    AwaitOptions o;
    o.takeBound = kTakeBound;
    o.answerBound = kAnswerBound;
    o.untilAccepted = run;
    o.stop = [&context] { return context.stopping.load(); };
    RequestAnswer a;
    const std::string what =
        "request " + std::to_string(id) + " for camera " + std::to_string(r.camId);
    switch (AwaitAnswer(follower, id, o, &a, &why)) {
        case AwaitEnd::kFinal:
        case AwaitEnd::kAccepted:
            break;
        case AwaitEnd::kNotTaken:
            throw ApiError(503, what + ": no live ptzpatrold took it within " +
                                    std::to_string(kTakeBound.count()) +
                                    " s (it is answered as expired)");
        case AwaitEnd::kNoAnswer:
            throw ApiError(503, what + ": its owner took it but did not answer within " +
                                    std::to_string((kTakeBound + kAnswerBound).count()) + " s");
        case AwaitEnd::kStopped:
            throw ApiError(503, what + ": the service is stopping");
        case AwaitEnd::kLost:
            throw ApiError(503, what + ": lost the database while waiting: " + why);
    }
    if (a.state == RequestState::kRefused) throw ApiError(409, what + ": refused: " + a.result);
    if (a.state == RequestState::kFailed || a.state == RequestState::kExpired)
        throw ApiError(a.outcome.rfind("camera-", 0) == 0 || r.kind == RequestKind::kMove ||
                               r.kind == RequestKind::kPreset
                           ? 502
                           : 503,
                       what + ": " + Name(*a.state) + ": " + a.result);
    *idOut = id;
    *out = a;
}

// Queues `r` for the camera's owner and waits as long as the kind needs:
// a run until the owner accepted it (202), the others until answered (200).
void Send(ApiContext& context, httplib::Response& res, RequestRow r) {
    const bool run = r.kind == RequestKind::kRun;
    int64_t id = 0;
    RequestAnswer a;
    Await(context, res, r, &id, &a);
    const std::string what =
        "request " + std::to_string(id) + " for camera " + std::to_string(r.camId);
    json reply = RequestJson(id);
    if (reply.is_null()) throw ApiError(500, what + ": its row is gone");
    // A run goes on after the reply: where to follow it.
    if (run) res.set_header("Location", "/api/v1/requests/" + std::to_string(id));
    Reply(res, run ? 202 : 200, reply);
}

}  // namespace

std::string Exchange(ApiContext& context, httplib::Response& res, RequestRow r) {
    int64_t id = 0;
    RequestAnswer a;
    Await(context, res, std::move(r), &id, &a);
    return a.result;
}

void ServeRequests(httplib::Server& server, ApiContext& context) {
    server.Post(R"(/api/v1/cameras/([^/]+)/run)",
                [&context](const httplib::Request& req, httplib::Response& res) {
                    const int camId = PathId(req);
                    Audit(AuditAction::kRun, camId);
                    const json body = Body(context, req, "RunBody");
                    RequireCamera(camId);
                    RequestRow r;
                    r.kind = RequestKind::kRun;
                    r.camId = camId;
                    r.patrolId = body["patrol"].get<int>();
                    AuditDetail("patrol " + std::to_string(r.patrolId));
                    RequirePatrolOf(r.patrolId, camId, 404);
                    Send(context, res, r);
                });
    // Each at the path of its kind's name.
    for (RequestKind k : {RequestKind::kStop, RequestKind::kHold, RequestKind::kRelease}) {
        const std::string path = std::string("/api/v1/cameras/([^/]+)/") + Name(k);
        server.Post(path, [&context, k](const httplib::Request& req, httplib::Response& res) {
            const int camId = PathId(req);
            const bool hold = k == RequestKind::kHold;
            Audit(k == RequestKind::kStop   ? AuditAction::kStop
                  : hold                    ? AuditAction::kHold
                                            : AuditAction::kRelease,
                  camId);
            const json body = Body(context, req, hold ? "HoldBody" : "EmptyBody");
            RequireCamera(camId);
            RequestRow r;
            r.kind = k;
            r.camId = camId;
            if (hold) r.seconds = body["seconds"].get<int>();
            if (hold) AuditDetail(std::to_string(r.seconds) + " s");
            Send(context, res, r);
        });
    }
    server.Get(R"(/api/v1/requests/([^/]+))",
               [](const httplib::Request& req, httplib::Response& res) {
                   const int id = PathId(req);
                   json request = RequestJson(id);
                   if (request.is_null()) throw ApiError(404, "no request " + std::to_string(id));
                   Reply(res, 200, request);
               });
}

}  // namespace api

}  // namespace ptzd
