// Camera ownership among the ptzpatrold instances on one database, and the
// requests for the cameras this instance owns (see lease.h for the lease,
// protocol.h for the tables and channels).
//
// One thread with a database session of its own: it registers the instance,
// renews its lease every `beatMs`, listens for requests and changes, removes
// instances whose beat stood still for their lease and claims cameras
// nobody owns, sheds cameras beyond its share (the owner gives them up only
// once they run nothing), takes the requests for its cameras exactly once,
// and sends what the owner reports (request outcomes, progress, states).
//
// The camera gate (hostlib/camera/camera_gate.h) is open only until the
// lease deadline: a frozen or cut-off instance sends no request to a camera
// once another instance may have taken it. When the deadline passes the
// owner is told to stop driving every camera (Fence); when the lease is
// renewed again and the instance's row is still there, its cameras are
// adopted again; when the row is gone (the others took over), it registers
// anew and claims its share like a new instance.
//
// The server it reconnects to may be a promoted standby that lacks the last
// writes: ownership rows of cameras it drives that are gone fence it, rows it
// did not know of are adopted, and it claims no camera that looks free before
// the longest lease in the table has passed since it reconnected.
#ifndef SERVICE_CORE_OWNERSHIP_H
#define SERVICE_CORE_OWNERSHIP_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_clock.h"
#include "db_session.h"
#include "lease.h"
#include "outbox.h"
#include "protocol/protocol.h"

namespace ptzd {

// A request the owner took, with what the taking learnt.
struct TakenRequest {
    RequestRow row;
    int patrolCamId = -1;    // the camera of row.patrolId; -1 no such patrol
    int64_t holdMs = 0;      // hold: how long the camera is held from now
    std::string holdUntil;   // hold: until when (ISO 8601)
};

// What the ownership thread tells the owner of the cameras (the service).
// Called on the ownership thread: implementations queue and return.
class OwnerSink {
public:
    virtual ~OwnerSink() = default;
    // These cameras are this instance's now; holds: camera -> ms left (0 none).
    virtual void Adopt(const std::map<int, int64_t>& cameras) = 0;
    // The lease may have lapsed: stop driving every camera now, and call
    // Ownership::Stopped once none of them is in a call any more (the camera
    // gate stays shut until then, even when a lease is renewed or a new one
    // taken).
    virtual void Fence() = 0;
    // Give up `count` cameras that run nothing (at the end of a run when all
    // run one); report each with Ownership::Released once it is stopped.
    virtual void Shed(int count) = 0;
    virtual void Requests(std::vector<TakenRequest> requests) = 0;
    // Cameras, patrols or schedules changed: read the tables again.
    virtual void Reload() = 0;
};

class Ownership {
public:
    // `session`: the thread's database session (not owned); null: a
    // PostgreSQL session of its own.
    Ownership(const LeaseTimes& times, const std::string& name, OwnerSink* sink,
              CoreClock& clock = TheSystemClock(), DbSession* session = nullptr);
    ~Ownership();  // Stop
    Ownership(const Ownership&) = delete;
    Ownership& operator=(const Ownership&) = delete;

    void Start();
    // One pass of the thread's loop: fence or open the gate by the lease,
    // connect, beat when due, send the reports, wait for the next beat, a
    // notification or a wake-up. False: the loop ends (Stop was called).
    // The thread calls it; a test may call it instead of starting one.
    bool Turn();
    // Closes the camera gate (also done by Stop).
    static void CloseGate();
    // Leaves: closes the gate, then removes the instance's row (its cameras
    // free for the others at once). Call once the cameras are stopped. False
    // when the thread did not end within `boundMs` (a database call in
    // flight): it is left running, and the object must not be destroyed.
    bool Stop(int boundMs = 500);

    // From the owner, any thread: every camera stopped by the last Fence is gone.
    void Stopped();
    // From the owner, any thread; sent by the ownership thread in order:
    // request outcomes, events, statuses, cameras released.
    Outbox& Reports() { return outbox_; }
    void Released(const std::vector<int>& cameras) { outbox_.Released(cameras); }

    struct Info {
        int64_t id = 0;  // 0: not registered
        std::string name;
        bool leased = false;   // the lease is valid now
        int owned = 0;         // cameras held
        int live = 0;          // live instances, this one included
        int target = 0;        // this instance's share
        std::string error;     // the last database error; "" none since
        int64_t leaseLeftMs = 0;
    };
    Info Snapshot() const;

    // The camera gate: whether this process may send requests to cameras now.
    static bool GateOpen();
    // Whether it is open at `bootUs` (CLOCK_BOOTTIME, microseconds).
    static bool GateOpenAt(int64_t bootUs);

private:
    // The beat's reading of this instance's row and the tables.
    struct BeatRow {
        bool mine = false;      // the instance's row is still there
        std::string instances;  // "id:beat:leaseMs,..."
        int cameras = 0, free = 0;
        std::string ownedDigest;  // "count:sum" of the cameras it holds
        int queued = 0;           // requests queued for its cameras
    };

    void Main();
    bool Connect();
    void Beat();
    bool ReadBeat(int64_t sentUs, BeatRow* row);
    void TakenOver();
    bool ReadOwned(const BeatRow& row);
    // After the database went away (ownership_failover.cpp).
    void Reconnected();
    bool RowsLost(const std::set<int>& mine);
    bool ClaimsHeldOff(const std::vector<InstanceBeat>& instances, int64_t nowUs) const;
    void FailStaleRuns();
    void Balance(const BeatRow& row, int64_t nowUs);
    bool Register();
    void Claim(int count, const std::map<int64_t, int64_t>& dead);
    void AdoptMine(const std::string& where);
    void TakeRequests();
    bool Hold(TakenRequest* t);
    void Flush();
    bool SendBatch(Outbox::Batch* batch);
    void ForgetReleased(const std::vector<int>& released);
    void FenceNow(const char* why);
    void OpenGate();
    void Wake();
    void WaitForWake(int ms);
    void Failed(const std::string& why);  // keeps the session's error for Snapshot
    void Notify(const nlohmann::json& event) { outbox_.Notify(event); }
    std::string Me() const { return std::to_string(id_); }

    const LeaseTimes times_;
    const std::string name_;
    OwnerSink* const sink_;
    CoreClock& clock_;
    DbSession* session_ = nullptr;  // the ownership thread's
    std::unique_ptr<DbSession> ownSession_;
    HolderLease lease_;
    InstanceWatch watch_;
    int wakeFd_ = -1;
    std::thread thread_;
    Outbox outbox_;

    // Ownership thread only.
    int64_t id_ = 0;
    bool fenced_ = true;      // the owner was told to stop, or never adopted
    std::set<int> owned_;     // cameras this instance holds in the table
    std::string ownedDigest_; // "count:sum" as last read
    int64_t nextBeatUs_ = 0;
    int64_t freeSinceUs_ = 0;  // cameras have been free since; 0 none free
    int shedAsked_ = 0;        // cameras the owner was asked to give up, not yet released
    bool connectedBefore_ = false;
    int64_t reconnectedUs_ = 0;  // the session came back after a loss then; 0 never
    // A fence's cameras may still be in a call: the gate stays shut. Set by
    // the ownership thread, cleared by Stopped.
    std::atomic<bool> fenceHolds_{false};

    // Between the threads. Guarded by mu_.
    mutable std::mutex mu_;
    bool quit_ = false;
    bool exited_ = false;
    std::condition_variable exitCv_;
    Info info_;
};

}  // namespace ptzd

#endif  // SERVICE_CORE_OWNERSHIP_H
