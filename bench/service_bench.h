// What the benchmarks of ptzpatrold share: the service as a child process,
// a throwaway cluster unless scripts/bench made one, statements, clocks and medians.
#ifndef BENCH_SERVICE_BENCH_H
#define BENCH_SERVICE_BENCH_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "host/database.h"

// The process environment, handed to posix_spawn so the service inherits the variables the bench
// has set, including the PG ones a Cluster sets.
extern char** environ;

namespace servicebench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Seconds on CLOCK_MONOTONIC as a double, unaffected by wall-clock changes.
inline double Monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline bool Sql(const std::string& sql) {
    // Success means OvDBExecute returned 0; on failure only the first 200 characters of the
    // statement are printed, so a long generated INSERT stays readable.
    if (OvDBExecute(sql) == 0) return true;
    fprintf(stderr, "bench: statement failed: %s\n", sql.substr(0, 200).c_str());
    return false;
}

// The simulators' ports as an SQL array literal's elements: "p1,p2,...".
template <class Simulators>
std::string PortList(const Simulators& sims) {
    std::string ports;
    // A comma goes only between elements: ports 8001 and 8002 give "8001,8002"; no simulators give
    // "".
    for (const auto& s : sims) ports += (ports.empty() ? "" : ",") + std::to_string(s->Port());
    return ports;
}

// Cameras 1 to n, camera g on simulator g % sims.size().
template <class Simulators>
bool InsertCameras(int n, const Simulators& sims) {
    const std::string ports = PortList(sims);
    // SQL arrays start at 1, hence the + 1: with 3 simulators, camera 4 takes element 4 % 3 + 1 =
    // 2, the second simulator's port.
    return Sql("INSERT INTO camera (id, host, port, username, password, vendor) SELECT g, "
               "'127.0.0.1', (ARRAY[" + ports + "])[g % " + std::to_string(sims.size()) +
               " + 1], 'admin', 'secret', 'onvif' FROM generate_series(1, " + std::to_string(n) +
               ") g;");
}

// The service as a child process; its stdout on a pipe.
class Daemon {
public:
    explicit Daemon(const std::vector<std::string>& more = {}) {
        int out[2];
        // The read end stays out of the child; the dup2 copy on fd 1 does not carry O_CLOEXEC. If
        // the pipe fails, pid_ and out_ stay -1 and nothing is spawned.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Port 0 lets the service choose; the address it prints is read back below.
        std::vector<std::string> args = {PTZPATROLD_BINARY, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), more.begin(), more.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so the binary must be given as a path.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Closing the parent's write end lets read return 0 once the child is gone, ending the
        // wait.
        close(out[1]);
        out_ = out[0];
        std::string text;
        char buf[256];
        struct pollfd p = {out_, POLLIN, 0};
        // Reads until the first newline; each poll waits up to 10 s, and EOF or a timeout stops
        // early.
        while (text.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        if (text.rfind("listening on ", 0) == 0) address_ = text.substr(13, text.find('\n') - 13);
    }
    ~Daemon() {
        // After a successful Terminate pid_ is -1 and this is skipped; otherwise the child is
        // killed and reaped.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    pid_t Pid() const { return pid_; }
    const std::string& Address() const { return address_; }
    // SIGTERM and the wait for the exit; milliseconds, -1 if not gone in 10 s.
    double Terminate() {
        const auto t0 = Clock::now();
        kill(pid_, SIGTERM);
        int status = 0;
        // Checks every millisecond without blocking; on timeout pid_ is kept, so the destructor
        // still kills it.
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (Clock::now() - t0 > 10s) return -1;
            std::this_thread::sleep_for(1ms);
        }
        pid_ = -1;
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    // The status request's answer (curl, so that the bench needs no HTTP code).
    std::string Status() const {
        // With -f an HTTP error status gives no body, so the caller sees "" as for a failed popen.
        std::string cmd = "curl -sf --max-time 5 http://" + address_ + "/status";
        FILE* f = popen(cmd.c_str(), "r");
        if (f == nullptr) return "";
        std::string body;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) body.append(buf, n);
        pclose(f);
        return body;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string address_;
};

inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one past each match, so overlaps count: "aa" in "aaa" is 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A throwaway cluster unless scripts/bench made one.
struct Cluster {
    std::string dir;
    bool ok = true;
    Cluster() {
        // Both set means scripts/bench made the cluster; dir stays empty and the destructor leaves
        // it running.
        if (getenv("PTZ_PG_DIR") != nullptr && getenv("PGHOST") != nullptr) return;
        // The pid keeps concurrent runs in separate directories.
        dir = "/tmp/ptzservicebench." + std::to_string(getpid());
        ok = std::system((std::string(PTZ_SOURCE_DIR) + "/scripts/pg_cluster.sh start " + dir +
                          " >/dev/null")
                             .c_str()) == 0;
        // Set even when the start failed; ok tells the caller.
        setenv("PGHOST", dir.c_str(), 1);
        setenv("PGUSER", "ptz", 1);
        setenv("PGDATABASE", "ptztest", 1);
    }
    ~Cluster() {
        if (!dir.empty())
            std::system(
                (std::string(PTZ_SOURCE_DIR) + "/scripts/pg_cluster.sh stop " + dir + " >/dev/null")
                    .c_str());
    }
};

}  // namespace servicebench

#endif  // BENCH_SERVICE_BENCH_H
