// The threads that talk to the cameras' heads for their owner: looks at
// where a still camera is, moves and preset changes asked for through the
// API or the tool, and moves to park. The owner's loop thread never waits
// for a camera: it posts a job here and reads its outcome later.
//
// Bounds: kThreads threads; at most one job per camera queued or running
// (Post refuses a second), so the queue never holds more jobs than the
// cameras this instance owns, and never more than kQueue. Each job is one or
// two camera calls, each bounded by the driver's call timeout.
#ifndef SERVICE_CORE_HEAD_POOL_H
#define SERVICE_CORE_HEAD_POOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ptzd {

class HeadPool {
public:
    static constexpr int kThreads = 4;
    static constexpr size_t kQueue = 4096;

    // `threads` 0: each job runs at once on the thread that posts it (tests).
    explicit HeadPool(int threads = kThreads);
    ~HeadPool();  // Stop
    HeadPool(const HeadPool&) = delete;
    HeadPool& operator=(const HeadPool&) = delete;

    // Queues `job` for camera `camId`. False: one of its jobs is queued or
    // runs, the queue is full, or the pool stopped.
    bool Post(int camId, std::function<void()> job);
    // Whether a job of camera `camId` is queued or runs.
    bool Busy(int camId) const;
    // Drops the jobs not yet begun and ends the threads; a thread still in a
    // camera call after `boundMs` is left to end by itself.
    void Stop(int boundMs = 500);

private:
    struct Shared;
    static void Main(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

}  // namespace ptzd

#endif  // SERVICE_CORE_HEAD_POOL_H
