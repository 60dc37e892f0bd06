// What the ownership thread's statements share (ownership*.cpp only).
#ifndef SERVICE_CORE_OWNERSHIP_TIMES_H
#define SERVICE_CORE_OWNERSHIP_TIMES_H

#include <chrono>
#include <cstdint>

namespace ptzd {

// A statement of this thread may take this long; a renewal no longer than
// the lease has left (a late answer is useless: the gate has closed).
constexpr int kStatementMs = 1000;

// The deadline of a statement `us` from now.
inline std::chrono::steady_clock::time_point SteadyIn(int64_t us) {
    return std::chrono::steady_clock::now() + std::chrono::microseconds(us);
}

}  // namespace ptzd

#endif  // SERVICE_CORE_OWNERSHIP_TIMES_H
