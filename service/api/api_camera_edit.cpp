// The HTTP API's changes to the camera table: cameras added, changed and
// removed through the host layer's one writer (hostlib/db/camera_edit.h), as
// the ptzpatrol tool writes them. A password is written only sealed with the
// service's key and never sent back (only whether one is stored). Every
// change is announced as the tool announces it (NotifyChange), so the
// camera's owner reads the tables at once.
#include <httplib.h>

#include "api.h"
#include "audit.h"
#include "hostlib/db/camera_edit.h"
#include "hostlib/db/camera_records.h"
#include "protocol/installation.h"
#include "snapshot/snapshot.h"

namespace ptzd {

using nlohmann::json;

namespace api {

namespace {

// A password is stored only sealed: without the service's key there is nothing to seal with.
void RequireKey(const json& body) {
    // Only the presence of the key matters, not its value: even an empty password is refused with
    // 409 when no key is set, and this runs before the body is turned into an edit or anything is
    // written.
    if (body.contains("password") && !HostCameraKeyIsSet())
        throw ApiError(409,
                       "this service has no key to seal camera passwords with (start it with "
                       "--key-file): the password was not stored");
}

// Reads one camera back through the same ReadCameras filter the listing uses, so every write route
// replies with the row as the table now holds it; a missing row is a 404.
json CameraOf(int id) {
    json cameras;
    if (!ReadCameras("c.id = " + std::to_string(id), &cameras)) DatabaseFailed("reading the camera");
    if (cameras.empty()) throw ApiError(404, "no camera " + std::to_string(id));
    json c = std::move(cameras[0]);
    // The value must be copied into "id" before "camera" is erased, e.g. {"camera": 7, ...}
    // becomes {"id": 7, ...}.
    c["id"] = c["camera"];
    c.erase("camera");
    return c;
}

// The fields of a CameraBody or CameraChange that are there.
CameraEdit EditOf(const json& b) {
    // Each member is set only when its key is present, so the writer can tell a field not sent
    // from one sent empty; a key present with the wrong JSON type makes get<> throw nlohmann's
    // type error.
    CameraEdit e;
    if (b.contains("name")) e.name = b["name"].get<std::string>();
    if (b.contains("host")) e.host = b["host"].get<std::string>();
    if (b.contains("port")) e.port = b["port"].get<int>();
    if (b.contains("user")) e.user = b["user"].get<std::string>();
    if (b.contains("vendor")) e.vendor = b["vendor"].get<std::string>();
    if (b.contains("path")) e.path = b["path"].get<std::string>();
    if (b.contains("password")) e.password = b["password"].get<std::string>();
    if (b.contains("https")) e.https = b["https"].get<bool>();
    if (b.contains("allowBasic")) e.allowBasic = b["allowBasic"].get<bool>();
    return e;
}

// Fills in what a new camera gets when a field is absent (port 80, vendor "onvif", empty host,
// user and path) and checks the result with HostCameraProblem, so a bad camera is refused with 422
// before the insert is tried.
int Add(const json& body) {
    RequireKey(body);
    const CameraEdit e = EditOf(body);
    CameraSettings c;
    // An absent "id" gives 0. The id returned is the one HostCameraAdd writes into `id`, not this
    // value; c.id is used only in the "exists already" message.
    c.id = body.value("id", 0);
    c.host = e.host.value_or("");
    c.port = e.port.value_or(80);
    c.username = e.user.value_or("");
    c.vendor = e.vendor.value_or("onvif");
    c.path = e.path.value_or("");
    const std::string problem = HostCameraProblem(c, e.name.value_or(""));
    if (!problem.empty()) throw ApiError(422, problem);
    CameraLink link;
    link.https = e.https.value_or(false);
    link.allowBasic = e.allowBasic.value_or(false);
    int id = 0;
    std::string error;
    // HostCameraAdd answers 0 when the row was added and 1 when the camera exists already; any
    // other value is reported as a database failure.
    const int added = HostCameraAdd(c, link, e.name.value_or(""), e.password.value_or(""), &id, &error);
    if (added == 1) throw ApiError(409, "camera " + std::to_string(c.id) + " exists already");
    if (added != 0) throw DatabaseFailure("adding the camera");
    return id;
}

// Maps HostCameraEdit's result onto HTTP statuses. 0 returns normally. No camera gives 404, and an
// invalid field gives 422 with the writer's message. A needed password or a camera changed
// meanwhile gives 409 with that message, and anything else is a database failure.
void Change(int id, const json& body) {
    // Checked before the edit, so a body carrying a password on a service without a key changes
    // nothing, not even its other fields.
    RequireKey(body);
    std::string error;
    switch (HostCameraEdit(id, EditOf(body), &error)) {
        case 0:
            return;
        case kCameraEditNoCamera:
            throw ApiError(404, "no camera " + std::to_string(id));
        case kCameraEditInvalid:
            throw ApiError(422, error);
        case kCameraEditNeedPassword:
        case kCameraEditChanged:
            throw ApiError(409, error);
        default:
            throw DatabaseFailure("changing camera " + std::to_string(id));
    }
}

}  // namespace

// Each route audits first, then writes, then calls NotifyChange, and only then replies. An
// exception thrown while writing leaves the lambda before the notice, so a refused change is not
// announced.
void ServeCameraEdits(httplib::Server& server, ApiContext& context) {
    server.Post("/api/v1/cameras", [&context](const httplib::Request& req, httplib::Response& res) {
        // The audit entry starts with camera 0 because the id is known only after the insert;
        // AuditCamera then records it.
        Audit(AuditAction::kCameraAdd, 0);
        const int id = Add(Body(context, req, "CameraBody"));
        AuditCamera(id);
        NotifyChange({"camera", id, id, "add"});
        // 201 with the stored row, including the defaults Add filled in.
        Reply(res, 201, CameraOf(id));
    });
    server.Put(R"(/api/v1/cameras/([^/]+))",
               [&context](const httplib::Request& req, httplib::Response& res) {
                   const int id = PathId(req);
                   Audit(AuditAction::kCameraChange, id);
                   // PUT validates the body as CameraChangeBody and goes through the table writer.
                   // PATCH below changes the head settings instead.
                   Change(id, Body(context, req, "CameraChangeBody"));
                   NotifyChange({"camera", id, id, "set"});
                   Reply(res, 200, CameraOf(id));
               });
    server.Patch(R"(/api/v1/cameras/([^/]+))",
                 [&context](const httplib::Request& req, httplib::Response& res) {
                     const int id = PathId(req);
                     Audit(AuditAction::kCameraChange, id);
                     const json body = Body(context, req, "CameraPatchBody");
                     // Read before PatchHead, so a missing camera is a 404 before any change. The
                     // reply is this row with park, manualHold and arrivalLimit replaced by the
                     // values PatchHead reads back after writing.
                     json reply = CameraOf(id);
                     reply.update(PatchHead(id, body));
                     NotifyChange({"camera", id, id, "set"});
                     Reply(res, 200, reply);
                 });
    server.Delete(R"(/api/v1/cameras/([^/]+))",
                  [](const httplib::Request& req, httplib::Response& res) {
                      const int id = PathId(req);
                      Audit(AuditAction::kCameraRemove, id);
                      int patrols = 0, entries = 0;
                      std::string error;
                      // HostCameraRemove answers 0 when the camera was removed and 1 when there
                      // was none; patrols and entries receive counts from the writer.
                      const int removed = HostCameraRemove(id, &patrols, &entries, &error);
                      if (removed == 1) throw ApiError(404, "no camera " + std::to_string(id));
                      if (removed != 0) DatabaseFailed("removing camera " + std::to_string(id));
                      // The camera's stored snapshot file is deleted after the row, then the
                      // removal is announced and 204 is sent with no body.
                      SnapshotFileDelete(id);
                      NotifyChange({"camera", id, id, "remove"});
                      res.status = 204;
                  });
}

}  // namespace api

}  // namespace ptzd
