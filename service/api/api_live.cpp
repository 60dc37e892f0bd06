// The HTTP API's live views: GET /api/v1/cameras/{id}/live, a camera's
// images as multipart/x-mixed-replace JPEG parts, from the one upstream this
// instance keeps per camera (live_view.h): the camera's MJPEG stream where its
// image address serves one, else its snapshots.
#include <httplib.h>

#include <algorithm>
#include <memory>

#include "api.h"
#include "hostlib/camera/onvif_camera.h"
#include "http_server.h"
#include "live_stream.h"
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
// While no image comes, whether the viewer is still there is looked at this often.
constexpr auto kViewerCheck = std::chrono::milliseconds(250);

struct ControlDeleter {
    void operator()(CameraAPI* a) const { releaseCameraAPI(a); }
};

std::string Part(const std::string& jpeg) {
    return std::string("--") + kBoundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
           std::to_string(jpeg.size()) + "\r\n\r\n";
}

// Frames of the camera's MJPEG stream at `path` on `port`, one connection at
// a time: a stream that ends (some cameras close theirs after a while) is
// opened again at once, and only a fresh one that fails counts as a failure.
LiveViews::Source StreamSource(const CameraSettings& camera, const std::string& path, int port) {
    auto stream = std::make_shared<std::unique_ptr<LiveStream>>();
    return [camera, path, port, stream] {
        for (;;) {
            const bool fresh = !*stream;
            if (fresh)
                *stream = std::make_unique<LiveStream>(camera.id, camera.host, port, path,
                                                       camera.username, camera.password,
                                                       LiveViews::kFrameBytes);
            SnapshotCache::Image image = (*stream)->Next();
            if (image.status == 200) return image;
            stream->reset();
            if (fresh) return image;
        }
    };
}

// One image a call, through the control object kept for the whole view.
LiveViews::Source SnapshotSource(const CameraSettings& camera, std::shared_ptr<CameraAPI> control) {
    return [camera, control] {
        SnapshotCache::Image image;
        unsigned char* buffer = nullptr;
        int size = 0;
        if (SnapshotGet(camera.host, camera.port, camera.username, camera.password, *control,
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

}  // namespace

LiveViews::Feed OpenLive(int camId) {
    CameraSettings camera;
    ApiError failure(0, "");
    if (!UsableCamera(camId, &camera, &failure))
        return {nullptr, false, {failure.status, nullptr, failure.what()}};
    std::shared_ptr<CameraAPI> control(NewCameraApi(camera), ControlDeleter());
    const std::string cam = "camera " + std::to_string(camId);
    if (!control) return {nullptr, false, {502, nullptr, cam + ": no control object"}};
    // Where the camera serves its images: a multipart stream is read as the
    // view's frames, a still image is taken every period. Not known now (the
    // camera did not answer, or this instance's lease on it is not yet held):
    // asked again after a pause rather than guessed.
    std::string path;
    int port = camera.port;
    int type = 0;
    if (control->SetReso(camera.liveReso) != 0 || control->GetSnapshotPath(path, port, type) != 0)
        return {nullptr, false, {502, nullptr, cam + ": where it serves its images is not known"}};
    if (type == 2) return {StreamSource(camera, path, port), true, {}};
    return {SnapshotSource(camera, control), false, {}};
}

// The next image after `sent` for a viewer; seq 0 when none came within
// kNoImage, the service stops, or (*gone) the viewer left meanwhile.
LiveViews::Frame NextFor(ApiContext& context, int id, uint64_t sent, bool* gone) {
    const auto end = LiveViews::Clock::now() + kNoImage;
    for (;;) {
        const auto until = std::min(end, LiveViews::Clock::now() + kViewerCheck);
        LiveViews::Frame frame = context.live.Next(id, sent, until);
        if (frame.seq != 0 || until >= end || context.stopping) return frame;
        if (RequestPeerClosed()) {
            *gone = true;
            return frame;
        }
    }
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
            [&context, id, sent, first](size_t, httplib::DataSink& sink) mutable {
                LiveViews::Frame frame = std::move(first);
                first = {};  // not kept past its sending
                bool gone = false;
                if (frame.seq == 0) frame = NextFor(context, id, sent, &gone);
                if (gone) return false;  // its place is given up at once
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
