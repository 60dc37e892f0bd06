// The executors against the fake host with the real timers: PatrolExecutor
// precedence, failures, stay times, shutdown and run progress (GuardExecutor
// and the pacing timers: guard_test.cpp).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "executor/patrolExecutor.h"
#include "executor_test_util.h"
#include "fake/fake_host.h"
#include "host/timer.h"

namespace {

using namespace exectest;

class ExecutorTest : public ::testing::Test {
protected:
    void SetUp() override { StorePatrols(); }
    bool WaitForStatus(int status, std::chrono::milliseconds timeout = kPass + kSlack) {
        return fake::WaitFor([&] { return executor.GetStatus() == status; }, timeout);
    }
    // Posts a request, then waits until the fake has seen `moves` moves.
    bool Request(int id, PATROL_EXEC_TYPE type, size_t moves,
                 std::chrono::milliseconds timeout = 3000ms) {
        executor.Execute(id, type);
        return WaitForMoves(moves, timeout);
    }
    // The fake saw exactly `moves`, and nothing more arrives within two passes.
    static void ExpectMovesSettle(const Ints& moves) {
        ASSERT_TRUE(WaitForMoves(moves.size()));
        std::this_thread::sleep_for(2 * kPass);
        EXPECT_EQ(fake::Calls("GoPreset"), MovesTo(moves));
    }
    PatrolExecutor executor;  // idle until a request
};

TEST_F(ExecutorTest, PrecedenceRemovalsAndRequestsPostedAsARunEnds) {
    ASSERT_TRUE(Request(20, PATROL_EXEC_GUARD, 1));
    const auto first = Clock::now();
    ASSERT_TRUE(Request(20, PATROL_EXEC_GUARD, 2));   // the same request again: run undisturbed
    EXPECT_GT(Since(first), 0.85);                    // its stay of 1 s, on the 250 ms grid: 1.25 s
    ASSERT_TRUE(Request(21, PATROL_EXEC_DIRECT, 6));  // displaces the guard run, which restarts
    EXPECT_EQ(fake::Calls("GoPreset"), MovesTo({1, 2, 7, 8, 7, 1}));
    executor.RemovePatrol(PATROL_EXEC_DIRECT);  // not running: only its slot emptied
    ASSERT_TRUE(WaitForMoves(7));
    executor.RemovePatrol(PATROL_EXEC_GUARD);  // running: idle at the next pass
    ASSERT_TRUE(WaitForStatus(PATROL_STATUS_IDLE));
    ExpectMovesSettle({1, 2, 7, 8, 7, 1, 2});
    ASSERT_TRUE(Request(23, PATROL_EXEC_DIRECT, 8));
    // A guard request overtakes the removal of the direct run: that run goes
    // on to the end of its tour, then the guard patrol runs. A request posted
    // during its closing move outlives the end of that run and is served next.
    std::atomic<bool> closing{false};
    fake::OnCall([&](const std::string& call) {
        if (call == "GoPreset 7 kelo7" && fake::Calls("GoPreset").size() == 13) {
            closing = true;
            std::this_thread::sleep_for(100ms);  // a slow move: the request comes meanwhile
        }
    });
    executor.RemovePatrol(PATROL_EXEC_DIRECT);
    executor.Execute(21, PATROL_EXEC_GUARD);
    ASSERT_TRUE(fake::WaitFor([&] { return closing.load(); }, 3s));
    executor.Execute(22, PATROL_EXEC_GUARD);
    // Nothing else reaches the worker until that run has ended: an unlocked
    // access to the request slots there shows as a data race under TSan.
    ASSERT_TRUE(fake::WaitFor([&] { return executor.GetRunProgress().patrolId == 22; }, 3s));
    ExpectMovesSettle({1, 2, 7, 8, 7, 1, 2, 5, 6, 5, 7, 8, 7, 4, 4});
}

// Requests that cannot run and runs that fail end the run and hand over.
TEST_F(ExecutorTest, BadRequestsAndFailuresEndTheRunAndHandOver) {
    fake::Fail("GoPreset 12 ");
    EXPECT_EQ(executor.Execute(20, PATROL_EXEC_NONE), -2);
    EXPECT_EQ(executor.RemovePatrol(PATROL_EXEC_NONE), -2);
    ASSERT_TRUE(Request(100, PATROL_EXEC_GUARD, 2));  // the camera refuses the second preset
    ASSERT_TRUE(WaitForStatus(PATROL_STATUS_IDLE));
    EXPECT_TRUE(Logged("ExecPatrol(): Go to camera preset failed. Position=12, Name=kelo12"));
    EXPECT_EQ(fake::Calls("newCameraAPI cam2 ").size(), 3u);  // the load, two moves
    executor.Execute(71, PATROL_EXEC_DIRECT);
    ASSERT_TRUE(fake::WaitFor([] { return Logged("ExecPatrol(): No preset to execute."); }, 1s));
    executor.Execute(42, PATROL_EXEC_GUARD);
    ASSERT_TRUE(fake::WaitFor([] { return Logged("(): Load patrol 42 failure."); }, 1s));
    EXPECT_EQ(executor.GetStatus(), PATROL_STATUS_IDLE);
    // A direct request fails to load while the guard slot names the
    // interrupted guard run: that run starts again, not left loading.
    ASSERT_TRUE(Request(20, PATROL_EXEC_GUARD, 4));
    ASSERT_TRUE(Request(99, PATROL_EXEC_DIRECT, 5));
    EXPECT_TRUE(Logged("ChangeExcutePatrol(): Load patrol 99 failure."));
    EXPECT_EQ(executor.GetStatus(), PATROL_STATUS_RUNNING);
    const size_t logs = fake::Logs().size();
    executor.Execute(0, PATROL_EXEC_GUARD);  // the running kind, other slot empty: stops
    ASSERT_TRUE(WaitForStatus(PATROL_STATUS_IDLE));
    ASSERT_TRUE(Request(20, PATROL_EXEC_GUARD, 6));
    executor.Execute(-3, PATROL_EXEC_DIRECT);  // picked, dropped, stops the guard run
    ASSERT_TRUE(WaitForStatus(PATROL_STATUS_IDLE));
    ExpectMovesSettle({5, 12, 1, 2, 1, 1});
    EXPECT_EQ(fake::Logs().size(), logs);
    executor.RemovePatrol(PATROL_EXEC_GUARD);  // the guard request was still waiting
    ASSERT_TRUE(Request(11, PATROL_EXEC_DIRECT, 9, 2 * kPass + kSlack));
    executor.Execute(12, PATROL_EXEC_DIRECT);
    ExpectMovesSettle({5, 12, 1, 2, 1, 1, 4, 5, 4, 6});
    EXPECT_EQ(executor.GetStatus(), PATROL_STATUS_RUNNING);
    EXPECT_EQ(fake::Outstanding(), 0);
}

// The executor is destroyed while its worker is in a slow call (it returns
// 100 ms after the destruction began) or in a 60 s stay: the destructor
// returns as soon as that call has (at once in a stay), and no further load
// or move is begun. Patrol 40 (direct, no stay)
// visits 4 and 5, patrol 41 (guard, 60 s) 6; "#2": the second such call.
TEST_F(ExecutorTest, DestructionBeginsNoFurtherCall) {
    const std::tuple<std::string, bool, Ints, int> cases[] = {
        // the slow call, whether a direct request that does not load follows the guard, moves,
        // guard loads
        {"GetPresetList#1", false, {}, 0},            // the preset read of a load: no first move
        {"GoPreset 5 kelo5#1", false, {4, 5}, 0},     // a move: no further move
        {"GoPreset 4 kelo4#2", false, {4, 5, 4}, 0},  // the closing move: the guard not loaded
        {"SELECT * FROM patrol WHERE id = 99;#1", true, {6}, 1},  // the guard not loaded again
        {"", false, {6}, 1},                                      // a stay
    };
    for (const auto& [slow, failingDirect, moves, guardLoads] : cases) {
        StorePatrols();
        std::atomic<bool> entered{false}, resetting{false};
        std::atomic<size_t> stack{0};
        Clock::time_point returned;  // written by the worker, read after the join
        std::map<std::string, int> seen;
        fake::OnCall([&](const std::string& call) {
            pthread_attr_t attr;  // the worker's own stack: bounded, whatever the ulimit
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                size_t size = 0;
                pthread_attr_getstacksize(&attr, &size);
                stack = std::max(stack.load(), size);
                pthread_attr_destroy(&attr);
            }
            if (call + "#" + std::to_string(++seen[call]) != slow) return;
            entered = true;
            fake::WaitFor([&] { return resetting.load(); }, 3000ms);
            std::this_thread::sleep_for(100ms);
            returned = Clock::now();
        });
        auto own = std::make_unique<PatrolExecutor>();
        own->Execute(slow[0] == 'G' ? 40 : 41,
                     slow[0] == 'G' ? PATROL_EXEC_DIRECT : PATROL_EXEC_GUARD);
        if (slow[0] == 'G') own->Execute(41, PATROL_EXEC_GUARD);  // waits behind the direct run
        ASSERT_TRUE(slow[0] == 'G' || WaitForMoves(1)) << slow;
        if (failingDirect) own->Execute(99, PATROL_EXEC_DIRECT);  // no such patrol
        if (slow.empty()) returned = Clock::now();
        ASSERT_TRUE(slow.empty() || fake::WaitFor([&] { return entered.load(); }, 2000ms)) << slow;
        resetting = true;
        own.reset();
        EXPECT_LT(Since(returned), 0.125) << slow;
        EXPECT_EQ(fake::Calls("GoPreset"), MovesTo(moves)) << slow;
        EXPECT_EQ(Loads(41), guardLoads) << slow;
        EXPECT_EQ(fake::Outstanding(), 0) << slow;
        EXPECT_LE(stack.load(), 1024u * 1024u);
    }
}

