// Snapshot fetching, each beside its baseline in the same run:
//  - SnapshotGet of a 2 MiB image from a local nginx vs curl_easy_perform of
//    the same URL into memory, each on a fresh connection with a fresh handle
//    and the same socket receive buffer, fetched in turn so that load from
//    other processes falls on both alike (goal: within 1.05x at the median of
//    5 runs);
//  - the first frame of an MJPEG stream (served by nginx) with SnapshotGet vs
//    ffmpeg grabbing one frame (-frames:v 1).
// Ratios are printed after the table.
//
//   build/bench/snapshot/snapshot_bench --benchmark_filter=2MiB
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "bench_result.h"
#include "hostlib/http/curl_global.h"
#include "hostlib/http/curl_handle.h"
#include "hostlib/http/curl_transfer.h"
#include "local_servers.h"
#include "proc_usage.h"
#include "snapshot/snapshot.h"
#include "static_api.h"

extern char** environ;

namespace {

constexpr size_t kImageBytes = 2 * 1024 * 1024;

struct Servers {
    std::unique_ptr<testsrv::TempDir> dir;
    std::unique_ptr<testsrv::Nginx> nginx;
    std::string image;
    bool ok = false;
};

// Runs a command to its end; true on exit status 0.
bool Run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ReadFile(const std::string& path) {
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

Servers& S() {
    static Servers* s = [] {
        auto* s = new Servers;
        s->dir = std::make_unique<testsrv::TempDir>();
        s->image = testsrv::JpegLike(kImageBytes, 42);
        // An MJPEG stream file of real frames, made by ffmpeg's mpjpeg muxer.
        std::string mjpeg = s->dir->Path() + "/stream.mjpeg";
        if (!Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                  "testsrc=size=640x480:rate=10", "-frames:v", "20", "-f", "mpjpeg", "-y", mjpeg}))
            return s;
        s->nginx =
            std::make_unique<testsrv::Nginx>(std::vector<std::pair<std::string, std::string>>{
                {"snap.jpg", s->image}, {"stream.mjpeg", ReadFile(mjpeg)}});
        s->ok = s->nginx->Ok();
        return s;
    }();
    return *s;
}

std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(S().nginx->Port()) + path;
}

// One 2 MiB SnapshotGet from the user-defined camera `api`, which serves a
// fixed location, as a camera without ONVIF would.
bool OursOnce(CameraAPI& api) {
    unsigned char* buffer = nullptr;
    int size = 0;
    bool ok = SnapshotGet("127.0.0.1", S().nginx->Port(), "", "", api, "", &buffer, &size) == 0 &&
              size == static_cast<int>(kImageBytes);
    benchmark::DoNotOptimize(buffer);
    SnapshotFree(buffer);
    return ok;
}

// The receive buffer SnapshotGet's transport gives its sockets.
int ReceiveBuffer(void*, curl_socket_t fd, curlsocktype) {
    const int bytes = CurlTransfer::kReceiveBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return CURL_SOCKOPT_OK;
}

size_t Append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The same URL with curl_easy_perform into memory: a fresh handle, so a fresh
// connection, and the same socket settings as each SnapshotGet has.
bool BaselineOnce(const std::string& url) {
    std::string body;
    body.reserve(kImageBytes);
    const CurlEasy handle(curl_easy_init());
    CURL* const curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY,
                     "");  // as SnapshotGet's transport: none from the environment
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);  // as SnapshotGet's transport
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, ReceiveBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    bool ok = curl_easy_perform(curl) == CURLE_OK && body.size() == kImageBytes;
    benchmark::DoNotOptimize(body);
    return ok;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Both in turn within each iteration, the first of the pair alternating. The
// counters: the median real time of each (ms) and their ratio, medians being
// robust against the fetch that another process's burst slowed down; and the
// ratio of the medians of this thread's CPU time (user and kernel), which the
// other processes on a busy machine disturb less.
void BM_SnapshotGet_2MiB_Interleaved(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    if (!S().ok) return state.SkipWithError("nginx did not start");
    HostCurlGlobalInit();
    std::unique_ptr<CameraAPI, void (*)(CameraAPI*)> api(
        newUserDefinedAPI("127.0.0.1", S().nginx->Port(), "", "", "/snap.jpg", "1"),
        releaseCameraAPI);
    const std::string url = Url("/snap.jpg");
    struct Times {
        std::vector<double> real, cpu;
    } ours, base;
    auto timed = [](auto&& fetch, Times& times) {
        const double cpu0 = ThreadCpuSeconds() * 1e3;
        const auto t0 = Clock::now();
        bool ok = fetch();
        times.real.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        times.cpu.push_back(ThreadCpuSeconds() * 1e3 - cpu0);
        return ok;
    };
    auto oursOnce = [&] { return OursOnce(*api); };
    auto baseOnce = [&] { return BaselineOnce(url); };
    for (auto _ : state) {
        bool ok = ours.real.size() % 2 ? timed(baseOnce, base) && timed(oursOnce, ours)
                                       : timed(oursOnce, ours) && timed(baseOnce, base);
        if (!ok) state.SkipWithError("fetch failed");
    }
    const double o = Median(ours.real), b = Median(base.real), baseCpu = Median(base.cpu);
    state.counters["ours_ms"] = o;
    state.counters["base_ms"] = b;
    if (b > 0) state.counters["ratio"] = o / b;
    if (baseCpu > 0) state.counters["cpu_ratio"] = Median(ours.cpu) / baseCpu;
}

