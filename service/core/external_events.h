// The guard's two events as they come from outside the camera: MQTT topics
// and the HTTP API's webhook (POST /api/v1/cameras/{id}/events/{1|2}). Each
// camera's event 1 and 2 are on or off with the time they last changed; a
// camera whose source for an event is 'mqtt:TOPIC' or 'webhook' reads it
// here instead of from its ONVIF event source (camera_work.cpp).
//
// Thread-safe: Set from the MQTT client's thread or the service's loop (a
// webhook request taken by the owner), Get and Changes from the loop. At
// most two entries per camera that ever got an event; Forget drops them.
#ifndef SERVICE_CORE_EXTERNAL_EVENTS_H
#define SERVICE_CORE_EXTERNAL_EVENTS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "protocol/event_source.h"

namespace ptzd {

class ExternalEvents {
public:
    struct Event {
        bool active = false;
        int64_t changedUs = 0;   // wall clock of the last change; 0: never set
        int64_t lastTrueUs = 0;  // wall clock it last went off; 0: never
        uint32_t alarms = 0;     // how often it went on
    };

    // Event `event` (1 or 2; others are ignored) of camera `camId` is now
    // `active`, said at `wallUs`. A change counts (Changes) and wakes
    // whoever waits (SetWake); the same status again changes nothing.
    void Set(int camId, int event, bool active, int64_t wallUs);
    Event Get(int camId, int event) const;
    void Forget(int camId);
    // Grows with every change: the loop compares it to see whether to look.
    uint64_t Changes() const { return changes_.load(); }
    // Called (outside the lock) after each change; set once, before any Set.
    void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }

private:
    mutable std::mutex mu_;
    std::map<std::pair<int, int>, Event> events_;  // (camId, event)
    std::atomic<uint64_t> changes_{0};
    std::function<void()> wake_;
};

}  // namespace ptzd

#endif  // SERVICE_CORE_EXTERNAL_EVENTS_H
