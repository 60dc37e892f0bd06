// Live views shared by their viewers (see live_view.h).
#include "live_view.h"

#include <algorithm>

#include "hostlib/http/curl_cancel.h"
#include "small_thread.h"

namespace ptzd {

namespace {

// After a failed fetch the upstream waits this long before the next.
constexpr auto kRetry = std::chrono::seconds(1);

}  // namespace

LiveViews::LiveViews(Open open, std::chrono::milliseconds period)
    : open_(std::move(open)), period_(period) {}

LiveViews::~LiveViews() { Stop(); }

// Every upstream's cancel flag is set, which also ends a transfer it is waiting in, and the thread
// list is taken under the lock. The joins happen outside it because an ending upstream needs mu
// for its last step. Threads already in ended are also in threads, so clearing ended avoids
// joining them twice.
void LiveViews::Stop() {
    std::vector<pthread_t> threads;
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        shared_->stopped = true;
        for (auto& v : shared_->views)
            if (v.second.cancel) *v.second.cancel = true;
        threads.swap(shared_->threads);
        shared_->ended.clear();
        shared_->cv.notify_all();
    }
    for (const pthread_t t : threads) pthread_join(t, nullptr);
}

// Runs with mu held. An upstream adds itself to ended only in its last locked step, so the join
// here waits just for it to release mu and return.
void LiveViews::Reap() {
    for (const pthread_t t : shared_->ended) {
        pthread_join(t, nullptr);
        auto& all = shared_->threads;
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [t](pthread_t u) { return pthread_equal(t, u) != 0; }),
                  all.end());
    }
    shared_->ended.clear();
}

// The limits are checked in order: stopping, then total viewers against kViewers, then distinct
// cameras against kCameras (only for a camera with no view yet), then viewers of this camera.
bool LiveViews::Join(int camId, std::string* error) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    const std::string cam = std::to_string(camId);
    if (shared_->stopped) {
        *error = "the service is stopping";
        return false;
    }
    Reap();
    if (shared_->viewers >= kViewers) {
        *error = "too many live views open (" + std::to_string(kViewers) + ")";
        return false;
    }
    auto it = shared_->views.find(camId);
    if (it == shared_->views.end() && static_cast<int>(shared_->views.size()) >= kCameras) {
        *error = "too many cameras viewed live at once (" + std::to_string(kCameras) + ")";
        return false;
    }
    // operator[] makes the view when it is missing. If no thread can be started, a view that is
    // still unwatched is erased again.
    View& view = shared_->views[camId];
    if (view.viewers >= kViewersPerCamera) {
        *error = "too many viewers of camera " + cam + " (" + std::to_string(kViewersPerCamera) + ")";
        return false;
    }
    if (view.running) {
        *view.cancel = false;  // a viewer again before the upstream saw it had none
    } else {
        std::shared_ptr<Shared> shared = shared_;
        const Open open = open_;
        const auto period = period_;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        pthread_t thread;
        // The thread gets a 256 KiB stack and copies of the Shared pointer, Open, period and
        // cancel flag, so it uses nothing owned by this object directly.
        if (!StartJoinable(
                [shared, open, camId, period, cancel] { Upstream(shared, open, camId, period, cancel); },
                256 * 1024, &thread)) {
            if (view.viewers == 0) shared_->views.erase(camId);
            *error = "no thread for camera " + cam + "'s view";
            return false;
        }
        shared_->threads.push_back(thread);
        view.cancel = std::move(cancel);
        view.running = true;
    }
    ++view.viewers;
    ++shared_->viewers;
    return true;
}

// An unknown camera or a view with no viewers is ignored, so a Leave without a matching Join
// changes nothing.
void LiveViews::Leave(int camId) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    auto it = shared_->views.find(camId);
    if (it == shared_->views.end() || it->second.viewers == 0) return;
    --it->second.viewers;
    --shared_->viewers;
    // The upstream sees it at its next wait, or at once when it is waiting.
    if (it->second.viewers == 0) {
        if (!it->second.running)
            shared_->views.erase(it);
        else
            *it->second.cancel = true;
        shared_->cv.notify_all();
    }
}

