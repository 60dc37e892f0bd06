// Live views of cameras for the HTTP API (GET /api/v1/cameras/{id}/live):
// one upstream per camera in this instance however many watch it. The first
// viewer of a camera starts its upstream (a thread that, through one control
// object kept for the whole view, reads the camera's MJPEG stream where it
// has one, else takes its image every kPeriod), the last to leave ends it.
// Each new image replaces the one before; a viewer sends the newest it has
// not sent yet when its socket takes it, so a slow viewer skips images and
// never holds up the upstream or the other viewers.
//
// Bounds (a refused Join is a 503): kViewersPerCamera viewers of one camera,
// kViewers viewers in all, kCameras cameras viewed at once (an upstream still
// finishing its last fetch after its viewers left counts until it ends);
// one image per camera is kept (shared by its viewers, none copied), an image
// over kFrameBytes is dropped. A viewer holds no image of its own beyond the
// one it is sending.
//
// Stopping: an upstream's fetch is cancelled (hostlib/http/curl_cancel.h)
// when its last viewer leaves and at Stop, so it ends within about a second
// even when the camera hangs; Stop and the destructor join every upstream
// thread, so none outlives this object.
#ifndef SERVICE_API_LIVE_VIEW_H
#define SERVICE_API_LIVE_VIEW_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "snapshot_cache.h"

namespace ptzd {

class LiveViews {
public:
    static constexpr int kViewersPerCamera = 64;
    static constexpr int kViewers = 128;
    static constexpr int kCameras = 16;
    static constexpr size_t kFrameBytes = 8 << 20;
    static constexpr std::chrono::milliseconds kPeriod{200};  // 5 images a second
    using Clock = std::chrono::steady_clock;
    using Image = SnapshotCache::Image;
    // Takes one image of the camera (blocking, bounded by the camera timeouts).
    using Source = std::function<Image()>;
    struct Feed {
        Source next;
        // next() waits for the camera's next frame itself (an MJPEG stream):
        // called again at once rather than every period.
        bool stream = false;
        // No `next`: the feed could not be made (why); tried again after a pause.
        Image refused;
    };
    // Makes the feed of camera `camId` (on its upstream's thread, once per
    // view; the thread's cancel flag is set by then).
    using Open = std::function<Feed(int camId)>;

    struct Frame {
        uint64_t seq = 0;  // 0: none yet
        std::shared_ptr<const std::string> jpeg;
    };

    explicit LiveViews(Open open, std::chrono::milliseconds period = kPeriod);
    ~LiveViews();  // Stop
    LiveViews(const LiveViews&) = delete;
    LiveViews& operator=(const LiveViews&) = delete;

    // Joins camera `camId`'s view. False: a bound is reached or it stops;
    // *error says which.
    bool Join(int camId, std::string* error);
    void Leave(int camId);
    // Waits until the camera has an image newer than `after`, the deadline
    // or Stop; the image (seq 0: none by then, or stopped; *failure, when
    // given, is then the last fetch's failure, status 0 when there was none).
    Frame Next(int camId, uint64_t after, Clock::time_point deadline, Image* failure = nullptr);
    // Ends every wait, refuses every Join, cancels every fetch and joins the
    // upstream threads.
    void Stop();

    // For tests and metrics: upstreams running (or finishing), viewers in all,
    // images taken since the start.
    int Upstreams();
    int Viewers();
    uint64_t Fetches();

private:
    struct View {
        int viewers = 0;
        bool running = false;  // its upstream thread lives
        // Set when its last viewer left (or at Stop): the fetch in flight ends.
        std::shared_ptr<std::atomic<bool>> cancel;
        Frame frame;
        Image failure;  // the last fetch's failure (status 0: it gave an image)
    };
    struct Shared {
        std::mutex mu;  // guards what follows
        std::condition_variable cv;
        std::map<int, View> views;
        int viewers = 0;
        uint64_t fetches = 0;
        bool stopped = false;
        std::vector<pthread_t> threads;  // upstreams not yet joined
        std::vector<pthread_t> ended;    // those of them that have returned
    };
    static void Upstream(const std::shared_ptr<Shared>& shared, const Open& open, int camId,
                         std::chrono::milliseconds period,
                         const std::shared_ptr<std::atomic<bool>>& cancel);
    // Publishes what a fetch gave; false when the upstream is to end.
    static bool Publish(Shared& shared, int camId, Image image);
    // Joins the upstreams that have returned (mu held).
    void Reap();

    const Open open_;
    const std::chrono::milliseconds period_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace ptzd

#endif  // SERVICE_API_LIVE_VIEW_H
