// Camera snapshots shared by every viewer of the HTTP API: a camera is
// fetched at most once a second however many ask, and only by one fetch at a
// time; a request within a second of the last fetch's start gets its image
// (or its failure), one while a fetch runs waits for it. Every viewer gets
// the same buffer (no copy per viewer). Fetches run on threads of their own
// (one per camera at most), and a request waits a bounded time, so a slow or
// dead camera holds up neither the HTTP workers nor the requests for other
// cameras.
//
// Bounds: an entry (and so a fetch thread and one image) is made only for a
// camera that exists (asked of `known` when the camera has no entry); an
// entry nobody asked for within `idle` (60 s), or whose camera went (its
// fetch said 404), is dropped at the next request. So entries never outnumber
// the cameras, but for those removed within the idle time.
#ifndef SERVICE_API_SNAPSHOT_CACHE_H
#define SERVICE_API_SNAPSHOT_CACHE_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ptzd {

class SnapshotCache {
public:
    using Clock = std::chrono::steady_clock;
    struct Image {
        int status = 0;  // 200, or the error reply's status (404, 502, 503, 504)
        std::shared_ptr<const std::string> jpeg;
        std::string error;
    };
    // Fetches camera `camId`'s image (blocking, on a fetch thread).
    using Fetch = std::function<Image(int camId)>;
    // Whether camera `camId` exists: status 200, else the refusal (404, 503).
    using Known = std::function<Image(int camId)>;

    SnapshotCache(Fetch fetch, Known known,
                  std::chrono::milliseconds wait = std::chrono::seconds(8),
                  std::chrono::milliseconds idle = std::chrono::seconds(60));
    ~SnapshotCache();  // Stop; fetches in flight finish on their own
    SnapshotCache(const SnapshotCache&) = delete;
    SnapshotCache& operator=(const SnapshotCache&) = delete;

    // The camera's image as above; 504 when its fetch takes longer than the wait.
    Image Get(int camId);
    // Ends every wait (503) and starts no fetch any more.
    void Stop();
    // The entries held now.
    size_t Entries();

private:
    struct Entry {
        Image last;
        Clock::time_point fetchedAt{};  // when the last fetch started
        Clock::time_point usedAt{};     // when a request last asked
        bool fetched = false, inFlight = false;
        int waiters = 0;
        uint64_t generation = 0;  // fetches finished
    };
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::map<int, Entry> entries;
        bool stopped = false;
    };

    // Drops entries unused for the idle time, or of a camera gone; under the lock.
    void Sweep(Clock::time_point now);
    Image Wait(std::unique_lock<std::mutex>& lock, int camId, Entry& e);

    const Fetch fetch_;
    const Known known_;
    const std::chrono::milliseconds wait_, idle_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace ptzd

#endif  // SERVICE_API_SNAPSHOT_CACHE_H
