// How the cameras are spread over the ptzpatrold instances, pure logic on
// given times (see protocol/lease.h for the lease and the beats): each
// instance's share, what it claims and what it sheds. Only balanced instances
// share; a camera claimed by the tool is outside the spread while it lives.
#ifndef SERVICE_CORE_LEASE_H
#define SERVICE_CORE_LEASE_H

#include <cstdint>
#include <vector>

#include "protocol/lease.h"

namespace ptzd {

// How many of `cameras` the instance `me` should own when they are spread
// over `live` (ascending ids, `me` among them): the first (cameras mod n)
// instances by id own one more than the others. 0 when `me` is not live.
int OwnTarget(const std::vector<int64_t>& live, int64_t me, int cameras);

// What one beat saw of the camera table and of this instance's cameras.
struct ShareSeen {
    int cameras = 0;          // in the camera table, less those the tool claimed
    int free = 0;             // of them owned by nobody
    int keeping = 0;          // held, less those the owner was asked to give up
    bool dead = false;        // another instance is to be removed now
    int64_t freeSinceUs = 0;  // cameras have been free since (FreeSince); 0 none free
};
// What the instance does about its share.
struct SharePlan {
    int target = 0;  // its share
    int claim = 0;   // cameras to claim
    int shed = 0;    // cameras to give up
};
// Claims up to its share, of the free cameras (with instances to remove: of
// theirs too, which the same statement frees). A camera nobody takes (the
// shares of the others are full while one of them still sheds) goes to the
// first live instance once it has been free for a second. Cameras beyond the
// share are shed.
SharePlan PlanShare(const std::vector<int64_t>& live, int64_t me, const ShareSeen& seen,
                    int64_t nowUs);
// When cameras have been free since: `sinceUs` kept while some stay free,
// `nowUs` when they just became free, 0 when none is.
int64_t FreeSince(int64_t sinceUs, int free, int64_t nowUs);

}  // namespace ptzd

#endif  // SERVICE_CORE_LEASE_H
