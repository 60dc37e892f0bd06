// The API's shared snapshots and event streams hold their bounds: entries
// only for cameras that exist, dropped when unused; one buffer for every
// viewer; streams capped in number, and one too slow dropped to resync.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service/api/events_feed.h"
#include "service/api/snapshot_cache.h"

namespace {

using ptzd::EventsFeed;
using ptzd::SnapshotCache;
using namespace std::chrono_literals;

TEST(Bounds, SnapshotEntriesOnlyForCamerasThatExistSharedAndDroppedWhenUnused) {
    std::atomic<int> fetches{0};
    const auto fetch = [&](int camId) {
        ++fetches;
        std::this_thread::sleep_for(50ms);  // so the viewers below wait on one fetch
        if (camId == 3) return SnapshotCache::Image{404, nullptr, "no camera 3"};
        return SnapshotCache::Image{200, std::make_shared<const std::string>(1000, 'j'), ""};
    };
    const auto known = [](int camId) {
        return camId <= 3 ? SnapshotCache::Image{200, nullptr, ""}
                          : SnapshotCache::Image{404, nullptr, "no camera"};
    };
    SnapshotCache cache(fetch, known, 5s, 300ms);
    for (int id = 100; id < 1100; ++id) EXPECT_EQ(cache.Get(id).status, 404);
    EXPECT_EQ(cache.Entries(), 0u);
    EXPECT_EQ(fetches, 0);

    std::vector<SnapshotCache::Image> seen(32);
    std::vector<std::thread> viewers;
    for (auto& s : seen) viewers.emplace_back([&] { s = cache.Get(1); });
    for (auto& v : viewers) v.join();
    EXPECT_EQ(fetches, 1);
    for (const auto& s : seen) EXPECT_EQ(s.jpeg.get(), seen[0].jpeg.get());

    EXPECT_EQ(cache.Get(3).status, 404);  // removed meanwhile: its entry goes
    EXPECT_EQ(cache.Get(2).status, 200);
    EXPECT_EQ(cache.Entries(), 2u);  // 1 and 2
    // Camera 1 unused past the idle time: gone at a later request.
    for (int i = 0; i < 200 && cache.Entries() > 1; ++i) {
        std::this_thread::sleep_for(10ms);
        cache.Get(2);
    }
    EXPECT_EQ(cache.Entries(), 1u);
}

TEST(Bounds, EventStreamsCappedAndASlowOneDroppedToResync) {
    EventsFeed feed;
    size_t joined = 0;
    while (joined < 10 * EventsFeed::kMaxStreams && feed.Join()) ++joined;
    EXPECT_EQ(joined, EventsFeed::kMaxStreams);
    feed.Leave();
    EXPECT_TRUE(feed.Join());

    const std::string record =
        R"({"k":"camera","cam":1,"status":{"note":")" + std::string(1000, 'x') + "\"}}";
    uint64_t slow = feed.Cursor(""), quick = slow;
    std::vector<EventsFeed::Event> got;
    size_t sent = 0;
    while (sent <= EventsFeed::kStreamLagBytes) {
        feed.Add(record);
        sent += record.size();
        got.clear();
        ASSERT_EQ(feed.Wait(&quick, &got, EventsFeed::Clock::now()), EventsFeed::Delivery::kEvents);
        ASSERT_EQ(got.size(), 1u);
    }
    got.clear();
    EXPECT_EQ(feed.Wait(&slow, &got, EventsFeed::Clock::now()), EventsFeed::Delivery::kBehind);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(slow, quick);                                        // it resyncs from the newest
    feed.Add(R"({"k":"hold\nevent: req","cam":1,"until":null})");  // no such kind: dropped
    EXPECT_EQ(feed.Wait(&slow, &got, EventsFeed::Clock::now()), EventsFeed::Delivery::kEvents);
    EXPECT_TRUE(got.empty());
}

}  // namespace