auto Fields(const PATROL_RUN_PROGRESS& p) {
    return std::make_tuple(p.running, p.patrolId, static_cast<int>(p.type), p.presetCount,
                           p.presetIndex, p.position, p.runMoves, p.moves, p.runs);
}

// Readers racing the worker see whole snapshots only: each one's position
// follows from its patrol and index.
TEST_F(ExecutorTest, RunProgressShowsEachMoveUntilTheNextAndTheLastRunAfterItsEnd) {
    using F = decltype(Fields(executor.GetRunProgress()));
    const int none = PATROL_EXEC_NONE, guard = PATROL_EXEC_GUARD, direct = PATROL_EXEC_DIRECT;
    EXPECT_EQ(Fields(executor.GetRunProgress()), (F{0, 0, none, 0, -1, 0, 0, 0u, 0u}));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        for (unsigned int moves = 0; !stop; moves = executor.GetRunProgress().moves) {
            const PATROL_RUN_PROGRESS p = executor.GetRunProgress();
            const Ints& at = p.runs ? std::get<2>(kPatrols.at(p.patrolId)) : Ints{0};
            torn += p.moves < moves || p.presetCount != static_cast<int>(p.runs ? at.size() : 0) ||
                    p.position != (p.presetIndex < 0 ? 0 : at[p.presetIndex]) ||
                    p.presetIndex != (p.runMoves == 0 ? -1 : (p.runMoves - 1) % p.presetCount);
        }
    });
    // What a reader sees while each move is under way: the move before it.
    std::vector<F> seen;
    fake::OnCall([&](const std::string& call) {
        if (call.rfind("GoPreset", 0) == 0) seen.push_back(Fields(executor.GetRunProgress()));
    });
    executor.Execute(30, PATROL_EXEC_GUARD);
    ASSERT_TRUE(fake::WaitFor([&] { return executor.GetRunProgress().moves == 4; }, 3s));
    ASSERT_TRUE(fake::WaitFor([&] { return executor.GetRunProgress().running == 0; }, 1s));
    EXPECT_EQ(seen, (std::vector<F>{{1, 30, guard, 3, -1, 0, 0, 0u, 1u},
                                    {1, 30, guard, 3, 0, 5, 1, 1u, 1u},
                                    {1, 30, guard, 3, 1, 2, 2, 2u, 1u},
                                    {1, 30, guard, 3, 2, 9, 3, 3u, 1u}}));
    EXPECT_EQ(Fields(executor.GetRunProgress()), (F{0, 30, guard, 3, 0, 5, 4, 4u, 1u}));
    // A direct run displaces a guard run, which then starts again: new runs.
    fake::OnCall(nullptr);
    ASSERT_TRUE(Request(32, PATROL_EXEC_GUARD, 5));
    // The fake records a move as it begins; the progress counts it once it returned.
    const auto counted = [&](unsigned int n) {
        return fake::WaitFor([&] { return executor.GetRunProgress().moves >= n; }, 3s);
    };
    ASSERT_TRUE(Request(31, PATROL_EXEC_DIRECT, 6) && counted(6));
    EXPECT_EQ(Fields(executor.GetRunProgress()), (F{1, 31, direct, 2, 0, 7, 1, 6u, 3u}));
    executor.RemovePatrol(PATROL_EXEC_DIRECT);
    ASSERT_TRUE(counted(7));
    EXPECT_EQ(Fields(executor.GetRunProgress()), (F{1, 32, guard, 3, 0, 5, 1, 7u, 4u}));
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// How the latest request ended, when and which one it was, for each way a
// direct request can end; Execute says 0 to all of them.
TEST_F(ExecutorTest, RunProgressTellsHowTheLastRequestEnded) {
    const auto wall = [] { return std::chrono::system_clock::now().time_since_epoch() / 1us; };
    const struct {
        int patrol;
        std::string failing;  // calls that fail (fake::Fail)
        int failure;          // what the camera's driver then says
        int outcome;
    } cases[] = {
        {99999, "", 0, PATROL_OUTCOME_LOAD_FAILED},  // no such patrol
        {-5, "", 0, PATROL_OUTCOME_LOAD_FAILED},
        {71, "", 0, PATROL_OUTCOME_LOAD_FAILED},  // no presets
        {22, "GoPreset", CAMERA_FAILURE_LOGIN, PATROL_OUTCOME_CAMERA_LOGIN},
        {22, "GoPreset", CAMERA_FAILURE_UNREACHABLE, PATROL_OUTCOME_CAMERA_UNREACHABLE},
        {22, "GoPreset", CAMERA_FAILURE_REFUSED, PATROL_OUTCOME_CAMERA_REFUSED},
        {22, "GoPreset", CAMERA_FAILURE_UNKNOWN, PATROL_OUTCOME_MOVE_FAILED},
        {22, "Camera::Load", 0, PATROL_OUTCOME_MOVE_FAILED},
        {21, "", 0, PATROL_OUTCOME_ENDED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.patrol) + " " + c.failing);
        StorePatrols();
        fake::Camera(1).failure = c.failure;
        if (!c.failing.empty()) fake::Fail(c.failing);
        PatrolExecutor own;
        const long long before = wall();
        EXPECT_EQ(own.Execute(c.patrol, PATROL_EXEC_DIRECT), 0);
        ASSERT_TRUE(fake::WaitFor([&] { return own.GetRunProgress().outcome != 0; }, 3s));
        const PATROL_RUN_PROGRESS p = own.GetRunProgress();
        EXPECT_EQ(p.outcome, c.outcome);
        EXPECT_EQ(p.outcomePatrolId, c.patrol);
        EXPECT_EQ(p.outcomeType, PATROL_EXEC_DIRECT);
        const long long at = p.outcomeTime.tv_sec * 1000000LL + p.outcomeTime.tv_usec;
        EXPECT_TRUE(at >= before && at <= wall()) << at - before;
    }
    // A guard run displaced by a direct one is stopped as the direct one
    // loads. A direct request that does not load, behind a guard run (which
    // starts again) and behind a direct run (which it displaced): its failure
    // is what remains, not the withdrawal of the run before it.
    StorePatrols();
    const auto outcome = [&] {
        const PATROL_RUN_PROGRESS p = executor.GetRunProgress();
        return std::make_tuple(p.outcome, p.outcomePatrolId, static_cast<int>(p.outcomeType));
    };
    using O = decltype(outcome());
    ASSERT_TRUE(Request(41, PATROL_EXEC_GUARD, 1));
    O displaced;
    fake::OnCall([&](const std::string& call) {
        if (call == "GoPreset 7 kelo7") displaced = outcome();
    });
    ASSERT_TRUE(Request(21, PATROL_EXEC_DIRECT, 5));  // 7, 8, 7, then the guard's 6 again
    fake::OnCall(nullptr);
    EXPECT_EQ(displaced, (O{PATROL_OUTCOME_STOPPED, 41, PATROL_EXEC_GUARD}));
    EXPECT_EQ(outcome(), (O{PATROL_OUTCOME_ENDED, 21, PATROL_EXEC_DIRECT}));
    ASSERT_TRUE(Request(99, PATROL_EXEC_DIRECT, 6));
    EXPECT_EQ(outcome(), (O{PATROL_OUTCOME_LOAD_FAILED, 99, PATROL_EXEC_DIRECT}));
    executor.RemovePatrol(PATROL_EXEC_GUARD);
    ASSERT_TRUE(WaitForStatus(PATROL_STATUS_IDLE));
    EXPECT_EQ(outcome(), (O{PATROL_OUTCOME_STOPPED, 41, PATROL_EXEC_GUARD}));
    ASSERT_TRUE(Request(41, PATROL_EXEC_DIRECT, 7));
    executor.Execute(99, PATROL_EXEC_DIRECT);
    ASSERT_TRUE(fake::WaitFor([&] { return executor.GetRunProgress().running == 0; }, 3s));
    EXPECT_EQ(outcome(), (O{PATROL_OUTCOME_LOAD_FAILED, 99, PATROL_EXEC_DIRECT}));
}

}  // namespace

