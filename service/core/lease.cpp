// The spread of cameras over the instances (see lease.h).
#include "lease.h"

#include <algorithm>

namespace ptzd {

int OwnTarget(const std::vector<int64_t>& live, int64_t me, int cameras) {
    const auto it = std::find(live.begin(), live.end(), me);
    if (it == live.end() || cameras <= 0) return 0;
    const int n = static_cast<int>(live.size());
    const int rank = static_cast<int>(it - live.begin());
    // With 10 cameras over 3 live instances, rank 0 gets 3 + 1 = 4, and ranks 1 and 2 get 3 each.
    return cameras / n + (rank < cameras % n ? 1 : 0);
}

SharePlan PlanShare(const std::vector<int64_t>& live, int64_t me, const ShareSeen& seen,
                    int64_t nowUs) {
    SharePlan plan;
    plan.target = OwnTarget(live, me, seen.cameras);
    const int wanted = std::max(0, plan.target - seen.keeping);
    // A camera is stuck when cameras have been free for over a second and this instance is the
    // first live one. It then takes every free camera, beyond its share.
    const bool stuck = seen.freeSinceUs != 0 && nowUs - seen.freeSinceUs > 1000 * 1000 &&
                       !live.empty() && live.front() == me;
    if (seen.dead) {
        // A removed instance's cameras are freed by the same statement, so they are not in `free`,
        // and the claim is the whole shortfall.
        plan.claim = wanted;
    } else {
        plan.claim = stuck ? seen.free : std::min(seen.free, wanted);
    }
    plan.shed = std::max(0, seen.keeping - plan.target);
    return plan;
}

int64_t FreeSince(int64_t sinceUs, int free, int64_t nowUs) {
    // The start time is kept while some cameras stay free, so the one-second test counts from the
    // first moment.
    return free > 0 ? (sinceUs != 0 ? sinceUs : nowUs) : 0;
}

}  // namespace ptzd
