// Cost of ptzpatrold's HTTP API under its consoles, on camera simulators:
//   - 64 cameras watched by 32 open consoles, each console asking for the
//     camera list and every camera's snapshot every 2 s (on 4 kept-alive
//     connections, as a browser spreads them) with the event stream open:
//     the service's CPU in % of one core (goal under 25 %), and the image
//     fetches the cameras served, per camera and second (goal at most 1);
//   - 100 event-stream clients: from a report sent on ptz_event (its payload
//     carries the time) to each client reading it, p99 (goal under 50 ms).
// The database is that of scripts/bench (PG* and PTZ_PG_DIR), or a
// throwaway cluster started here.
//
//   build-bench/bench/api/api_bench [seconds measured] [events]
#include <httplib.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "host/database.h"
#include "proc_usage.h"
#include "service_bench.h"
#include "support/camsim.h"

using namespace servicebench;

namespace {

constexpr int kCameras = 64, kSimulators = 8, kConsoles = 32, kConnections = 4, kStreams = 100;
constexpr auto kPeriod = std::chrono::seconds(2);

std::unique_ptr<httplib::Client> Client(const std::string& address) {
    const size_t colon = address.rfind(':');
    auto client = std::make_unique<httplib::Client>(address.substr(0, colon),
                                                    std::stoi(address.substr(colon + 1)));
    client->set_keep_alive(true);
    client->set_read_timeout(30, 0);
    return client;
}

// Reads the event stream until `stop`; calls `line` with each line.
void Stream(const std::string& address, const std::atomic<bool>& stop,
            const std::function<void(const std::string&)>& line) {
    auto client = Client(address);
    std::string pending;
    client->Get("/api/v1/events", [&](const char* data, size_t size) {
        pending.append(data, size);
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            line(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        return !stop.load();
    });
}

struct Counts {
    std::atomic<long> images{0}, lists{0}, failed{0};
};

// One console: the list and its share of the snapshots every 2 s on each of
// its connections, the stream beside them.
void Console(const std::string& address, int index, const std::atomic<bool>& stop, Counts& counts,
             std::vector<std::thread>& threads, std::vector<std::thread>& streams) {
    const auto start =
        Clock::now() + kPeriod * index / kConsoles;  // consoles opened at other moments
    for (int c = 0; c < kConnections; ++c) {
        threads.emplace_back([&address, &stop, &counts, start, c] {
            auto client = Client(address);
            for (auto round = start; !stop; round += kPeriod) {
                std::this_thread::sleep_until(round);
                if (c == 0) {
                    const auto r = client->Get("/api/v1/cameras");
                    ++(r && r->status == 200 ? counts.lists : counts.failed);
                }
                for (int cam = 1 + c; cam <= kCameras && !stop; cam += kConnections) {
                    const auto r =
                        client->Get("/api/v1/cameras/" + std::to_string(cam) + "/snapshot");
                    ++(r && r->status == 200 ? counts.images : counts.failed);
                    if (!(r && r->status == 200) && counts.failed < 5)
                        fprintf(stderr, "bench: camera %d: %s\n", cam,
                                r ? (std::to_string(r->status) + " " + r->body).c_str()
                                  : httplib::to_string(r.error()).c_str());
                }
            }
        });
    }
    streams.emplace_back([&address, &stop] { Stream(address, stop, [](const std::string&) {}); });
}

long Fetched(const std::vector<std::unique_ptr<CamSim>>& sims) {
    long n = 0;
    for (const auto& s : sims) n += s->Snapshots();
    return n;
}

// Event delivery to 100 streams: `events` notifications 20 ms apart, each
// timed from its sending to its arrival at every stream.
void EventDelivery(Daemon& daemon, int events, std::atomic<bool>& stop) {
    stop = false;
    std::mutex mu;
    std::vector<double> delays;
    std::atomic<int> open{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kStreams; ++i)
        clients.emplace_back([&] {
            Stream(daemon.Address(), stop, [&](const std::string& line) {
                if (line == ": connected") ++open;
                const size_t at = line.find("\"sent\":");
                if (line.rfind("data: ", 0) != 0 || at == std::string::npos) return;
                const double delay = Monotonic() - strtod(line.c_str() + at + 7, nullptr);
                std::lock_guard<std::mutex> lock(mu);
                delays.push_back(delay * 1000);
            });
        });
    const auto opened = Clock::now();
    while (open < kStreams && Clock::now() - opened < 30s) std::this_thread::sleep_for(10ms);
    // The feed passes on only records that read (protocol/events.h): a report
    // of request 0, which no reader follows, with the time it was sent.
    const std::string report =
        R"({"k":"req","id":0,"cam":0,"state":"queued","result":"","outcome":"")";
    for (int e = 0; e < events; ++e) {
        char sql[200];
        snprintf(sql, sizeof sql, "SELECT pg_notify('ptz_event', '%s,\"sent\":%.6f}');",
                 report.c_str(), Monotonic());
        Sql(sql);
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1s);
    stop = true;
    Sql("SELECT pg_notify('ptz_event', '" + report + "}');");  // wakes every reader to see the stop
    for (auto& t : clients) t.join();
    printf("events: %d streams open, %zu deliveries of %d events, median %.2f ms\n", open.load(),
           delays.size(), events, Median(delays));
    ReportAbsolute("ptzpatrold API: event to 100 stream clients (p99)", Percentile(delays, 99),
                   "ms", "< 50 ms");
    if (delays.size() < static_cast<size_t>(events) * kStreams)
        printf("bench: some deliveries missing\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? atoi(argv[1]) : 20;
    const int events = argc > 2 ? atoi(argv[2]) : 200;
    Cluster cluster;
    if (!cluster.ok) return 1;
    setenv("CAMSIM_QUIET", "1", 1);
    std::vector<std::unique_ptr<CamSim>> sims;
    CamSim::Options so;
    so.threads = 64;
    for (int i = 0; i < kSimulators; ++i) sims.push_back(std::make_unique<CamSim>(so));
    if (!Sql("TRUNCATE guard_schedule, patrol, patrol_preset, camera RESTART IDENTITY CASCADE;") ||
        !InsertCameras(kCameras, sims))
        return 1;
    Daemon daemon({"--poll", "5"});
    if (daemon.Address().empty()) return 1;

    // Consoles.
    std::atomic<bool> stop{false};
    Counts counts;
    std::vector<std::thread> threads, streams;
    for (int i = 0; i < kConsoles; ++i)
        Console(daemon.Address(), i, stop, counts, threads, streams);
    std::this_thread::sleep_for(2 * kPeriod);  // every console open, every camera fetched once
    const CpuTimes cpu0 = CpuSeconds(daemon.Pid());
    const long fetched0 = Fetched(sims), images0 = counts.images;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = (CpuSeconds(daemon.Pid()).Total() - cpu0.Total()) / wall * 100;
    const double perCamera = (Fetched(sims) - fetched0) / wall / kCameras;
    printf(
        "consoles: %ld images served (%.0f a second), %ld lists, %ld failed; %.2f fetches per "
        "camera a second\n",
        counts.images - images0, (counts.images - images0) / wall, counts.lists.load(),
        counts.failed.load(), perCamera);
    stop = true;
    for (auto& t : threads) t.join();
    ReportAbsolute("ptzpatrold API, 64 cameras, 32 consoles: CPU", cpu, "% of a core", "< 25 %");
    ReportAbsolute("ptzpatrold API, 64 cameras, 32 consoles: image fetches per camera", perCamera,
                   "/s", "<= 1 /s");

    EventDelivery(daemon, events, stop);
    daemon.Terminate();
    for (auto& t : streams) t.join();
    return 0;
}
