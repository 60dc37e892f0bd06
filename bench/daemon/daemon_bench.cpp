// Cost of ptzpatrold guarding N cameras (default 256) spread over a few
// camera simulators (default 4), each camera with one first-event entry in
// force, its events subscribed and its guard idle:
//   - idle CPU of the service while nothing happens, in % of one core (goal
//     under 1 %);
//   - resident memory per camera beyond the executors: the service's
//     growth from no camera to N, minus N executor-and-guard pairs measured
//     in this process in the same run, over N (goal under 64 KiB);
//   - event delay: POST /control/event motion=1 on one simulator to the
//     first move of the first and of the last of its cameras' guards, as the
//     simulator saw them (goal under 1 s);
//   - SIGTERM to the exit of the service with every camera guarded.
// The database is that of scripts/bench (PG* and PTZ_PG_DIR), or a
// throwaway cluster started here.
//
//   build-bench/bench/daemon/daemon_bench [cameras] [simulators] [idle seconds] [rounds]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "executor/guardExecutor.h"
#include "executor/patrolExecutor.h"
#include "host/database.h"
#include "proc_usage.h"
#include "service_bench.h"
#include "support/camsim.h"

using namespace servicebench;

namespace {

// Camera i on simulator i % sims; patrol i of camera i (1 then 5, 1 s
// each); no schedule yet.
bool InsertCamerasAndPatrols(int n, std::vector<std::unique_ptr<CamSim>>& cameras) {
    const std::string count = std::to_string(n);
    return Sql("TRUNCATE guard_schedule, patrol, patrol_preset, camera RESTART IDENTITY CASCADE;") &&
        InsertCameras(n, cameras) &&
        Sql("INSERT INTO patrol (id, camId, name, stayTime) SELECT g, g, 'bench', 1 FROM "
            "generate_series(1, " +
            count + ") g;") &&
        // Ids given here: the sequence moves past them, so that patrols
        // saved later in the same cluster (the other benchmarks) get fresh ids.
        Sql("SELECT setval(pg_get_serial_sequence('patrol', 'id'), " + count + ");") &&
        Sql("INSERT INTO patrol_preset (camId, patrolId, position, name, sequence) SELECT g, g, "
            "p.position, p.name, p.sequence FROM generate_series(1, " +
            count + ") g, (VALUES (1, 'Home', 0), (5, 'Gate', 1)) p(position, name, sequence);");
}

// Gives every camera a schedule entry (on the first event) and waits for
// the service to guard and subscribe all of them (false: not within a minute).
bool GuardAndSubscribe(Daemon& daemon, int n, int sims) {
    const std::string count = std::to_string(n);
    auto start = Clock::now();
    if (!Sql("INSERT INTO guard_schedule (camId, patrolId, mode, eventValidSeconds) SELECT g, g, "
             "2, 1 FROM generate_series(1, " +
             count + ") g;"))
        return false;
    for (;;) {
        const std::string s = daemon.Status();
        const size_t ready = Count(s, "\"subscribed\":true");
        if (ready == static_cast<size_t>(n) && Count(s, "\"known\":true") == 2u * n) break;
        if (Clock::now() - start > 60s) {
            fprintf(stderr, "daemon_bench: %zu of %d cameras subscribed\n", ready, n);
            return false;
        }
        std::this_thread::sleep_for(500ms);
    }
    printf("%d cameras on %d simulators guarded and subscribed in %.0f ms\n", n, sims,
           std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return true;
}

// The resident memory of `n` executors with their guards, in KiB.
long ExecutorsAndGuardsKiB(int n) {
    const long before = StatusKiB("VmRSS");
    std::vector<std::unique_ptr<PatrolExecutor>> executors;
    std::vector<std::unique_ptr<GuardExecutor>> guards;
    for (int i = 0; i < n; ++i) {
        executors.push_back(std::make_unique<PatrolExecutor>());
        guards.push_back(std::make_unique<GuardExecutor>(i));
        guards.back()->Init(executors.back().get(), 1, 1, 1);
    }
    std::this_thread::sleep_for(1s);
    const long pairs = StatusKiB("VmRSS") - before;
    for (auto& g : guards) g->Terminate();
    return pairs;
}

// Event delay: motion on one simulator at a time (a different one each
// round, its guards idle again by then), to the first "1" moves that
// follow on it: the first and the last of its `perSim` cameras, in ms.
bool EventDelays(std::vector<std::unique_ptr<CamSim>>& cameras, int sims, int rounds, size_t perSim,
                 std::vector<double>& firstMs, std::vector<double>& lastMs) {
    for (int round = 0; round < rounds; ++round) {
        CamSim& sim = *cameras[round % sims];
        sim.ClearMoves();
        const double sent = Monotonic();
        sim.SetEvents("motion=1");
        double first = -1, last = -1;
        for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline && last < 0;
             std::this_thread::sleep_for(20ms)) {
            size_t ones = 0;
            for (const CamSim::Move& m : sim.Moves()) {
                if (m.token != "1") continue;
                if (++ones == 1) first = (m.monotonic - sent) * 1000;
                if (ones == perSim) last = (m.monotonic - sent) * 1000;
            }
        }
        sim.SetEvents("motion=0");
        if (last < 0) {
            fprintf(stderr, "daemon_bench: round %d: not every camera moved\n", round);
            return false;
        }
        firstMs.push_back(first);
        lastMs.push_back(last);
        // Runs of 2 s, then the 5 s hold-off; the event valid 1 s.
        if (round + 1 < rounds && (round + 1) % sims == 0) std::this_thread::sleep_for(8s);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 256;
    const int sims = argc > 2 ? std::max(1, atoi(argv[2])) : 4;
    const int idleSeconds = argc > 3 ? atoi(argv[3]) : 60;
    const int rounds = argc > 4 ? atoi(argv[4]) : 8;
    Cluster cluster;
    if (!cluster.ok) return 1;
    setenv("CAMSIM_QUIET", "1", 1);  // no line per move on stderr

    std::vector<std::unique_ptr<CamSim>> cameras;
    CamSim::Options so;
    so.threads = n / sims + 64;  // one per waiting pull, and spares
    so.presets = {{"1", "Home"}, {"5", "Gate"}};
    for (int i = 0; i < sims; ++i) {
        cameras.push_back(std::make_unique<CamSim>(so));
        cameras.back()->SetFault("event_slots", std::to_string(n));
    }
    const std::string count = std::to_string(n);
    if (!InsertCamerasAndPatrols(n, cameras)) return 1;

    Daemon daemon;
    if (daemon.Address().empty()) {
        fprintf(stderr, "daemon_bench: ptzpatrold did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(3s);
    const long rssEmpty = StatusKiB("VmRSS", daemon.Pid());

    if (!GuardAndSubscribe(daemon, n, sims)) return 1;
    std::this_thread::sleep_for(3s);  // settle
    const long rssFull = StatusKiB("VmRSS", daemon.Pid());

    // Idle: nothing happens; the service ticks, the hub long-polls and renews.
    const double cpu0 = CpuSeconds(daemon.Pid()).Total();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double idle = (CpuSeconds(daemon.Pid()).Total() - cpu0) /
                        std::chrono::duration<double>(Clock::now() - t0).count() * 100;

    // The executors' and guards' own share, measured here in the same run.
    const long pairs = ExecutorsAndGuardsKiB(n);

    // Event delay: motion on one simulator at a time, to the first moves that follow on it.
    std::vector<double> firstMs, lastMs;
    const size_t perSim = static_cast<size_t>((n + sims - 1) / sims);
    if (!EventDelays(cameras, sims, rounds, perSim, firstMs, lastMs)) return 1;

    const double stopMs = daemon.Terminate();
    const double perCamera = double(rssFull - rssEmpty - pairs) / n;
    printf("idle CPU           %.3f %% of a core over %d s\n", idle, idleSeconds);
    printf(
        "resident           %ld KiB with no camera, %ld KiB with %d; executors and guards %ld "
        "KiB (%.1f KiB a pair): %.1f KiB a camera beyond them\n",
        rssEmpty, rssFull, n, pairs, double(pairs) / n, perCamera);
    printf(
        "event delay        first camera %.0f ms, last of %zu %.0f ms (median of %d; worst "
        "last %.0f ms)\n",
        Median(firstMs), perSim, Median(lastMs), rounds,
        *std::max_element(lastMs.begin(), lastMs.end()));
    printf("stop               %.0f ms from SIGTERM to exit\n", stopMs);
    ReportAbsolute("ptzpatrold, " + count + " cameras: idle CPU", idle, "% of a core", "< 1 %");
    ReportAbsolute("ptzpatrold: resident per camera beyond executor and guard", perCamera, "KiB",
                   "< 64 KiB");
    ReportAbsolute("ptzpatrold: event to the first move (median)", Median(firstMs), "ms",
                   "< 1000 ms");
    ReportAbsolute("ptzpatrold: event to the move of all " + std::to_string(perSim) +
                       " cameras of a simulator (worst)",
                   *std::max_element(lastMs.begin(), lastMs.end()), "ms", "< 1000 ms");
    ReportAbsolute("ptzpatrold: SIGTERM to exit with " + count + " cameras", stopMs, "ms",
                   "< 1000 ms");
    return 0;
}
