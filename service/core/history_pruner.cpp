// Pruning of the audit table (see history_pruner.h).
#include "history_pruner.h"

#include <syslog.h>

#include "metrics.h"
#include "protocol/audit.h"
#include "service_log.h"

namespace ptzd {

namespace {

// Each open and each statement gets a deadline ten seconds from when it starts, so a database that
// does not answer holds the pruner's thread for a bounded time per call.
constexpr auto kStatementBound = std::chrono::seconds(10);

}  // namespace

HistoryPruner::HistoryPruner(int days, CoreClock& clock, DbSession* session)
    : days_(days), clock_(clock), session_(session) {
    // With no session given, the pruner makes and owns its own, so session_ points at a live
    // session for the object's whole life.
    if (session_ == nullptr) {
        own_ = std::make_unique<PgDbSession>();
        session_ = own_.get();
    }
}

HistoryPruner::~HistoryPruner() {
    // If Stop gives up after its bound, the thread is still joinable, and this join waits for it
    // to end.
    Stop();
    if (thread_.joinable()) thread_.join();
}

bool HistoryPruner::Batch(int64_t cutoff, int64_t* deleted) {
    DbSession::Rows rows;
    std::string why;
    const auto deadline = DbSession::Clock::now() + kStatementBound;
    // A closed session is reopened first. A failed open, a failed statement, or an empty result
    // all count as a failed batch, and `why` carries the reason.
    if ((!session_->IsOpen() && !session_->Open(deadline, &why)) ||
        !session_->Exec(PruneAuditSql(cutoff, kBatch), deadline, &rows, &why) || rows.empty() ||
        rows[0].empty()) {
        Log(LOG_WARNING, "history: old records not pruned, tried again in %lld s: %s",
            static_cast<long long>(kRetryUs / 1000000), why.c_str());
        return false;
    }
    *deleted = atoll(rows[0][0].c_str());
    return true;
}

bool HistoryPruner::Schema() {
    // Success is remembered, so the check runs once. A failure is tried again on a later Turn,
    // kRetryUs on.
    if (schemaReady_) return true;
    DbSession::Rows rows;
    std::string why;
    const auto deadline = DbSession::Clock::now() + kStatementBound;
    if ((session_->IsOpen() || session_->Open(deadline, &why)) &&
        session_->Exec(kAuditSchemaCheckSql, deadline, &rows, &why) && !rows.empty() &&
        (rows[0][0] == "1" || session_->Exec(kAuditSchemaSql, deadline, nullptr, &why)))
        return schemaReady_ = true;
    Log(LOG_WARNING, "history: the audit table is not there and could not be made: %s",
        why.c_str());
    return false;
}

int64_t HistoryPruner::Turn() {
    const int64_t now = clock_.BootUs();
    if (now < nextUs_) return 0;
    if (!Schema()) {
        nextUs_ = now + kRetryUs;
        return 0;
    }
    // The cutoff is in wall-clock seconds: with 90 days and a wall time of 1,000,000,000 s, it is
    // 1,000,000,000 − 7,776,000 = 992,224,000.
    const int64_t cutoff = clock_.WallUs() / 1000000 - int64_t{days_} * 86400;
    int64_t total = 0;
    // This is set before the loop so a good turn comes back in an hour; a failed batch replaces it
    // with the shorter retry.
    nextUs_ = now + kEveryUs;
    for (int i = 0; i < kBatches; ++i) {
        int64_t deleted = 0;
        if (!Batch(cutoff, &deleted)) {
            nextUs_ = now + kRetryUs;
            break;
        }
        if (deleted < 0) break;  // another session prunes
        total += deleted;
        // A short batch means nothing older is left. A turn deletes at most kBatches × kBatch =
        // 100,000 records, and the rest wait for the next hour.
        if (deleted < kBatch) break;
    }
    if (total > 0) {
        TheMetrics().HistoryPruned(static_cast<uint64_t>(total));
        Log(LOG_INFO, "history: %lld records older than %d days pruned",
            static_cast<long long>(total), days_);
    }
    return total;
}

void HistoryPruner::Start() {
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mu_);
        while (!quit_) {
            // The mutex is released around Turn so that Stop can set quit_ and wait while a
            // statement runs.
            lock.unlock();
            Turn();
            lock.lock();
            cv_.wait_for(lock, std::chrono::minutes(1), [this] { return quit_; });
        }
        // ended_ lets Stop wait with a bound instead of blocking in join.
        ended_ = true;
        cv_.notify_all();
    });
}

bool HistoryPruner::Stop(int boundMs) {
    std::unique_lock<std::mutex> lock(mu_);
    quit_ = true;
    cv_.notify_all();
    // There is no thread when Start was never called, so there is nothing to wait for.
    if (!thread_.joinable()) return true;
    if (!cv_.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return ended_; }))
        return false;
    lock.unlock();
    thread_.join();
    return true;
}

}  // namespace ptzd
