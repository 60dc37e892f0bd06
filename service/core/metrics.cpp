// ptzpatrold's counters in the Prometheus text format (see metrics.h).
#include "metrics.h"

#include "camera_head.h"

#include <cstdio>

#include "service_log.h"

namespace ptzd {

namespace {

// The label values are indexed by run kind: 0 guard, 1 direct.
const char* const kKinds[2] = {"guard", "direct"};

void Line(std::string* out, const std::string& name, const std::string& labels, double value) {
    char number[64];
    // %.17g prints enough digits for a double to round-trip, so counts up to 2^53 show every
    // digit.
    snprintf(number, sizeof number, "%.17g", value);
    *out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + number + "\n";
}

void Head(std::string* out, const char* name, const char* type, const char* help) {
    *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

// This out-of-class definition is needed under pre-C++17 rules because kBuckets is indexed at run
// time (odr-used).
constexpr double Metrics::kBuckets[];

Metrics& TheMetrics() {
    // A function-local static is built on first use, and its initialization is thread-safe from
    // C++11 on.
    static Metrics metrics;
    return metrics;
}

void Metrics::Progress(const PATROL_RUN_PROGRESS& before, const PATROL_RUN_PROGRESS& p,
                       int64_t* eventAtUs) {
    if (p.moves > before.moves) Moves(p.moves - before.moves);
    // A changed run count means a new run began. If the old one was still running, it was replaced
    // without a seen end and counts as stopped.
    if (p.runs != before.runs) {
        if (before.running)
            RunEnded(before.type, PATROL_OUTCOME_STOPPED);  // the next took its place
        RunStarted(p.type);
    }
    // A run has ended when nothing runs now and either something ran before or a new run began and
    // finished between the two reads. Its outcome is taken only when it belongs to this run (same
    // type and patrol); otherwise it counts as stopped.
    if (!p.running && p.runs > 0 && (before.running || p.runs != before.runs)) {
        const int outcome = p.outcomeType == p.type && p.outcomePatrolId == p.patrolId
                                ? p.outcome
                                : PATROL_OUTCOME_STOPPED;
        RunEnded(p.type, outcome);
        // Every outcome numbered at or above PATROL_OUTCOME_CAMERA_LOGIN also counts as a failed
        // move.
        if (outcome >= PATROL_OUTCOME_CAMERA_LOGIN) MoveFailed();
    }
    const int64_t now = WallMicros();
    // Only the first move of a guard run is timed: moves grew, and either the run is new or it had
    // no moves before.
    if (*eventAtUs != 0 && p.type == PATROL_EXEC_GUARD && p.runMoves >= 1 &&
        p.moves > before.moves && (p.runs != before.runs || before.runMoves == 0)) {
        EventToMove(static_cast<double>(now - *eventAtUs) / 1e6);
        *eventAtUs = 0;
    }
    // An event left unmeasured for 30 s is dropped, so a later, unrelated run is not timed against
    // it.
    if (*eventAtUs != 0 && now - *eventAtUs > 30000000) *eventAtUs = 0;
}

void Metrics::RunStarted(int kind) {
    // Other kinds are ignored, which keeps the index within the two slots.
    if (kind == 0 || kind == 1) ++runsStarted_[kind];
}

void Metrics::RunEnded(int kind, int outcome) {
    if ((kind == 0 || kind == 1) && outcome >= 0 && outcome < kOutcomes)
        ++runsEnded_[kind][outcome];
}

void Metrics::EventToMove(double seconds) {
    int bucket = 0;
    while (bucket < kBucketCount && seconds > kBuckets[bucket]) ++bucket;
    ++latency_[bucket];
    // A negative duration adds nothing to the sum but is still counted in the first bucket.
    latencyMicros_ += static_cast<uint64_t>(seconds > 0 ? seconds * 1e6 : 0);
}

void Metrics::HttpRequest(int status) {
    // http_ has 600 slots, so codes outside 100–599 are not counted.
    if (status >= 100 && status < 600) ++http_[status];
}

std::string Metrics::Text(int owned) const {
    std::string out;
    Head(&out, "ptzpatrold_cameras_owned", "gauge", "Cameras this instance drives.");
    Line(&out, "ptzpatrold_cameras_owned", "", owned);
    Head(&out, "ptzpatrold_runs_started_total", "counter", "Patrol runs started, by kind.");
    for (int k = 0; k < 2; ++k)
        Line(&out, "ptzpatrold_runs_started_total", std::string("kind=\"") + kKinds[k] + "\"",
             static_cast<double>(runsStarted_[k].load()));
    Head(&out, "ptzpatrold_runs_ended_total", "counter", "Patrol runs ended, by kind and outcome.");
    for (int k = 0; k < 2; ++k)
        for (int o = 1; o < kOutcomes; ++o)
            Line(&out, "ptzpatrold_runs_ended_total",
                 std::string("kind=\"") + kKinds[k] + "\",outcome=\"" + PatrolOutcomeName(o) + "\"",
                 static_cast<double>(runsEnded_[k][o].load()));
    Head(&out, "ptzpatrold_moves_total", "counter", "Moves to a preset made.");
    Line(&out, "ptzpatrold_moves_total", "", static_cast<double>(moves_.load()));
    Head(&out, "ptzpatrold_moves_failed_total", "counter", "Moves the camera failed or refused.");
    Line(&out, "ptzpatrold_moves_failed_total", "", static_cast<double>(movesFailed_.load()));
    const char* histogram = "ptzpatrold_event_to_move_seconds";
    Head(&out, histogram, "histogram",
         "From a change of a camera's events to the first move of the guard run it started.");
    uint64_t count = 0;
    // Prometheus buckets are cumulative, so each line carries a running total. With latency_ {2,
    // 1, …}, le="0.01" shows 2 and le="0.025" shows 3. The +Inf line equals _count.
    for (int b = 0; b <= kBucketCount; ++b) {
        count += latency_[b].load();
        char bound[32];
        snprintf(bound, sizeof bound, "%g", b < kBucketCount ? kBuckets[b] : 0.0);
        Line(&out, std::string(histogram) + "_bucket",
             std::string("le=\"") + (b < kBucketCount ? bound : "+Inf") + "\"",
             static_cast<double>(count));
    }
    Line(&out, std::string(histogram) + "_sum", "",
         static_cast<double>(latencyMicros_.load()) / 1e6);
    Line(&out, std::string(histogram) + "_count", "", static_cast<double>(count));
    Head(&out, "ptzpatrold_snapshot_fetches_total", "counter", "Snapshots fetched from cameras.");
    Line(&out, "ptzpatrold_snapshot_fetches_total", "result=\"ok\"",
         static_cast<double>(snapshotsOk_.load()));
    Line(&out, "ptzpatrold_snapshot_fetches_total", "result=\"failed\"",
         static_cast<double>(snapshotsFailed_.load()));
    Head(&out, "ptzpatrold_database_errors_total", "counter",
         "Statements of the HTTP API that failed.");
    Line(&out, "ptzpatrold_database_errors_total", "", static_cast<double>(databaseErrors_.load()));
    Head(&out, "ptzpatrold_audit_failures_total", "counter",
         "Audit records (who did what) that could not be written.");
    Line(&out, "ptzpatrold_audit_failures_total", "", static_cast<double>(auditFailures_.load()));
    Head(&out, "ptzpatrold_history_pruned_total", "counter",
         "Audit records deleted by this instance for being older than --history-days.");
    Line(&out, "ptzpatrold_history_pruned_total", "", static_cast<double>(historyPruned_.load()));
    Head(&out, "ptzpatrold_http_requests_total", "counter",
         "HTTP requests answered, by status code.");
    // Only codes that have been seen are written, so a code never answered has no series.
    for (int s = 100; s < 600; ++s)
        if (http_[s].load() != 0)
            Line(&out, "ptzpatrold_http_requests_total", "code=\"" + std::to_string(s) + "\"",
                 static_cast<double>(http_[s].load()));
    // HeadMetricsText's lines are appended after this file's own families.
    return out + HeadMetricsText();
}

}  // namespace ptzd
