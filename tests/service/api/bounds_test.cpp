// The API's snapshots and event streams hold their bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "service/api/audit.h"
#include "service/api/events_feed.h"
#include "service/core/metrics.h"
#include "service/api/snapshot_cache.h"

namespace {

using ptzd::EventsFeed;
using ptzd::SnapshotCache;
using namespace std::chrono_literals;

// Entries only for cameras that exist, one buffer for all, dropped when unused or gone.
TEST(Bounds, SnapshotEntries) {
    std::atomic<int> fetches{0};
    SnapshotCache cache(
        [&](int camId) {
            ++fetches;
            std::this_thread::sleep_for(50ms);  // the viewers below wait on this one fetch
            if (camId == 3) return SnapshotCache::Image{404, nullptr, "gone"};
            return SnapshotCache::Image{200, std::make_shared<const std::string>("jpeg"), ""};
        },
        [](int camId) {
            return SnapshotCache::Image{camId <= 3 ? 200 : 404, nullptr, ""};
        },
        5s, 300ms);
    for (int id = 100; id < 1100; ++id) EXPECT_EQ(cache.Get(id).status, 404);
    EXPECT_EQ(cache.Entries() + fetches, 0u);
    std::vector<SnapshotCache::Image> seen(32);
    std::vector<std::thread> viewers;
    for (auto& s : seen) viewers.emplace_back([&] { s = cache.Get(1); });
    for (auto& v : viewers) v.join();
    EXPECT_EQ(fetches, 1);
    for (const auto& s : seen) EXPECT_EQ(s.jpeg.get(), seen[0].jpeg.get());
    EXPECT_EQ(cache.Get(3).status + cache.Get(2).status, 404 + 200);
    EXPECT_EQ(cache.Entries(), 2u);  // 1 and 2; 3 went
    for (int i = 0; i < 200 && cache.Entries() > 1; ++i) {
        std::this_thread::sleep_for(10ms);
        cache.Get(2);
    }
    EXPECT_EQ(cache.Entries(), 1u);  // 1 unused past the idle time
}

// Streams capped; one too far behind told to resync from the newest.
TEST(Bounds, EventStreams) {
    EventsFeed feed;
    size_t joined = 0;
    while (joined < 2 * EventsFeed::kMaxStreams && feed.Join()) ++joined;
    EXPECT_EQ(joined, EventsFeed::kMaxStreams);
    const std::string record = R"({"k":"guard","cam":1,"state":")" + std::string(1000, 'x') + "\"}";
    uint64_t slow = feed.Cursor(""), quick = slow;
    std::vector<EventsFeed::Event> got;
    for (size_t sent = 0; sent <= EventsFeed::kStreamLagBytes; sent += record.size()) {
        feed.Add(record);
        ASSERT_EQ(feed.Wait(&quick, &got, EventsFeed::Clock::now()), EventsFeed::Delivery::kEvents);
    }
    EXPECT_EQ(feed.Wait(&slow, &got, EventsFeed::Clock::now()), EventsFeed::Delivery::kBehind);
    EXPECT_EQ(slow, quick);
}

// Audit records wait for a stuck or failing database without holding up their
// requests: Add never waits, at most kQueue wait, the rest and the failures
// are counted, and the writer goes on once the database does.
TEST(Bounds, AuditQueue) {
    std::mutex mu;
    mu.lock();  // the database hangs
    std::atomic<int> written{0};
    std::atomic<bool> taken{false};
    ptzd::AuditWriter writer([&](const ptzd::AuditRecord& r, std::string* error) {
        taken = true;
        std::lock_guard<std::mutex> lock(mu);
        *error = "down";
        return r.camId % 2 == 0 && ++written > 0;  // odd cameras' inserts fail
    });
    const auto failures = [] {
        const std::string text = ptzd::TheMetrics().Text(0);
        const std::string line = "\nptzpatrold_audit_failures_total ";
        return atoi(text.c_str() + text.find(line) + line.size());
    };
    const int before = failures();
    ptzd::AuditRecord r;
    r.camId = 1;  // taken at once, and its insert fails
    writer.Add(r);
    for (int i = 0; i < 5000 && !taken; ++i) std::this_thread::sleep_for(1ms);
    r.camId = 2;
    // None of these waits for the stuck database (else the test would hang here).
    for (int i = 0; i < static_cast<int>(ptzd::AuditWriter::kQueue) + 10; ++i) writer.Add(r);
    EXPECT_FALSE(writer.Drain(100ms));
    mu.unlock();
    EXPECT_TRUE(writer.Drain(10s));
    // One taken at once and kQueue waiting: 10 over the bound, and one failure.
    EXPECT_EQ(written.load(), static_cast<int>(ptzd::AuditWriter::kQueue));
    EXPECT_EQ(failures() - before, 11);
}

}  // namespace
