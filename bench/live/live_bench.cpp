// What a camera's live view costs the camera: the images the camera serves a
// second while 32 viewers watch it, against while one does (goal: at most
// 1.10 times, one stream whatever the number of viewers), and the service's
// CPU meanwhile; then the same of a camera whose images come as an MJPEG
// stream: the streams it serves at once (goal: 1 for 32 viewers).
//
//   build-bench/bench/live/live_bench [seconds measured per phase]
#include <httplib.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "proc_usage.h"
#include "service_bench.h"
#include "support/camsim.h"

using namespace servicebench;

namespace {

// Reads the live view of camera `cam` until `stop`, counting its images.
void Viewer(const std::string& address, int cam, const std::atomic<bool>& stop,
            std::atomic<long>& images) {
    const size_t colon = address.rfind(':');
    httplib::Client client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
    client.set_read_timeout(30, 0);
    std::string tail;
    while (!stop) {
        client.Get("/api/v1/cameras/" + std::to_string(cam) + "/live", [&](const char* data, size_t n) {
            tail.append(data, n);
            for (size_t at; (at = tail.find("--ptzframe\r\n")) != std::string::npos;) {
                ++images;
                tail.erase(0, at + 12);
            }
            if (tail.size() > 64) tail.erase(0, tail.size() - 64);
            return !stop.load();
        });
    }
}

struct Phase {
    double fetchedPerSecond = 0, sentPerSecond = 0, cpu = 0;
    int streamsAtOnce = 0;
};

Phase Watch(Daemon& daemon, CamSim& sim, int cam, int viewers, int seconds) {
    std::atomic<bool> stop{false};
    std::atomic<long> images{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < viewers; ++i)
        threads.emplace_back([&] { Viewer(daemon.Address(), cam, stop, images); });
    std::this_thread::sleep_for(2s);  // every viewer in
    const CamSim::Streams streams0 = sim.MjpegStreams();
    const long fetched0 = sim.Snapshots(), images0 = images;
    const CpuTimes cpu0 = CpuSeconds(daemon.Pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    Phase p;
    p.fetchedPerSecond = (sim.Snapshots() - fetched0) / wall;
    p.sentPerSecond = (images - images0) / wall;
    p.cpu = (CpuSeconds(daemon.Pid()).Total() - cpu0.Total()) / wall * 100;
    const CamSim::Streams streams = sim.MjpegStreams();
    stop = true;
    for (auto& t : threads) t.join();
    if (streams.opened > 0) {
        p.streamsAtOnce = streams.most;
        printf("camera %d, %d viewers: %d MJPEG stream(s) at once (%ld opened in all, %ld while "
               "measured), %.1f images sent a second, CPU %.2f %% of a core\n",
               cam, viewers, streams.most, streams.opened, streams.opened - streams0.opened,
               p.sentPerSecond, p.cpu);
        return p;
    }
    printf("camera %d, %d viewers: %.2f images a second taken from the camera, %.1f sent, CPU %.2f %% of a core\n",
           cam, viewers, p.fetchedPerSecond, p.sentPerSecond, p.cpu);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    Cluster cluster;
    if (!cluster.ok) return 1;
    setenv("CAMSIM_QUIET", "1", 1);
    CamSim sim, stream;
    stream.SetFault("snapshot_stream", "1");  // its image address is its MJPEG stream
    std::vector<CamSim*> sims = {&stream, &sim};  // camera 1 on `sim`, 2 on `stream`
    if (!Sql("TRUNCATE guard_schedule, patrol, patrol_preset, camera RESTART IDENTITY CASCADE;") ||
        !InsertCameras(2, sims))
        return 1;
    Daemon daemon;
    if (daemon.Address().empty()) return 1;
    const Phase one = Watch(daemon, sim, 1, 1, seconds);
    const Phase many = Watch(daemon, sim, 1, 32, seconds);
    ReportRatio("live view: camera images a second, 32 viewers to 1", many.fetchedPerSecond,
                one.fetchedPerSecond, "/s", "<= 1.10");
    ReportAbsolute("live view: service CPU, 32 viewers", many.cpu, "% of a core", "-");
    Watch(daemon, stream, 2, 1, seconds);
    const Phase streamed = Watch(daemon, stream, 2, 32, seconds);
    ReportAbsolute("live view of an MJPEG camera: streams at once, 32 viewers",
                   streamed.streamsAtOnce, "", "1");
    ReportAbsolute("live view of an MJPEG camera: service CPU, 32 viewers", streamed.cpu,
                   "% of a core", "-");
    daemon.Terminate();
    return 0;
}
