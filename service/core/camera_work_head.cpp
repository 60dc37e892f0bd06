// One owned camera's head: its settings, looks, park, drift holds and the
// move and preset requests (see camera_work.h and camera_head.h).
#include <syslog.h>

#include "camera_work.h"
#include "service_log.h"

namespace ptzd {

HeadActivity CameraWork::Activity() const {
    HeadActivity a;
    a.bootUs = ctx_.clock.BootUs();
    a.wallUs = ctx_.clock.WallUs();
    a.guarded = !entries_.empty();
    a.held = holdUntilUs_ != 0;
    // An event action's move is ours too: no drift is seen in it, no park during it.
    a.running = RunsPatrol() || action_.has_value();
    return a;
}

void CameraWork::HeadUpdate(const World::Camera& world) {
    if (!ctx_.head) return;
    if (!head_) head_ = std::make_unique<CameraHead>(*ctx_.head, id_);
    head_->Configure(world.record, world.recordError.empty(), world.head);
}

void CameraWork::HeadTick() {
    if (head_ && !leaving_) head_->Tick(Activity());
}

void CameraWork::HeadWatch() {
    if (!head_) return;
    const std::string holder = head_->Watch(Activity());
    if (holder.empty() || leaving_) return;
    // Someone steered the camera elsewhere: it is theirs for the manual-hold time.
    const int seconds = head_->Settings().manualHold;
    Log(LOG_NOTICE, "camera %d: %s: held for %d s", id_, holder.c_str(), seconds);
    HoldFor(seconds * 1000LL, "", holder);
    ctx_.outbox.Held(id_, seconds, holder);
}

void CameraWork::ServeHead(const TakenRequest& t) {
    const RequestRow& r = t.row;
    if (!head_) {
        ctx_.outbox.Answer(r.id, id_, RequestState::kRefused, "this service does not move heads");
        return;
    }
    if (!recordError_.empty()) {
        ctx_.outbox.Answer(r.id, id_, RequestState::kFailed, recordError_);
        return;
    }
    if (head_->Serve(t, ctx_.clock.BootUs()) != CameraHead::Served::kSteer) return;
    // The operator steers: the camera is theirs for the manual-hold time,
    // renewed with each move.
    const int seconds = head_->Settings().manualHold;
    if (seconds <= 0) return;
    const std::string who = r.actor.empty() ? r.sender : r.actor;
    Log(LOG_INFO, "camera %d: request %lld: manual move by %s", id_, static_cast<long long>(r.id),
        who.c_str());
    HoldFor(seconds * 1000LL, "", who);
    ctx_.outbox.Held(id_, seconds, who);
}

}  // namespace ptzd
