// Makes the audit table (protocol/audit.h) where it is missing (the service's
// own schema check, as `ptzpatrol init-db` does) and keeps it to the last
// --history-days days:
// once an hour, records stamped before that many days ago by the wall clock
// are deleted, the oldest first, in batches of kBatch (at most kBatches a
// turn, so an hour's work never holds the table long). One session of the
// whole installation prunes at a time (a transaction advisory lock): an
// instance that finds another pruning leaves it to it until its next hour.
// A failed statement is tried again after kRetryUs.
//
// Times come from a CoreClock and statements go through a DbSession, so a
// test runs it on a clock it moves.
#ifndef SERVICE_CORE_HISTORY_PRUNER_H
#define SERVICE_CORE_HISTORY_PRUNER_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core_clock.h"
#include "db_session.h"

namespace ptzd {

class HistoryPruner {
public:
    static constexpr int kDefaultDays = 90;
    static constexpr int kBatch = 1000;
    static constexpr int kBatches = 100;
    static constexpr int64_t kEveryUs = INT64_C(3600) * 1000000;
    static constexpr int64_t kRetryUs = INT64_C(300) * 1000000;

    // `session`: not owned; null: a PostgreSQL session of its own.
    HistoryPruner(int days, CoreClock& clock = TheSystemClock(), DbSession* session = nullptr);
    ~HistoryPruner();  // Stop (waits as long as it takes)
    HistoryPruner(const HistoryPruner&) = delete;
    HistoryPruner& operator=(const HistoryPruner&) = delete;

    // Prunes when due; the records deleted (0 when not due, or another prunes).
    int64_t Turn();
    // A thread that calls Turn every minute, the first at once.
    void Start();
    // Ends the thread; false when a statement kept it past `boundMs`: it is
    // left running, and the object must not be destroyed.
    bool Stop(int boundMs = 500);

private:
    bool Schema();  // makes the audit table where it is missing
    bool Batch(int64_t cutoff, int64_t* deleted);

    const int days_;
    CoreClock& clock_;
    DbSession* session_;
    std::unique_ptr<DbSession> own_;
    int64_t nextUs_ = 0;        // BootUs of the next prune (Turn's thread only)
    bool schemaReady_ = false;  // the audit table is there (Turn's thread only)

    std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false;   // guarded by mu_
    bool ended_ = false;  // the thread is done; guarded by mu_
    std::thread thread_;
};

}  // namespace ptzd

#endif  // SERVICE_CORE_HISTORY_PRUNER_H
