// Lease deadlines, liveness by beats, and the spread of cameras (see lease.h).
#include "lease.h"

#include <algorithm>

namespace ptzd {

void HolderLease::Renewed(int64_t sentUs) {
    const int64_t until = sentUs + static_cast<int64_t>(times_.leaseMs - times_.marginMs) * 1000;
    deadlineUs_ = std::max(deadlineUs_, until);
}

void InstanceWatch::Observe(const std::vector<InstanceBeat>& instances, int64_t nowUs) {
    std::map<int64_t, Seen> next;
    for (const InstanceBeat& i : instances) {
        auto it = seen_.find(i.id);
        if (it != seen_.end() && it->second.beat == i.beat) {
            next[i.id] = it->second;
        } else {
            next[i.id] = Seen{i.beat, i.leaseMs, nowUs};
        }
        next[i.id].leaseMs = i.leaseMs;
    }
    seen_.swap(next);
}

std::map<int64_t, int64_t> InstanceWatch::Dead(int64_t nowUs) const {
    std::map<int64_t, int64_t> dead;
    for (const auto& s : seen_) {
        if (nowUs - s.second.sinceUs >= static_cast<int64_t>(s.second.leaseMs) * 1000)
            dead[s.first] = s.second.beat;
    }
    return dead;
}

std::vector<int64_t> InstanceWatch::Live(int64_t nowUs) const {
    std::vector<int64_t> live;
    const auto dead = Dead(nowUs);
    for (const auto& s : seen_)
        if (dead.count(s.first) == 0) live.push_back(s.first);
    return live;
}

int OwnTarget(const std::vector<int64_t>& live, int64_t me, int cameras) {
    const auto it = std::find(live.begin(), live.end(), me);
    if (it == live.end() || cameras <= 0) return 0;
    const int n = static_cast<int>(live.size());
    const int rank = static_cast<int>(it - live.begin());
    return cameras / n + (rank < cameras % n ? 1 : 0);
}

SharePlan PlanShare(const std::vector<int64_t>& live, int64_t me, const ShareSeen& seen,
                    int64_t nowUs) {
    SharePlan plan;
    plan.target = OwnTarget(live, me, seen.cameras);
    const int wanted = std::max(0, plan.target - seen.keeping);
    const bool stuck = seen.freeSinceUs != 0 && nowUs - seen.freeSinceUs > 1000 * 1000 &&
                       !live.empty() && live.front() == me;
    if (seen.dead) {
        plan.claim = wanted;
    } else {
        plan.claim = stuck ? seen.free : std::min(seen.free, wanted);
    }
    plan.shed = std::max(0, seen.keeping - plan.target);
    return plan;
}

int64_t FreeSince(int64_t sinceUs, int free, int64_t nowUs) {
    return free > 0 ? (sinceUs != 0 ? sinceUs : nowUs) : 0;
}

}  // namespace ptzd
