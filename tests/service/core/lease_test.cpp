// The ownership logic on a fake clock: the holder stops before any observer
// may take over, whatever the order of renewals and sightings; observers
// time a standing beat on their own clock; cameras are spread evenly.
#include <gtest/gtest.h>

#include "service/core/lease.h"

namespace ptzd {
namespace {

constexpr int64_t kMs = 1000;

TEST(Lease, HolderStopsBeforeAnyObserverMayTakeOver) {
    const LeaseTimes t;  // 2400 ms lease, 400 ms margin
    HolderLease holder(t);
    EXPECT_FALSE(holder.Valid(0));  // nothing held before a renewal
    // Renewals sent at 1000 and (answered late) at 1400: the later send counts,
    // an earlier answer arriving afterwards never shortens it.
    holder.Renewed(1400 * kMs);
    holder.Renewed(1000 * kMs);
    EXPECT_EQ(holder.DeadlineUs(), (1400 + t.leaseMs - t.marginMs) * kMs);

    // The beat of the renewal sent at 1400 ms is seen by an observer no
    // earlier than that; then it stands still (the holder froze).
    for (int64_t seenAtMs : {1400, 1401, 1900, 5000}) {
        SCOPED_TRACE(seenAtMs);
        InstanceWatch watch;
        watch.Observe({{7, 42, t.leaseMs}}, seenAtMs * kMs);
        int64_t firstDeadMs = -1;
        for (int64_t nowMs = seenAtMs; nowMs < seenAtMs + 5000 && firstDeadMs < 0; ++nowMs) {
            watch.Observe({{7, 42, t.leaseMs}}, nowMs * kMs);
            if (watch.Dead(nowMs * kMs).count(7) != 0) firstDeadMs = nowMs;
        }
        EXPECT_EQ(firstDeadMs, seenAtMs + t.leaseMs);
        EXPECT_FALSE(holder.Valid(firstDeadMs * kMs));
        EXPECT_GE(firstDeadMs * kMs - holder.DeadlineUs(), t.marginMs * kMs);
    }
    holder.Lost();
    EXPECT_FALSE(holder.Valid(1500 * kMs));
}

TEST(Lease, ObserversTimeAStandingBeatOnTheirOwnClock) {
    InstanceWatch watch;
    // Instance 1 beats, 2 stands still with a lease of 1000 ms, 3 has a lease of 5000 ms.
    for (int64_t ms = 0; ms <= 1500; ms += 100)
        watch.Observe({{1, ms, 2400}, {2, 9, 1000}, {3, 4, 5000}}, ms * kMs);
    EXPECT_EQ(watch.Dead(1500 * kMs), (std::map<int64_t, int64_t>{{2, 9}}));
    EXPECT_EQ(watch.Live(1500 * kMs), (std::vector<int64_t>{1, 3}));
    // A new beat starts its lease afresh; a row gone is forgotten.
    watch.Observe({{1, 99, 2400}, {2, 10, 1000}}, 1600 * kMs);
    EXPECT_TRUE(watch.Dead(2599 * kMs).empty());
    EXPECT_EQ(watch.Dead(2600 * kMs).count(2), 1u);
    EXPECT_EQ(watch.Live(2600 * kMs), (std::vector<int64_t>{1}));
    // A holder by explicit claim (the tool) dies by the same rule but never shares.
    InstanceWatch tool;
    tool.Observe(ParseInstances("1:4:2400:1,2:8:1000:0"), 0);
    EXPECT_EQ(tool.Live(999 * kMs), (std::vector<int64_t>{1}));
    EXPECT_EQ(tool.Dead(1000 * kMs), (std::map<int64_t, int64_t>{{2, 8}}));
    // After a reconnect the watch starts anew: an instance that has not
    // renewed yet gets its whole lease from the first sighting.
    InstanceWatch fresh;
    fresh.Observe({{2, 10, 1000}}, 9000 * kMs);
    EXPECT_TRUE(fresh.Dead(9999 * kMs).empty());
}

TEST(Lease, CamerasAreSpreadEvenlyOverTheLiveInstances) {
    struct Case {
        std::vector<int64_t> live;
        int cameras;
        std::vector<int> shares;  // of each live instance, in order
    } cases[] = {
        {{5}, 3, {3}},
        {{1, 2}, 3, {2, 1}},
        {{1, 4, 9}, 10, {4, 3, 3}},
        {{1, 4, 9}, 2, {1, 1, 0}},
        {{2, 3}, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        int sum = 0;
        for (size_t i = 0; i < c.live.size(); ++i) {
            EXPECT_EQ(OwnTarget(c.live, c.live[i], c.cameras), c.shares[i]) << c.cameras << " " << i;
            sum += OwnTarget(c.live, c.live[i], c.cameras);
        }
        EXPECT_EQ(sum, c.cameras);
    }
    EXPECT_EQ(OwnTarget({1, 2}, 3, 10), 0);  // not live: nothing
}

TEST(Lease, AShareIsClaimedFromTheFreeCamerasAndShedBeyondIt) {
    const std::vector<int64_t> live = {3, 7};
    const int64_t now = 9000 * kMs;
    auto plan = [&](int64_t me, int cameras, int free, int keeping, bool dead = false,
                    int64_t freeSinceMs = 0) {
        ShareSeen seen;
        seen.cameras = cameras;
        seen.free = free;
        seen.keeping = keeping;
        seen.dead = dead;
        seen.freeSinceUs = freeSinceMs * kMs;
        const SharePlan p = PlanShare(dead ? std::vector<int64_t>{me} : live, me, seen, now);
        return std::vector<int>{p.target, p.claim, p.shed};
    };
    EXPECT_EQ(plan(7, 5, 5, 0), (std::vector<int>{2, 2, 0}));  // a new instance: its share
    EXPECT_EQ(plan(3, 5, 1, 2), (std::vector<int>{3, 1, 0}));  // no more than is free
    EXPECT_EQ(plan(7, 5, 0, 4), (std::vector<int>{2, 0, 2}));  // beyond its share: shed
    // The dead instance's cameras are freed by the same statement: claimed up
    // to the share, whatever was free before.
    EXPECT_EQ(plan(7, 5, 0, 2, true), (std::vector<int>{5, 3, 0}));
    // A camera nobody takes goes to the first live instance after a second.
    EXPECT_EQ(plan(3, 5, 1, 3, false, 8500), (std::vector<int>{3, 0, 0}));
    EXPECT_EQ(plan(3, 5, 1, 3, false, 7999), (std::vector<int>{3, 1, 0}));
    EXPECT_EQ(plan(7, 5, 1, 2, false, 7999), (std::vector<int>{2, 0, 0}));
    EXPECT_EQ(FreeSince(0, 2, now), now);
    EXPECT_EQ(FreeSince(5 * kMs, 2, now), 5 * kMs);
    EXPECT_EQ(FreeSince(5 * kMs, 0, now), 0);
}

}  // namespace
}  // namespace ptzd
