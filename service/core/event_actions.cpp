// One owned camera's events from their sources, and its event actions (see
// camera_work.h).
#include <syslog.h>

#include <algorithm>

#include "camera_work.h"
#include "host/timer.h"
#include "protocol/words.h"
#include "service_log.h"

namespace ptzd {

namespace {

using nlohmann::json;

// A source text that does not parse counts as kNone, so the event is not read at all.
EventSourceKind KindOf(const std::string& source) {
    return ParseEventSource(source).value_or(EventSourceKind::kNone);
}

// Splits microseconds into seconds and the rest; for example 2500000 becomes 2 s and 500000 µs.
timeval Timeval(int64_t us) {
    timeval t;
    t.tv_sec = static_cast<time_t>(us / 1000000);
    t.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return t;
}

// The guard's view of an event from outside: present while on, and from when
// it went off as the ONVIF source gives it (the guard's validity window applies).
EVENT_STATUS StatusOf(const ExternalEvents::Event& e, int64_t nowUs) {
    // reserved carries the alarm count. While the event is on, its timestamp is now, so it is
    // always inside the guard's window; once it has gone off, the timestamp is when it went off,
    // so the window counts from there. An event that was never on stays all zero.
    EVENT_STATUS s = {};
    s.reserved = static_cast<int>(e.alarms);
    if (e.active || e.lastTrueUs > 0) {
        s.active = 1;
        s.timestamp = Timeval(e.active ? nowUs : e.lastTrueUs);
    }
    return s;
}

json IsoOrNull(int64_t micros) {
    return micros > 0 ? json(LocalIso(static_cast<time_t>(micros / 1000000))) : json(nullptr);
}

// The driver's move: a control object of its own for the one call.
bool DriverGoPreset(const CameraSettings& c, int position, std::string* error) {
    CameraAPI* api =
        newCameraAPI(c.host, c.port, c.username, c.password, c.vendor, c.model, c.channel);
    if (!api) {
        *error = "vendor '" + c.vendor + "' has no presets";
        return false;
    }
    const bool ok = api->GoPreset(position, "") == 0;
    if (!ok) *error = "the camera did not take the move to preset " + std::to_string(position);
    releaseCameraAPI(api);
    return ok;
}

}  // namespace

// A camera with no schedule entries and no event actions never needs ONVIF events; otherwise it
// needs them when either source parses as onvif.
bool CameraWork::WantsOnvifEvents() const {
    if (entries_.empty() && setup_.actions.empty()) return false;
    return KindOf(setup_.source[0]) == EventSourceKind::kOnvif ||
           KindOf(setup_.source[1]) == EventSourceKind::kOnvif;
}

// True with an ONVIF source object, or when an outside store exists and either source is MQTT or
// webhook.
bool CameraWork::ListensForEvents() const {
    if (events_) return true;
    for (const std::string& s : setup_.source) {
        const EventSourceKind k = KindOf(s);
        if (ctx_.external && (k == EventSourceKind::kMqtt || k == EventSourceKind::kWebhook))
            return true;
    }
    return false;
}

// Each event is read from its own source, and *at becomes the latest change time among the sources
// in use, or 0 when none has changed. ONVIF slots keep what events_ read, which stays zero without
// an events_ object.
void CameraWork::ReadEvents(EVENT_STATUS* first, EVENT_STATUS* second, int64_t* at) const {
    EVENT_STATUS read[2] = {{}, {}};
    *at = 0;
    onvif::EventSourceStatus st;
    if (events_) {
        events_->Read(&read[0], &read[1]);
        st = events_->Status();
    }
    const int64_t onvifAt[2] = {st.first.lastChangeUs, st.second.lastChangeUs};
    const int64_t now = ctx_.clock.WallUs();
    for (int i = 0; i < 2; ++i) {
        switch (KindOf(setup_.source[i])) {
            case EventSourceKind::kOnvif:
                *at = std::max(*at, onvifAt[i]);
                break;
            case EventSourceKind::kMqtt:
            case EventSourceKind::kWebhook:
                if (ctx_.external) {
                    const ExternalEvents::Event e = ctx_.external->Get(id_, i + 1);
                    read[i] = StatusOf(e, now);
                    *at = std::max(*at, e.changedUs);
                    break;
                }
                // MQTT and webhook sources without an outside store are treated like kNone and
                // read as off.
                [[fallthrough]];
            case EventSourceKind::kNone:
                read[i] = EVENT_STATUS{};
                break;
        }
    }
    *first = read[0];
    *second = read[1];
}

// A source's kind is its text before the first ':', so "mqtt:door" gives "mqtt". Equal kinds name
// the source and different kinds give "mixed"; "onvif" without an ONVIF source object shows
// "none".
json CameraWork::EventsJson() const {
    const std::string kinds[2] = {setup_.source[0].substr(0, setup_.source[0].find(':')),
                                  setup_.source[1].substr(0, setup_.source[1].find(':'))};
    std::string source = kinds[0] == kinds[1] ? kinds[0] : "mixed";
    if (source == "onvif" && !events_) source = "none";
    json events = {{"source", source}};
    EVENT_STATUS read[2] = {{}, {}};
    int64_t at = 0;
    ReadEvents(&read[0], &read[1], &at);
    onvif::EventSourceStatus st;
    if (events_) st = events_->Status();
    events["reachable"] = st.reachable;
    events["subscribed"] = st.subscribed;
    const onvif::EventInfo* info[2] = {&st.first, &st.second};
    const char* names[2] = {"first", "second"};
    for (int i = 0; i < 2; ++i) {
        json e = {{"source", setup_.source[i]},
                  {"present", read[i].active == 1 &&
                                  IsTimeStampValid(read[i].timestamp, eventValid_ * 1000000) == 1}};
        const EventSourceKind k = KindOf(setup_.source[i]);
        if (k == EventSourceKind::kOnvif) {
            e.update({{"known", info[i]->known},
                      {"state", info[i]->value},
                      {"alarms", info[i]->alarms},
                      {"lastChange", IsoOrNull(info[i]->lastChangeUs)}});
        } else {
            // With no store or no source, a default Event is used, so "known" is false and
            // "lastChange" is null.
            const ExternalEvents::Event x = ctx_.external && k != EventSourceKind::kNone
                                                ? ctx_.external->Get(id_, i + 1)
                                                : ExternalEvents::Event{};
            e.update({{"known", x.changedUs != 0},
                      {"state", x.active},
                      {"alarms", x.alarms},
                      {"lastChange", IsoOrNull(x.changedUs)}});
        }
        events[names[i]] = e;
    }
    return events;
}

// Edges are found against wasActive_. An event going off ends an action tied to it, an event going
// on starts the first matching rule, and a timed action ends once its boot-clock time has passed.
void CameraWork::Act() {
    // The events' own state (on or off), not the guard's window after them.
    bool on[2] = {false, false};
    onvif::EventSourceStatus st;
    if (events_) st = events_->Status();
    const bool onvifOn[2] = {st.first.value, st.second.value};
    for (int i = 0; i < 2; ++i) {
        const EventSourceKind k = KindOf(setup_.source[i]);
        if (k == EventSourceKind::kOnvif) on[i] = onvifOn[i];
        if ((k == EventSourceKind::kMqtt || k == EventSourceKind::kWebhook) && ctx_.external)
            on[i] = ctx_.external->Get(id_, i + 1).active;
    }
    for (int i = 0; i < 2; ++i) {
        // wasActive_ is updated before anything is acted on, so each rise or fall is handled only
        // once, even when a later step returns early.
        const bool rose = on[i] && !wasActive_[i], fell = !on[i] && wasActive_[i];
        wasActive_[i] = on[i];
        // Only an action whose seconds is 0 ends when its event goes off; timed actions run out by
        // the clock further below.
        if (fell && action_ && action_->rule.event == i + 1 && action_->rule.seconds == 0)
            EndAction("event " + std::to_string(i + 1) + " ended");
        if (!rose) continue;
        // The first rule for this event wins; LoadEventSetups reads the rules ordered by id.
        const auto rule = std::find_if(setup_.actions.begin(), setup_.actions.end(),
                                       [i](const EventAction& a) { return a.event == i + 1; });
        // No rule, or a camera being left, means the rise starts nothing, but the edge is still
        // used up.
        if (rule == setup_.actions.end() || leaving_) continue;
        // A hold blocks the action. The refusal is logged and the action is not tried again until
        // the event goes off and rises once more.
        if (holdUntilUs_ != 0) {
            Log(LOG_INFO, "camera %d: event %d: action %d not taken: held until %s", id_, i + 1,
                rule->id, holdUntil_.c_str());
            continue;
        }
        StartAction(*rule);
    }
    // untilUs stays 0 until WatchAction sends the move, so a timed action cannot run out before
    // the camera was told to go.
    if (action_ && action_->untilUs != 0 && ctx_.clock.BootUs() >= action_->untilUs)
        EndAction(std::to_string(action_->rule.seconds) + " s at preset " +
                  std::to_string(action_->rule.position) + " are over");
}

// Any action already running is replaced without EndAction's log. The executor is made sure of
// before runs are removed and ended, and the move itself is left to WatchAction.
void CameraWork::StartAction(const EventAction& rule) {
    touched_ = true;
    EnsureExecutor();
    // Whatever runs gives way: the guard ends (a new one picks up after the
    // action) and a direct run is stopped.
    RemoveRuns();
    EndRuns("event " + std::to_string(rule.event) + " set off action " + std::to_string(rule.id));
    ActionRun a;
    a.rule = rule;
    action_ = a;
    Log(LOG_NOTICE, "camera %d: event %d: action %d: to preset %d %s", id_, rule.event, rule.id,
        rule.position, ActionText().c_str());
    WatchAction();
}

// Does nothing without an action. judged_ is cleared so the next guard judges the entry in force
// at once.
void CameraWork::EndAction(const std::string& why) {
    if (!action_) return;
    Log(LOG_NOTICE, "camera %d: action %d ended: %s", id_, action_->rule.id, why.c_str());
    action_.reset();
    touched_ = true;
    // A new guard judges the entry in force at once, as after a hold.
    judged_ = false;
}

// The move is sent at most once per action, guarded by sent. Until the executor is idle and the
// last mover thread has cleared moving_, the call returns without sending, and a later call has to
// send it.
void CameraWork::WatchAction() {
    if (!action_ || action_->sent) return;
    // The move goes once the executor's move in flight is over and the last
    // action's move returned (one thread per camera at a time).
    if ((executor_ && executor_->GetStatus() != PATROL_STATUS_IDLE) || moving_->load()) return;
    // moving_ is false only after the thread's body has finished, so this join returns at once.
    if (mover_.joinable()) mover_.join();  // returned already: no wait
    action_->sent = true;
    // Its seconds count from the move: the stay is at the preset.
    if (action_->rule.seconds > 0) {
        // For example, seconds 30 gives untilUs equal to the boot clock now plus 30000000, and
        // until becomes the wall time 30 s from now.
        action_->untilUs = ctx_.clock.BootUs() + int64_t{action_->rule.seconds} * 1000000;
        action_->until =
            LocalIso(static_cast<time_t>(ctx_.clock.WallUs() / 1000000 + action_->rule.seconds));
    }
    // The flag is set before the thread starts, so a WatchAction for the next action cannot start
    // a second mover.
    moving_->store(true);
    // A goPreset given in the context takes the place of the driver call.
    auto go = ctx_.goPreset ? ctx_.goPreset : DriverGoPreset;
    const int position = action_->rule.position, id = id_;
    const std::shared_ptr<std::atomic<bool>> moving = moving_;
    // The thread works on copies: the camera record, the position, the id and a shared pointer to
    // the flag, so it never touches this object, which may be gone before the move returns.
    mover_ = std::thread([go, settings = record_, position, id, moving] {
        std::string error;
        if (!go(settings, position, &error))
            Log(LOG_WARNING, "camera %d: event action: %s", id, error.c_str());
        moving->store(false);
    });
}

// Args are parsed without exceptions. Malformed text or a non-object gives event 0, so the request
// is refused, as it is when "active" is missing or not a boolean.
void CameraWork::ServeEvent(const TakenRequest& t) {
    const auto answer = [&](RequestState state, const std::string& result) {
        ctx_.outbox.Answer(t.row.id, id_, state, result);
    };
    const json args = json::parse(t.row.args, nullptr, false);
    const int event = args.is_object() ? args.value("event", 0) : 0;
    if ((event != 1 && event != 2) || !args.contains("active") || !args["active"].is_boolean())
        return answer(RequestState::kRefused, "an event request names event 1 or 2 and active");
    // The API refused it already when the event's source is not the webhook;
    // the source this owner knows may be older (the tables are read again
    // after the change), and only a webhook source reads what is set here.
    if (!ctx_.external) return answer(RequestState::kFailed, "no events from outside here");
    const bool active = args["active"].get<bool>();
    // Set ignores the same state sent again. EventsMoved then runs after each accepted request,
    // and the request is answered as done.
    ctx_.external->Set(id_, event, active, ctx_.clock.WallUs());
    EventsMoved();
    answer(RequestState::kDone, "event " + std::to_string(event) + (active ? " on" : " off"));
}

// Three forms: while the event is active (seconds 0); "for N s" for a timed action whose move is
// not yet sent; "until" the wall time once the move has been sent.
std::string CameraWork::ActionText() const {
    if (!action_) return "";
    const EventAction& r = action_->rule;
    return "an event action has the camera: preset " + std::to_string(r.position) +
           (r.seconds == 0              ? " while event " + std::to_string(r.event) + " is active"
            : action_->until.empty()    ? " for " + std::to_string(r.seconds) + " s"
                                        : " until " + action_->until);
}

}  // namespace ptzd
