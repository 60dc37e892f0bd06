// Live views shared by their viewers (see live_view.h).
#include "live_view.h"

#include "small_thread.h"

namespace ptzd {

namespace {

// After a failed fetch the upstream waits this long before the next.
constexpr auto kRetry = std::chrono::seconds(1);

}  // namespace

LiveViews::LiveViews(Open open, std::chrono::milliseconds period)
    : open_(std::move(open)), period_(period) {}

LiveViews::~LiveViews() { Stop(); }

void LiveViews::Stop() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stopped = true;
    shared_->cv.notify_all();
}

bool LiveViews::Join(int camId, std::string* error) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    const std::string cam = std::to_string(camId);
    if (shared_->stopped) {
        *error = "the service is stopping";
        return false;
    }
    if (shared_->viewers >= kViewers) {
        *error = "too many live views open (" + std::to_string(kViewers) + ")";
        return false;
    }
    auto it = shared_->views.find(camId);
    if (it == shared_->views.end() && static_cast<int>(shared_->views.size()) >= kCameras) {
        *error = "too many cameras viewed live at once (" + std::to_string(kCameras) + ")";
        return false;
    }
    View& view = shared_->views[camId];
    if (view.viewers >= kViewersPerCamera) {
        *error = "too many viewers of camera " + cam + " (" + std::to_string(kViewersPerCamera) + ")";
        return false;
    }
    if (!view.running) {
        std::shared_ptr<Shared> shared = shared_;
        const Open open = open_;
        const auto period = period_;
        if (!StartDetached([shared, open, camId, period] { Upstream(shared, open, camId, period); },
                           256 * 1024)) {
            if (view.viewers == 0) shared_->views.erase(camId);
            *error = "no thread for camera " + cam + "'s view";
            return false;
        }
        view.running = true;
    }
    ++view.viewers;
    ++shared_->viewers;
    return true;
}

void LiveViews::Leave(int camId) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    auto it = shared_->views.find(camId);
    if (it == shared_->views.end() || it->second.viewers == 0) return;
    --it->second.viewers;
    --shared_->viewers;
    // The upstream sees it at its next wait, or at once when it is waiting.
    if (it->second.viewers == 0) {
        if (!it->second.running) shared_->views.erase(it);
        shared_->cv.notify_all();
    }
}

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

void LiveViews::Upstream(std::shared_ptr<Shared> shared, Open open, int camId,
                         std::chrono::milliseconds period) {
    const Source source = open(camId);
    for (;;) {
        const auto started = Clock::now();
        Image image = source ? source() : Image{502, nullptr, "no source for the camera"};
        std::unique_lock<std::mutex> lock(shared->mu);
        View& view = shared->views[camId];  // kept while running
        ++shared->fetches;
        bool failed = image.status != 200 || !image.jpeg;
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
        shared->cv.notify_all();
        shared->cv.wait_until(lock, started + (failed ? kRetry : period),
                              [&] { return shared->stopped || view.viewers == 0; });
        if (shared->stopped || view.viewers == 0) {
            view.running = false;
            if (view.viewers == 0) shared->views.erase(camId);
            shared->cv.notify_all();
            return;
        }
    }
}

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
