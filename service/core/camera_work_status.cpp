// One owned camera's status: what the status request, the camera_state
// table and the "camera" events carry (see camera_work.h).
#include <sys/time.h>

#include "camera_work.h"
#include "host/timer.h"
#include "protocol/events.h"
#include "service_log.h"

namespace ptzd {

namespace {

using nlohmann::json;

// Zero or a negative count means "never" and becomes JSON null; otherwise the microseconds are cut
// to whole seconds and shown as local ISO time, so 1500000 shows the local time of second 1.
json IsoOrNull(int64_t micros) {
    return micros > 0 ? json(LocalIso(static_cast<time_t>(micros / 1000000))) : json(nullptr);
}

}  // namespace

json CameraWork::Status() const {
    json j = {{"camera", id_},
              {"host", record_.host},
              {"port", record_.port},
              {"vendor", record_.vendor},
              {"entries", entries_.size()}};
    // The entry and its window appear only while one is in force and the camera still has schedule
    // entries; otherwise "entry" is null, so readers can tell the two cases apart.
    if (inForce_ && !entries_.empty()) {
        // The shape of the API's schedule entries, and when this one holds.
        j["entry"] = EntryToJson(entry_);
        j["entry"]["since"] = LocalIso(since_);
        j["entry"]["until"] = LocalIso(until_);
    } else {
        j["entry"] = nullptr;
    }
    // Without a guard object, "none" means the camera has no schedule entries at all, and
    // "stopped" means it has entries but nothing guards them.
    j["guard"] = guard_ ? GuardStateName(guard_->GetState()) : entries_.empty() ? "none" : "stopped";
    j["guardInit"] = {{"repeat", repeat_}, {"pause", pause_}, {"eventValid", eventValid_}};
    // A zero holdUntilUs_ marks "no hold", so the shown until/by pair exists only while a hold is
    // set.
    j["hold"] = holdUntilUs_ != 0 ? json{{"until", holdUntil_}, {"by", holder_}} : json(nullptr);
    // Without an executor the run is taken from NoRun(), so "run" always has the same shape.
    const PATROL_RUN_PROGRESS p =
        executor_ ? executor_->GetRunProgress() : NoRun();
    // The run as the event records carry it, and when the latest request
    // ended (its run, or its load); outcome null before any.
    j["run"] = ProgressToJson(p);
    // The outcome time is rebuilt as microseconds from seconds and microseconds; for example
    // tv_sec 10 and tv_usec 250000 give 10250000, which shows the local time of second 10.
    if (p.outcome != PATROL_OUTCOME_NONE)
        j["run"]["outcome"]["time"] = IsoOrNull(static_cast<int64_t>(p.outcomeTime.tv_sec) * 1000000 +
                                                p.outcomeTime.tv_usec);
    json events = {{"source", events_ ? "onvif" : "none"}};
    // Both reads start zeroed and st is default-built, so a camera without an ONVIF source reports
    // nothing present and takes reachable and subscribed from the defaults.
    EVENT_STATUS read[2] = {{}, {}};
    onvif::EventSourceStatus st;
    if (events_) {
        events_->Read(&read[0], &read[1]);
        st = events_->Status();
    }
    events["reachable"] = st.reachable;
    events["subscribed"] = st.subscribed;
    const onvif::EventInfo* info[2] = {&st.first, &st.second};
    const char* names[2] = {"first", "second"};
    for (int i = 0; i < 2; ++i) {
        // "present" needs the event active and its timestamp inside the guard's validity window,
        // eventValid_ seconds scaled to microseconds.
        events[names[i]] = {
            {"known", info[i]->known},
            {"state", info[i]->value},
            {"present", read[i].active == 1 &&
                            IsTimeStampValid(read[i].timestamp, eventValid_ * 1000000) == 1},
            {"alarms", info[i]->alarms},
            {"lastChange", IsoOrNull(info[i]->lastChangeUs)}};
    }
    j["events"] = events;
    // Without a head object a fixed object with the same keys, all null but "state", keeps the
    // status shape stable for its readers.
    j["head"] = head_ ? head_->Status()
                      : json{{"state", "unknown"}, {"preset", nullptr}, {"name", nullptr},
                             {"since", nullptr}, {"pan", nullptr}, {"tilt", nullptr}, {"zoom", nullptr}};
    j["lastError"] = lastError_.empty() ? json(nullptr) : json(lastError_);
    j["lastErrorTime"] = IsoOrNull(lastErrorUs_);
    return j;
}

// Returns true on the first call and whenever the key differs from the last one stored; the new
// key is stored, so a second call with nothing moved returns false.
bool CameraWork::StatusChanged() {
    // The parts of the status that move, cheaply: the JSON is made only when
    // one of them did.
    const PATROL_RUN_PROGRESS p =
        executor_ ? executor_->GetRunProgress() : NoRun();
    // A missing guard counts as state -1, and the "|" and "." separators keep neighbouring numbers
    // apart, so runs 1 and moves 23 do not read like runs 12 and moves 3.
    std::string key = std::to_string(guard_ ? guard_->GetState() : -1) + "|" +
                      std::to_string(p.runs) + "." + std::to_string(p.moves) + "." +
                      std::to_string(p.running) + "|" + std::to_string(lastErrorUs_) + "|" +
                      holdUntil_ + "|" + std::to_string(entry_.id) + "." + std::to_string(since_) +
                      "." + std::to_string(inForce_) + "|" + std::to_string(entries_.size()) + "|" +
                      record_.host + ":" + std::to_string(record_.port);
    // The event part is added only when an ONVIF source exists; its flags and counts are run
    // together without separators.
    if (events_) {
        const onvif::EventSourceStatus st = events_->Status();
        key += "|" + std::to_string(st.subscribed) + std::to_string(st.reachable) +
               std::to_string(st.first.value) + std::to_string(st.first.alarms) +
               std::to_string(st.second.value) + std::to_string(st.second.alarms);
    }
    if (head_) key += "|" + head_->Key();
    if (key == statusKey_) return false;
    statusKey_ = std::move(key);
    return true;
}

}  // namespace ptzd
