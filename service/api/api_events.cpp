// The HTTP API's events from outside the camera (the webhook), the cameras'
// event sources and event actions, and the data stored beside presets.
//
// A webhook event goes to the camera's owner as a request of kind 'event'
// (the owner alone drives the camera), refused here already when the
// event's source is not 'webhook'. Actions: at most one per event of a
// camera (two per camera). Preset data: a JSON object of at most
// kPresetDataBytes as sent.
#include <httplib.h>

#include "api.h"
#include "hostlib/db/database_config.h"
#include "hostlib/db/pg_session.h"
#include "protocol/installation.h"
#include "service/core/event_setup.h"
#include "service/core/external_events.h"

namespace ptzd {

using nlohmann::json;

namespace api {

namespace {

// A limit on the raw request body, checked before parsing. e.g. a 5000-byte body gets 413 even if
// its JSON would be smaller once compacted.
constexpr size_t kPresetDataBytes = 4096;

using Rows = std::vector<std::vector<std::string>>;

// Runs `sql` and reads the named columns of each row as strings; a database failure is passed to
// DatabaseFailed with `what` as its message.
Rows Query(const std::string& sql, const std::vector<const char*>& columns, const std::string& what) {
    Rows rows;
    if (HostDBQuery(sql, columns, &rows) != 0) DatabaseFailed(what);
    return rows;
}

// The configured source of camera `camId`'s event `event` (404: no camera).
std::string SourceOf(int camId, int event) {
    // The column name is built from `event`, so 1 or 2 (all that EventOf lets through) select
    // event1Source or event2Source. No row means no such camera.
    const Rows rows = Query("SELECT event" + std::to_string(event) +
                                "Source AS s FROM camera WHERE id = " + std::to_string(camId) + ";",
                            {"s"}, "reading the camera's event source");
    if (rows.empty()) throw ApiError(404, "no camera " + std::to_string(camId));
    return rows[0][0];
}

// 1 or 2 from path part `index`, or 404.
int EventOf(const httplib::Request& req, int index) {
    // matches[0] is the whole path and [1] the camera, so index 2 is the event part. A missing
    // group reads as empty and fails the check below, which echoes at most 16 characters of the
    // text.
    const std::string e = req.matches.size() > static_cast<size_t>(index) ? req.matches[index].str() : "";
    if (e != "1" && e != "2") throw ApiError(404, "a camera has events 1 and 2, not '" + e.substr(0, 16) + "'");
    // e.g. "2" gives '2' - '0' = 2.
    return e[0] - '0';
}

// Column order follows kActionColumns. An empty seconds text is shown as JSON null, so a stored 0
// stays distinct from no duration.
json ActionJson(const std::vector<std::string>& r) {
    return {{"id", atoi(r[0].c_str())},
            {"camera", atoi(r[1].c_str())},
            {"event", atoi(r[2].c_str())},
            {"position", atoi(r[3].c_str())},
            {"seconds", r[4].empty() ? json(nullptr) : json(atoi(r[4].c_str()))}};
}

const std::vector<const char*> kActionColumns = {"id", "camId", "event", "position", "seconds"};

// Ordered by id, so actions are listed in the order they were added.
json Actions(int camId) {
    json list = json::array();
    for (const auto& r : Query("SELECT id, camId, event, position, seconds FROM event_action WHERE "
                               "camId = " + std::to_string(camId) + " ORDER BY id;",
                               kActionColumns, "reading the event actions"))
        list.push_back(ActionJson(r));
    return {{"actions", list}};
}

// The position is checked against the camera's own preset list, so the camera must be reachable.
// RequireCamera gives 404 for a missing camera, and UsableCamera or CameraPresets give the
// camera's failure status. A camera of another vendor has no presets, so every position is 422
// there.
json AddAction(int camId, const json& body) {
    RequireCamera(camId);
    const int event = body["event"].get<int>(), position = body["position"].get<int>();
    const std::map<int, std::string> presets = CameraPresets(UsableCamera(camId));
    if (presets.count(position) == 0)
        throw ApiError(422, "camera " + std::to_string(camId) + " has no preset " + std::to_string(position));
    // Absent or null seconds are written as SQL NULL; a number is written as its decimal text.
    const std::string seconds =
        body.contains("seconds") && !body["seconds"].is_null() ? std::to_string(body["seconds"].get<int>()) : "NULL";
    // One rule per event: the insert finds the other and adds nothing.
    const Rows rows = Query("INSERT INTO event_action (camId, event, position, seconds) SELECT " +
                                std::to_string(camId) + ", " + std::to_string(event) + ", " +
                                std::to_string(position) + ", " + seconds +
                                " WHERE NOT EXISTS (SELECT 1 FROM event_action WHERE camId = " +
                                std::to_string(camId) + " AND event = " + std::to_string(event) +
                                ") RETURNING id, camId, event, position, seconds;",
                            kActionColumns, "adding the event action");
    // RETURNING yields a row only when the insert happened, so an empty result means this camera
    // already has an action for this event.
    if (rows.empty())
        throw ApiError(409, "camera " + std::to_string(camId) + " has an action for event " +
                                std::to_string(event) + " already: remove it first");
    return ActionJson(rows[0]);
}

// The event number is checked before the audit, so a bad one is a 404 with no entry. The source is
// checked only after the body is parsed and audited, and nothing reaches the owner until it is
// "webhook".
void ServeWebhook(httplib::Server& server, ApiContext& context) {
    server.Post(R"(/api/v1/cameras/([^/]+)/events/([^/]+))",
                [&context](const httplib::Request& req, httplib::Response& res) {
                    const int camId = PathId(req);
                    const int event = EventOf(req, 2);
                    Audit(AuditAction::kEvent, camId);
                    const json body = Body(context, req, "EventBody");
                    const bool active = body["active"].get<bool>();
                    AuditDetail("event " + std::to_string(event) + (active ? " on" : " off"));
                    const std::string source = SourceOf(camId, event);
                    // The refusal names the PATCH that would switch the source, e.g. for event 1
                    // of camera 4 it ends with PATCH /api/v1/cameras/4 {"event1": "webhook"}.
                    if (source != "webhook")
                        throw ApiError(409, "event " + std::to_string(event) + " of camera " +
                                                std::to_string(camId) + " comes from " + source +
                                                ", not the webhook (set it with PATCH "
                                                "/api/v1/cameras/" + std::to_string(camId) +
                                                " {\"event" + std::to_string(event) + "\": \"webhook\"})");
                    RequestRow r;
                    r.kind = RequestKind::kEvent;
                    r.camId = camId;
                    // The owner receives the arguments as JSON text, e.g.
                    // {"active":true,"event":2}, since nlohmann's default object orders its keys.
                    r.args = json{{"event", event}, {"active", active}}.dump();
                    Send(context, res, r);
                });
}

void ServeActions(httplib::Server& server, ApiContext& context) {
    server.Get(R"(/api/v1/cameras/([^/]+)/actions)",
               [](const httplib::Request& req, httplib::Response& res) {
                   const int camId = PathId(req);
                   // A known camera with no actions answers an empty list, not a 404.
                   RequireCamera(camId);
                   Reply(res, 200, Actions(camId));
               });
    server.Post(R"(/api/v1/cameras/([^/]+)/actions)",
                [&context](const httplib::Request& req, httplib::Response& res) {
                    const int camId = PathId(req);
                    Audit(AuditAction::kActionAdd, camId);
                    const json action = AddAction(camId, Body(context, req, "ActionBody"));
                    AuditDetail("action " + action["id"].dump());
                    // Announced so that the camera's owner reads its actions again.
                    NotifyChange({"camera", camId, camId, "set"});
                    Reply(res, 201, action);
                });
    server.Delete(R"(/api/v1/cameras/([^/]+)/actions/([^/]+))",
                  [](const httplib::Request& req, httplib::Response& res) {
                      // PathId(req, 2) reads the action id from the second path part.
                      const int camId = PathId(req), id = PathId(req, 2);
                      Audit(AuditAction::kActionRemove, camId, "action " + std::to_string(id));
                      // Matching camId as well as id means an action of another camera is a 404
                      // here and stays in place.
                      if (Query("DELETE FROM event_action WHERE id = " + std::to_string(id) +
                                    " AND camId = " + std::to_string(camId) + " RETURNING id;",
                                {"id"}, "removing the event action")
                              .empty())
                          throw ApiError(404, "camera " + std::to_string(camId) + " has no action " +
                                                  std::to_string(id));
                      NotifyChange({"camera", camId, camId, "set"});
                      res.status = 204;
                  });
}

void ServePresetData(httplib::Server& server, ApiContext& context) {
    const char* path = R"(/api/v1/cameras/([^/]+)/presets/([^/]+)/data)";
    server.Get(path, [](const httplib::Request& req, httplib::Response& res) {
        // The position is not checked against the camera's presets, so data can be read or stored
        // for any position number.
        const int camId = PathId(req), position = PathId(req, 2);
        RequireCamera(camId);
        // An empty optional means nothing is stored for this position, which is a 404 rather than
        // a database failure.
        const std::optional<json> data = PresetData(camId, position);
        if (!data) throw ApiError(404, "preset " + std::to_string(position) + " of camera " +
                                           std::to_string(camId) + " has no data stored");
        Reply(res, 200, *data);
    });
    server.Put(path, [&context](const httplib::Request& req, httplib::Response& res) {
        const int camId = PathId(req), position = PathId(req, 2);
        Audit(AuditAction::kPresetData, camId, "preset " + std::to_string(position));
        // The size is checked on the raw body, before parsing and before the camera lookup.
        if (req.body.size() > kPresetDataBytes)
            throw ApiError(413, "preset data is at most " + std::to_string(kPresetDataBytes) + " bytes");
        const json data = Body(context, req, "PresetDataBody");
        RequireCamera(camId);
        // An upsert: a second PUT for the same camera and position replaces the data. The parsed
        // JSON is serialised again by dump and quoted with PgSession::Literal before the ::jsonb
        // cast.
        Query("INSERT INTO preset_data (camId, position, data) VALUES (" + std::to_string(camId) +
                  ", " + std::to_string(position) + ", " + PgSession::Literal(data.dump()) +
                  "::jsonb) ON CONFLICT (camId, position) DO UPDATE SET data = EXCLUDED.data "
                  "RETURNING camId;",
              {"camId"}, "storing the preset data");
        // The reply is the parsed body, not a read-back of the stored row.
        Reply(res, 200, data);
    });
}

}  // namespace

// Every present field is validated before the write, so one bad source leaves both unchanged, and
// one UPDATE then sets them together. e.g. {"event1": "webhook"} gives event1Source set to the
// quoted text webhook.
void PatchEventSources(int camId, const json& body) {
    std::string set;
    for (const char* name : {"event1", "event2"}) {
        if (!body.contains(name)) continue;
        const std::string source = body[name].get<std::string>();
        const std::string problem = EventSourceProblem(source);
        if (!problem.empty()) throw ApiError(422, std::string(name) + ": " + problem);
        set += (set.empty() ? "" : ", ") + std::string(name) + "Source = " + PgSession::Literal(source);
    }
    // A body with neither field writes nothing and adds no audit detail.
    if (set.empty()) return;
    AuditDetail("event sources");
    Query("UPDATE camera SET " + set + " WHERE id = " + std::to_string(camId) + " RETURNING id;", {"id"},
          "changing the event sources");
}

// Registers the webhook, action and preset-data routes on the same server.
void ServeEvents(httplib::Server& server, ApiContext& context) {
    ServeWebhook(server, context);
    ServeActions(server, context);
    ServePresetData(server, context);
}

}  // namespace api

}  // namespace ptzd
