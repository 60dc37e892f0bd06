// The HTTP API's live views: GET /api/v1/cameras/{id}/live, a camera's
// images as multipart/x-mixed-replace JPEG parts, from the one upstream this
// instance keeps per camera (live_view.h).
#include <httplib.h>

#include <memory>

#include "api.h"
#include "hostlib/camera/onvif_camera.h"
#include "live_view.h"
#include "snapshot/snapshot.h"

namespace ptzd {

namespace api {

namespace {

constexpr const char* kBoundary = "ptzframe";
// The first image within this, or the view is refused (the fetch's failure, or 504).
constexpr auto kFirstImage = std::chrono::seconds(10);
// No new image within this ends the stream (the client opens it again).
constexpr auto kNoImage = std::chrono::seconds(15);

struct ControlDeleter {
    void operator()(CameraAPI* a) const { releaseCameraAPI(a); }
};

std::string Part(const std::string& jpeg) {
    return std::string("--") + kBoundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
           std::to_string(jpeg.size()) + "\r\n\r\n";
}

}  // namespace

LiveViews::Source OpenLive(int camId) {
    CameraSettings camera;
    ApiError failure(0, "");
    if (!UsableCamera(camId, &camera, &failure)) {
        const SnapshotCache::Image refused{failure.status, nullptr, failure.what()};
        return [refused] { return refused; };
    }
    // One control object for the whole view: the camera's image address is
    // asked once, then each image is one request.
    std::shared_ptr<CameraAPI> control(NewCameraApi(camera), ControlDeleter());
    return [camera, control] {
        SnapshotCache::Image image;
        unsigned char* buffer = nullptr;
        int size = 0;
        if (!control ||
            SnapshotGet(camera.host, camera.port, camera.username, camera.password, *control,
                        camera.liveReso, &buffer, &size) != 0) {
            SnapshotFree(buffer);
            image.status = 502;
            image.error = "camera " + std::to_string(camera.id) + ": no image";
            return image;
        }
        image.jpeg = std::make_shared<const std::string>(reinterpret_cast<const char*>(buffer),
                                                         static_cast<size_t>(size));
        SnapshotFree(buffer);
        image.status = 200;
        return image;
    };
}

void ServeLive(httplib::Server& server, ApiContext& context) {
    server.Get(R"(/api/v1/cameras/([^/]+)/live)", [&context](const httplib::Request& req,
                                                             httplib::Response& res) {
        const int id = PathId(req);
        RequireCamera(id);
        LiveViews& views = context.live;
        std::string why;
        if (!views.Join(id, &why)) {
            res.set_header("Retry-After", "5");
            throw ApiError(503, why);
        }
        SnapshotCache::Image failure;
        LiveViews::Frame first =
            views.Next(id, 0, LiveViews::Clock::now() + kFirstImage, &failure);
        if (first.seq == 0) {
            views.Leave(id);
            if (failure.status == 0)
                failure = {504, nullptr, "camera " + std::to_string(id) + " gave no image within " +
                                             std::to_string(kFirstImage.count()) + " s"};
            throw ApiError(failure.status, failure.error);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        uint64_t sent = 0;
        res.set_chunked_content_provider(
            std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
            [&views, id, sent, first](size_t, httplib::DataSink& sink) mutable {
                LiveViews::Frame frame = std::move(first);
                first = {};  // not kept past its sending
                if (frame.seq == 0) frame = views.Next(id, sent, LiveViews::Clock::now() + kNoImage);
                if (frame.seq == 0) {  // stopping, or the camera went quiet
                    sink.done();
                    return true;
                }
                sent = frame.seq;
                const std::string head = Part(*frame.jpeg);
                return sink.write(head.data(), head.size()) &&
                       sink.write(frame.jpeg->data(), frame.jpeg->size()) && sink.write("\r\n", 2);
            },
            [&views, id](bool) { views.Leave(id); });
    });
}

}  // namespace api

}  // namespace ptzd
