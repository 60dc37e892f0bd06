// One driver per camera, the tool's in-process runs and guards included, and
// the API's requests to owners on a bounded set of database sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "common/pg_test_util.h"
#include "support/camsim.h"
#include "tool_util.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

class Arbiter : public ::testing::Test {
protected:
    void SetUp() override {
        pgtest::ResetTables();
        ASSERT_EQ(RunTool("init-db").code, 0);
        for (int i = 0; i < 2; ++i) {
            cam_[i] = NewId("camera add --host 127.0.0.1 --user admin --port " +
                                std::to_string(sim_[i].Port()),
                            "PTZ_CAMERA_PASSWORD=secret");
            tour_[i] = NewId("patrol create " + cam_[i] + " Tour --stay 1 9 2");
            const std::string round = NewId("patrol create " + cam_[i] + " Round --stay 1 1 5");
            NewId("schedule add " + cam_[i] + " --patrol " + round + " --mode continuous --repeat 0");
        }
    }
    bool ServiceOwns(int i) {  // an instance, not a tool
        return pgtest::Column("SELECT count(*) AS n FROM camera_owner o JOIN ptz_instance p ON "
                              "p.id = o.instance WHERE p.balanced AND o.camId = " + cam_[i] + ";",
                              "n") == std::vector<std::string>{"1"};
    }
    // The tool's moves (presets 9 and 2) all come before the service's (1 and 5).
    static void ExpectToolThenService(CamSim& sim) {
        std::string all;
        for (const auto& m : sim.Moves()) all += m.token;
        EXPECT_TRUE(std::regex_match(all, std::regex("[92]+[15]+"))) << "moves: " << all;
    }
    // An in-process guard of camera `i`, once it moved the camera.
    std::unique_ptr<Process> ToolGuard(int i) {
        auto tool = std::make_unique<Process>(
            std::vector<std::string>{PTZPATROL_BINARY, "guard", tour_[i], "--mode", "continuous",
                                     "--repeat", "0"},
            Process::kIn | Process::kOut | Process::kErr);
        EXPECT_TRUE(WaitFor([&] { return !sim_[i].Moves().empty(); }, 10s)) << tool->Err();
        return tool;
    }

    CamSim sim_[2];
    std::string cam_[2], tour_[2];
};

// A run in the tool, and a service that starts during it: the service waits
// for the run's end; meanwhile other drivers of that camera are refused.
TEST_F(Arbiter, AServiceStartedDuringAToolRunWaitsForItsEnd) {
    Process tool({PTZPATROL_BINARY, "--json", "run", tour_[0]}, Process::kOut | Process::kErr);
    ASSERT_TRUE(WaitFor([&] { return !sim_[0].Moves().empty(); }, 10s)) << tool.Err();
    Daemon d({"--stderr"});
    Result r = RunTool("guard " + tour_[0] + " --mode continuous");
    EXPECT_EQ(r.code, 82);
    EXPECT_THAT(r.err, HasSubstr("(ptzpatrol "));
    ASSERT_EQ(tool.Wait(20s), 0) << tool.Err();
    ASSERT_TRUE(WaitFor([&] { return ServiceOwns(0) && sim_[0].Moves().back().token == "5"; }, 10s));
    ExpectToolThenService(sim_[0]);
    // Killed, the service's beat stands still: the tool removes it after its lease.
    d.Signal(SIGKILL);
    const auto killed = Clock::now();
    r = RunTool("guard " + tour_[0] + " --mode continuous");  // ends with its (empty) input
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_GE(Ms(Clock::now() - killed), 1600);
}

// A tool frozen beyond its lease: the service takes over, and once
// continued the tool sends no move (its gate shut) and ends, 82.
TEST_F(Arbiter, AFrozenToolStopsBeforeTheServiceTakesOver) {
    auto tool = ToolGuard(0);
    Daemon d({"--stderr"});
    tool->Signal(SIGSTOP);
    ASSERT_TRUE(WaitFor([&] { return ServiceOwns(0); }, 6s));
    ASSERT_TRUE(WaitFor([&] { return sim_[0].Moves().back().token == "1"; }, 6s));
    tool->Signal(SIGCONT);
    EXPECT_EQ(tool->Wait(5s), 82);
    EXPECT_THAT(tool->Err(), HasSubstr("lease"));
    ASSERT_TRUE(WaitFor([&] { return sim_[0].Moves().back().token == "5"; }, 6s));
    ExpectToolThenService(sim_[0]);
}

