// Lock annotations for clang's -Wthread-safety: which mutex guards a field,
// which a function needs or takes. Under other compilers they expand to
// nothing. Prefixed, since installed headers carry them into hosts.
#ifndef COMMON_THREAD_ANNOTATIONS_H
#define COMMON_THREAD_ANNOTATIONS_H

#include <pthread.h>

#if defined(__clang__)
#define PTZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PTZ_THREAD_ANNOTATION(x)
#endif

#define PTZ_CAPABILITY(x) PTZ_THREAD_ANNOTATION(capability(x))
#define PTZ_SCOPED_CAPABILITY PTZ_THREAD_ANNOTATION(scoped_lockable)
#define PTZ_GUARDED_BY(x) PTZ_THREAD_ANNOTATION(guarded_by(x))
#define PTZ_PT_GUARDED_BY(x) PTZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define PTZ_REQUIRES(...) PTZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PTZ_EXCLUDES(...) PTZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PTZ_ACQUIRE(...) PTZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PTZ_RELEASE(...) PTZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PTZ_ASSERT_CAPABILITY(x) PTZ_THREAD_ANNOTATION(assert_capability(x))
#define PTZ_NO_THREAD_SAFETY_ANALYSIS PTZ_THREAD_ANNOTATION(no_thread_safety_analysis)

// pthread_mutex_t itself, named so that the analysis knows it as a mutex:
// fields can be PTZ_GUARDED_BY one. The same type, so layout and calls on it
// are unchanged.
typedef pthread_mutex_t PTZ_CAPABILITY("mutex") PtzPthreadMutex;

#endif  // COMMON_THREAD_ANNOTATIONS_H
