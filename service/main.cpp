// ptzpatrold: drives the cameras it owns among the instances on one
// database: their guards from the weekly schedules and the cameras' events,
// and the requests sent to them; serves the HTTP API for the whole
// installation (see service.h, api.h, http_server.h, README.md).
//
//   ptzpatrold [--listen ADDR:PORT] [--token-file FILE] [--tls-cert FILE --tls-key FILE]
//              [--poll SECONDS] [--camera-timeout MS] [--lease MS] [--name NAME]
//              [--key-file FILE] [--old-key-file FILE] [--camera-ca-file FILE]
//              [--history-days N] [--stderr] [--version]
//              [--mqtt URL [--mqtt-user U] [--mqtt-password-file F] [--mqtt-ca-file F]
//               [--mqtt-prefix P] [--mqtt-discovery [PREFIX]]]
//
// The database comes from the libpq environment (PGHOST, PGDATABASE, ...);
// the key that opens sealed camera passwords from --key-file or
// $PTZPATROL_KEY_FILE, and while keys change the one they were sealed with
// from --old-key-file or $PTZPATROL_OLD_KEY_FILE (a file that is not there:
// no old key). Logs to the system log as "ptzpatrold" (--stderr: also
// on stderr); what it prints on stderr begins with "ptzpatrold: ". Prints
// "listening on ADDR:PORT" once it serves (PORT 0: a free one; " (https)"
// after it with TLS). The port is its own: a second instance on it fails (no
// SO_REUSEPORT). SIGTERM or SIGINT stop it (exit 0); SIGHUP reads the key
// files again (when they cannot be read, the keys before stay) and the tables
// at once. Exit codes: 64 bad arguments, 71 the port cannot be bound (taken,
// or not allowed), 76 the TLS certificate or key cannot be used, 77 a
// listening address beyond loopback without a usable --token-file, 80 the
// key file cannot be used.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "service/api/api.h"
#include "common/ptzpatrol_config.h"
#include "service/api/events_feed.h"
#include "hostlib/http/camera_link.h"
#include "hostlib/camera/camera_gate.h"
#include "hostlib/camera/onvif_camera.h"
#include "hostlib/db/camera_records.h"
#include "hostlib/db/patrol_steps.h"
#include "hostlib/db/schema_version.h"
#include "executor/patrolExecutor.h"
#include "service/api/http_server.h"
#include "service/api/request_body.h"
#include "service/core/history_pruner.h"
#include "hostlib/camera/onvif_head.h"
#include "service/core/service.h"
#include "service/mqtt/mqtt_bridge.h"