void BM_SnapshotGet_MjpegFirstFrame(benchmark::State& state) {
    if (!S().ok) return state.SkipWithError("nginx did not start");
    // The user-defined camera serves a fixed location, as a camera without ONVIF would.
    std::unique_ptr<CameraAPI, void (*)(CameraAPI*)> api(
        newUserDefinedAPI("127.0.0.1", S().nginx->Port(), "", "", "/stream.mjpeg", "2"),
        releaseCameraAPI);
    for (auto _ : state) {
        unsigned char* buffer = nullptr;
        int size = 0;
        if (SnapshotGet("127.0.0.1", S().nginx->Port(), "", "", *api, "", &buffer, &size) != 0)
            state.SkipWithError("fetch failed");
        SnapshotFree(buffer);
    }
}

void BM_Ffmpeg_MjpegFirstFrame(benchmark::State& state) {
    if (!S().ok) return state.SkipWithError("nginx did not start");
    std::string out = S().dir->Path() + "/frame.jpg";
    for (auto _ : state) {
        if (!Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "mpjpeg", "-i", Url("/stream.mjpeg"),
                  "-frames:v", "1", "-c", "copy", "-f", "image2", "-y", out}))
            state.SkipWithError("ffmpeg failed");
    }
}

BENCHMARK(BM_SnapshotGet_2MiB_Interleaved)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->Repetitions(5);
BENCHMARK(BM_SnapshotGet_MjpegFirstFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Ffmpeg_MjpegFirstFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each benchmark's real time per iteration (the median of repetitions,
// when repeated) for the ratios, and the counters of each interleaved run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median")
                    times[r.run_name.function_name] = r.GetAdjustedRealTime();
                continue;
            }
            times.emplace(r.run_name.function_name, r.GetAdjustedRealTime());
            auto ratio = r.counters.find("ratio");
            if (ratio == r.counters.end()) continue;
            interleaved.push_back({r.counters.at("ours_ms").value, r.counters.at("base_ms").value,
                                   ratio->second.value});
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    struct Interleaved {
        double oursMs, baseMs, ratio;
    };
    std::vector<Interleaved> interleaved;
};

void PrintRatio(const RatioReporter& r, const std::string& ours, const std::string& base,
                const char* goal) {
    auto a = r.times.find(ours), b = r.times.find(base);
    if (a == r.times.end() || b == r.times.end() || a->second <= 0 || b->second <= 0) return;
    printf("ratio %s / %s = %.3f (%s)\n", ours.c_str(), base.c_str(), a->second / b->second, goal);
    ReportRatio(ours, a->second, b->second, "ms", goal);
}

// The run whose ratio is the median of the interleaved runs.
void PrintInterleaved(RatioReporter& r, const char* goal) {
    if (r.interleaved.empty()) return;
    auto& runs = r.interleaved;
    std::sort(runs.begin(), runs.end(),
              [](const auto& x, const auto& y) { return x.ratio < y.ratio; });
    const RatioReporter::Interleaved& m = runs[runs.size() / 2];
    printf(
        "ratio BM_SnapshotGet_2MiB / BM_CurlEasyPerform_2MiB interleaved = %.3f (median of %zu "
        "runs; %s)\n",
        m.ratio, runs.size(), goal);
    ReportRatio("BM_SnapshotGet_2MiB (interleaved)", m.oursMs, m.baseMs, "ms", goal);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintInterleaved(reporter, "<= 1.05");
    PrintRatio(reporter, "BM_SnapshotGet_MjpegFirstFrame", "BM_Ffmpeg_MjpegFirstFrame", "< 1");
    S().nginx.reset();  // stop the server before exit
    S().dir.reset();
    return 0;
}
