// Executor benchmarks, one pass each (figures as counters):
//  - IdleExecutors/500: CPU of 500 idle executors over 10 s, resident and
//    virtual memory per executor, and the default stack a worker reserves;
//  - ExecuteToFirstMove: delay from Execute (at a random moment) to the camera
//    simulator receiving the first move, next to its parts measured in the
//    same run (the load of the patrol and one camera call); the goal is at
//    most one 250 ms pass beyond them;
//  - Guards/256: 256 guards bound to 256 executors, idle, then in continuous
//    mode on a patrol whose camera refuses connections;
//  - StopBusyPairs/256: 256 guards in continuous mode, each running its
//    executor's patrol on the simulator (all in a stay), stopped one pair
//    after another as a host does (Terminate the guard, then destroy the
//    executor); the goal is under 1 s in total.
// The patrol store is the cluster of scripts/bench.sh, or a throwaway one
// started here (scripts/pg_cluster.sh); the camera is the simulator of the
// tests. Run: scripts/bench.sh executor_bench
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "executor/guardExecutor.h"
#include "executor/patrolExecutor.h"
#include "host/camera.h"
#include "host/database.h"
#include "hostlib/camera/onvif_camera.h"
#include "patrol/patrol.h"
#include "proc_usage.h"
#include "support/camsim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

