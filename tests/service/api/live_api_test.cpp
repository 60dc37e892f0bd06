// A camera's live view through ptzpatrold against the camera simulator: 32
// viewers cost the camera one stream, and a viewer over the camera's bound is
// refused while the service goes on serving; a camera with an MJPEG stream is
// read through that one stream, closed soon after the last viewer leaves even
// when a frame hangs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/pg_test_util.h"
#include "service/api/live_view.h"
#include "support/camsim.h"
#include "tool_util.h"

namespace {

using namespace tooltest;

// Reads camera `cam`'s live view at `address` until `parts` images came or
// `stop` is set; the images read, or -status when it was refused.
int Watch(const std::string& address, const std::string& cam, int parts,
          const std::atomic<bool>* stop = nullptr, std::atomic<int>* started = nullptr) {
    const size_t colon = address.rfind(':');
    httplib::Client client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
    client.set_read_timeout(20, 0);
    int got = 0;
    std::string tail;
    const auto res = client.Get("/api/v1/cameras/" + cam + "/live", [&](const char* data, size_t n) {
        if (started != nullptr && got == 0 && tail.empty()) ++*started;
        tail.append(data, n);
        for (size_t at; (at = tail.find("--ptzframe\r\n")) != std::string::npos;) {
            ++got;
            tail.erase(0, at + 12);
        }
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
        return got < parts && (stop == nullptr || !*stop);
    });
    if (res && res->status != 200) return -res->status;
    return got;
}

TEST(LiveApi, ViewersShareOneStreamWithinTheirBound) {
    pgtest::ResetTables();
    CamSim sim;
    const std::string cam = NewId("camera add --host 127.0.0.1 --user admin --port " +
                                      std::to_string(sim.Port()),
                                  "PTZ_CAMERA_PASSWORD=secret");
    Daemon daemon;
    EXPECT_EQ(Watch(daemon.address, "999", 1), -404);

    // 32 viewers of 4 images each: 128 images sent, a handful taken.
    const long before = sim.Snapshots();
    std::vector<int> got(32);
    std::vector<std::thread> viewers;
    for (int& g : got) viewers.emplace_back([&] { g = Watch(daemon.address, cam, 4); });
    for (auto& v : viewers) v.join();
    for (const int g : got) EXPECT_EQ(g, 4);
    const long taken = sim.Snapshots() - before;
    std::printf("# 32 viewers, 128 images sent: %ld taken from the camera\n", taken);
    EXPECT_LT(taken * 4, 128);

    // The camera's bound held open: one more is refused, the rest of the service answers.
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    viewers.clear();
    for (int i = 0; i < ptzd::LiveViews::kViewersPerCamera; ++i)
        viewers.emplace_back([&] { Watch(daemon.address, cam, 1 << 30, &stop, &started); });
    EXPECT_TRUE(WaitFor([&] { return started == ptzd::LiveViews::kViewersPerCamera; }, 20s));
    EXPECT_EQ(Watch(daemon.address, cam, 1), -503);
    httplib::Client client(daemon.address.substr(0, daemon.address.rfind(':')),
                           std::stoi(daemon.address.substr(daemon.address.rfind(':') + 1)));
    const auto cameras = client.Get("/api/v1/cameras/" + cam);
    EXPECT_TRUE(cameras && cameras->status == 200);
    stop = true;
    for (auto& v : viewers) v.join();
    // Their places freed once they left.
    EXPECT_TRUE(WaitFor([&] { return Watch(daemon.address, cam, 1) == 1; }, 10s));
}

TEST(LiveApi, MjpegStreamIsReadOnceAndClosedWhenNobodyWatches) {
    pgtest::ResetTables();
    CamSim sim;
    sim.SetFault("snapshot_stream", "1");
    const std::string cam = NewId("camera add --host 127.0.0.1 --user admin --port " +
                                  std::to_string(sim.Port()), "PTZ_CAMERA_PASSWORD=secret");
    Daemon daemon;
    // One viewer stays throughout, so the view never ends between the others.
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::thread stays([&] { Watch(daemon.address, cam, 1 << 30, &stop, &started); });
    ASSERT_TRUE(WaitFor([&] { return started == 1; }, 10s));
    std::vector<int> got(32);
    std::vector<std::thread> viewers;
    for (int& g : got) viewers.emplace_back([&] { g = Watch(daemon.address, cam, 4); });
    for (auto& v : viewers) v.join();
    stop = true;
    stays.join();
    for (const int g : got) EXPECT_EQ(g, 4);
    EXPECT_EQ(sim.MjpegStreams().most, 1);
    EXPECT_EQ(sim.Snapshots(), 0);
    EXPECT_TRUE(WaitFor([&] { return sim.MjpegStreams().open == 0; }, 2s));

    // Frame 3 hangs: the stream is closed long before that frame's 10 s timeout.
    sim.SetFault("trickle_ms", "50");
    sim.SetFault("trickle_frame", "3");
    EXPECT_EQ(Watch(daemon.address, cam, 2), 2);
    EXPECT_TRUE(WaitFor([&] { return sim.MjpegStreams().open == 0; }, 2s));
}

}  // namespace
