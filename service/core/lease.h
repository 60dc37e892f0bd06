// The pure logic of camera ownership among ptzpatrold instances: the
// holder's own lease deadline, which other instances are alive, and how many
// cameras each should own. No clock and no database of its own: times are
// given (microseconds on CLOCK_BOOTTIME, which also counts a suspended
// machine), so the logic is tested against a fake clock.
//
// An instance proves it is alive by raising its `beat` in the instance table
// about every half second. Nobody compares clocks: an observer declares an
// instance dead when its beat has not changed for that instance's lease,
// timed on the observer's own clock from when the observer first saw that
// beat. The holder stops driving (the camera gate closes) at the send time
// of its last successful renewal plus the lease, less a margin. The renewal
// that raised the beat was sent before any observer could see it, so every
// observer's deadline lies after the holder's: a frozen or cut-off holder has
// stopped before anyone may start.
#ifndef SERVICE_CORE_LEASE_H
#define SERVICE_CORE_LEASE_H

#include <cstdint>
#include <map>
#include <vector>

namespace ptzd {

struct LeaseTimes {
    int leaseMs = 2400;  // how long a beat keeps an instance's cameras its own
    int beatMs = 400;    // how often it renews
    int marginMs = 400;  // the holder stops this long before anyone may take over
};

// The holder's side: until when it may send requests to its cameras.
class HolderLease {
public:
    explicit HolderLease(const LeaseTimes& times) : times_(times) {}
    // A renewal sent at `sentUs` (read before the statement went out) succeeded.
    void Renewed(int64_t sentUs);
    // The instance's row is gone (taken over): nothing is held any more.
    void Lost() { deadlineUs_ = 0; }
    bool Valid(int64_t nowUs) const { return nowUs < deadlineUs_; }
    int64_t DeadlineUs() const { return deadlineUs_; }

private:
    LeaseTimes times_;
    int64_t deadlineUs_ = 0;
};

// The observer's side: every instance's beat as this instance reads it.
struct InstanceBeat {
    int64_t id = 0;
    int64_t beat = 0;
    int leaseMs = 0;
};

class InstanceWatch {
public:
    // The instance table as read at `nowUs` (after the statement's answer came).
    void Observe(const std::vector<InstanceBeat>& instances, int64_t nowUs);
    // Instances whose beat has stood still for their lease: id -> the beat
    // seen (a takeover deletes the row only if the beat is still that).
    std::map<int64_t, int64_t> Dead(int64_t nowUs) const;
    // Ids of the instances not dead, ascending.
    std::vector<int64_t> Live(int64_t nowUs) const;

private:
    struct Seen {
        int64_t beat;
        int leaseMs;
        int64_t sinceUs;  // when this beat was first seen here
    };
    std::map<int64_t, Seen> seen_;
};

// How many of `cameras` the instance `me` should own when they are spread
// over `live` (ascending ids, `me` among them): the first (cameras mod n)
// instances by id own one more than the others. 0 when `me` is not live.
int OwnTarget(const std::vector<int64_t>& live, int64_t me, int cameras);

// What one beat saw of the camera table and of this instance's cameras.
struct ShareSeen {
    int cameras = 0;          // in the camera table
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
