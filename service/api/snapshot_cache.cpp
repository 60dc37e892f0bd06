// Shared camera snapshots (see snapshot_cache.h).
#include "snapshot_cache.h"

#include "small_thread.h"

namespace ptzd {

namespace {

constexpr auto kFresh = std::chrono::seconds(1);

}  // namespace

SnapshotCache::SnapshotCache(Fetch fetch, std::chrono::milliseconds wait)
    : fetch_(std::move(fetch)), wait_(wait) {}

SnapshotCache::~SnapshotCache() { Stop(); }

void SnapshotCache::Stop() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stopped = true;
    shared_->cv.notify_all();
}

SnapshotCache::Image SnapshotCache::Get(int camId) {
    std::unique_lock<std::mutex> lock(shared_->mu);
    const auto stopped = [] { return Image{503, nullptr, "the service is stopping"}; };
    if (shared_->stopped) return stopped();
    Entry& e = shared_->entries[camId];
    const auto now = Clock::now();
    if (e.fetched && !e.inFlight && now - e.fetchedAt < kFresh) return e.last;
    if (!e.inFlight) {
        // This request fetches; the others that come meanwhile wait for it.
        e.inFlight = true;
        e.fetchedAt = now;
        std::shared_ptr<Shared> shared = shared_;
        const Fetch fetch = fetch_;
        const bool started = StartDetached([shared, fetch, camId] {
            Image image = fetch(camId);
            std::lock_guard<std::mutex> lock(shared->mu);
            Entry& done = shared->entries[camId];
            done.last = std::move(image);
            done.fetched = true;
            done.inFlight = false;
            ++done.generation;
            shared->cv.notify_all();
        });
        if (!started) {
            e.inFlight = false;
            return {503, nullptr, "no thread for the fetch"};
        }
    }
    const uint64_t generation = e.generation;
    if (!shared_->cv.wait_for(lock, wait_,
                              [&] { return shared_->stopped || e.generation != generation; }))
        return {504, nullptr,
                "camera " + std::to_string(camId) + " did not give an image within " +
                    std::to_string(wait_.count() / 1000) + " s"};
    if (shared_->stopped) return stopped();
    return e.last;
}

}  // namespace ptzd
