// Threads with a small stack: the HTTP API may run hundreds at once
// (one per connection, one per camera fetch), which must fit the address
// space of a 32-bit host.
#ifndef SERVICE_API_SMALL_THREAD_H
#define SERVICE_API_SMALL_THREAD_H

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace ptzd {

// Runs `fn` on a new detached thread of `stackBytes` of stack; false when no
// thread could be made (fn is not run).
bool StartDetached(std::function<void()> fn, size_t stackBytes = 1024 * 1024);
// The same on a joinable thread, *thread its id for pthread_join.
bool StartJoinable(std::function<void()> fn, size_t stackBytes, pthread_t* thread);

}  // namespace ptzd

#endif  // SERVICE_API_SMALL_THREAD_H
