// Stopping a travelling camera through ptzpatrold: a direct run's stop, a
// hold and SIGTERM, each asked while the simulator's slow head is on its way
// to a preset and the owner waits for its arrival, each end that wait within
// a second (the move would take several).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "api/api_client.h"
#include "common/pg_test_util.h"
#include "support/camsim.h"
#include "tool_util.h"

namespace {

using namespace tooltest;
using Clock = std::chrono::steady_clock;

CamSim::Options Slow() {
    CamSim::Options o;
    o.panSpeed = o.tiltSpeed = 2;  // degrees a second: each move takes seconds
    o.zoomSeconds = 30;
    return o;
}

class Travel : public ::testing::Test {
protected:
    void SetUp() override {
        pgtest::ResetTables();
        NewId("camera add --host 127.0.0.1 --user admin --port " + std::to_string(sim_.Port()),
              "PTZ_CAMERA_PASSWORD=secret");
        patrol_ = NewId("patrol create 1 far --stay 0 9 1");
        daemon_ = std::make_unique<Daemon>();
        api_ = std::make_unique<apitest::Api>(daemon_->address);
        ASSERT_TRUE(WaitFor(
            [&] { return api_->Json("GET", "/api/v1/cameras/1", "", 200)["owner"].is_object(); },
            10s));
    }
    // Starts a direct run and waits until the head travels and the owner
    // waits for it; the run's request path.
    std::string Travelling() {
        const json run = api_->Json("POST", "/api/v1/cameras/1/run", R"({"patrol":)" + patrol_ + "}", 202);
        const std::string path = "/api/v1/requests/" + run["id"].dump();
        EXPECT_TRUE(WaitFor(
            [&] {
                return sim_.GetHead().moving &&
                       api_->Json("GET", "/api/v1/cameras/1", "", 200)["head"]["state"] == "moving";
            },
            10s));
        return path;
    }
    // Whether the run's request ended within a second of `asked`.
    bool EndedWithinASecond(const std::string& run, Clock::time_point asked) {
        const bool ended = WaitFor(
            [&] {
                const std::string state = api_->Json("GET", run, "", 200).value("state", "");
                return state != "queued" && state != "running";
            },
            2s);
        return ended && Clock::now() - asked < 1s;
    }
    CamSim sim_{Slow()};
    std::string patrol_;
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<apitest::Api> api_;
};

TEST_F(Travel, StopEndsTheWaitWithinASecond) {
    const std::string run = Travelling();
    const auto asked = Clock::now();
    api_->Json("POST", "/api/v1/cameras/1/stop", "{}", 200);
    EXPECT_TRUE(EndedWithinASecond(run, asked));
    EXPECT_TRUE(sim_.GetHead().moving);  // it was stopped on its way, not waited for
}

TEST_F(Travel, HoldEndsTheWaitWithinASecond) {
    const std::string run = Travelling();
    const auto asked = Clock::now();
    api_->Json("POST", "/api/v1/cameras/1/hold", R"({"seconds":60})", 200);
    EXPECT_TRUE(EndedWithinASecond(run, asked));
    EXPECT_NE(api_->Json("GET", "/api/v1/cameras/1", "", 200)["head"]["state"], "moving");
}

TEST_F(Travel, SigtermEndsTheServiceWithinASecond) {
    Travelling();
    daemon_->Signal(SIGTERM);
    const auto asked = Clock::now();
    EXPECT_EQ(daemon_->Wait(3s), 0);
    EXPECT_LT(Clock::now() - asked, 1s);
}

}  // namespace
