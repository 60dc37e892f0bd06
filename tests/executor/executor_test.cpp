// The executors against the fake host with the real timers: PatrolExecutor
// precedence, failures, stay times, shutdown and run progress; GuardExecutor
// decisions, repeats, pauses and hold-offs; the pacing timers and clocks.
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
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "common/worker_thread.h"
#include "executor/guardExecutor.h"
#include "executor/patrolExecutor.h"
#include "fake/fake_host.h"
#include "host/timer.h"

// Lets a test judge entries with no guard thread to take the command.
struct GuardExecutorPeer {
    static void Prepare(GuardExecutor& g, int state, int eventValidSeconds) {
        if (!g.started) {
            pthread_mutex_init(&g.mutex, nullptr);
            InitWorkerCond(&g.wake);
            g.started = true;
        }
        g.state = state;
        g.eventValidSeconds = eventValidSeconds;
        g.current = {5, GUARD_MODE_CONTINUOUS};
    }
    static void StartThread(GuardExecutor& g) {
        pthread_create(&g.thread, nullptr, GuardExecutor::ThreadFuncExcute, &g);
    }
    static std::pair<int, int> Take(GuardExecutor& g) {  // command and pending id; clears
        pthread_mutex_lock(&g.mutex);
        const std::pair<int, int> taken{g.command, g.pending.patrolId};
        g.command = GUARD_CMD_NONE;
        pthread_mutex_unlock(&g.mutex);
        return taken;
    }
};

namespace {

using Peer = GuardExecutorPeer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ints = std::vector<int>;

constexpr auto kPass = 250ms;
constexpr auto kSlack = 400ms;  // scheduling on a loaded machine and sanitizers

// The patrols the tests run: id -> camera, stay time in seconds, positions.
// Patrol 71 has no presets, 11 no stay; 12's 4295 s do not fit 32 bits in
// microseconds. Patrols 20-23: precedence, 30-32: run progress, 40-41:
// destruction, 301-306: guards.
const std::map<int, std::tuple<int, int, Ints>> kPatrols = {
    {20, {1, 1, {1, 2, 3}}},   {21, {1, 0, {7, 8}}},    {22, {1, 0, {4}}},
    {23, {1, 0, {5, 6}}},      {30, {1, 0, {5, 2, 9}}}, {31, {1, 1, {7, 8}}},
    {32, {1, 1, {5, 2, 9}}},   {40, {1, 0, {4, 5}}},    {41, {1, 60, {6}}},
    {100, {2, 0, {5, 12, 9}}}, {71, {1, 0, {}}},        {11, {1, -5, {4, 5}}},
    {12, {1, 4295, {6, 7}}},   {301, {1, 0, {31}}},     {302, {1, 0, {32}}},
    {303, {1, 60, {33, 34}}},  {304, {1, 0, {35}}},     {305, {1, 0, {36}}},
    {306, {1, 0, {37}}},
};

// A fresh fake that holds the patrols above; their cameras have their presets.
void StorePatrols() {
    fake::Reset();
    const auto str = [](int v) { return std::to_string(v); };
    for (const auto& [id, patrol] : kPatrols) {
        const auto& [camId, stayTime, positions] = patrol;
        fake::OnSql("SELECT * FROM patrol WHERE id = " + str(id) + ";",
                    {0, {{{"id", str(id)}, {"camId", str(camId)}, {"stayTime", str(stayTime)}}}});
        fake::Answer presets;
        for (int p : positions) {
            presets.rows.push_back({{"position", str(p)}, {"name", "P"}});
            fake::Camera(camId).presets[p] = "P";
        }
        fake::OnSql("FROM patrol_preset WHERE patrolId = " + str(id) + " ORDER BY", presets);
    }
}

// "GoPreset 5 kelo5" for each position.
std::vector<std::string> MovesTo(const Ints& positions) {
    std::vector<std::string> out;
    for (int p : positions)
        out.push_back("GoPreset " + std::to_string(p) + " kelo" + std::to_string(p));
    return out;
}

bool WaitForMoves(size_t count, std::chrono::milliseconds timeout = 3000ms) {
    return fake::WaitFor([count] { return fake::Calls("GoPreset").size() >= count; }, timeout);
}

// How often patrol `id` was loaded (its row read).
int Loads(int id) {
    const auto s = fake::Sql();
    return static_cast<int>(std::count(
        s.begin(), s.end(), "SELECT * FROM patrol WHERE id = " + std::to_string(id) + ";"));
}

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Whether "patrolExecutor.cpp:<line>:<what>" was logged.
bool Logged(const std::string& what) {
    for (const auto& t : fake::Logs())
        if (t.rfind("patrolExecutor.cpp:", 0) == 0 && t.find(what) != t.npos) return true;
    return false;
}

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

// Passes keep to their grid without drift, also while other posts signal the
// condition variable; after an overrun of more than a period the grid
// restarts from now. The library's pacer and the host's DelayTimer alike.
TEST(Pacing, PassesKeepToTheirGridAndRestartAfterAnOverrun) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake;
    InitWorkerCond(&wake);
    std::atomic<bool> done{false};
    std::thread poster([&] {  // posts that are not an exit
        for (; !done; std::this_thread::sleep_for(5ms)) pthread_cond_signal(&wake);
    });
    WorkerPacer pacer(50000);
    DelayTimer host(50000);
    for (bool library : {true, false}) {
        const auto wait = [&] {
            if (!library) return host.Delay();
            pthread_mutex_lock(&mutex);
            pacer.WaitNext(&mutex, &wake, [] { return false; });
            pthread_mutex_unlock(&mutex);
        };
        auto t = Clock::now();
        library ? pacer.BeginTiming() : host.BeginTiming();
        for (int pass = 0; pass < 10; ++pass)
            std::this_thread::sleep_for(30ms), wait();  // 30 ms of work
        EXPECT_GE(Since(t), 0.5 - 0.005);  // ten periods, not ten periods plus the work
        EXPECT_LT(Since(t), 0.5 + 0.2);
        std::this_thread::sleep_for(130ms);  // a pass overruns by more than a period
        t = Clock::now();
        wait();
        EXPECT_LT(Since(t), 0.045);  // the next pass at once
        wait();
        EXPECT_GE(Since(t), 0.05 - 0.005);  // then a period after the overrun, not a burst
    }
    done = true;
    poster.join();
    pthread_cond_destroy(&wake);
}

