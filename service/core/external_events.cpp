// Events from outside the camera (see external_events.h).
#include "external_events.h"

namespace ptzd {

// The first Set of an event always counts, even when it is off; later it counts only when the
// state flips. alarms counts the turns on and lastTrueUs stamps the turns off. The wake call runs
// after the lock is released.
void ExternalEvents::Set(int camId, int event, bool active, int64_t wallUs) {
    if (event != 1 && event != 2) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        Event& e = events_[{camId, event}];
        if (e.changedUs != 0 && e.active == active) return;
        e.active = active;
        e.changedUs = wallUs;
        if (active) ++e.alarms;
        if (!active) e.lastTrueUs = wallUs;
        ++changes_;
    }
    if (wake_) wake_();
}

ExternalEvents::Event ExternalEvents::Get(int camId, int event) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = events_.find({camId, event});
    return it == events_.end() ? Event{} : it->second;
}

// Both events are dropped, so Get returns the default for this camera afterwards.
void ExternalEvents::Forget(int camId) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.erase({camId, 1});
    events_.erase({camId, 2});
}

}  // namespace ptzd
