// Live views: one upstream per camera however many watch, its bounds, a slow
// viewer skipping images, a stream read without pauses, and Stop ending every
// wait; a hanging fetch cancelled when the last viewer leaves and at Stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "hostlib/http/curl_cancel.h"
#include "service/api/live_view.h"

namespace {

using ptzd::LiveViews;
using namespace std::chrono_literals;

struct Camera {
    std::atomic<int> opens{0}, fetches{0}, inFlight{0}, mostAtOnce{0};
};

LiveViews::Open Sources(Camera* cams) {
    return [cams](int camId) -> LiveViews::Feed {
        Camera& c = cams[camId < 4 ? camId : 0];
        ++c.opens;
        auto next = [&c] {
            c.mostAtOnce = std::max<int>(c.mostAtOnce, ++c.inFlight);
            std::this_thread::sleep_for(1ms);
            --c.inFlight;
            return LiveViews::Image{200, std::make_shared<const std::string>(std::to_string(++c.fetches)), ""};
        };
        // Camera 3 streams: its frames come as fast as it sends them.
        return {next, camId == 3, {}};
    };
}

bool Until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
}

TEST(LiveViews, ManyViewersOneUpstream) {
    Camera cams[4];
    LiveViews views(Sources(cams), 20ms);
    std::atomic<int> received{0};
    std::vector<std::thread> viewers;
    for (int v = 0; v < 32; ++v)
        viewers.emplace_back([&] {
            std::string error;
            ASSERT_TRUE(views.Join(1, &error)) << error;
            uint64_t seq = 0;
            for (int k = 0; k < 5; ++k, ++received) {
                const uint64_t next = views.Next(1, seq, LiveViews::Clock::now() + 5s).seq;
                ASSERT_GT(next, seq);
                seq = next;
            }
            views.Leave(1);
        });
    for (auto& v : viewers) v.join();
    EXPECT_EQ(cams[1].opens, 1);
    EXPECT_EQ(cams[1].mostAtOnce, 1);
    // 160 images received: far fewer taken from the camera than 32 streams would.
    EXPECT_LT(cams[1].fetches * 2, received.load());
    EXPECT_TRUE(Until([&] { return views.Upstreams() == 0; }));  // nobody watches: it ends
}

TEST(LiveViews, BoundsAndASlowViewer) {
    Camera cams[4];
    LiveViews views(Sources(cams), 2ms);
    std::string error;
    int joined = 0;
    while (joined < 2 * LiveViews::kViewersPerCamera && views.Join(1, &error)) ++joined;
    EXPECT_EQ(joined, LiveViews::kViewersPerCamera);
    EXPECT_NE(error.find("too many viewers of camera 1"), std::string::npos);
    int cameras = 1;
    while (cameras < 2 * LiveViews::kCameras && views.Join(100 + cameras, &error)) ++cameras;
    EXPECT_EQ(cameras, LiveViews::kCameras);
    EXPECT_NE(error.find("too many cameras"), std::string::npos);
    while (views.Join(101, &error)) {
    }
    EXPECT_EQ(views.Viewers(), LiveViews::kViewers);
    EXPECT_NE(error.find("too many live views"), std::string::npos);

    // A viewer that does not read holds nothing up: the next it reads is the newest.
    const LiveViews::Frame first = views.Next(1, 0, LiveViews::Clock::now() + 5s);
    ASSERT_GT(first.seq, 0u);
    ASSERT_TRUE(Until([&] { return static_cast<uint64_t>(cams[1].fetches) > first.seq + 10; }));
    const LiveViews::Frame later = views.Next(1, first.seq, LiveViews::Clock::now() + 5s);
    EXPECT_GT(later.seq, first.seq + 10);

    // Stop ends a wait at once and refuses new viewers.
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        views.Stop();
    });
    EXPECT_EQ(views.Next(1, ~0ull >> 1, LiveViews::Clock::now() + 60s).seq, 0u);
    stopper.join();
    EXPECT_FALSE(views.Join(1, &error));
    for (int i = 0; i < joined; ++i) views.Leave(1);
    EXPECT_EQ(views.Viewers(), LiveViews::kViewers - joined);
}

// A camera whose every fetch hangs until its thread is cancelled (at most 30 s).
LiveViews::Feed Hanging(int) {
    auto next = [] {
        for (int i = 0; i < 3000 && !CurlCancelled(); ++i) std::this_thread::sleep_for(10ms);
        return LiveViews::Image{502, nullptr, "cancelled"};
    };
    return {next, false, {}};
}

TEST(LiveViews, HangingFetchEndsWhenNobodyWatchesAndAtStop) {
    LiveViews views(&Hanging);
    std::string error;
    ASSERT_TRUE(views.Join(1, &error)) << error;
    ASSERT_TRUE(Until([&] { return views.Upstreams() == 1; }));
    views.Leave(1);
    const auto left = LiveViews::Clock::now();
    EXPECT_TRUE(Until([&] { return views.Upstreams() == 0; }));
    EXPECT_LT(LiveViews::Clock::now() - left, 1500ms);

    ASSERT_TRUE(views.Join(2, &error)) << error;
    const auto stopping = LiveViews::Clock::now();
    views.Stop();  // returns once the upstream thread is joined
    EXPECT_LT(LiveViews::Clock::now() - stopping, 1500ms);
    EXPECT_EQ(views.Upstreams(), 0);
}

TEST(LiveViews, StreamIsReadWithoutPauses) {
    Camera cams[4];
    LiveViews views(Sources(cams), 1h);
    std::string error;
    ASSERT_TRUE(views.Join(3, &error));
    uint64_t seq = 0;
    for (int k = 0; k < 5; ++k) seq = views.Next(3, seq, LiveViews::Clock::now() + 5s).seq;
    EXPECT_GE(seq, 5u);
}

}  // namespace
