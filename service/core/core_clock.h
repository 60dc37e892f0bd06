// The clocks the service's core reads, behind one narrow interface so that
// the core runs in tests on a clock the test moves.
//
// BootUs: CLOCK_BOOTTIME in microseconds (also counts a suspended machine):
// leases, holds, bounds. WallUs: the wall clock in microseconds, as the
// executors stamp their outcomes and as statuses show times.
#ifndef SERVICE_CORE_CORE_CLOCK_H
#define SERVICE_CORE_CORE_CLOCK_H

#include <cstdint>

namespace ptzd {

class CoreClock {
public:
    virtual ~CoreClock() = default;
    virtual int64_t BootUs() const = 0;
    virtual int64_t WallUs() const = 0;
};

// The machine's clocks.
class SystemClock : public CoreClock {
public:
    int64_t BootUs() const override;
    int64_t WallUs() const override;
};

// The process's SystemClock.
CoreClock& TheSystemClock();

}  // namespace ptzd

#endif  // SERVICE_CORE_CORE_CLOCK_H
