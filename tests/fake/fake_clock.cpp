// The wall clock, interposed: passed through, or shifted for the thread that
// holds a fake::ClockShift.
#include <dlfcn.h>
#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

#include "fake/fake_host.h"

namespace {

thread_local int64_t wallShiftNs = 0;

int ShiftedClockGettime(clockid_t clock, struct timespec* ts) {
    // The C library's own; with a 64-bit time_t on a 32-bit C library the
    // headers name its 64-bit entry point, and so must the look-up.
#ifdef __USE_TIME_BITS64
    static void* real = dlsym(RTLD_NEXT, "__clock_gettime64");
#else
    static void* real = dlsym(RTLD_NEXT, "clock_gettime");
#endif
    if (!real) abort();
    const int rc = reinterpret_cast<int (*)(clockid_t, struct timespec*)>(real)(clock, ts);
    if (rc != 0 || clock != CLOCK_REALTIME || wallShiftNs == 0) return rc;
    const int64_t ns = static_cast<int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec + wallShiftNs;
    ts->tv_sec =
        static_cast<time_t>(ns / 1000000000);  // cut to time_t's width when it does not fit
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
    if (static_cast<int64_t>(ts->tv_sec) == ns / 1000000000) return 0;
    errno = EOVERFLOW;
    return -1;
}

}  // namespace

fake::ClockShift::ClockShift(std::chrono::microseconds wall) {
    wallShiftNs = std::chrono::nanoseconds(wall).count();
}

fake::ClockShift::~ClockShift() { wallShiftNs = 0; }

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
    return ShiftedClockGettime(clock, ts);
}

int gettimeofday(struct timeval* tv, void*) noexcept {
    struct timespec ts;
    const int rc = ShiftedClockGettime(CLOCK_REALTIME, &ts);
    if (rc != 0 && errno != EOVERFLOW) return rc;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return rc;
}

}  // extern "C"