namespace {

constexpr int kUsage = 64, kCantListen = 71, kTls = 76, kToken = 77, kOldTables = 78, kKeyFile = 80;
constexpr auto kHttpStopBound = std::chrono::milliseconds(500);

// The service's exit code when the HTTP server cannot be set up.
int ExitCode(ptzd::BindFailure failure) {
    switch (failure) {
        case ptzd::BindFailure::kUsage:
            return kUsage;
        case ptzd::BindFailure::kCantListen:
            return kCantListen;
        case ptzd::BindFailure::kTls:
            return kTls;
        case ptzd::BindFailure::kToken:
            return kToken;
    }
    return kUsage;
}

// What the command line sets.
struct Settings {
    ptzd::HttpOptions http;
    std::string keyFile, oldKeyFile, cameraCaFile;
    ptzd::Options options;
    ptzd::mqtt::Settings mqtt;
    int timeoutMs = 5000;
    int historyDays = ptzd::HistoryPruner::kDefaultDays;
    bool toStderr = false;
};

// The command line's options and its help.
void DeclareOptions(CLI::App& app, Settings& s) {
    app.add_option("--listen", s.http.listen,
                   "Where the HTTP API listens: 127.0.0.1:PORT (default 7478), localhost:PORT, "
                   "[::1]:PORT; any other IPv4:PORT or [IPv6]:PORT needs --token-file");
    app.add_option("--token-file", s.http.tokenFile,
                   "Bearer tokens, one a line as NAME:TOKEN or TOKEN, of which every API "
                   "request must carry one and acts as its NAME (a file only its owner may read)")
        ->type_name("FILE");
    app.add_option("--tls-cert", s.http.tlsCert, "Serve HTTPS with this certificate (PEM)")
        ->type_name("FILE");
    app.add_option("--tls-key", s.http.tlsKey,
                   "... and this private key (PEM; a file group and others may not read)")->type_name("FILE");
    app.add_option("--head-look-seconds", s.options.headLookSeconds,
                   "Seconds between looks at a still camera a guard, a park or a hold can act on "
                   "(default 2)")
        ->check(CLI::Range(1, 3600));
    app.add_option("--poll", s.options.pollSeconds, "Seconds between looks at the tables (default 5)")
        ->check(CLI::Range(1, 3600));
    app.add_option("--camera-timeout", s.timeoutMs, "Bound of each camera call, in ms (default 5000)")
        ->check(CLI::Range(100, 600000));
    app.add_option("--lease", s.options.lease.leaseMs,
                   "How long the instance keeps its cameras without renewing, in ms (default "
                   "2400; it renews every --lease/6 and stops driving --lease/6 before the "
                   "others may take over)")
        ->check(CLI::Range(600, 60000));
    app.add_option("--name", s.options.name, "This instance in the instance table (default host:pid)");
    app.add_option("--key-file", s.keyFile,
                   "Key that opens sealed camera passwords (default $PTZPATROL_KEY_FILE)")
        ->type_name("FILE");
    app.add_option("--camera-ca-file", s.cameraCaFile,
                   "CA certificates (PEM) for HTTPS cameras without a pinned certificate "
                   "(default: the system's)")
        ->type_name("FILE");
    app.add_option("--old-key-file", s.oldKeyFile,
                   "While keys change: the key passwords were sealed with before, which only "
                   "opens them; no such file: none (default $PTZPATROL_OLD_KEY_FILE)")
        ->type_name("FILE");
    app.add_option("--history-days", s.historyDays,
                   "Days the record of who did what is kept (GET /api/v1/history; default 90)")
        ->check(CLI::Range(1, 36500));
    app.add_flag("--stderr", s.toStderr, "Log on stderr too");
    ptzd::mqtt::DeclareOptions(app, s.mqtt);
    app.footer(
        "Exit codes: 0 stopped by SIGTERM or SIGINT, 64 bad arguments, 71 cannot listen (the port "
        "is taken, or not allowed), 76 the TLS certificate or key cannot be used, 77 a "
        "non-loopback "
        "--listen without a usable --token-file, 78 the database's tables are older than this "
        "program (run ptzpatrol init-db), 80 the key file or the old key file cannot be "
        "used.");
}

// Reads the key files (with --key-file), replacing the keys only when every
// file present can be used. False: *error says why, never with a key.
bool LoadKeys(const Settings& s, std::string* error) {
    if (s.keyFile.empty()) {
        if (s.oldKeyFile.empty()) return true;
        *error = "an old key file (" + s.oldKeyFile + ") needs the key: --key-file";
        return false;
    }
    struct stat st;
    const bool old =
        !s.oldKeyFile.empty() && (lstat(s.oldKeyFile.c_str(), &st) == 0 || errno != ENOENT);
    return HostCameraKeysLoad(s.keyFile, old ? s.oldKeyFile : "", error) == 0;
}

// SIGTERM, SIGINT and SIGHUP blocked, for the main loop alone to take: every
// thread started after this inherits the mask.
sigset_t BlockSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return signals;
}

// False (*error says why) when the database's tables are older than this
// program: it would fail on every new column. Not reachable or no tables of
// ours at all: true, the service waits for them as it always has.
bool TablesCurrent(std::string* error) {
    int version = 0;
    if (HostSchemaVersion(&version) != 0 || version == 0 || version >= kSchemaVersion) return true;
    *error = "the database's tables are version " + std::to_string(version) + ", ptzpatrold needs " +
             std::to_string(kSchemaVersion) + ": run 'ptzpatrol init-db' (it upgrades them in place)";
    return false;
}

// With --mqtt: the bridge to the broker, fed by the service's loop. False:
// the settings cannot be used (said on stderr).
bool StartMqtt(const Settings& s, ptzd::Service& service, ptzd::ApiContext& api,
               std::unique_ptr<ptzd::mqtt::Bridge>* out) {
    if (s.mqtt.url.empty()) return true;
    auto bridge = std::make_unique<ptzd::mqtt::Bridge>(s.mqtt, service.OwnershipInfo().name, api);
    // Event topics feed the cameras' events from outside (external_events.h).
    bridge->SetEventSink([&service](int camId, int event, bool active) {
        service.External().Set(camId, event, active, ptzd::TheSystemClock().WallUs());
    });
    std::string error;
    if (!bridge->Start(&error)) {
        ptzd::Log(LOG_ERR, "%s", error.c_str());
        fprintf(stderr, "ptzpatrold: %s\n", error.c_str());
        return false;
    }
    ptzd::mqtt::Bridge* b = bridge.get();
    service.SetStateTap([b](int camId, const nlohmann::json* status) { b->CameraState(camId, status); });
    *out = std::move(bridge);
    return true;
}

