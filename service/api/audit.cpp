// The HTTP API's audit records and their writer (see audit.h).
#include "audit.h"

#include <syslog.h>

#include <nlohmann/json.hpp>

#include "host/database.h"
#include "service/core/metrics.h"
#include "service/core/service_log.h"

namespace ptzd {

namespace {

using Steady = std::chrono::steady_clock;

// The mark of the request this worker thread serves.
struct Mark {
    // Set by Audit and cleared by FinishAudit; the mark is thread_local, so each worker thread
    // marks only the request it is serving.
    bool set = false;
    AuditRecord record;
};
thread_local Mark tMark;

// The default write: the schema is ensured before each insert, and a failed insert reports a fixed
// reason.
bool InsertRecord(const AuditRecord& r, std::string* error) {
    if (!EnsureAuditSchema(error)) return false;
    if (OvDBExecute(AuditInsertSql(r)) == 0) return true;
    *error = "the insert failed";
    return false;
}

}  // namespace

AuditWriter::AuditWriter(Write write) : write_(write ? std::move(write) : Write(InsertRecord)) {}

AuditWriter::~AuditWriter() { Stop(); }

void AuditWriter::Add(AuditRecord r) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // At most kQueue records wait; past that, or once Stop has run, the record is dropped and
        // counted. The writer thread starts with the first record accepted.
        if (!quit_ && queue_.size() < kQueue) {
            queue_.push_back(std::move(r));
            if (!thread_.joinable()) thread_ = std::thread([this] { Main(); });
            cv_.notify_all();
            return;
        }
    }
    Dropped(std::string("more than ") + std::to_string(kQueue) + " records waiting");
}

bool AuditWriter::Drain(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mu_);
    // busy_ covers the record taken off the queue but still being written, so true means every
    // accepted record was written or dropped.
    return cv_.wait_for(lock, bound, [this] { return queue_.empty() && !busy_; });
}

void AuditWriter::Stop(std::chrono::milliseconds bound) {
    Drain(bound);
    {
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
        // Records still waiting after the bound are counted as failed and discarded; the join then
        // waits for any write in progress.
        for (size_t n = queue_.size(); n > 0; --n) TheMetrics().AuditFailed();
        queue_.clear();
        cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void AuditWriter::Main() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return;
        AuditRecord r = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        // The lock is released for the write, so Add does not wait on the database.
        lock.unlock();
        std::string why;
        if (!write_(r, &why)) Dropped(why);
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

void AuditWriter::Dropped(const std::string& why) {
    TheMetrics().AuditFailed();
    static std::mutex mu;
    static Steady::time_point last;
    std::lock_guard<std::mutex> lock(mu);
    // Every drop is counted, but the statics are shared by all writers, so the log is written at
    // most once a second in all.
    if (Steady::now() - last < std::chrono::seconds(1)) return;
    last = Steady::now();
    Log(LOG_ERR, "audit: a record of who did what was not written: %s", why.c_str());
}

namespace api {

void Audit(AuditAction action, int camId, const std::string& detail) {
    tMark.set = true;
    tMark.record = AuditRecord{};
    tMark.record.action = action;
    tMark.record.camId = camId;
    tMark.record.detail = detail;
}

// Changes the current mark only; without an earlier Audit call FinishAudit ignores it.
void AuditCamera(int camId) { tMark.record.camId = camId; }

void AuditDetail(const std::string& detail) { tMark.record.detail = detail; }

void FinishAudit(AuditWriter& writer, const std::string& actor, int status,
                 const std::string& body) {
    // Only a request marked by Audit is recorded, and only once.
    if (!tMark.set) return;
    tMark.set = false;
    AuditRecord r = std::move(tMark.record);
    r.actor = actor.empty() ? "local" : actor;
    // For example 201 is accepted, 404 refused and 503 failed; the reason is the body's "error"
    // string, else "HTTP 404" and the like, since a body that is not JSON parses to a discarded
    // value.
    r.outcome = status >= 200 && status < 300 ? AuditOutcome::kAccepted
                : status >= 500               ? AuditOutcome::kFailed
                                              : AuditOutcome::kRefused;
    if (r.outcome != AuditOutcome::kAccepted) {
        const nlohmann::json error = nlohmann::json::parse(body, nullptr, false);
        r.reason = error.is_object() && error.contains("error") && error["error"].is_string()
                       ? error["error"].get<std::string>()
                       : "HTTP " + std::to_string(status);
    }
    writer.Add(std::move(r));
}

}  // namespace api

}  // namespace ptzd