// An event status `ageSeconds` old (negative: in the future).
EVENT_STATUS Event(unsigned char active, double ageSeconds) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    const auto us = static_cast<long long>(now.tv_sec * 1e6 + now.tv_usec - ageSeconds * 1e6);
    return {active, 0, {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)}};
}

enum { NONE = GUARD_CMD_NONE, START = GUARD_CMD_START, STOP = GUARD_CMD_STOP };
enum { OFF, CONT, FIRST, SECOND, ANY };
enum { IDLE, RUNNING, INTERVAL, HOLDOFF };

// The decisions now, with the wall clock just past 2038-01-19 03:14:07 UTC
// (the last second of a 32-bit time_t; events stamped either side) and in
// 2039: an event counts by its age. With a 32-bit time_t the wall clock
// cannot be read then, and no event counts as present.
TEST(GuardTest, InitWithNullThenDecisionTableThenAnUntakenStartIsKept) {
    const bool wide = sizeof(time_t) * CHAR_BIT >= 64;
    GuardExecutor guard(1);
    EXPECT_EQ(guard.Init(nullptr, 1, 1, 10), -2);
    EXPECT_EQ(guard.Terminate(), -1);
    guard.AnalyzeSchedule({}, {}, {5, CONT});  // ignored
    for (const int64_t moment :
         {int64_t{0}, int64_t{1} << 31, int64_t{2190499200} /* 2039-06-01 */}) {
        std::optional<fake::ClockShift> at;
        if (moment) {
            at.emplace(std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::seconds(moment) + 500ms -
                std::chrono::system_clock::now().time_since_epoch()));
            struct timeval now;
            const int rc = gettimeofday(&now, nullptr);
            ASSERT_TRUE(!wide || (rc == 0 && now.tv_sec >= moment)) << "the clock is not shifted";
        }
        // Event(1, 9) and older are stamped before 2^31 s at the first moment.
        const EVENT_STATUS on = Event(1, 0.5), off = Event(0, 0.5), expired = Event(1, 20);
        const EVENT_STATUS ahead = Event(1, -5), skewed = Event(1, -0.5);  // tolerance: 1 s
        // state, event validity in seconds, first and second event, entry mode and patrol, decision
        const std::tuple<int, int, EVENT_STATUS, EVENT_STATUS, int, int, int> cases[] = {
            // clang-format off
            {IDLE, 10, off, off, CONT, 5, START},      {IDLE, 10, on, on, OFF, 5, NONE},
            {IDLE, 10, on, off, FIRST, 5, START},      {IDLE, 10, off, on, FIRST, 5, NONE},
            {IDLE, 10, expired, off, FIRST, 5, NONE},  {IDLE, 10, ahead, off, FIRST, 5, NONE},
            {IDLE, 10, skewed, off, FIRST, 5, START},  {IDLE, 10, off, on, SECOND, 5, START},
            {IDLE, 10, on, off, SECOND, 5, NONE},      {IDLE, 10, off, expired, SECOND, 5, NONE},
            {IDLE, 10, off, on, ANY, 5, START},        {IDLE, 10, off, off, ANY, 5, NONE},
            {IDLE, 10, expired, expired, ANY, 5, NONE}, {RUNNING, 10, off, off, CONT, 5, NONE},
            {RUNNING, 10, off, off, CONT, 6, STOP},    {INTERVAL, 10, on, off, FIRST, 5, STOP},
            {INTERVAL, 10, off, off, OFF, 5, STOP},    {HOLDOFF, 10, on, on, ANY, 6, NONE},
            {IDLE, 10, Event(1, 9), off, FIRST, 5, START},
            {IDLE, -1, on, off, FIRST, 5, NONE},       // a negative validity counts as 0
            {IDLE, 3000, Event(1, 100), off, FIRST, 5, START},  // span saturates, not negative
            // clang-format on
        };
        for (const auto& [state, validity, first, second, mode, patrolId, expected] : cases) {
            Peer::Prepare(guard, state, validity);
            guard.AnalyzeSchedule(first, second, {patrolId, mode});
            const bool unreadable = moment && !wide && state == IDLE && mode >= FIRST;
            EXPECT_EQ(Peer::Take(guard).first, unreadable ? NONE : expected)
                << "mode " << mode << ", state " << state << ", moment " << moment;
        }
    }
    // A START not yet taken is not replaced by a STOP; pending follows the newest entry.
    Peer::Prepare(guard, IDLE, 10);
    guard.AnalyzeSchedule({}, {}, {201, CONT});
    Peer::Prepare(guard, INTERVAL, 10);
    guard.AnalyzeSchedule({}, {}, {202, CONT});  // would post a STOP
    EXPECT_EQ(Peer::Take(guard), std::make_pair(static_cast<int>(START), 202));
    Peer::StartThread(guard);  // for Terminate
    EXPECT_EQ(guard.Terminate(), 0);
}

