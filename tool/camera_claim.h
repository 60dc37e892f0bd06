// ptzpatrol run and guard in this process: the camera taken in the owner
// table under the same lease as a ptzpatrold instance, for as long as the
// command drives it.
//
// The claim registers this process as a holder that is not balanced (the
// instances leave it out of their spread and never take its camera while
// its beat moves), takes the one camera if nobody holds it (a holder whose
// beat stood still for its lease is removed first, as the instances do),
// and then renews its lease every beat on a thread of its own. Every request
// to a camera passes the camera gate, open only until the lease's deadline:
// a process frozen or cut off from the database stops driving before anyone
// may take over. Once the lease lapses or the row is gone, the claim is lost
// for good (the command ends). Queued requests for the camera are refused
// while it is held, naming this process. Destroying the claim closes the
// gate and removes the row at once, so a waiting instance takes the camera
// without waiting for the lease; after kill -9 the instances remove it once
// its beat stood still for its lease.
#ifndef TOOL_CAMERA_CLAIM_H
#define TOOL_CAMERA_CLAIM_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "hostlib/db/pg_session.h"
#include "protocol/lease.h"

namespace ptztool {

class CameraClaim {
public:
    // Takes camera `camId`. Throws Error kBusy when a live holder has it (a
    // ptzpatrold instance: *byService set, when given, and the message names
    // it), kDbUnavailable or kDbError when the database fails.
    explicit CameraClaim(int camId, bool* byService = nullptr);
    ~CameraClaim();  // Release
    CameraClaim(const CameraClaim&) = delete;
    CameraClaim& operator=(const CameraClaim&) = delete;

    // Closes the gate, stops the renewals and removes the row (idempotent).
    void Release();
    // The lease lapsed or the row is gone: nothing may be sent to the camera.
    bool Lost() const { return lost_.load(); }
    // Why, for the command's error ("" while held).
    std::string LostWhy() const;

    // The camera gate of this process (HostSetCameraGate).
    static bool GateOpen();

private:
    bool Register(std::string* why);
    // True: taken; false: a live holder has it (*owner names it). Throws on database failures.
    bool TryTake(std::string* owner, bool* ownerBalanced);
    bool Renew();
    void Main();
    void Lose(const std::string& why);

    const int camId_;
    const ptzd::LeaseTimes times_;
    ptzd::HolderLease lease_;
    PgSession session_;
    int64_t id_ = 0;
    bool holding_ = false;  // the camera was taken (renewals check it is still ours)
    std::thread thread_;
    std::atomic<bool> lost_{false};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false;
    std::string lostWhy_;
};

}  // namespace ptztool

#endif  // TOOL_CAMERA_CLAIM_H
