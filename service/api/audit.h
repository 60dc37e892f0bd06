// Who did what through the HTTP API: a route marks the request it serves
// with one call (api::Audit), and once it is answered a record of it, with
// the request's acting name (RequestActor) and how it ended, goes to the
// audit table (protocol/audit.h) through an AuditWriter.
//
// A record never holds up or fails the request it records: the writer has a
// thread of its own and a queue of at most AuditWriter::kQueue records; a
// record beyond it, or one whose insert fails, is dropped, counted
// (ptzpatrold_audit_failures_total) and logged at most once a second.
#ifndef SERVICE_API_AUDIT_H
#define SERVICE_API_AUDIT_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/audit.h"

namespace ptzd {

class AuditWriter {
public:
    static constexpr size_t kQueue = 1024;
    // Writes one record; false: it failed (*error says why).
    using Write = std::function<bool(const AuditRecord&, std::string* error)>;
    // `write` null: an insert through the host layer's pool, after making
    // the table where it is missing.
    explicit AuditWriter(Write write = nullptr);
    ~AuditWriter();  // Stop
    AuditWriter(const AuditWriter&) = delete;
    AuditWriter& operator=(const AuditWriter&) = delete;

    // Queues `r` (its thread starts with the first); never waits.
    void Add(AuditRecord r);
    // Waits until every record queued is written or dropped, at most
    // `bound`; false when some still wait.
    bool Drain(std::chrono::milliseconds bound);
    // Writes what is queued within `bound`, drops the rest, ends the thread.
    void Stop(std::chrono::milliseconds bound = std::chrono::milliseconds(1000));

private:
    void Main();
    void Dropped(const std::string& why);

    const Write write_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<AuditRecord> queue_;  // guarded by mu_
    bool busy_ = false;              // a record is being written; guarded by mu_
    bool quit_ = false;              // guarded by mu_
    std::thread thread_;             // started by the first Add, under mu_
};

namespace api {
// Marks the request this thread serves as `action` on camera `camId` (0:
// none yet, see AuditCamera): once answered, it is recorded as accepted (a
// 2xx reply), failed (5xx) or refused (any other status), with the error's
// text as the reason. The one call a route makes, e.g.
//   api::Audit(AuditAction::kCameraAdd, camId);
void Audit(AuditAction action, int camId, const std::string& detail = "");
// Sets the marked request's camera or detail once the route knows it.
void AuditCamera(int camId);
void AuditDetail(const std::string& detail);
// Records the marked request of this thread, if any, answered with `status`
// and `body`, as `actor` ("" is "local"); clears the mark. The server's
// post-routing handler calls it (ServeApi).
void FinishAudit(AuditWriter& writer, const std::string& actor, int status,
                 const std::string& body);
}  // namespace api

}  // namespace ptzd

#endif  // SERVICE_API_AUDIT_H
