// The head pool's threads (see head_pool.h).
#include "head_pool.h"

#include <chrono>

namespace ptzd {

// Held by a shared pointer that every thread keeps a copy of, so a thread that was detached still
// has the mutex and queue after the pool is gone.
struct HeadPool::Shared {
    std::mutex mu;
    std::condition_variable wake, idle;
    std::deque<std::pair<int, std::function<void()>>> queue;
    std::set<int> busy;  // cameras with a job queued or running
    bool quit = false;
    int running = 0;     // threads not yet ended
};

// With zero threads, Post runs each job on the caller's thread.
HeadPool::HeadPool(int threads) : shared_(std::make_shared<Shared>()) {
    shared_->running = threads;
    for (int i = 0; i < threads; ++i) threads_.emplace_back(&HeadPool::Main, shared_);
}

HeadPool::~HeadPool() { Stop(); }

// Refused when stopping, when the camera already has a job queued or running (one per camera), or
// when kQueue jobs wait. Without threads the job runs here, and the camera is busy only while it
// runs.
bool HeadPool::Post(int camId, std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        if (shared_->quit || shared_->busy.count(camId) != 0 || shared_->queue.size() >= kQueue)
            return false;
        shared_->busy.insert(camId);
        if (!threads_.empty()) {
            shared_->queue.emplace_back(camId, std::move(job));
            shared_->wake.notify_one();
            return true;
        }
    }
    job();
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->busy.erase(camId);
    return true;
}

bool HeadPool::Busy(int camId) const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->busy.count(camId) != 0;
}

// quit is checked before the queue, so jobs still queued when Stop starts are never run. Each job
// runs unlocked, and its camera stops being busy only after the job returns.
void HeadPool::Main(std::shared_ptr<Shared> shared) {
    std::unique_lock<std::mutex> lock(shared->mu);
    for (;;) {
        shared->wake.wait(lock, [&] { return shared->quit || !shared->queue.empty(); });
        if (shared->quit) break;
        auto job = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        job.second();
        lock.lock();
        shared->busy.erase(job.first);
    }
    --shared->running;
    shared->idle.notify_all();
}

// Queued jobs are dropped and the call waits up to boundMs for all threads to end. If they end in
// time they are joined, otherwise detached. A second Stop finds threads_ empty and returns;
// without threads, quit is only set.
void HeadPool::Stop(int boundMs) {
    std::unique_lock<std::mutex> lock(shared_->mu);
    shared_->quit = true;
    if (threads_.empty()) return;
    shared_->queue.clear();
    shared_->wake.notify_all();
    const bool ended = shared_->idle.wait_for(lock, std::chrono::milliseconds(boundMs),
                                              [&] { return shared_->running == 0; });
    lock.unlock();
    for (std::thread& t : threads_) {
        if (ended) {
            t.join();
        } else {
            t.detach();  // in a camera call: it ends by itself, holding only the shared state
        }
    }
    threads_.clear();
}

}  // namespace ptzd
