// Threads with a small stack (see small_thread.h).
#include "small_thread.h"

#include <pthread.h>

#include <memory>

namespace ptzd {

namespace {

// Run owns the heap copy Start made; the unique_ptr frees it once fn returns.
void* Run(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

bool Start(std::function<void()> fn, size_t stackBytes, bool detached, pthread_t* thread) {
    // Copied to the heap because the thread outlives this call; freed by Run, or below when no
    // thread is made.
    auto* arg = new std::function<void()>(std::move(fn));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_attr_setdetachstate(&attr,
                                detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    const int rc = pthread_create(thread, &attr, Run, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) delete arg;
    return rc == 0;
}

}  // namespace

bool StartDetached(std::function<void()> fn, size_t stackBytes) {
    // The id is not needed for a detached thread.
    pthread_t thread;
    return Start(std::move(fn), stackBytes, true, &thread);
}

bool StartJoinable(std::function<void()> fn, size_t stackBytes, pthread_t* thread) {
    return Start(std::move(fn), stackBytes, false, thread);
}

}  // namespace ptzd
