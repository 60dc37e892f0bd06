// ptzpatrold's counters, kept as atomics by whoever sees the thing happen
// and exported by GET /metrics in the Prometheus text format 0.0.4. Labels
// have few values (no camera ids): kinds of runs, outcomes, status codes.
#ifndef SERVICE_CORE_METRICS_H
#define SERVICE_CORE_METRICS_H

#include <atomic>
#include <cstdint>
#include <string>

#include "executor/patrolExecutor.h"

namespace ptzd {

class Metrics {
public:
    // What an executor did from progress `before` to `now`: the runs started
    // and ended, the moves, the failed moves, and the first move of a guard
    // run after an event changed at *eventAtUs (wall clock; cleared once
    // measured, or after 30 s without a run).
    void Progress(const PATROL_RUN_PROGRESS& before, const PATROL_RUN_PROGRESS& now,
                  int64_t* eventAtUs);
    // Runs of this instance's executors: kind 0 guard, 1 direct.
    void RunStarted(int kind);
    // `outcome`: PatrolOutcomeName of how it ended.
    void RunEnded(int kind, int outcome);
    void Moves(unsigned int count) { moves_ += count; }
    void MoveFailed() { ++movesFailed_; }
    // From a change of a camera's events to the first move of the guard run it started.
    void EventToMove(double seconds);
    void SnapshotFetch(bool ok) { ++(ok ? snapshotsOk_ : snapshotsFailed_); }
    void DatabaseError() { ++databaseErrors_; }
    void HttpRequest(int status);
    // Audit records that could not be written (dropped), and records pruned.
    void AuditFailed() { ++auditFailures_; }
    void HistoryPruned(uint64_t rows) { historyPruned_ += rows; }

    // The text of GET /metrics; `owned`: cameras this instance owns now.
    std::string Text(int owned) const;

    // Bounds of the event-to-move histogram, in seconds.
    static constexpr double kBuckets[] = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    static constexpr int kBucketCount = sizeof kBuckets / sizeof kBuckets[0];
    static constexpr int kOutcomes = 8;  // PATROL_OUTCOME_NONE ... _MOVE_FAILED

private:
    std::atomic<uint64_t> runsStarted_[2] = {};
    std::atomic<uint64_t> runsEnded_[2][kOutcomes] = {};
    std::atomic<uint64_t> moves_{0}, movesFailed_{0};
    std::atomic<uint64_t> latency_[kBucketCount + 1] = {};  // the last: above every bound
    std::atomic<uint64_t> latencyMicros_{0};
    std::atomic<uint64_t> snapshotsOk_{0}, snapshotsFailed_{0};
    std::atomic<uint64_t> databaseErrors_{0};
    std::atomic<uint64_t> http_[600] = {};  // by status code
    std::atomic<uint64_t> auditFailures_{0}, historyPruned_{0};
};

// The process's counters.
Metrics& TheMetrics();

}  // namespace ptzd

#endif  // SERVICE_CORE_METRICS_H
