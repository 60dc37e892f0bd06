// Shared camera snapshots (see snapshot_cache.h).
#include "snapshot_cache.h"

#include "small_thread.h"

namespace ptzd {

namespace {

// Freshness counts from the last fetch's start: fetched at 0 s, a request at 0.8 s gets that image
// and one at 1.2 s starts a new fetch.
constexpr auto kFresh = std::chrono::seconds(1);

}  // namespace

SnapshotCache::SnapshotCache(Fetch fetch, Known known, std::chrono::milliseconds wait,
                             std::chrono::milliseconds idle)
    : fetch_(std::move(fetch)), known_(std::move(known)), wait_(wait), idle_(idle) {}

SnapshotCache::~SnapshotCache() { Stop(); }

void SnapshotCache::Stop() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stopped = true;
    shared_->cv.notify_all();
}

size_t SnapshotCache::Entries() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->entries.size();
}

// Entries with a fetch in flight or a waiter are kept, since the fetch thread and Wait still use
// them; a 404 drops the entry at once, other entries after idle_.
void SnapshotCache::Sweep(Clock::time_point now) {
    for (auto it = shared_->entries.begin(); it != shared_->entries.end();) {
        const Entry& e = it->second;
        const bool gone = e.fetched && e.last.status == 404;
        if (!e.inFlight && e.waiters == 0 && (gone || now - e.usedAt > idle_))
            it = shared_->entries.erase(it);
        else
            ++it;
    }
}

SnapshotCache::Image SnapshotCache::Get(int camId) {
    std::unique_lock<std::mutex> lock(shared_->mu);
    const auto stopped = [] { return Image{503, nullptr, "the service is stopping"}; };
    if (shared_->stopped) return stopped();
    Sweep(Clock::now());
    // known_ may block, so it runs unlocked; Stop may run meanwhile, hence the second check, and
    // another request may have made the entry, which operator[] below then finds.
    if (shared_->entries.count(camId) == 0) {
        lock.unlock();
        Image refusal = known_(camId);
        if (refusal.status != 200) return refusal;
        lock.lock();
        if (shared_->stopped) return stopped();
    }
    Entry& e = shared_->entries[camId];
    const auto now = Clock::now();
    e.usedAt = now;
    if (e.fetched && !e.inFlight && now - e.fetchedAt < kFresh) return e.last;
    if (!e.inFlight) {
        // This request fetches; the others that come meanwhile wait for it.
        e.inFlight = true;
        // Stamped at the start, so requests during a slow fetch still wait rather than starting
        // another.
        e.fetchedAt = now;
        // The thread holds its own copies of shared_ and fetch_, so it stays valid after this
        // cache is destroyed.
        std::shared_ptr<Shared> shared = shared_;
        const Fetch fetch = fetch_;
        const bool started = StartDetached([shared, fetch, camId] {
            Image image = fetch(camId);
            std::lock_guard<std::mutex> lock(shared->mu);
            // Sweep never erases an in-flight entry, so this is the entry the fetch was started
            // for.
            Entry& done = shared->entries[camId];  // kept while in flight
            done.last = std::move(image);
            done.fetched = true;
            done.inFlight = false;
            ++done.generation;
            shared->cv.notify_all();
        });
        // With no thread, inFlight is reset so the next request tries again.
        if (!started) {
            e.inFlight = false;
            return {503, nullptr, "no thread for the fetch"};
        }
    }
    return Wait(lock, camId, e);
}

SnapshotCache::Image SnapshotCache::Wait(std::unique_lock<std::mutex>& lock, int camId, Entry& e) {
    // Only a finished fetch changes generation, so spurious wakeups keep waiting.
    const uint64_t generation = e.generation;
    ++e.waiters;  // the entry stays while anyone waits on it
    const bool done = shared_->cv.wait_for(
        lock, wait_, [&] { return shared_->stopped || e.generation != generation; });
    --e.waiters;
    // Seconds by integer division: wait_ 8000 ms reads "8 s", 1500 ms "1 s".
    if (!done)
        return {504, nullptr,
                "camera " + std::to_string(camId) + " did not give an image within " +
                    std::to_string(wait_.count() / 1000) + " s"};
    if (shared_->stopped) return {503, nullptr, "the service is stopping"};
    return e.last;
}

}  // namespace ptzd
