// The wall clock as the library reads it (gettimeofday), interposed: passed
// through, or shifted for the thread that holds a fake::ClockShift.
#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>

#include "fake/fake_host.h"

namespace {
thread_local int64_t wallShiftUs = 0;
}  // namespace

fake::ClockShift::ClockShift(std::chrono::microseconds wall) { wallShiftUs = wall.count(); }

fake::ClockShift::~ClockShift() { wallShiftUs = 0; }

// With a 64-bit time_t on a 32-bit C library the headers give this
// definition the name of the C library's 64-bit entry point, which the
// library's calls reach.
extern "C" int gettimeofday(struct timeval* tv, void*) noexcept {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    const int64_t us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + wallShiftUs;
    tv->tv_sec = static_cast<time_t>(us / 1000000);  // cut to time_t's width when it does not fit
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    if (static_cast<int64_t>(tv->tv_sec) == us / 1000000) return 0;
    errno = EOVERFLOW;
    return -1;
}
