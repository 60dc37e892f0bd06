// ptzpatrold: drives the cameras it owns among the instances on one
// database: their guards from the weekly schedules and the cameras' events,
// and the requests sent to them; answers a status request on 127.0.0.1 (see
// service.h, README.md).
//
//   ptzpatrold [--listen 127.0.0.1:PORT] [--poll SECONDS] [--camera-timeout MS]
//              [--lease MS] [--name NAME] [--key-file FILE] [--stderr] [--version]
//
// The database comes from the libpq environment (PGHOST, PGDATABASE, ...);
// the key that opens sealed camera passwords from --key-file or
// $PTZPATROL_KEY_FILE. Logs to the system log as "ptzpatrold" (--stderr: also
// on stderr); what it prints on stderr begins with "ptzpatrold: ". Prints
// "listening on 127.0.0.1:PORT" once it serves (PORT 0: a free one). The
// port is its own: a second instance on it fails (no SO_REUSEPORT).
// GET /status answers the state of every camera as JSON. SIGTERM or SIGINT
// stop it (exit 0); SIGHUP reads the tables at once. Exit codes: 64 bad
// arguments, 71 the status port cannot be bound (taken, or not allowed), 80
// the key file cannot be used.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/ptzpatrol_config.h"
#include "hostlib/camera/camera_gate.h"
#include "hostlib/camera/onvif_camera.h"
#include "hostlib/db/camera_records.h"
#include "console/console.h"
#include "service.h"

namespace {

constexpr int kUsage = 64, kCantListen = 71, kKeyFile = 80;

// "127.0.0.1:PORT" -> PORT; -1 for anything else: the status is served on
// the loopback address only.
int LoopbackPort(const std::string& listen) {
    const std::string prefix = "127.0.0.1:";
    if (listen.compare(0, prefix.size(), prefix) != 0) return -1;
    const std::string port = listen.substr(prefix.size());
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const int value = std::stoi(port);
    return value <= 65535 ? value : -1;
}

// The listening socket's options: an address in TIME_WAIT may be bound again
// (a restart does not wait), but no other socket may share the port, as
// cpp-httplib's default SO_REUSEPORT would let a second instance do (both
// would serve, each request landing on either).
void ListenSocketOptions(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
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
    std::string listen = "127.0.0.1:7478";
    std::string keyFile;
    ptzd::Options options;
    int timeoutMs = 5000;
    bool toStderr = false;
    app.add_option("--listen", listen, "Status request address, 127.0.0.1:PORT (default 7478)");
    app.add_option("--poll", options.pollSeconds, "Seconds between looks at the tables (default 5)")
        ->check(CLI::Range(1, 3600));
    app.add_option("--camera-timeout", timeoutMs, "Bound of each camera call, in ms (default 5000)")
        ->check(CLI::Range(100, 600000));
    app.add_option("--lease", options.lease.leaseMs,
                   "How long the instance keeps its cameras without renewing, in ms (default "
                   "2400; it renews every --lease/6 and stops driving --lease/6 before the "
                   "others may take over)")
        ->check(CLI::Range(600, 60000));
    app.add_option("--name", options.name, "This instance in the instance table (default host:pid)");
    app.add_option("--key-file", keyFile,
                   "Key that opens sealed camera passwords (default $PTZPATROL_KEY_FILE)")
        ->type_name("FILE");
    app.add_flag("--stderr", toStderr, "Log on stderr too");
    app.footer(
        "Exit codes: 0 stopped by SIGTERM or SIGINT, 64 bad arguments, 71 cannot listen (the port "
        "is taken, or not allowed), 80 the key file cannot be used.");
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
    options.lease.beatMs = options.lease.leaseMs / 6;
    options.lease.marginMs = options.lease.leaseMs / 6;
    const int port = LoopbackPort(listen);
    if (port < 0) {
        fprintf(stderr, "ptzpatrold: --listen must be 127.0.0.1:PORT, not '%s'\n", listen.c_str());
        return kUsage;
    }
    if (keyFile.empty() && getenv("PTZPATROL_KEY_FILE") != nullptr)
        keyFile = getenv("PTZPATROL_KEY_FILE");
    std::string keyError;
    if (!keyFile.empty() && HostCameraKeySet(keyFile, &keyError) != 0) {
        fprintf(stderr, "ptzpatrold: %s\n", keyError.c_str());
        return kKeyFile;
    }

    // Signals are taken by the main loop alone: every thread started from
    // here on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    openlog("ptzpatrold", LOG_PID | (toStderr ? LOG_PERROR : 0), LOG_DAEMON);
    onvif::SetCallTimeoutMs(timeoutMs);

    // Requests to cameras pass the ownership lease's gate: none once it may
    // have lapsed.
    HostSetCameraGate(&ptzd::Ownership::GateOpen);
    ptzd::Service service(options);
    httplib::Server server;
    server.set_socket_options(ListenSocketOptions);
    server.new_task_queue = [] { return new httplib::ThreadPool(2); };
    server.Get("/status", [&service](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            service.Status().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
            "application/json");
    });
    ptzd::ServeStatic(server);
    errno = 0;
    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        const std::string why = errno != 0 ? std::string(": ") + strerror(errno) : "";
        ptzd::Log(LOG_ERR, "cannot listen on %s%s", listen.c_str(), why.c_str());
        fprintf(stderr, "ptzpatrold: cannot listen on %s%s\n", listen.c_str(), why.c_str());
        return kCantListen;
    }
    std::thread http([&server] { server.listen_after_bind(); });
    service.Start();
    printf("listening on 127.0.0.1:%d\n", bound);
    fflush(stdout);
    ptzd::Log(LOG_NOTICE, "started: status on 127.0.0.1:%d, tables read every %d s", bound,
              options.pollSeconds);

    for (;;) {
        const int sig = sigwaitinfo(&signals, nullptr);
        if (sig == SIGTERM || sig == SIGINT) break;
        if (sig == SIGHUP) service.Reload();
    }
    const auto stopping = std::chrono::steady_clock::now();
    server.stop();
    http.join();
    service.Stop();
    ptzd::Log(LOG_NOTICE, "stopped in %.0f ms",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopping)
                  .count());
    // Cameras, guards and executors are stopped; only a read of the tables
    // may still wait for the database, and the process does not.
    if (service.Abandoned()) _exit(0);
    return 0;
}