// Two guards in the tool, then a service: the guard ended by SIGTERM hands its
// camera over at once, the one killed with -9 after its lease.
TEST_F(Arbiter, AToolStoppedOrKilledHandsItsCameraOver) {
    auto stopped = ToolGuard(0), killed = ToolGuard(1);
    Daemon d({"--stderr"});
    const std::string beats = "SELECT count(*) AS n FROM ptz_instance WHERE balanced AND beat >= 4;";
    ASSERT_TRUE(WaitFor([&] { return pgtest::Column(beats, "n")[0] == "1"; }, 5s));
    EXPECT_FALSE(ServiceOwns(0) || ServiceOwns(1));  // after several looks
    const auto gone = Clock::now();
    stopped->Signal(SIGTERM);
    killed->Signal(SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ServiceOwns(0); }, 6s));
    const auto released = Ms(Clock::now() - gone);
    ASSERT_TRUE(WaitFor([&] { return ServiceOwns(1); }, 6s));
    const auto lapsed = Ms(Clock::now() - gone);
    EXPECT_LT(released, 1500);  // at its exit, not after its lease
    EXPECT_GE(lapsed, 1600);    // its lease, as the instances time it (from a beat before the kill)
    EXPECT_LT(lapsed, 5000);
    printf("camera taken over %ld ms after SIGTERM, %ld ms after kill -9\n", released, lapsed);
    EXPECT_EQ(stopped->Wait(5s), 130);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(WaitFor([&] { return sim_[i].Moves().back().token == "5"; }, 10s));
        ExpectToolThenService(sim_[i]);
    }
}

// 60 runs at once over the API, accepted at once (the service's camera) or refused
// a beat later (the tool's): at most 4 sessions, 503 with Retry-After beyond.
TEST_F(Arbiter, BurstsOfRequestsShareFourSessions) {
    auto tool = ToolGuard(1);
    Daemon d({"--stderr"});
    ASSERT_TRUE(WaitFor([&] { return ServiceOwns(0); }, 10s));
    for (int cam = 0; cam < 2; ++cam) {
        SCOPED_TRACE(cam);
        std::atomic<bool> done{false};
        int most = 0, unhealthy = 0;
        // The client library builds its regular expressions on first use; doing that
        // here, before the threads, keeps its (uninstrumented) lazy set-up out of the race.
        httplib::Client health("http://" + d.address);
        ASSERT_TRUE(health.Get("/healthz"));
        std::thread watch([&] {
            for (int i = 0; i < 4000 && !done; ++i) {
                const auto n = pgtest::Column("SELECT count(*) AS n FROM pg_stat_activity WHERE "
                                              "application_name = 'ptzpatrold api requests';", "n");
                most = std::max(most, n.empty() ? 0 : std::stoi(n[0]));
                const auto res = health.Get("/healthz");
                unhealthy += !res || res->status != 200;
            }
        });
        std::vector<std::thread> senders;
        std::map<int, int> answers;  // status -> how many
        std::mutex mu;
        for (int i = 0; i < 60; ++i)
            senders.emplace_back([&] {
                httplib::Client c("http://" + d.address);
                c.set_read_timeout(30, 0);
                const auto res = c.Post("/api/v1/cameras/" + cam_[cam] + "/run",
                                        "{\"patrol\": " + tour_[cam] + "}", "application/json");
                int status = res ? res->status : -1;
                if (status == 503 && !res->has_header("Retry-After")) status = -503;
                std::lock_guard<std::mutex> lock(mu);
                ++answers[status];
            });
        for (auto& t : senders) t.join();
        done = true;
        watch.join();
        printf("camera %d: answers %s, at most %d sessions\n", cam,
               ::testing::PrintToString(answers).c_str(), most);
        answers.erase(503);
        answers.erase(cam == 0 ? 202 : 409);
        EXPECT_TRUE(answers.empty()) << ::testing::PrintToString(answers);
        EXPECT_GT(most, 0);
        EXPECT_LE(most, 4);
        EXPECT_EQ(unhealthy, 0);
    }
}

}  // namespace