namespace {

std::mutex gHookMu;
std::vector<std::string> gHookCalls;  // guarded by gHookMu

int NoStay(int camId, int patrolId, int presetIndex, int position) {
    std::lock_guard<std::mutex> lock(gHookMu);
    gHookCalls.push_back(std::to_string(camId) + " " + std::to_string(patrolId) + " " +
                         std::to_string(presetIndex) + " " + std::to_string(position));
    return 0;
}

// A host's step hook, asked before each move, gives the step its stay: patrol
// 41's 60 s stay becomes none and the closing move follows. Without a hook
// the patrol's stay holds again.
TEST_F(ExecutorTest, AHostsStepHookGivesEachStepItsStay) {
    SetPatrolStepStayHook(&NoStay);
    ASSERT_TRUE(Request(41, PATROL_EXEC_DIRECT, 2));
    ASSERT_TRUE(WaitForStatus(PATROL_STATUS_IDLE));
    SetPatrolStepStayHook(nullptr);
    {
        std::lock_guard<std::mutex> lock(gHookMu);
        EXPECT_EQ(gHookCalls, (std::vector<std::string>{"1 41 0 6", "1 41 0 6"}));
    }
    ASSERT_TRUE(Request(41, PATROL_EXEC_DIRECT, 3));
    ExpectMovesSettle({6, 6, 6});
}

}  // namespace
