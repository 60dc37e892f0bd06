// The HTTP API's cameras: their status for the whole installation, their
// presets as the cameras report them, and their shared snapshots.
#include <httplib.h>
#include <strings.h>

#include <memory>

#include "api.h"
#include "hostlib/camera/onvif_camera.h"
#include "hostlib/db/camera_records.h"
#include "hostlib/db/database_config.h"
#include "protocol/installation.h"
#include "service/core/metrics.h"
#include "snapshot/snapshot.h"
#include "snapshot_cache.h"

namespace ptzd {

using nlohmann::json;

namespace api {

namespace {

// Lets unique_ptr give a CameraAPI back through releaseCameraAPI instead of delete, so every early
// return or throw below still releases the control object.
struct ApiDeleter {
    void operator()(CameraAPI* a) const { releaseCameraAPI(a); }
};

// A camera as the API shows it: the installation's reading, its id as "id".
json ApiCamera(json c) {
    // e.g. {"camera": 3, "name": ...} becomes {"id": 3, "name": ...}; the list and the
    // single-camera routes both use this shape.
    c["id"] = c["camera"];
    c.erase("camera");
    return c;
}

// The status and message of a camera call that failed on this thread.
ApiError CameraFailed(int camId, const std::string& what) {
    // Reads the diagnosis the onvif layer left on this thread. It must be called right after the
    // failing camera call and on the same thread, before another call can replace the diagnosis.
    const onvif::Diagnosis d = onvif::LastDiagnosis();
    const std::string where = "camera " + std::to_string(camId) + ": " + what;
    // A held-back call is checked before the failure kind: the camera was not asked at all, so 503
    // points at this instance rather than at the camera.
    if (d.heldBack)
        return ApiError(503,
                        where + ": this instance may not reach cameras now (its lease lapsed)");
    switch (d.failure) {
        case onvif::Failure::kUnreachable:
            // An unreachable camera is 504 when the detail mentions a timeout and 502 otherwise.
            // The match on "imeout" covers both "Timeout" and "timeout", e.g. detail "Connection
            // timeout" gives 504.
            return ApiError(d.detail.find("imeout") != std::string::npos ? 504 : 502,
                            where + ": no answer: " + d.detail);
        case onvif::Failure::kUnauthorized:
            return ApiError(502, where + ": the camera refused the user name or password");
        case onvif::Failure::kRefused:
        case onvif::Failure::kNoSuchPreset:
            return ApiError(502, where + ": refused: " + d.detail);
        case onvif::Failure::kNone:
            break;
    }
    // kNone, or any kind not listed above, ends here as a plain 502 without detail.
    return ApiError(502, where + " failed");
}

}  // namespace

// Reads the host layer's record for the camera, whose settings carry what a camera call needs. A
// record with an error text is a 502 carrying that text. Failures are reported through `failure`
// instead of thrown, so FetchImage can return them as images.
bool UsableCamera(int camId, CameraSettings* camera, ApiError* failure) {
    const std::string cam = std::to_string(camId);
    std::vector<::CameraRecord> records;
    if (HostCameraRecordsRead("id = " + cam, &records) != 0) {
        *failure = DatabaseFailure("reading camera " + cam);
        return false;
    }
    if (records.empty()) {
        *failure = ApiError(404, "no camera " + cam);
        return false;
    }
    if (!records[0].error.empty()) {
        *failure = ApiError(502, "camera " + cam + ": " + records[0].error);
        return false;
    }
    *camera = records[0].settings;
    return true;
}

// Throwing form for route handlers. `failure` starts as a placeholder (0, "") and every false
// return of the other form sets it first.
CameraSettings UsableCamera(int camId) {
    CameraSettings camera;
    ApiError failure(0, "");
    if (!UsableCamera(camId, &camera, &failure)) throw failure;
    return camera;
}

// Only cameras whose vendor is "onvif" (compared case-insensitively) are asked; any other vendor
// gets an empty map rather than an error. A missing control object or a nonzero GetPresetList
// result becomes the camera failure built from this thread's diagnosis.
std::map<int, std::string> CameraPresets(const CameraSettings& camera) {
    std::map<int, std::string> presets;
    if (strcasecmp(camera.vendor.c_str(), "onvif") != 0) return presets;  // no PTZ presets
    std::unique_ptr<CameraAPI, ApiDeleter> control(NewCameraApi(camera));
    if (!control || control->GetPresetList(presets) != 0)
        throw CameraFailed(camera.id, "reading its presets");
    return presets;
}

// Checks only that the row exists, without reading settings or contacting the camera. A camera
// whose record has an error still passes here, unlike with UsableCamera.
void RequireCamera(int camId) {
    std::vector<std::vector<std::string>> rows;
    if (HostDBQuery("SELECT id FROM camera WHERE id = " + std::to_string(camId) + ";", {"id"},
                     &rows) != 0)
        DatabaseFailed("reading camera " + std::to_string(camId));
    if (rows.empty()) throw ApiError(404, "no camera " + std::to_string(camId));
}

namespace {

// A fetch that failed, kept as its error reply.
SnapshotCache::Image NoImage(const ApiError& e) {
    // The message is copied out of e.what(), so the image keeps it after the exception is gone.
    SnapshotCache::Image image;
    image.status = e.status;
    image.error = e.what();
    return image;
}

// One image of camera `camId`, or the error reply of its failure.
SnapshotCache::Image FetchImage(int camId) {
    // Turns the expected failures into images with a status instead of exceptions, since the
    // result is kept by the cache and served to every viewer.
    CameraSettings camera;
    ApiError failure(0, "");
    if (!UsableCamera(camId, &camera, &failure)) return NoImage(failure);
    std::unique_ptr<CameraAPI, ApiDeleter> control(NewCameraApi(camera));
    if (!control)
        return NoImage(ApiError(502, "camera " + std::to_string(camId) + ": no control object"));
    unsigned char* buffer = nullptr;
    int size = 0;
    // SnapshotGet allocates the JPEG into `buffer`. It is copied into a shared string and then
    // released with SnapshotFree, so the cached image owns its own bytes.
    if (SnapshotGet(camera.host, camera.port, camera.username, camera.password, *control,
                    camera.liveReso, &buffer, &size) != 0) {
        // A failure that left an onvif diagnosis gets its specific status and message; without one
        // it is a plain 502.
        if (onvif::LastDiagnosis().failure != onvif::Failure::kNone)
            return NoImage(CameraFailed(camId, "its snapshot"));
        return NoImage(ApiError(502, "camera " + std::to_string(camId) + ": the snapshot failed"));
    }
    SnapshotCache::Image image;
    image.jpeg = std::make_shared<const std::string>(reinterpret_cast<const char*>(buffer),
                                                     static_cast<size_t>(size));
    SnapshotFree(buffer);
    image.status = 200;
    return image;
}

}  // namespace

// Fetches one image of camera `camId` through the library's snapshot call
// (for SnapshotCache, on its fetch thread); a failure is kept as the image's
// status and message, to be served to every viewer that asks meanwhile.
SnapshotCache::Image FetchSnapshot(int camId) {
    const SnapshotCache::Image image = FetchImage(camId);
    // A 404 (no such camera) is not counted, so requests for unknown ids do not count as failed
    // fetches; every other status counts as one fetch, successful only when it is 200.
    if (image.status != 404) TheMetrics().SnapshotFetch(image.status == 200);
    return image;
}

// Checks only that the camera exists and answers 200 with no image bytes; a missing camera or a
// database failure becomes an image carrying that error. The camera itself is not contacted.
SnapshotCache::Image SnapshotCamera(int camId) {
    try {
        RequireCamera(camId);
    } catch (const ApiError& e) {
        return NoImage(e);
    }
    return {200, nullptr, ""};
}

void ServeCameras(httplib::Server& server, ApiContext& context) {
    server.Get("/api/v1/cameras", [](const httplib::Request&, httplib::Response& res) {
        json cameras;
        // An empty filter reads every camera.
        if (!ReadCameras("", &cameras)) DatabaseFailed("reading the cameras");
        for (json& c : cameras) c = ApiCamera(std::move(c));
        Reply(res, 200, {{"cameras", std::move(cameras)}});
    });
    server.Get(R"(/api/v1/cameras/([^/]+))",
               [](const httplib::Request& req, httplib::Response& res) {
                   const int id = PathId(req);
                   json cameras;
                   if (!ReadCameras("c.id = " + std::to_string(id), &cameras))
                       DatabaseFailed("reading the camera");
                   if (cameras.empty()) throw ApiError(404, "no camera " + std::to_string(id));
                   Reply(res, 200, ApiCamera(std::move(cameras[0])));
               });
    server.Get(R"(/api/v1/cameras/([^/]+)/presets)",
               [](const httplib::Request& req, httplib::Response& res) {
                   const int id = PathId(req);
                   json presets = json::array();
                   // UsableCamera throws 404 or 502 before the camera is asked. A camera of
                   // another vendor answers 200 with an empty list.
                   for (const auto& p : CameraPresets(UsableCamera(id)))
                       presets.push_back({{"position", p.first}, {"name", p.second}});
                   Reply(res, 200, {{"presets", std::move(presets)}});
               });
    server.Get(R"(/api/v1/cameras/([^/]+)/snapshot)",
               [&context](const httplib::Request& req, httplib::Response& res) {
                   // The cache decides whether to fetch or reuse. A failure stored with the image
                   // is thrown again with the same status and message for each viewer.
                   const SnapshotCache::Image image = context.snapshots.Get(PathId(req));
                   if (image.status != 200) throw ApiError(image.status, image.error);
                   res.set_header("Cache-Control", "no-store");
                   // Sent from the cache's buffer, shared by every viewer (an
                   // empty one as it is: a provider needs a length).
                   const std::shared_ptr<const std::string> jpeg = image.jpeg;
                   if (jpeg->empty()) return res.set_content("", "image/jpeg");
                   // The lambda holds its own copy of the shared_ptr, so the buffer stays alive
                   // until httplib has written the last chunk, even if the cache replaces its
                   // image meanwhile.
                   res.set_content_provider(
                       jpeg->size(), "image/jpeg",
                       [jpeg](size_t offset, size_t length, httplib::DataSink& sink) {
                           return sink.write(jpeg->data() + offset, length);
                       });
               });
}

}  // namespace api

}  // namespace ptzd
