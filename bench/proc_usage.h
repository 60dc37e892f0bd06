// Memory and CPU use of a process, as the benchmarks report them: this
// process by default, or another one (a service under test) by pid.
#ifndef BENCH_PROC_USAGE_H
#define BENCH_PROC_USAGE_H

#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline std::string ProcPath(pid_t pid, const char* file) {
    return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + file;
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmSize"); -1 if absent.
inline long StatusKiB(const char* field, pid_t pid = 0) {
    std::ifstream in(ProcPath(pid, "status"));
    const std::string key = std::string(field) + ":";
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return atol(line.c_str() + key.size());
    return -1;
}

struct CpuTimes {
    double user = 0;
    double system = 0;
    double Total() const { return user + system; }
};

// CPU seconds used so far: microseconds for this process, clock ticks for
// another (from /proc/PID/stat, fields 14 and 15).
inline CpuTimes CpuSeconds(pid_t pid = 0) {
    CpuTimes t;
    if (pid == 0) {
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        t.user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
        t.system = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
        return t;
    }
    std::ifstream in(ProcPath(pid, "stat"));
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return t;
    std::istringstream fields(stat.substr(paren + 2));
    std::string f;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) t.user = std::stod(f) / sysconf(_SC_CLK_TCK);
        if (i == 15) t.system = std::stod(f) / sysconf(_SC_CLK_TCK);
    }
    return t;
}

// CPU seconds (user and kernel) the calling thread has used so far.
inline double ThreadCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

#endif  // BENCH_PROC_USAGE_H