size_t DefaultStackBytes() {
    pthread_attr_t attr;
    size_t size = 0;
    pthread_attr_init(&attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

// CPU used by the process over `window`, as a fraction of one core.
double CpuShareOver(std::chrono::seconds window) {
    const double cpu0 = CpuSeconds().Total();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    return (CpuSeconds().Total() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The throwaway cluster and the simulator, made on first use, gone at exit.
class World {
public:
    static World& Get() {
        static World world;
        return world;
    }
    bool Ok() const { return ok_; }
    CamSim& Sim() { return *sim_; }

    int StorePatrol(int camId, int stayTime, const std::vector<int>& positions) {
        Patrol p(camId, "bench", stayTime);
        for (int position : positions) {
            PRESET_INFO preset;
            preset.position = position;
            preset.name = "P" + std::to_string(position);
            p.AddPresetToList(preset);
        }
        return p.Save() == 0 ? p.GetId() : -1;
    }
    bool AddCamera(int id, int port) {
        OvDBExecute("DELETE FROM camera WHERE id = " + itos(id) + ";");
        return OvDBExecute("INSERT INTO camera (id, host, port, username, password, vendor) "
                           "VALUES (" + itos(id) + ", '127.0.0.1', " + itos(port) +
                           ", 'admin', 'secret', 'onvif');") == 0;
    }

private:
    World() {
        const char* given = getenv("PTZ_PG_DIR");
        if (given != nullptr && getenv("PGHOST") != nullptr) {  // scripts/bench.sh made one
            sim_ = std::make_unique<CamSim>();
            ok_ = true;
            return;
        }
        dir_ = "/tmp/ptzbench." + std::to_string(getpid());
        const std::string start =
            std::string(PTZ_SOURCE_DIR) + "/scripts/pg_cluster.sh start " + dir_ + " >/dev/null";
        if (std::system(start.c_str()) != 0) {
            fprintf(stderr, "executor_bench: could not start PostgreSQL\n");
            return;
        }
        setenv("PGHOST", dir_.c_str(), 1);
        setenv("PGUSER", "ptz", 1);
        setenv("PGDATABASE", "ptztest", 1);
        sim_ = std::make_unique<CamSim>();
        ok_ = true;
    }
    ~World() {
        sim_.reset();
        if (dir_.empty()) return;
        const std::string stop =
            std::string(PTZ_SOURCE_DIR) + "/scripts/pg_cluster.sh stop " + dir_ + " >/dev/null";
        if (std::system(stop.c_str()) != 0) fprintf(stderr, "executor_bench: stop failed\n");
    }

    std::string dir_;
    std::unique_ptr<CamSim> sim_;
    bool ok_ = false;
};

// A 127.0.0.1 port that refuses connections (bound once, then closed).
int RefusingPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

void BM_IdleExecutors(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const long rss0 = StatusKiB("VmRSS"), vm0 = StatusKiB("VmSize");
        std::vector<std::unique_ptr<PatrolExecutor>> executors;
        for (int i = 0; i < n; ++i) executors.push_back(std::make_unique<PatrolExecutor>());
        std::this_thread::sleep_for(500ms);  // every worker past its first pass
        const long rss1 = StatusKiB("VmRSS"), vm1 = StatusKiB("VmSize");
        const double share = CpuShareOver(10s);
        state.counters["cpu_pct_of_core"] = 100 * share;
        state.counters["cpu_vs_goal_1pct"] = share / 0.01;  // at most 1 meets the goal
        state.counters["rss_kib_per_executor"] = double(rss1 - rss0) / n;
        state.counters["vm_kib_per_executor"] = double(vm1 - vm0) / n;
        state.counters["default_stack_kib"] = double(DefaultStackBytes()) / 1024;
        state.counters["vm_mib_total_workers"] = double(vm1 - vm0) / 1024;
        ReportAbsolute("500 idle executors: CPU", 100 * share, "% of a core", "< 1 %");
        ReportAbsolute("500 idle executors: resident memory each", double(rss1 - rss0) / n, "KiB", "-");
        const auto t0 = Clock::now();
        executors.clear();
        state.counters["destroy_all_ms"] =
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
}

void BM_ExecuteToFirstMove(benchmark::State& state) {
    World& world = World::Get();
    if (!world.Ok()) {
        state.SkipWithError("no PostgreSQL cluster or simulator");
        return;
    }
    const int camId = 9001;
    world.AddCamera(camId, world.Sim().Port());
    const int id = world.StorePatrol(camId, 60, {5, 2, 9});

    // Baselines in the same run, medians after a warm-up (the driver's first
    // call discovers the camera): one camera call, and one load of the patrol.
    const int samples = 20;
    std::vector<double> calls, loads;
    for (int i = 0; i <= samples; ++i) {
        // Apart from each other, as the executor's calls are: back-to-back
        // requests on one kept connection can meet the 40 ms delayed ACK.
        std::this_thread::sleep_for(50ms);
        auto t0 = Clock::now();
        CameraAPI* api =
            newCameraAPI("127.0.0.1", world.Sim().Port(), "admin", "secret", "onvif", "", "");
        api->GoPreset(1, "kelo1");
        releaseCameraAPI(api);
        const double call = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::this_thread::sleep_for(50ms);
        t0 = Clock::now();
        Patrol p;
        p.Load(id);
        const double load = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (i == 0) continue;
        calls.push_back(call);
        loads.push_back(load);
    }
    std::sort(calls.begin(), calls.end());
    std::sort(loads.begin(), loads.end());
    const double callMs = calls[calls.size() / 2];
    const double loadMs = loads[loads.size() / 2];

    PatrolExecutor executor;
    std::mt19937 rng(1);
    std::vector<double> delays;
    for (auto _ : state) {
        for (int i = 0; i < samples; ++i) {
            // A random phase against the worker's 250 ms grid.
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 250));
            world.Sim().ClearMoves();
            const double t0 = world.Sim().Now();
            executor.Execute(id, PATROL_EXEC_DIRECT);
            const auto deadline = Clock::now() + 5s;
            std::vector<CamSim::Move> moves;
            while ((moves = world.Sim().Moves()).empty() && Clock::now() < deadline) {
                std::this_thread::sleep_for(2ms);
            }
            if (!moves.empty()) delays.push_back(1000 * (moves[0].seconds - t0));
            executor.RemovePatrol(PATROL_EXEC_DIRECT);
            while (executor.GetStatus() != PATROL_STATUS_IDLE) std::this_thread::sleep_for(5ms);
        }
    }
    if (delays.empty()) {
        state.SkipWithError("no move reached the simulator");
        return;
    }
    std::sort(delays.begin(), delays.end());
    double mean = 0;
    for (double d : delays) mean += d;
    mean /= delays.size();
    state.counters["delay_mean_ms"] = mean;
    state.counters["delay_p50_ms"] = delays[delays.size() / 2];
    state.counters["delay_max_ms"] = delays.back();
    state.counters["camera_call_ms"] = callMs;
    state.counters["patrol_load_ms"] = loadMs;
    // What is left for the wait for the worker's pass; the goal is at most
    // one pass (ratio at most 1).
    state.counters["max_wait_vs_pass"] = (delays.back() - loadMs - callMs) / 250.0;
    ReportAbsolute("Execute to first move: worst wait beyond the load and the call", delays.back() - loadMs - callMs,
                   "ms", "<= 250 ms (one pass)");
}

void BM_Guards(benchmark::State& state) {
    World& world = World::Get();
    if (!world.Ok()) {
        state.SkipWithError("no PostgreSQL cluster");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const int camId = 9002;
    onvif::SetCallTimeoutMs(5000);
    world.AddCamera(camId, RefusingPort());
    const int id = world.StorePatrol(camId, 0, {1, 2});

    for (auto _ : state) {
        const long rss0 = StatusKiB("VmRSS"), vm0 = StatusKiB("VmSize");
        std::vector<std::unique_ptr<PatrolExecutor>> executors;
        std::vector<std::unique_ptr<GuardExecutor>> guards;
        for (int i = 0; i < n; ++i) {
            executors.push_back(std::make_unique<PatrolExecutor>());
            guards.push_back(std::make_unique<GuardExecutor>(i));
            guards.back()->Init(executors.back().get(), 0, 1, 10);
        }
        std::this_thread::sleep_for(500ms);
        const long rss1 = StatusKiB("VmRSS"), vm1 = StatusKiB("VmSize");
        const double idle = 100 * CpuShareOver(10s);
        state.counters["idle_cpu_pct_of_core"] = idle;
        ReportAbsolute("256 idle guard and executor pairs: CPU", idle, "% of a core", "< 1 %");
        state.counters["rss_kib_per_pair"] = double(rss1 - rss0) / n;
        state.counters["vm_kib_per_pair"] = double(vm1 - vm0) / n;

        const EVENT_STATUS none{};
        for (auto& g : guards) g->AnalyzeSchedule(none, none, {id, GUARD_MODE_CONTINUOUS});
        std::this_thread::sleep_for(2s);  // every guard into its runs
        state.counters["continuous_cpu_pct_of_core"] = 100 * CpuShareOver(10s);
        state.counters["continuous_rss_kib_per_pair"] = double(StatusKiB("VmRSS") - rss0) / n;

        const auto t0 = Clock::now();
        for (auto& g : guards) g->Terminate();
        guards.clear();
        executors.clear();
        state.counters["shutdown_ms"] =
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
}

void BM_StopBusyPairs(benchmark::State& state) {
    World& world = World::Get();
    if (!world.Ok()) {
        state.SkipWithError("no PostgreSQL cluster or simulator");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const int camId = 9003;
    onvif::SetCallTimeoutMs(5000);
    world.AddCamera(camId, world.Sim().Port());
    const int id = world.StorePatrol(camId, 600, {5, 2, 9});  // a long stay at the first preset

    for (auto _ : state) {
        std::vector<std::unique_ptr<PatrolExecutor>> executors;
        std::vector<std::unique_ptr<GuardExecutor>> guards;
        for (int i = 0; i < n; ++i) {
            executors.push_back(std::make_unique<PatrolExecutor>());
            guards.push_back(std::make_unique<GuardExecutor>(i));
            guards.back()->Init(executors.back().get(), 0, 1, 10);
        }
        world.Sim().ClearMoves();
        const EVENT_STATUS none{};
        for (auto& g : guards) g->AnalyzeSchedule(none, none, {id, GUARD_MODE_CONTINUOUS});
        // Every executor has made its first move and is in its stay.
        const auto deadline = Clock::now() + 60s;
        while (world.Sim().Moves().size() < static_cast<size_t>(n) && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        int running = 0;
        for (auto& e : executors) running += e->GetStatus() == PATROL_STATUS_RUNNING;
        std::this_thread::sleep_for(1s);  // the guards past their wait after Execute

        std::vector<double> pairs;
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            const auto p0 = Clock::now();
            guards[i]->Terminate();
            executors[i].reset();
            pairs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
        }
        const double totalMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        guards.clear();
        if (running != n) {
            state.SkipWithError("not every executor was running its patrol");
            return;
        }
        double mean = 0;
        for (double p : pairs) mean += p;
        mean /= n;
        state.counters["stop_total_ms"] = totalMs;
        state.counters["stop_mean_ms_per_pair"] = mean;
        state.counters["stop_max_ms_per_pair"] = *std::max_element(pairs.begin(), pairs.end());
        state.counters["stop_total_vs_goal_1s"] = totalMs / 1000;  // at most 1 meets the goal
        ReportAbsolute("Stop 256 busy guard and executor pairs, one after another", totalMs, "ms", "< 1000 ms");
    }
}

BENCHMARK(BM_IdleExecutors)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteToFirstMove)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Guards)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopBusyPairs)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
