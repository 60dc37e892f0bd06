// Scoped holds of a pthread mutex and of the annotated std::mutex wrapper,
// released on every way out of their scope.
#ifndef COMMON_MUTEX_LOCK_H
#define COMMON_MUTEX_LOCK_H

#include <pthread.h>

#include <mutex>

#include "common/thread_annotations.h"

// Holds a pthread mutex from construction to the end of the scope.
class PTZ_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(PtzPthreadMutex* mutex) PTZ_ACQUIRE(*mutex) : mutex_(mutex) {
        pthread_mutex_lock(mutex_);
    }
    ~MutexLock() PTZ_RELEASE() { pthread_mutex_unlock(mutex_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    PtzPthreadMutex* mutex_;
};

// Tells the analysis that `mutex` is held here: for code that a caller runs
// under it (a predicate given to EndWorkerPass). Checks nothing at run time.
inline void AssertHeld(PtzPthreadMutex* mutex) PTZ_ASSERT_CAPABILITY(*mutex) { (void)mutex; }

namespace ptz {

// std::mutex as a capability (libstdc++ does not annotate its own).
class PTZ_CAPABILITY("mutex") Mutex {
public:
    void lock() PTZ_ACQUIRE() { mu_.lock(); }
    void unlock() PTZ_RELEASE() { mu_.unlock(); }
    // For a std::condition_variable wait: a std::unique_lock over it, then
    // AssertHeld so that the analysis knows the mutex is held.
    std::mutex& native() { return mu_; }
    void AssertHeld() PTZ_ASSERT_CAPABILITY(this) {}

private:
    std::mutex mu_;
};

// Holds a ptz::Mutex to the end of the scope.
class PTZ_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) PTZ_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() PTZ_RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mu_;
};

}  // namespace ptz

#endif  // COMMON_MUTEX_LOCK_H