// Waits until a frame numbered above `after` exists, the service stops or the deadline passes.
// Only the latest frame is kept: with after 5 and frames 6 to 8 published meanwhile, the viewer
// gets 8. Otherwise an empty Frame is returned and the view's last failure is copied out.
LiveViews::Frame LiveViews::Next(int camId, uint64_t after, Clock::time_point deadline,
                                 Image* failure) {
    std::unique_lock<std::mutex> lock(shared_->mu);
    auto it = shared_->views.find(camId);
    if (it == shared_->views.end()) return {};
    View& view = it->second;  // kept while this viewer has joined
    shared_->cv.wait_until(lock, deadline,
                           [&] { return shared_->stopped || view.frame.seq > after; });
    if (!shared_->stopped && view.frame.seq > after) return view.frame;
    if (failure != nullptr) *failure = view.failure;
    return {};
}

// The outer loop makes a feed and the inner one fetches from it. After a failure the pause is
// kRetry; on a stream there is none; otherwise it is the period counted from the fetch's start.
// For example, with a 500 ms period and a 200 ms fetch, the wait is 300 ms.
void LiveViews::Upstream(const std::shared_ptr<Shared>& shared, const Open& open, int camId,
                         std::chrono::milliseconds period,
                         const std::shared_ptr<std::atomic<bool>>& cancel) {
    // The cancel flag that Leave and Stop set is tied to this thread's transfers, so setting it
    // also ends a camera wait.
    const CurlCancelScope scope(cancel.get());
    for (;;) {
        {
            const Feed feed = open(camId);
            for (;;) {
                const auto started = Clock::now();
                // A feed without next yields its refused image once; the break below then ends the
                // inner loop.
                Image image = feed.next ? feed.next() : feed.refused;
                const bool failed = image.status != 200 || !image.jpeg;
                if (!Publish(*shared, camId, std::move(image))) break;
                std::unique_lock<std::mutex> lock(shared->mu);
                // A running view is never erased by Leave, so this lookup finds the existing
                // entry.
                const View& view = shared->views[camId];  // kept while running
                const auto pause = failed ? kRetry : feed.stream ? Clock::duration(0) : period;
                shared->cv.wait_until(lock, started + pause,
                                      [&] { return shared->stopped || view.viewers == 0; });
                if (shared->stopped || view.viewers == 0 || !feed.next) break;
            }
        }  // the feed (its control object and connection) is released here
        std::lock_guard<std::mutex> lock(shared->mu);
        View& view = shared->views[camId];
        // Viewers still (a feed not made, or one came back while it was
        // released): the feed is made anew.
        if (!shared->stopped && view.viewers > 0) continue;
        // When not stopped, the next Join's Reap joins this thread. When stopped, Stop has already
        // taken it from threads and joins it there.
        if (!shared->stopped) shared->ended.push_back(pthread_self());  // else Stop joins it
        view.running = false;
        if (view.viewers == 0) shared->views.erase(camId);
        shared->cv.notify_all();
        return;
    }
}

// Failures count as fetches too. A success clears the failure and numbers the frame one above the
// last. The return value tells the upstream whether to go on.
bool LiveViews::Publish(Shared& shared, int camId, Image image) {
    std::lock_guard<std::mutex> lock(shared.mu);
    View& view = shared.views[camId];
    ++shared.fetches;
    bool failed = image.status != 200 || !image.jpeg;
    // kFrameBytes >> 20 turns the byte limit into whole MiB for the message.
    if (!failed && image.jpeg->size() > kFrameBytes) {
        image = {502, nullptr,
                 "camera " + std::to_string(camId) + ": an image over " +
                     std::to_string(kFrameBytes >> 20) + " MiB"};
        failed = true;
    }
    if (failed) {
        view.failure = std::move(image);
    } else {
        view.failure = Image{};
        view.frame = Frame{view.frame.seq + 1, std::move(image.jpeg)};
    }
    shared.cv.notify_all();
    return !shared.stopped && view.viewers > 0;
}

// Counts views that have a thread, including ones that are ending but have not yet cleared
// running.
int LiveViews::Upstreams() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    int running = 0;
    for (const auto& v : shared_->views) running += v.second.running ? 1 : 0;
    return running;
}

int LiveViews::Viewers() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->viewers;
}

uint64_t LiveViews::Fetches() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->fetches;
}

}  // namespace ptzd
