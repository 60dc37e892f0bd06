// Cost and speed of ptzpatrold as the one owner of N cameras (default 1000)
// on a few camera simulators (default 4):
//   - idle CPU of the instance owning all of them while nothing happens, in
//     % of one core (goal under 1 %), and its resident memory per camera:
//     its growth from no camera to N, over N (goal under 64 KiB; an owned
//     camera without schedule entries and requests has no executor);
//   - database transactions a second while idle, all sessions of the
//     database (goal: a few a second, not per camera);
//   - a request queued in the database (as the tool queues it) to the first
//     move of its run at the camera, p50 and p99 (goal p99 under 100 ms), with
//     an in-process Execute to the first move measured in the same run as
//     the baseline;
//   - failover: kill -9 of the owner of every camera beside a second
//     instance, to the second owning all of them (goal under 5 s).
// The database is that of scripts/bench (PG* and PTZ_PG_DIR), or a throwaway
// cluster started here.
//
//   build-bench/bench/arbiter/arbiter_bench [cameras] [simulators] [idle seconds] [requests]
#include <memory>
#include <nlohmann/json.hpp>

#include "bench_result.h"
#include "executor/patrolExecutor.h"
#include "proc_usage.h"
#include "protocol/protocol.h"
#include "service_bench.h"
#include "support/camsim.h"

using namespace servicebench;

namespace {

long Number(const std::string& sql) {
    DBResult_tag* result = nullptr;
    if (OvDBExecute(sql, &result) != 0) return -1;
    const char* v = KELODBFetchField(result, 0, "n");
    const long n = v ? atol(v) : -1;
    KELODBFreeResult(result);
    return n;
}

long Owned(long instance) {
    return Number("SELECT count(*) AS n FROM camera_owner WHERE instance = " + std::to_string(instance) + ";");
}

// The instance id of a service, once it has joined; 0 if not within 10 s.
long InstanceId(const Daemon& d) {
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
        const nlohmann::json s = nlohmann::json::parse(d.Status(), nullptr, false);
        if (s.is_object() && s["instance"]["id"].is_number() && s["instance"]["id"] != 0)
            return s["instance"]["id"].get<long>();
    }
    return 0;
}

// The first move a simulator received after `since` (monotonic seconds); -1 none yet.
double FirstMoveAfter(CamSim& sim, double since) {
    for (const CamSim::Move& m : sim.Moves())
        if (m.monotonic >= since) return m.monotonic;
    return -1;
}