// Runs the service and its HTTP face until SIGTERM or SIGINT; its exit code.
int Serve(const Settings& s, const sigset_t& signals) {
    openlog("ptzpatrold", LOG_PID | (s.toStderr ? LOG_PERROR : 0), LOG_DAEMON);
    onvif::SetCallTimeoutMs(s.timeoutMs);
    std::string error;
    if (!TablesCurrent(&error)) {
        ptzd::Log(LOG_ERR, "%s", error.c_str());
        fprintf(stderr, "ptzpatrold: %s\n", error.c_str());
        return kOldTables;
    }
    SetPatrolStepStayHook(&HostPatrolStepStay);  // per-step dwell and speed (patrol_step)

    // Requests to cameras pass the ownership lease's gate: none once it may
    // have lapsed.
    HostSetCameraGate(&ptzd::Ownership::GateOpen);
    ptzd::CoreSeams seams;
    seams.makeHead = [](const CameraSettings& c) {
        return onvif::NewHead(c.host, c.port, c.username, c.password, c.channel);
    };
    ptzd::Service service(s.options, seams);
    ptzd::HttpFront front;
    ptzd::BindFailure failure = ptzd::BindFailure::kUsage;
    if (!front.Bind(s.http, &failure, &error)) {
        ptzd::Log(LOG_ERR, "%s", error.c_str());
        fprintf(stderr, "ptzpatrold: %s\n", error.c_str());
        return ExitCode(failure);
    }
    front.Server().Get("/status", [&service](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            service.Status().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
            "application/json");
    });
    ptzd::EventsFeed feed;
    ptzd::SnapshotCache snapshots(&ptzd::api::FetchSnapshot, &ptzd::api::SnapshotCamera);
    const ptzd::RequestBodies bodies(ptzd::OpenApiDocument());
    ptzd::ApiContext api{service, feed, snapshots, bodies};
    ptzd::ServeApi(front.Server(), api);
    std::unique_ptr<ptzd::mqtt::Bridge> mqtt;
    if (!StartMqtt(s, service, api, &mqtt)) return kUsage;
    feed.Start();
    front.Start();
    service.Start();
    auto pruner = std::make_unique<ptzd::HistoryPruner>(s.historyDays);
    pruner->Start();
    printf("listening on %s%s\n", front.Address().c_str(), front.Tls() ? " (https)" : "");
    fflush(stdout);
    ptzd::Log(LOG_NOTICE, "started: HTTP%s on %s, tables read every %d s", front.Tls() ? "S" : "",
              front.Address().c_str(), s.options.pollSeconds);

    for (;;) {
        const int sig = sigwaitinfo(&signals, nullptr);
        if (sig == SIGTERM || sig == SIGINT) break;
        if (sig == SIGHUP) {
            if (LoadKeys(s, &error))
                ptzd::Log(LOG_NOTICE, "keys read again");
            else
                ptzd::Log(LOG_ERR, "keys not read again, those read before stay: %s",
                          error.c_str());
            service.Reload();
        }
    }
    const auto stopping = std::chrono::steady_clock::now();
    // Whatever an HTTP request waits for ends now, then the connections.
    api.stopping = true;
    feed.Stop();
    snapshots.Stop();
    api.live.Stop();
    const bool served = front.Stop(kHttpStopBound);
    api.audit.Stop();
    const bool pruned = pruner->Stop();
    if (!pruned) pruner.release();  // a statement in flight: the process ends without it
    service.Stop();
    if (mqtt) mqtt->Stop();
    ptzd::Log(LOG_NOTICE, "stopped in %.0f ms",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopping)
                  .count());
    // Cameras, guards and executors are stopped; only a read of the tables
    // or an HTTP connection may still wait, and the process does not.
    if (service.Abandoned() || !served || !pruned) _exit(0);
    return 0;
}

}  // namespace

// In a ThreadSanitizer build the process would sleep a second at exit while
// threads still run (the sanitizer's default, to catch races at exit): a stop
// that leaves a call in flight would take that much longer.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }

int main(int argc, char** argv) {
    CLI::App app{
        "ptzpatrold: runs the guards of the cameras' weekly schedules (guard_schedule) from the "
        "entry in force and the cameras' events.\nThe database comes from the libpq environment "
        "(PGHOST, PGPORT, PGDATABASE, PGUSER, ...)."};
    app.name("ptzpatrold");
    app.set_version_flag("--version", "ptzpatrold " PTZPATROL_VERSION,
                         "Print the version and exit");
    Settings s;
    DeclareOptions(app, s);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        for (char& c : what)
            if (c == '\n') c = ' ';
        fprintf(stderr, "ptzpatrold: %s (see --help)\n", what.c_str());
        return kUsage;
    }
    ptzd::mqtt::FinishOptions(app, s.mqtt);
    s.options.lease.beatMs = s.options.lease.leaseMs / 6;
    s.options.lease.marginMs = s.options.lease.leaseMs / 6;
    if (s.keyFile.empty() && getenv("PTZPATROL_KEY_FILE") != nullptr)
        s.keyFile = getenv("PTZPATROL_KEY_FILE");
    if (s.oldKeyFile.empty() && getenv("PTZPATROL_OLD_KEY_FILE") != nullptr)
        s.oldKeyFile = getenv("PTZPATROL_OLD_KEY_FILE");
    std::string keyError;
    if (!LoadKeys(s, &keyError)) {
        fprintf(stderr, "ptzpatrold: %s\n", keyError.c_str());
        return kKeyFile;
    }
    if (HostCameraCaFileSet(s.cameraCaFile, &keyError) != 0) {
        fprintf(stderr, "ptzpatrold: --camera-ca-file %s\n", keyError.c_str());
        return kUsage;
    }

    const sigset_t signals = BlockSignals();
    return Serve(s, signals);
}
