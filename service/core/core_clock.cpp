// The machine's clocks (see core_clock.h).
#include "core_clock.h"

#include <time.h>

#include "service_log.h"

namespace ptzd {

// CLOCK_BOOTTIME's seconds and nanoseconds are joined as microseconds with the nanoseconds cut; 3
// s and 2500 ns give 3000002.
int64_t SystemClock::BootUs() const {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t SystemClock::WallUs() const { return WallMicros(); }

// A function-local static: built on the first call and the same object for every caller after it.
CoreClock& TheSystemClock() {
    static SystemClock clock;
    return clock;
}

}  // namespace ptzd