// Inserts the cameras and their patrols and waits for the instance
// `ownerId` to own them all (false: it did not within a minute).
bool OwnAll(int n, int sims, std::vector<std::unique_ptr<CamSim>>& cameras, long ownerId) {
    const std::string count = std::to_string(n);
    // Camera i on simulator i % sims, patrol i of camera i: preset 5 with no
    // stay, then back; the owner hears of them at once.
    auto start = Clock::now();
    if (!InsertCameras(n, cameras) ||
        !Sql("INSERT INTO patrol (id, camId, name, stayTime) SELECT g, g, 'bench', 0 FROM generate_series(1, " +
             count + ") g;") ||
        !Sql("SELECT setval(pg_get_serial_sequence('patrol', 'id'), " + count + ");") ||
        !Sql("INSERT INTO patrol_preset (camId, patrolId, position, name, sequence) SELECT g, g, 5, 'Gate', 0 "
             "FROM generate_series(1, " + count + ") g;") ||
        !Sql("SELECT pg_notify('ptz_change', '');"))
        return false;
    while (Owned(ownerId) < n) {
        if (Clock::now() - start > 60s) {
            fprintf(stderr, "arbiter_bench: %ld of %d cameras owned\n", Owned(ownerId), n);
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    printf("%d cameras on %d simulators owned in %.0f ms\n", n, sims,
           std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return true;
}

// Requests queued in the database; the time from each to the first move of its run, in `ms`.
bool RequestsThroughDatabase(int n, int sims, int requests, std::vector<std::unique_ptr<CamSim>>& cameras,
                             std::vector<double>& requestMs) {
    // Requests through the database, one camera after another (a simulator
    // gets its next request after the run before has ended).
    for (int k = 0; k < requests; ++k) {
        const int cam = 1 + (k * 7) % n;
        CamSim& sim = *cameras[cam % sims];
        ptzd::RequestRow r;
        r.camId = cam;
        r.kind = ptzd::RequestKind::kRun;
        r.patrolId = cam;
        r.sender = "arbiter_bench";
        const double sent = Monotonic();
        if (!Sql(ptzd::QueueRequestSql(r))) return false;
        double moved = -1;
        for (const auto until = Clock::now() + 5s; moved < 0 && Clock::now() < until;
             std::this_thread::sleep_for(200us))
            moved = FirstMoveAfter(sim, sent);
        if (moved < 0) {
            fprintf(stderr, "arbiter_bench: request %d for camera %d did not move it\n", k, cam);
            return false;
        }
        requestMs.push_back((moved - sent) * 1000);
        std::this_thread::sleep_for(400ms);  // its run ends
        sim.ClearMoves();
    }
    return true;
}

// The baseline: the same patrols run by an executor in this process; the
// time from each Execute to the first move, in `inProcessMs`.
void InProcessBaseline(int n, int sims, int requests, std::vector<std::unique_ptr<CamSim>>& cameras,
                       std::vector<double>& inProcessMs) {
    PatrolExecutor executor;
    for (int k = 0; k < std::min(requests, 50); ++k) {
        const int cam = 1 + (k * 7) % n;
        CamSim& sim = *cameras[cam % sims];
        sim.ClearMoves();
        const double sent = Monotonic();
        executor.Execute(cam, PATROL_EXEC_DIRECT);
        double moved = -1;
        for (const auto until = Clock::now() + 5s; moved < 0 && Clock::now() < until;
             std::this_thread::sleep_for(200us))
            moved = FirstMoveAfter(sim, sent);
        if (moved >= 0) inProcessMs.push_back((moved - sent) * 1000);
        std::this_thread::sleep_for(400ms);
    }
}

// Idle: the instance beats, reads the tables' digest, watches its cameras.
// Its CPU over `idleSeconds` (in % of a core, measured over `seconds`) and
// the database's transactions a second meanwhile.
void MeasureIdle(Daemon& owner, int idleSeconds, double& seconds, double& idle, double& xactPerSecond) {
    const long xact0 = Number(
        "SELECT xact_commit + xact_rollback AS n FROM pg_stat_database WHERE datname = current_database();");
    const double cpu0 = CpuSeconds(owner.Pid()).Total();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    idle = (CpuSeconds(owner.Pid()).Total() - cpu0) / seconds * 100;
    // The server publishes a session's counts within a second of its transactions.
    std::this_thread::sleep_for(1500ms);
    xactPerSecond =
        (Number("SELECT xact_commit + xact_rollback AS n FROM pg_stat_database WHERE datname = "
                "current_database();") - xact0 - 1) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 1000;
    const int sims = argc > 2 ? std::max(1, atoi(argv[2])) : 4;
    const int idleSeconds = argc > 3 ? atoi(argv[3]) : 30;
    const int requests = argc > 4 ? atoi(argv[4]) : 200;
    Cluster cluster;
    if (!cluster.ok) return 1;
    setenv("CAMSIM_QUIET", "1", 1);

    std::vector<std::unique_ptr<CamSim>> cameras;
    CamSim::Options so;
    so.presets = {{"1", "Home"}, {"5", "Gate"}};
    for (int i = 0; i < sims; ++i) cameras.push_back(std::make_unique<CamSim>(so));
    const std::string count = std::to_string(n);
    if (!Sql("TRUNCATE guard_schedule, patrol, patrol_preset, camera, ptz_instance, camera_request, "
             "camera_state RESTART IDENTITY CASCADE;"))
        return 1;

    Daemon owner;
    if (owner.Address().empty()) {
        fprintf(stderr, "arbiter_bench: ptzpatrold did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(3s);
    const long rssEmpty = StatusKiB("VmRSS", owner.Pid());
    const long ownerId = InstanceId(owner);

    if (!OwnAll(n, sims, cameras, ownerId)) return 1;
    std::this_thread::sleep_for(3s);
    const long rssFull = StatusKiB("VmRSS", owner.Pid());

    double seconds = 0, idle = 0, xactPerSecond = 0;
    MeasureIdle(owner, idleSeconds, seconds, idle, xactPerSecond);

    std::vector<double> requestMs, inProcessMs;
    if (!RequestsThroughDatabase(n, sims, requests, cameras, requestMs)) return 1;
    InProcessBaseline(n, sims, requests, cameras, inProcessMs);

    // Failover: a second instance takes its share, then the first dies.
    Daemon second;
    const long secondId = InstanceId(second);
    for (const auto until = Clock::now() + 30s; Owned(secondId) < n / 2 && Clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    const auto killed = Clock::now();
    kill(owner.Pid(), SIGKILL);
    while (Owned(secondId) < n && Clock::now() - killed < 20s) std::this_thread::sleep_for(20ms);
    const double failoverMs = std::chrono::duration<double, std::milli>(Clock::now() - killed).count();

    const double perCamera = double(rssFull - rssEmpty) / n;
    printf("idle CPU           %.3f %% of a core over %.0f s with %d cameras\n", idle, seconds, n);
    printf("resident           %ld KiB with no camera, %ld KiB with %d: %.2f KiB a camera\n", rssEmpty, rssFull,
           n, perCamera);
    printf("database           %.2f transactions a second while idle\n", xactPerSecond);
    printf("request to move    p50 %.1f ms, p99 %.1f ms, worst %.1f ms over %d requests; in-process "
           "Execute p50 %.1f ms\n",
           Median(requestMs), Percentile(requestMs, 99), Percentile(requestMs, 100), requests,
           Median(inProcessMs));
    printf("failover           %.0f ms from kill -9 to the other instance owning all %d cameras\n",
           failoverMs, n);
    ReportAbsolute("ptzpatrold owning " + count + " cameras: idle CPU", idle, "% of a core", "< 1 %");
    ReportAbsolute("ptzpatrold: resident per owned camera", perCamera, "KiB", "< 64 KiB");
    ReportAbsolute("ptzpatrold: database transactions a second while idle", xactPerSecond, "/s",
                   "a few, not per camera");
    ReportRatio("request through the database to the first move (p99; baseline: in-process Execute, p50)",
                Percentile(requestMs, 99), Median(inProcessMs), "ms", "p99 < 100 ms");
    ReportAbsolute("ptzpatrold: failover after kill -9 (" + count + " cameras)", failoverMs, "ms", "< 5000 ms");
    owner.Terminate();
    second.Terminate();
    return 0;
}
