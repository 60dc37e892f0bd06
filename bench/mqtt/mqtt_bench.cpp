// ptzpatrold on MQTT, N cameras (default 1000) on a few camera simulators,
// against Debian's mosquitto on a loopback port:
//   - an event message to the camera's first move: "ON" on a camera's event
//     topic (its first-event schedule entry in force, its guard idle) to the
//     first GotoPreset of its patrol the simulator sees, one camera at a
//     time, each of these cameras on a simulator of its own (goal: p99 under
//     50 ms);
//   - idle cameras: messages the broker receives in S seconds once every
//     camera's retained state is out (goal 0: published on change only);
//   - the broker killed: the service's CPU over S seconds, against the same
//     while the broker is up (goal: under 1 % of a core more).
// The database is that of scripts/bench (PG* and PTZ_PG_DIR), or a
// throwaway cluster started here.
//
//   build/bench/mqtt/mqtt_bench [cameras] [seconds] [samples]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "proc_usage.h"
#include "service/mqtt/mqtt_link.h"
#include "service_bench.h"
#include "support/camsim.h"
#include "support/process.h"

using namespace servicebench;
using ptzd::mqtt::Link;

namespace {

constexpr int kSims = 4;

// A client that counts what it gets and keeps the broker's count of
// messages received ($SYS, updated every second).
struct Client {
    explicit Client(int port) {
        ptzd::mqtt::LinkOptions o;
        o.broker.host = "127.0.0.1";
        o.broker.port = port;
        o.clientId = "bench " + std::to_string(getpid());
        Link::Callbacks cb;
        cb.connected = [this](bool) {
            link->Subscribe("bench/camera/+/state");
            link->Subscribe("$SYS/broker/publish/messages/received");
        };
        cb.message = [this](const std::string& t, const std::string& p, bool) {
            std::lock_guard<std::mutex> lock(mu);
            if (t[0] == '$')
                received = atol(p.c_str());
            else
                states.insert(t);
        };
        link = std::make_unique<Link>(o, cb);
        std::string error;
        link->Start(&error);
    }
    size_t States() {
        std::lock_guard<std::mutex> lock(mu);
        return states.size();
    }
    long Received() {
        std::lock_guard<std::mutex> lock(mu);
        return received;
    }
    std::unique_ptr<Link> link;
    std::mutex mu;
    std::set<std::string> states;
    long received = -1;
};

bool Until(const std::function<bool()>& done, std::chrono::seconds bound) {
    for (const auto deadline = Clock::now() + bound; Clock::now() < deadline;
         std::this_thread::sleep_for(2ms))
        if (done()) return true;
    return false;
}

// Cameras 1..n on the shared simulators; cameras 1..k guarded on their
// first event, which comes from the topic bench/ev/ID, their patrol one step
// to preset ID, each on a simulator of its own (`own`, camera c on own[c - 1]):
// a head that only its camera moves arrives, as a real camera's does.
bool Tables(int n, int k, const std::vector<std::unique_ptr<CamSim>>& shared,
            const std::vector<std::unique_ptr<CamSim>>& own) {
    const std::string K = std::to_string(k);
    return Sql("TRUNCATE guard_schedule, patrol, patrol_preset, camera, preset_data RESTART IDENTITY CASCADE;") &&
           InsertCameras(n, shared) &&
           Sql("UPDATE camera SET port = (ARRAY[" + PortList(own) + "])[id] WHERE id <= " + K + ";") &&
           Sql("UPDATE camera SET event1Source = 'mqtt:bench/ev/' || id WHERE id <= " + K + ";") &&
           Sql("INSERT INTO patrol (id, camId, name, stayTime) SELECT g, g, 'bench', 1 FROM "
               "generate_series(1, " + K + ") g;") &&
           Sql("SELECT setval(pg_get_serial_sequence('patrol', 'id'), " + K + ");") &&
           Sql("INSERT INTO patrol_preset (camId, patrolId, position, name, sequence) SELECT g, g, g, "
               "'p' || g, 0 FROM generate_series(1, " + K + ") g;") &&
           Sql("INSERT INTO guard_schedule (camId, patrolId, mode, eventValidSeconds) SELECT g, g, 2, 5 "
               "FROM generate_series(1, " + K + ") g;");
}

// The service's CPU over `seconds`, in % of a core.
double CpuPercent(pid_t pid, int seconds) {
    const double cpu0 = CpuSeconds(pid).Total();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return (CpuSeconds(pid).Total() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count() *
           100;
}

// Every event camera's guard idle, waiting for its event.
bool GuardsIdle(Daemon& daemon, int samples) {
    return Until([&] {
        const nlohmann::json s = nlohmann::json::parse(daemon.Status(), nullptr, false);
        if (!s.is_object() || !s["cameras"].is_array()) return false;
        int idle = 0;
        for (const auto& c : s["cameras"])
            idle += c.value("camera", 0) <= samples && c.value("guard", "") == "idle";
        return idle == samples;
    }, 120s);
}

// An event message to the first move, one camera at a time: the delays in ms.
bool EventsToMoves(Client& client, std::vector<std::unique_ptr<CamSim>>& own, int samples,
                   std::vector<double>& ms) {
    for (int c = 1; c <= samples; ++c) {
        CamSim& sim = *own[c - 1];
        const std::string token = std::to_string(c);
        const double sent = Monotonic();
        if (!Until([&] { return client.link->Publish("bench/ev/" + token, "ON", false); }, 5s)) return false;
        double moved = -1;
        Until([&] {
            for (const CamSim::Move& m : sim.Moves())
                if (m.token == token && m.monotonic >= sent) moved = m.monotonic;
            return moved > 0;
        }, 10s);
        client.link->Publish("bench/ev/" + token, "OFF", false);
        if (moved < 0) {
            fprintf(stderr, "mqtt_bench: camera %d did not move\n", c);
            return false;
        }
        ms.push_back((moved - sent) * 1000);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 1000;
    const int seconds = argc > 2 ? atoi(argv[2]) : 10;
    const int samples = argc > 3 ? std::min(atoi(argv[3]), n) : 50;
    Cluster cluster;
    if (!cluster.ok) return 1;
    setenv("CAMSIM_QUIET", "1", 1);

    std::vector<std::unique_ptr<CamSim>> shared, own;
    CamSim::Options so;
    so.threads = n / kSims + 64;
    for (int i = 0; i < kSims; ++i) shared.push_back(std::make_unique<CamSim>(so));
    so.threads = 8;
    for (int i = 1; i <= samples; ++i) {
        so.presets = {{std::to_string(i), "p" + std::to_string(i)}};
        own.push_back(std::make_unique<CamSim>(so));
    }
    if (!Tables(n, samples, shared, own)) return 1;

    const int port = FreeLoopbackPort();
    const std::string dir = "/tmp/mqtt_bench." + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                                           << "log_dest none\nsys_interval 1\nuser "
                                           << getpwuid(getuid())->pw_name << "\n";
    auto broker = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"});
    Client client(port);
    Daemon daemon({"--mqtt", "mqtt://127.0.0.1:" + std::to_string(port), "--mqtt-prefix", "bench"});
    if (daemon.Address().empty()) {
        fprintf(stderr, "mqtt_bench: ptzpatrold did not start\n");
        return 1;
    }
    const auto start = Clock::now();
    if (!Until([&] { return client.States() == static_cast<size_t>(n); }, 120s)) {
        fprintf(stderr, "mqtt_bench: %zu of %d retained states\n", client.States(), n);
        return 1;
    }
    printf("%d cameras' retained state out in %.0f ms\n", n,
           std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!GuardsIdle(daemon, samples)) {
        fprintf(stderr, "mqtt_bench: not every guard idle\n");
        return 1;
    }
    std::this_thread::sleep_for(6s);  // the event topics subscribed (the tables read every 5 s)

    std::vector<double> ms;
    if (!EventsToMoves(client, own, samples, ms)) return 1;
    std::this_thread::sleep_for(10s);  // the runs over, the guards idle again

    // Idle: what the broker receives, and the service's CPU with the broker up.
    std::this_thread::sleep_for(2s);  // $SYS caught up
    const long received0 = client.Received();
    const double up = CpuPercent(daemon.Pid(), seconds);
    std::this_thread::sleep_for(2s);
    const long idleMessages = client.Received() - received0;

    // The broker killed.
    broker->Signal(SIGKILL);
    broker->Wait(5s);
    std::this_thread::sleep_for(2s);
    const double down = CpuPercent(daemon.Pid(), seconds);
    std::system(("rm -rf " + dir).c_str());

    printf("event message to first move: median %.1f ms, p99 %.1f ms, max %.1f ms (%d cameras)\n",
           Median(ms), Percentile(ms, 99), *std::max_element(ms.begin(), ms.end()), samples);
    printf("idle, %d cameras, %d s: the broker received %ld messages\n", n, seconds, idleMessages);
    printf("service CPU over %d s: %.3f %% of a core with the broker up, %.3f %% with it down\n", seconds,
           up, down);
    ReportAbsolute("MQTT event message to first move, p99", Percentile(ms, 99), "ms", "< 50 ms");
    ReportAbsolute("MQTT, " + std::to_string(n) + " idle cameras: messages to the broker in " +
                       std::to_string(seconds) + " s",
                   static_cast<double>(idleMessages), "messages", "0");
    ReportRatio("MQTT broker down: service CPU (against broker up)", down, up, "% of a core",
                "down - up < 1 % of a core");
    return 0;
}
