// GuardExecutor against the fake host with the real timers: its decisions,
// repeats, pauses and hold-offs; the pacing timers and clocks.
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
#include "executor_test_util.h"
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
using namespace exectest;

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

