// Detached threads with a small stack (see small_thread.h).
#include "small_thread.h"

#include <pthread.h>

#include <memory>

namespace ptzd {

namespace {

void* Run(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

}  // namespace

bool StartDetached(std::function<void()> fn, size_t stackBytes) {
    auto* arg = new std::function<void()>(std::move(fn));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, Run, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) delete arg;
    return rc == 0;
}

}  // namespace ptzd
