// What the camera simulator spends on one image of its main profile
// (640x360; camsim/camsim_image.cpp), in CPU time: at a new position,
// the scene drawn, then the time and the name burnt in and the whole
// compressed, for the home position and each default preset; and a later
// image at the same position (the simulator keeps its last scenes), which is
// what a stream's frames and repeated snapshots cost. Goal: the worst new
// position under 10 ms, as 64 simulated cameras fetched once a second each
// share a machine with what they serve.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench_result.h"
#include "camsim.h"

namespace {

const char kTime[] = "2026-12-07 13:59:12";

camsim::Position At(const std::string& token) {
    return token.empty() ? camsim::Position() : camsim::PresetPosition(token);
}

void NewPosition(benchmark::State& state, const std::string& token) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            camsim::Jpeg(camsim::Scene(At(token), 640, 360), 640, 360, kTime, token));
}

void SamePosition(benchmark::State& state) {
    const std::vector<unsigned char> scene = camsim::Scene(At("5"), 640, 360);
    for (auto _ : state) benchmark::DoNotOptimize(camsim::Jpeg(scene, 640, 360, kTime, "Gate"));
}

class WorstReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred ||
                (r.run_type != Run::RT_Iteration && r.aggregate_name != "median"))
                continue;
            double& into = r.run_name.function_name.rfind("CamsimView/same", 0) == 0 ? same : worst;
            into = std::max(into, r.GetAdjustedCPUTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double worst = 0, same = 0;  // ms
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const char* token : {"", "1", "2", "5", "9"})
        benchmark::RegisterBenchmark(
            (std::string("CamsimView/") + (*token ? token : "home")).c_str(), NewPosition, token)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("CamsimView/same_position", SamePosition)
        ->Unit(benchmark::kMillisecond);
    WorstReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // (this line also takes the colour reset the console reporter leaves behind)
    std::printf("camsim 640x360: %.2f ms at a new position (worst), %.3f ms at the same one\n",
                reporter.worst, reporter.same);
    ReportAbsolute("camsim: a 640x360 image at a new position, CPU (worst of 5)", reporter.worst,
                   "ms", "< 10 ms");
    ReportAbsolute("camsim: a 640x360 image at the same position, CPU", reporter.same, "ms", "-");
    return 0;
}
