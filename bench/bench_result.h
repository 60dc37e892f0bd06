// One line per benchmark result, which scripts/bench collects into its table:
//   BENCH_RESULT<TAB>name<TAB>ours<TAB>baseline<TAB>ratio<TAB>goal
// `ours` and `baseline` carry their unit; a result with an absolute goal has
// "-" as its baseline and ratio.
#ifndef BENCH_BENCH_RESULT_H
#define BENCH_BENCH_RESULT_H

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

inline std::string BenchValue(double value, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof text, value >= 100 ? "%.0f %s" : value >= 1 ? "%.2f %s" : "%.4g %s", value,
                  unit);
    return text;
}

// The median of some samples (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The p-th percentile (0 to 100) by the nearest rank; 0 for none.
inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(p / 100 * v.size() + 0.999999);
    return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

// A result measured against a baseline of the same run.
inline void ReportRatio(const std::string& name, double ours, double baseline, const char* unit,
                        const std::string& goal) {
    if (ours <= 0 || baseline <= 0) return;
    std::printf("BENCH_RESULT\t%s\t%s\t%s\t%.3f\t%s\n", name.c_str(), BenchValue(ours, unit).c_str(),
                BenchValue(baseline, unit).c_str(), ours / baseline, goal.c_str());
    std::fflush(stdout);
}

// A result with an absolute goal.
inline void ReportAbsolute(const std::string& name, double ours, const char* unit, const std::string& goal) {
    std::printf("BENCH_RESULT\t%s\t%s\t-\t-\t%s\n", name.c_str(), BenchValue(ours, unit).c_str(), goal.c_str());
    std::fflush(stdout);
}

#endif  // BENCH_BENCH_RESULT_H
