// The tool's claim of one camera under a lease (see camera_claim.h).
#include "camera_claim.h"

#include <time.h>

#include <chrono>

#include "hostlib/camera/camera_gate.h"
#include "protocol/protocol.h"
#include "tool.h"

namespace ptztool {
namespace {

using Steady = std::chrono::steady_clock;

// The lease deadline this process's camera gate checks (CLOCK_BOOTTIME, µs).
std::atomic<int64_t> gDeadlineUs{0};

// Boot-clock microseconds: 12 s and 345678000 ns give 12345678. This clock keeps counting while
// the machine is suspended, so a resumed process finds its lease already past.
int64_t BootUs() {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A steady-clock deadline `us` microseconds from now, used as the time limit for each database
// call.
Steady::time_point InUs(int64_t us) { return Steady::now() + std::chrono::microseconds(us); }

// One second for each statement; opening the session in the constructor is allowed five times
// this.
constexpr int64_t kStatementUs = 1000 * 1000;

}  // namespace

// A deadline of 0 closes the gate, because BootUs is positive. The acquire load pairs with the
// release stores in the constructor, Renew, Lose and Release.
bool CameraClaim::GateOpen() { return BootUs() < gDeadlineUs.load(std::memory_order_acquire); }

// Steps in order: open the session, register this process's instance row, take the camera. If
// taking fails, Release removes the registered row before the error is thrown again. The gate
// opens and renewals start only once the camera is held.
CameraClaim::CameraClaim(int camId, bool* byService) : camId_(camId), lease_(times_) {
    std::string why;
    if (session_.Open(InUs(5 * kStatementUs), &why) != 0)
        throw Error{kDbUnavailable, "cannot take camera " + std::to_string(camId) + ": " + why};
    if (!Register(&why))
        throw Error{kDbError, "registering this process as the camera's driver failed: " + why};
    try {
        std::string owner;
        bool balanced = false;
        if (!TryTake(&owner, &balanced)) {
            if (byService != nullptr) *byService = balanced;
            throw Error{kBusy, "camera " + std::to_string(camId) + " is driven by " + owner};
        }
    } catch (...) {
        Release();
        throw;
    }
    // Set before the thread starts, so every Renew on that thread checks ownership; during TryTake
    // it is still false.
    holding_ = true;
    gDeadlineUs.store(lease_.DeadlineUs(), std::memory_order_release);
    HostSetCameraGate(&CameraClaim::GateOpen);
    thread_ = std::thread(&CameraClaim::Main, this);
}

CameraClaim::~CameraClaim() { Release(); }

bool CameraClaim::Register(std::string* why) {
    PgSession::Rows rows;
    // The lease is counted from when the statement was sent, not from when it was answered, so the
    // local deadline falls no later than the lease the database granted.
    const int64_t sent = BootUs();
    if (session_.Exec(ptzd::RegisterSql(PgSession::Literal("ptzpatrol " + ptzd::ProcessName()),
                                        times_.leaseMs, false),
                      InUs(kStatementUs), &rows, why) != 0 ||
        rows.empty())
        return false;
    id_ = atoll(rows[0][0].c_str());
    lease_.Renewed(sent);
    return true;
}

// Takes the camera when it is free; else watches its holder's beat (renewing
// this process's own) until the beat moves (live: false) or stands still for
// the holder's lease (removed, and the camera taken).
bool CameraClaim::TryTake(std::string* owner, bool* ownerBalanced) {
    // Up to three attempts. Each one ends when the holder leaves, is replaced or is removed; after
    // the third, the camera counts as gone.
    const std::string me = std::to_string(id_), cam = std::to_string(camId_);
    for (int attempt = 0; attempt < 3; ++attempt) {
        PgSession::Rows rows;
        std::string why;
        // The insert happens under the ownership lock and only if nobody owns the camera. It
        // returns no row either when someone holds it or when there is no such camera; in the
        // second case the holder query finds nothing, and three rounds end in kUnknownId.
        if (session_.Exec(std::string(ptzd::kOwnershipLock) +
                              "\nINSERT INTO camera_owner (camId, instance) SELECT id, " + me +
                              " FROM camera WHERE id = " + cam +
                              " AND NOT EXISTS (SELECT 1 FROM camera_owner WHERE camId = " + cam +
                              ") RETURNING camId;",
                          InUs(kStatementUs), &rows, &why) != 0)
            throw Error{kDbError, "taking camera " + cam + " failed: " + why};
        if (!rows.empty()) return true;
        const std::string holder =
            "SELECT i.id, i.beat, i.leaseMs, i.name, i.balanced::int FROM camera_owner o JOIN "
            "ptz_instance i ON i.id = o.instance WHERE o.camId = " + cam + ";";
        if (session_.Exec(holder, InUs(kStatementUs), &rows, &why) != 0)
            throw Error{kDbError, "reading the holder of camera " + cam + " failed: " + why};
        if (rows.empty()) continue;  // it left meanwhile
        const ptzd::InstanceBeat seen{atoll(rows[0][0].c_str()), atoll(rows[0][1].c_str()),
                                      atoi(rows[0][2].c_str()), rows[0][4] == "1"};
        *ownerBalanced = seen.balanced;
        *owner = std::string(seen.balanced ? "ptzpatrold instance " : "holder ") +
                 std::to_string(seen.id) + " (" + rows[0][3] + ")";
        ptzd::InstanceWatch watch;
        watch.Observe({seen}, BootUs());
        // Bounded: the holder's lease and two beats, looked at four times a beat.
        const int looks = (seen.leaseMs + 2 * times_.beatMs) / (times_.beatMs / 4) + 1;
        for (int look = 0; look < looks; ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(times_.beatMs / 4));
            // This process's own lease is renewed while it waits, so waiting out a dead holder
            // does not cost it its own row.
            if (!Renew()) throw Error{kDbUnavailable, "cannot take camera " + cam + ": " + LostWhy()};
            if (session_.Exec(holder, InUs(kStatementUs), &rows, &why) != 0)
                throw Error{kDbError, "reading the holder of camera " + cam + " failed: " + why};
            if (rows.empty() || atoll(rows[0][0].c_str()) != seen.id) break;  // gone: try again
            // Any change of the beat means the holder lives; the caller gets false and throws
            // kBusy.
            if (atoll(rows[0][1].c_str()) != seen.beat) return false;       // it beats: live
            const int64_t now = BootUs();
            watch.Observe({seen}, now);
            // The beat has not moved since `seen`; the holder counts as dead only once
            // InstanceWatch has seen it still for the holder's lease.
            if (watch.Dead(now).count(seen.id) == 0) continue;
            // The dead holder is removed under the same lock as the insert, then the loop breaks
            // to try the insert again.
            if (session_.Exec(std::string(ptzd::kOwnershipLock) + "\n" + ptzd::RemoveDeadSql(watch.Dead(now)),
                              InUs(kStatementUs), nullptr, &why) != 0)
                throw Error{kDbError, "removing the holder of camera " + cam + " failed: " + why};
            break;
        }
    }
    throw Error{kUnknownId, "camera " + cam + " could not be taken (is it still there?)"};
}

// Raises the beat and refuses the requests queued for the camera meanwhile;
// false once the claim is lost.
bool CameraClaim::Renew() {
    // Loss is permanent: once lost, every later renewal returns false without touching the
    // database.
    if (lost_) return false;
    const std::string me = std::to_string(id_), cam = std::to_string(camId_);
    const int64_t sent = BootUs();
    std::string why;
    // A closed session is reopened. While the lease is still valid, failing to reach the database
    // is tolerated and the claim still counts as held.
    if (!session_.IsOpen() && session_.Open(InUs(kStatementUs), &why) != 0) {
        if (!lease_.Valid(BootUs())) Lose("the database could not be reached to renew its lease: " + why);
        return !lost_;
    }
    const std::string result = "camera " + cam + " is driven by ptzpatrol " + ptzd::ProcessName() +
                               " in its own process";
    // One statement that raises this process's beat and, only if its row still exists, refuses the
    // camera's queued requests and sends a notification for each. It returns three counts: own
    // row, own ownership of the camera, and refusals.
    const std::string sql =
        "WITH me AS (UPDATE ptz_instance SET beat = beat + 1, seen = clock_timestamp() WHERE id = " +
        me + " RETURNING id), refused AS (UPDATE camera_request SET state = 'refused', result = " +
        PgSession::Literal(result) + ", instance = " + me +
        ", updated = clock_timestamp() WHERE camId = " + cam +
        " AND state = 'queued' AND EXISTS (SELECT 1 FROM me) RETURNING id, camId, state, result, "
        "outcome) SELECT (SELECT count(*) FROM me), (SELECT count(*) FROM camera_owner WHERE camId "
        "= " + cam + " AND instance = " + me + "), (SELECT count(pg_notify('" + ptzd::kEventChannel +
        "', json_build_object('k', 'req', 'id', r.id, 'cam', r.camId, 'state', r.state, 'result', "
        "r.result, 'outcome', r.outcome)::text)) FROM refused r);";
    PgSession::Rows rows;
    // The time limit is whatever lease time is left, but at least 100 ms, so a renewal can still
    // finish inside the lease.
    const int64_t left = lease_.DeadlineUs() - sent;
    if (session_.Exec(sql, InUs(std::max<int64_t>(left, 100 * 1000)), &rows, &why) != 0 ||
        rows.size() != 1 || rows[0].size() != 3) {
        if (!lease_.Valid(BootUs())) Lose("its lease could not be renewed in time: " + why);
        return !lost_;
    }
    // This process's own row is gone, for example because someone else found its beat standing
    // still and removed it.
    if (rows[0][0] != "1") {
        Lose("its lease lapsed and its row was removed");
    } else if (holding_ && rows[0][1] != "1") {
        Lose("the camera was removed");
    } else {
        // The lease is extended from the time the statement was sent; the gate's deadline follows
        // it only while the camera is held.
        lease_.Renewed(sent);
        // Open only while the camera is held; never again once lost: a
        // taken-over holder must not drive again.
        if (!lost_ && holding_) gDeadlineUs.store(lease_.DeadlineUs(), std::memory_order_release);
    }
    return !lost_;
}

void CameraClaim::Main() {
    auto next = Steady::now();
    for (;;) {
        next += std::chrono::milliseconds(times_.beatMs);
        {
            std::unique_lock<std::mutex> lock(mu_);
            // Returns at once when Release has set quit_; otherwise this thread wakes at the next
            // beat. quit_ is read under mu_.
            if (cv_.wait_until(lock, next, [this] { return quit_; })) return;
        }
        if (!Renew()) return;
        // Beats are scheduled from the previous target, not from when a renewal ended, so they do
        // not drift. With a 2000 ms beat and a renewal that ends 300 ms after `next`, the next
        // wait is counted from now.
        next = std::max(next, Steady::now());  // a late renewal: the next a beat after it
    }
}

void CameraClaim::Lose(const std::string& why) {
    // The gate is closed before the lock is taken, so no request passes once loss is decided.
    gDeadlineUs.store(0, std::memory_order_release);
    std::lock_guard<std::mutex> lock(mu_);
    // Keeps the first reason; later losses only set the flag.
    if (lostWhy_.empty()) lostWhy_ = why;
    lost_ = true;
}

std::string CameraClaim::LostWhy() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lostWhy_;
}

void CameraClaim::Release() {
    // The gate closes first. Then the renewal thread is stopped and joined before the session is
    // used here, so the thread and this method never use the session at the same time.
    gDeadlineUs.store(0, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Returns here when this is a second call, or when registering never gave an id.
    if (id_ == 0) return;
    // If leaving fails, the error is ignored and the row stays until its beat has stood still for
    // its lease.
    if (session_.IsOpen() || session_.Open(InUs(kStatementUs)) == 0)
        session_.Exec(ptzd::LeaveSql(id_), InUs(kStatementUs));
    id_ = 0;
}

}  // namespace ptztool
