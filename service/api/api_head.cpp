// The HTTP API's head routes: where a camera's head is, moves by velocity,
// by offset and to a position, and presets saved, renamed, stored anew and
// removed. Each goes to the camera's owner as a 'move' or 'preset' request
// (the owner alone talks to the camera) and waits for its answer. A move
// makes the camera the operator's for its manual-hold time.
#include <httplib.h>

#include "api.h"
#include "audit.h"
#include "host/database.h"
#include "hostlib/db/database_config.h"
#include "hostlib/db/camera_edit.h"

namespace ptzd {

using nlohmann::json;

namespace api {

namespace {

// Packs a request for the owner: its kind, the camera, and the arguments as JSON text.
RequestRow HeadRow(RequestKind kind, int camId, const json& args) {
    RequestRow r;
    r.kind = kind;
    r.camId = camId;
    r.args = args.dump();
    return r;
}

// The owner's answer, a JSON object; a text that is none comes as {"result": text}.
json Answer(const std::string& result) {
    // Parsing with exceptions off yields a discarded value for unparsable text, and that is not an
    // object. So the text ok comes back as {"result": "ok"}, and an answer that parses to an array
    // or a number is wrapped the same way.
    json j = json::parse(result, nullptr, false);
    return j.is_object() ? j : json{{"result", result}};
}

}  // namespace

// Only the keys present are set in the edit. A null park clears it (written as position 0), and a
// park object sets its position and, when given, its delay. After HostCameraHeadEdit succeeds, the
// values are read back so the reply shows what is stored, unchanged fields included.
json PatchHead(int camId, const json& body) {
    CameraHeadEdit e;
    if (body.contains("park")) {
        const json& park = body["park"];
        e.park = park.is_null() ? 0 : park["position"].get<int>();
        if (!park.is_null() && park.contains("after")) e.parkAfter = park["after"].get<int>();
    }
    if (body.contains("manualHold")) e.manualHold = body["manualHold"].get<int>();
    if (body.contains("arrivalLimit")) e.arrivalLimit = body["arrivalLimit"].get<int>();
    std::string error;
    switch (HostCameraHeadEdit(camId, e, &error)) {
        case 0:
            break;
        case kCameraEditNoCamera:
            throw ApiError(404, "no camera " + std::to_string(camId));
        case kCameraEditInvalid:
            throw ApiError(422, error);
        default:
            throw DatabaseFailure("changing camera " + std::to_string(camId));
    }
    std::vector<std::vector<std::string>> rows;
    // coalesce turns a NULL park position into 0, and 0 or less is shown as park null. e.g. a
    // stored park 3 after 60 gives {"position": 3, "after": 60}.
    if (HostDBQuery("SELECT coalesce(parkPosition, 0), parkAfter, manualHold, arrivalLimit FROM camera "
                    "WHERE id = " + std::to_string(camId) + ";",
                    {"park", "after", "manual", "arrival"}, &rows) != 0 || rows.empty())
        DatabaseFailed("reading camera " + std::to_string(camId));
    const auto& r = rows[0];
    const int park = atoi(r[0].c_str());
    return {{"park", park > 0 ? json{{"position", park}, {"after", atoi(r[1].c_str())}} : json(nullptr)},
            {"manualHold", atoi(r[2].c_str())},
            {"arrivalLimit", atoi(r[3].c_str())}};
}

// Each route checks with RequireCamera that the camera exists, then hands the work to the owner
// through Exchange and replies with its answer; nothing here talks to the camera itself. Preset
// changes are announced with NotifyChange after Exchange returns.
void ServeHead(httplib::Server& server, ApiContext& context) {
    server.Get(R"(/api/v1/cameras/([^/]+)/position)",
               [&context](const httplib::Request& req, httplib::Response& res) {
                   const int camId = PathId(req);
                   RequireCamera(camId);
                   // Reading the position is a move request with mode "position" and, unlike the
                   // routes below, is not audited.
                   const json a = Answer(Exchange(
                       context, res, HeadRow(RequestKind::kMove, camId, {{"mode", "position"}})));
                   Reply(res, 200, a);
               });
    server.Post(R"(/api/v1/cameras/([^/]+)/move)",
                [&context](const httplib::Request& req, httplib::Response& res) {
                    const int camId = PathId(req);
                    Audit(AuditAction::kMove, camId);
                    const json body = Body(context, req, "MoveBody");
                    // The whole move body is kept as the audit detail.
                    AuditDetail(body.dump());
                    RequireCamera(camId);
                    // The body goes to the owner unchanged as the move's arguments.
                    Reply(res, 200, Answer(Exchange(context, res,
                                                    HeadRow(RequestKind::kMove, camId, body))));
                });
    server.Post(R"(/api/v1/cameras/([^/]+)/presets)",
                [&context](const httplib::Request& req, httplib::Response& res) {
                    const int camId = PathId(req);
                    Audit(AuditAction::kPresetChange, camId);
                    const json body = Body(context, req, "PresetSaveBody");
                    AuditDetail("save '" + body["name"].get<std::string>() + "'");
                    RequireCamera(camId);
                    const json a = Answer(Exchange(
                        context, res,
                        HeadRow(RequestKind::kPreset, camId, {{"op", "save"}, {"name", body["name"]}})));
                    NotifyChange({"camera", camId, camId, "set"});
                    Reply(res, 201, a);
                });
    server.Put(R"(/api/v1/cameras/([^/]+)/presets/([^/]+))",
               [&context](const httplib::Request& req, httplib::Response& res) {
                   const int camId = PathId(req), position = PathId(req, 2);
                   Audit(AuditAction::kPresetChange, camId);
                   const json body = Body(context, req, "PresetChangeBody");
                   // here true is audited as storing the preset at this place under the name;
                   // false or absent is audited as naming it only.
                   const bool here = body.value("here", false);
                   AuditDetail("preset " + std::to_string(position) + (here ? " stored here as '" : " named '") +
                               body["name"].get<std::string>() + "'");
                   RequireCamera(camId);
                   const json args = {{"op", "set"}, {"position", position}, {"name", body["name"]},
                                      {"here", here}};
                   const json a = Answer(Exchange(context, res, HeadRow(RequestKind::kPreset, camId, args)));
                   NotifyChange({"camera", camId, camId, "set"});
                   Reply(res, 200, a);
               });
    server.Delete(R"(/api/v1/cameras/([^/]+)/presets/([^/]+))",
                  [&context](const httplib::Request& req, httplib::Response& res) {
                      const int camId = PathId(req), position = PathId(req, 2);
                      Audit(AuditAction::kPresetChange, camId, "remove preset " + std::to_string(position));
                      RequireCamera(camId);
                      // The owner's answer is not passed on; the reply is 204 with no body.
                      Exchange(context, res,
                               HeadRow(RequestKind::kPreset, camId, {{"op", "remove"}, {"position", position}}));
                      NotifyChange({"camera", camId, camId, "set"});
                      res.status = 204;
                  });
}

}  // namespace api

}  // namespace ptzd