// Five guards at once, each on its own executor:
//   A, first-event mode, one run: a 5 s hold-off after it, then idle and started again;
//   B, continuous, two runs: then the one-minute pause;
//   C, continuous: a new entry during a run stops it at once, holds off 5 s, then starts it;
//   D, continuous without end: repeats until Terminate, which does not wait for a pass;
//   E, continuous behind a direct run (31: 7, 8, 7 a second apart): its stop withdraws its
//      own request only, the direct run goes on to the end of its tour.
TEST(GuardTest, RunsRepeatsPausesAndHoldOffsInEachMode) {
    StorePatrols();
    PatrolExecutor executors[5];
    GuardExecutor a(1), b(2), c(3), d(4), e(5);
    const std::pair<GuardExecutor*, int> repeats[] = {{&a, 1}, {&b, 2}, {&c, 1}, {&d, 0}, {&e, 0}};
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(repeats[i].first->Init(&executors[i], repeats[i].second, 1, 10), 0);
    const auto state = [](GuardExecutor& g, int s, std::chrono::milliseconds within) {
        return fake::WaitFor([&] { return g.GetState() == s; }, within);
    };
    const auto moves = [](int p) { return fake::Calls(MovesTo({p})[0]).size(); };
    executors[4].Execute(31, PATROL_EXEC_DIRECT);
    e.AnalyzeSchedule({}, {}, {306, CONT});  // its request waits behind the direct run
    ASSERT_TRUE(state(e, RUNNING, kPass + kSlack));
    e.AnalyzeSchedule({}, {}, {306, OFF});  // STOP
    a.AnalyzeSchedule(Event(1, 0), {}, {301, FIRST});
    b.AnalyzeSchedule({}, {}, {302, CONT});
    c.AnalyzeSchedule({}, {}, {303, CONT});
    d.AnalyzeSchedule({}, {}, {305, CONT});

    ASSERT_TRUE(fake::WaitFor([&] { return moves(33) == 1; }, 2s));
    c.AnalyzeSchedule({}, {}, {304, CONT});  // a new entry: STOP
    ASSERT_TRUE(state(c, HOLDOFF, kPass + kSlack));
    const auto stopped = Clock::now();
    EXPECT_TRUE(fake::WaitFor([&] { return executors[2].GetStatus() == PATROL_STATUS_IDLE; },
                              kPass + kSlack));
    ASSERT_TRUE(state(a, HOLDOFF, 3s));
    const auto heldOff = Clock::now();
    ASSERT_TRUE(state(b, INTERVAL, 4s));
    EXPECT_EQ(Loads(302), 2);
    ASSERT_TRUE(fake::WaitFor([] { return Loads(305) >= 3; }, 5s));
    auto t = Clock::now();
    EXPECT_EQ(d.Terminate(), 0);  // right after its pass asked for a run
    EXPECT_LT(Since(t), 0.125);

    ASSERT_TRUE(state(c, IDLE, 6s));
    EXPECT_GE(Since(stopped), 5.0 - 0.3);
    c.AnalyzeSchedule({}, {}, {304, CONT});
    ASSERT_TRUE(state(a, IDLE, 6s));
    EXPECT_GE(Since(heldOff), 5.0 - 0.3);
    EXPECT_EQ(Loads(301), 1);
    a.AnalyzeSchedule(Event(1, 0), {}, {301, FIRST});
    EXPECT_TRUE(fake::WaitFor([] { return Loads(301) == 2 && Loads(304) == 1; }, 1s));
    EXPECT_EQ(b.GetState(), INTERVAL);
    EXPECT_EQ(Loads(303), 1);
    EXPECT_EQ(moves(34), 0u);
    EXPECT_EQ(std::make_tuple(e.GetState(), moves(7), moves(8), moves(37)),
              std::make_tuple(static_cast<int>(IDLE), 2u, 1u, 0u));
    for (GuardExecutor* g : {&a, &b, &c, &e}) {
        t = Clock::now();
        EXPECT_EQ(g->Terminate(), 0);
        EXPECT_LT(Since(t), 0.25);
    }
}

// The width of time_t in this build, against the one the caller configured
// (the cross-build check sets PTZ_EXPECT_TIME_T_BITS).
TEST(TimeAbi, TimeTHasTheConfiguredWidth) {
    const char* expected = getenv("PTZ_EXPECT_TIME_T_BITS");
    if (!expected) GTEST_SKIP() << "time_t: " << sizeof(time_t) * CHAR_BIT << " bits";
    EXPECT_EQ(std::to_string(sizeof(time_t) * CHAR_BIT), expected);
}

}  // namespace
