// A stop, a hold and SIGTERM through ptzpatrold, each while the simulator's
// slow head travels to a preset (a move of seconds) and the owner waits for
// its arrival: each ends that wait within a second.
#include <gtest/gtest.h>
#include <signal.h>

#include "api/api_client.h"
#include "common/pg_test_util.h"
#include "support/camsim.h"

namespace {

using namespace tooltest;
using Clock = std::chrono::steady_clock;

class Travel : public ::testing::Test {
protected:
    void SetUp() override {
        pgtest::ResetTables();
        NewId("camera add --host 127.0.0.1 --user admin --port " + std::to_string(sim_.Port()),
              "PTZ_CAMERA_PASSWORD=secret");
        patrol_ = NewId("patrol create 1 far --stay 0 9 1");
        daemon_ = std::make_unique<Daemon>();
        api_ = std::make_unique<apitest::Api>(daemon_->address);
        ASSERT_TRUE(WaitFor([&] { return Camera()["owner"].is_object(); }, 10s));
    }
    json Camera() { return api_->Json("GET", "/api/v1/cameras/1", "", 200); }
    // Starts a direct run and waits until the head travels and the owner waits for it.
    std::string Travelling() {
        const json run = api_->Json("POST", "/api/v1/cameras/1/run", R"({"patrol":)" + patrol_ + "}", 202);
        EXPECT_TRUE(WaitFor([&] { return sim_.GetHead().moving && Camera()["head"]["state"] == "moving"; }, 10s));
        return "/api/v1/requests/" + run["id"].dump();
    }
    bool EndedWithinASecond(const std::string& run, Clock::time_point asked) {
        const bool ended = WaitFor([&] {
            const std::string state = api_->Json("GET", run, "", 200).value("state", "");
            return state != "queued" && state != "running";
        }, 2s);
        return ended && Clock::now() - asked < 1s;
    }
    CamSim sim_{[] {
        CamSim::Options o;
        o.panSpeed = o.tiltSpeed = 2;  // degrees a second
        o.zoomSeconds = 30;
        return o;
    }()};
    std::string patrol_;
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<apitest::Api> api_;
};

TEST_F(Travel, StopEndsTheWaitWithinASecond) {
    const std::string run = Travelling();
    const auto asked = Clock::now();
    api_->Json("POST", "/api/v1/cameras/1/stop", "{}", 200);
    EXPECT_TRUE(EndedWithinASecond(run, asked));
    EXPECT_TRUE(sim_.GetHead().moving);  // stopped on its way, not waited for
}

TEST_F(Travel, HoldEndsTheWaitWithinASecond) {
    const std::string run = Travelling();
    const auto asked = Clock::now();
    api_->Json("POST", "/api/v1/cameras/1/hold", R"({"seconds":60})", 200);
    EXPECT_TRUE(EndedWithinASecond(run, asked));
}

TEST_F(Travel, SigtermEndsTheServiceWithinASecond) {
    Travelling();
    daemon_->Signal(SIGTERM);
    const auto asked = Clock::now();
    EXPECT_EQ(daemon_->Wait(3s), 0);
    EXPECT_LT(Clock::now() - asked, 1s);
}

}  // namespace
