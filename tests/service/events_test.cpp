// Events from outside the camera against the real service, the simulator and
// the throwaway cluster: webhook events starting the guard in each event mode,
// the tool's event commands and their exit codes, and an event action
// interrupting a guard's patrol that then resumes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_client.h"
#include "common/pg_test_util.h"
#include "support/camsim.h"

namespace {

using namespace tooltest;
using apitest::Api;
using ::testing::HasSubstr;

class ExternalEvents : public ::testing::Test {
protected:
    void SetUp() override {
        pgtest::ResetTables();
        NewId("camera add --host 127.0.0.1 --user admin --port " + std::to_string(sim_.Port()),
              "PTZ_CAMERA_PASSWORD=secret");
        patrol_ = NewId("patrol create 1 Tour --stay 1 1 2");
    }
    // Whether the simulator was sent to `token` (after `after` moves).
    bool MovedTo(const std::string& token, size_t after = 0) {
        return WaitFor([&] {
            const auto moves = sim_.Moves();
            for (size_t i = after; i < moves.size(); ++i)
                if (moves[i].token == token) return true;
            return false;
        }, 10s);
    }
    CamSim sim_;
    std::string patrol_;
};

TEST_F(ExternalEvents, TheToolSetsSourcesAndActionsWithItsExitCodes) {
    EXPECT_EQ(RunTool("camera set 1 --event1 mqtt:yard/gate --event2 webhook").code, 0);
    EXPECT_EQ(RunTool("camera set 1 --event1 mqtt:yard/+").code, 64);
    EXPECT_EQ(RunTool("camera set 1 --event2 serial").code, 64);
    EXPECT_EQ(RunTool("camera set 9 --event1 none").code, 65);
    const std::string id = NewId("action add 1 --event 2 --preset 5 --for 20");
    EXPECT_EQ(RunTool("action add 1 --event 2 --preset 9").code, 64);  // one per event
    EXPECT_EQ(RunTool("action add 1 --event 1 --preset 4").code, 65);  // no such preset
    const Result list = RunTool("--json action list 1");
    EXPECT_EQ(json::parse(list.out), json::parse(R"({"id":)" + id +
                                                 R"(,"camera":1,"on":2,"position":5,"seconds":20})"));
    EXPECT_EQ(RunTool("action remove " + id).code, 0);
    EXPECT_EQ(RunTool("action remove " + id).code, 65);
    EXPECT_EQ(RunTool("action list 9").code, 65);
}

TEST_F(ExternalEvents, WebhookEventsStartTheGuardInEachMode) {
    ASSERT_EQ(RunTool("camera set 1 --event1 webhook --event2 webhook").code, 0);
    Daemon daemon;
    Api api(daemon.address);
    for (const char* mode : {"first", "second", "any"}) {
        SCOPED_TRACE(mode);
        // An event counts for 1 s after it went off, not 10: the last case's
        // event cannot start this entry's guard again after its run.
        const std::string entry =
            NewId("schedule add 1 --patrol " + patrol_ + " --mode " + mode + " --event-valid 1");
        ASSERT_TRUE(daemon.WaitCamera([&](const json& c) {
            return c["entry"].is_object() && c["entry"]["mode"] == mode && c["guard"] == "idle";
        })) << daemon.camera.dump();
        sim_.ClearMoves();
        const std::string event = std::string(mode) == "first" ? "1" : "2";
        api.Json("POST", "/api/v1/cameras/1/events/" + event, R"({"active":true})", 200);
        EXPECT_TRUE(MovedTo("1"));
        api.Json("POST", "/api/v1/cameras/1/events/" + event, R"({"active":false})", 200);
        ASSERT_EQ(RunTool("schedule remove " + entry).code, 0);
        ASSERT_TRUE(daemon.WaitCamera([](const json& c) { return c["entry"].is_null(); }));
    }
}

TEST_F(ExternalEvents, AnActionInterruptsTheGuardsPatrolWhichResumes) {
    ASSERT_EQ(RunTool("camera set 1 --event1 webhook").code, 0);
    NewId("action add 1 --event 1 --preset 9 --for 2");
    NewId("schedule add 1 --patrol " + patrol_ + " --mode continuous --repeat 0");
    Daemon daemon;
    Api api(daemon.address);
    ASSERT_TRUE(MovedTo("2"));
    api.Json("POST", "/api/v1/cameras/1/events/1", R"({"active":true})", 200);
    ASSERT_TRUE(MovedTo("9"));
    EXPECT_TRUE(daemon.WaitCamera([](const json& c) { return c["action"].is_object(); }));
    size_t at = 0;
    const auto moves = sim_.Moves();
    while (at < moves.size() && moves[at].token != "9") ++at;
    // Its 2 s over, the guard picks the patrol up again.
    EXPECT_TRUE(MovedTo("1", at + 1));
    EXPECT_TRUE(daemon.WaitCamera([](const json& c) { return c["action"].is_null(); }));
    const auto after = sim_.Moves();
    ASSERT_GT(after.size(), at + 1);
    EXPECT_GE(after[at + 1].seconds - after[at].seconds, 1.9);
}

}  // namespace
