// An owned camera's head as its owner sees it (see camera_head.h).
#include "camera_head.h"

#include <strings.h>
#include <sys/time.h>
#include <syslog.h>

#include <cmath>
#include <map>
#include <mutex>

#include "hostlib/camera/onvif_camera.h"
#include "protocol/words.h"
#include "service_log.h"

namespace ptzd {

using nlohmann::json;

// What a job on the pool found.
struct HeadOutcome {
    // Watch sorts outcomes by these fields: a look's outcome goes to Judge when ok, an outcome
    // with a request id is answered with its state and result, and a park's outcome (request 0,
    // not a look) is dropped.
    int64_t request = 0;  // 0: a look or a park
    bool look = false;
    bool ok = false;
    // Only Failed sets kFailed, so any job that finishes without calling it is answered as done.
    RequestState state = RequestState::kDone;
    std::string result;
    onvif::HeadPosition position;
};

// Shared through shared_ptr by the loop thread and the pool's jobs; mu guards done and pending.
// Post raises pending before a job is posted; it is lowered when a post is refused, or when Watch
// takes the outcomes.
struct CameraHead::Slot {
    std::mutex mu;
    std::shared_ptr<onvif::Head> head;
    std::vector<HeadOutcome> done;
    int pending = 0;  // jobs posted whose outcome was not read yet
};

namespace {

// One entry per camera id in a process-wide map under gaugesMu: Configure creates it, Report
// updates it, the destructor erases it and HeadMetricsText reads it.
struct Gauges {
    bool moving = false;
    uint64_t stuck = 0;
};
std::mutex gaugesMu;
std::map<int, Gauges> gauges;

// Moved means any one axis is beyond the tolerance: pan 0.10 against 0.13 differs by 0.03 > 0.02,
// so the positions are far even if tilt and zoom match.
bool Far(const onvif::HeadPosition& a, const onvif::HeadPosition& b) {
    return std::fabs(a.pan - b.pan) > kDriftTolerance || std::fabs(a.tilt - b.tilt) > kDriftTolerance ||
           std::fabs(a.zoom - b.zoom) > kDriftTolerance;
}

// The camera's reason for a failed call, for the request's answer.
void Failed(HeadOutcome* o, const char* what) {
    o->ok = false;
    o->state = RequestState::kFailed;
    const onvif::Diagnosis d = onvif::LastDiagnosis();
    // E.g. "GetStatus failed: <detail>", or just "GetStatus failed" when the diagnosis has no
    // detail.
    o->result = std::string(what) + " failed" + (d.detail.empty() ? "" : ": " + d.detail);
}

// A missing key or a non-number value gives `otherwise`: {"pan": "0.5"} yields the default, not
// 0.5.
double Num(const json& args, const char* key, double otherwise) {
    const auto it = args.find(key);
    return it != args.end() && it->is_number() ? it->get<double>() : otherwise;
}

json PositionJson(const onvif::HeadPosition& p) {
    return {{"pan", p.pan}, {"tilt", p.tilt}, {"zoom", p.zoom}, {"moving", p.moving}};
}

using Job = std::function<void(onvif::Head&, HeadOutcome*)>;

// The job of a move request; null with *why when its arguments do not make one.
Job MoveJob(const json& args, int preset, std::string* why) {
    // All arguments are read before the mode is known; absent axes are 0 and an absent speed is
    // -1, passed to the head as it stands.
    const std::string mode = args.value("mode", "");
    const double pan = Num(args, "pan", 0), tilt = Num(args, "tilt", 0), zoom = Num(args, "zoom", 0);
    const double speed = Num(args, "speed", -1);
    if (mode == "position")
        return [preset](onvif::Head& h, HeadOutcome* o) {
            if (h.GetStatus(&o->position) != 0) return Failed(o, "GetStatus");
            json j = PositionJson(o->position);
            // The preset is reported only when Serve found the head settled at one (preset > 0)
            // and the status just read says it is not moving; otherwise null.
            j["preset"] = preset > 0 && !o->position.moving ? json(preset) : json(nullptr);
            o->ok = true;
            o->result = j.dump();
        };
    if (mode == "stop")
        return [](onvif::Head& h, HeadOutcome* o) {
            if (h.Stop() != 0) return Failed(o, "Stop");
            o->ok = true;
            o->result = "stopped";
        };
    if (mode == "continuous") {
        // Truncated to whole milliseconds: seconds 2.5 gives 2500 ms; an absent "seconds" gives
        // 1000 ms.
        const int ms = static_cast<int>(Num(args, "seconds", 1) * 1000);
        return [=](onvif::Head& h, HeadOutcome* o) {
            if (h.ContinuousMove(pan, tilt, zoom, ms) != 0) return Failed(o, "ContinuousMove");
            o->ok = true;
            o->result = "moving for " + std::to_string(ms) + " ms";
        };
    }
    if (mode == "relative" || mode == "absolute") {
        const bool rel = mode == "relative";
        return [=](onvif::Head& h, HeadOutcome* o) {
            // One lambda serves both modes; `rel` picks both the call and the name in the failure
            // text.
            const int r = rel ? h.RelativeMove(pan, tilt, zoom, speed) : h.AbsoluteMove(pan, tilt, zoom, speed);
            if (r != 0) return Failed(o, rel ? "RelativeMove" : "AbsoluteMove");
            o->ok = true;
            o->result = rel ? "moved by an offset" : "moved to a position";
        };
    }
    *why = "no move mode '" + mode + "' (continuous, relative, absolute, stop)";
    // A null job with *why set makes Serve refuse the request at once.
    return nullptr;
}

// The job of a preset request; `atPreset`: the preset the head rests at (0 none).
Job PresetJob(const json& args, int atPreset, std::string* why) {
    const std::string op = args.value("op", "");
    const std::string name = args.value("name", "");
    const int position = args.value("position", 0);
    // Save is matched before the position check: it needs no position, and 0 lets SetPreset pick
    // one, returned through `made` and put in the answer.
    if (op == "save")
        return [name](onvif::Head& h, HeadOutcome* o) {
            int made = 0;
            if (h.SetPreset(name, 0, &made) != 0) return Failed(o, "SetPreset");
            h.GetStatus(&o->position);
            json j = PositionJson(o->position);
            j["position"] = made;
            j["name"] = name;
            o->ok = true;
            o->result = j.dump();
        };
    // Remove and set need a position of at least 1: {"op": "remove"} without one is refused here.
    if (position < 1) {
        *why = "no preset position given";
        return nullptr;
    }
    if (op == "remove")
        return [position](onvif::Head& h, HeadOutcome* o) {
            if (h.RemovePreset(position) != 0) return Failed(o, "RemovePreset");
            o->ok = true;
            o->result = "preset " + std::to_string(position) + " removed";
        };
    if (op != "set") {
        *why = "no preset operation '" + op + "' (save, set, remove)";
        return nullptr;
    }
    // The camera renames a preset only by storing a position in it: without
    // "here" that is the preset's own, so the head must rest there.
    if (!args.value("here", false) && atPreset != position) {
        *why = "the camera renames a preset only while resting at it: move it to preset " +
               std::to_string(position) + " first, or store the current position (here)";
        return nullptr;
    }
    // Stores the name (and the current position) into the given preset; the answer is e.g.
    // {"name":"gate","position":3}.
    return [name, position](onvif::Head& h, HeadOutcome* o) {
        int made = 0;
        if (h.SetPreset(name, position, &made) != 0) return Failed(o, "SetPreset");
        o->ok = true;
        o->result = json{{"position", position}, {"name", name}}.dump();
    };
}

}  // namespace

// No head until Configure runs: Serve refuses and Tick does nothing before then.
CameraHead::CameraHead(HeadContext& ctx, int camId)
    : ctx_(ctx), id_(camId), slot_(std::make_shared<Slot>()) {}

// Erasing the entry stops HeadMetricsText from listing this camera.
CameraHead::~CameraHead() {
    std::lock_guard<std::mutex> lock(gaugesMu);
    gauges.erase(id_);
}

void CameraHead::Configure(const CameraSettings& record, bool usable, const HeadSettings& settings) {
    settings_ = settings;
    // A head needs the caller's consent, a head factory in the context and an ONVIF vendor,
    // compared without case.
    usable = usable && ctx_.makeHead && strcasecmp(record.vendor.c_str(), "onvif") == 0;
    // Only usability and the camera's address and credentials decide whether the head is rebuilt;
    // other record fields are just copied.
    const bool same = usable == usable_ && record.host == record_.host && record.port == record_.port &&
                      record.username == record_.username && record.password == record_.password;
    record_ = record;
    usable_ = usable;
    if (usable) {
        std::lock_guard<std::mutex> lock(gaugesMu);
        // Creates a zeroed entry so the metrics list the camera before its first report.
        gauges[id_];
    }
    // Nothing to rebuild: same address with a head in place, or no head wanted. A usable camera
    // whose head is still null gets another makeHead call.
    if (same && (slot_->head || !usable)) return;
    // A new address: a new head, jobs of the old one answer into the old slot.
    std::shared_ptr<onvif::Head> head(usable ? ctx_.makeHead(record) : nullptr);
    // With no job in flight the slot is reused under its lock; otherwise a fresh slot starts with
    // pending 0, so Pending no longer counts the old head's jobs.
    if (slot_->pending == 0) {
        std::lock_guard<std::mutex> lock(slot_->mu);
        slot_->head = head;
    } else {
        slot_ = std::make_shared<Slot>();
        slot_->head = head;
    }
    // The next look then sets the reference anew instead of comparing against a position read
    // through the old head.
    refKnown_ = false;
}

bool CameraHead::Post(Job job, int64_t request, bool look) {
    // The slot and head are captured by value, so a job keeps them alive even if Configure swaps
    // slot_ while it runs.
    std::shared_ptr<Slot> slot = slot_;
    std::shared_ptr<onvif::Head> head = slot->head;
    if (!head) return false;
    {
        std::lock_guard<std::mutex> lock(slot->mu);
        ++slot->pending;
    }
    const int id = id_;
    // Jobs are posted per camera id; the lambda runs on a pool thread and reports only through the
    // slot.
    const bool posted = ctx_.pool.Post(id_, [slot, head, job, request, look, id] {
        HeadOutcome o;
        o.request = request;
        o.look = look;
        job(*head, &o);
        if (look && o.ok) {
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            // Only a successful look publishes its position, stamped in wall-clock microseconds:
            // 12 s and 345 us give 12000345.
            onvif::HeadBoard::Get().SetPosition(id, o.position, tv.tv_sec * 1000000LL + tv.tv_usec);
        }
        std::lock_guard<std::mutex> lock(slot->mu);
        slot->done.push_back(std::move(o));
    });
    if (!posted) {
        std::lock_guard<std::mutex> lock(slot->mu);
        --slot->pending;
    }
    return posted;
}

CameraHead::Served CameraHead::Serve(const TakenRequest& t, int64_t bootUs) {
    const auto refuse = [&](const std::string& why) {
        ctx_.outbox.Answer(t.row.id, id_, RequestState::kRefused, why);
        return Served::kRefused;
    };
    if (!usable_ || !slot_->head) return refuse("camera " + std::to_string(id_) + " has no ONVIF head to move");
    // Parsed without exceptions: bad JSON yields a discarded value, and valid non-objects such as
    // [1] are refused below too.
    const json args = json::parse(t.row.args, nullptr, false);
    if (!args.is_object()) return refuse("the request's arguments are not a JSON object");
    const onvif::HeadReport r = onvif::HeadBoard::Get().Read(id_);
    // A preset counts only while the board says settled; 0 otherwise, which makes "position"
    // report null and makes "set" without "here" refuse.
    const int at = r.state == onvif::HeadState::kSettled ? r.preset : 0;
    std::string why;
    const bool move = t.row.kind == RequestKind::kMove;
    Job job = move ? MoveJob(args, at, &why) : PresetJob(args, at, &why);
    if (!job) return refuse(why);
    // The limit is checked after the job is built, so a bad request is refused for its arguments
    // first; with 8 waiting the ninth is refused.
    if (waiting_.size() >= kWaiting) return refuse("too many head requests waiting for this camera");
    const std::string mode = args.value("mode", "");
    // Every move except a position read steers, "stop" included.
    const bool steer = move && mode != "position";
    if (steer) {
        // Not a drift: the head goes where the operator sends it.
        ours_ = true;
        activeUs_ = bootUs;
        parked_ = false;
        // Continuous moves keep quiet for their whole seconds plus one, truncated: seconds 2.7
        // gives 3 s. Other moves get arrivalLimit. std::max keeps a later end already set.
        const int seconds = mode == "continuous" ? static_cast<int>(Num(args, "seconds", 1)) + 1
                                                 : settings_.arrivalLimit;
        quietUntilUs_ = std::max<int64_t>(quietUntilUs_, bootUs + seconds * 1000000LL);
    }
    waiting_.push_back({t.row.id, std::move(job)});
    PostWaiting();
    return steer ? Served::kSteer : Served::kServed;
}

void CameraHead::PostWaiting() {
    // Requests are posted one at a time while the camera's pool slot is free, so they run in
    // arrival order.
    while (!waiting_.empty() && !ctx_.pool.Busy(id_)) {
        if (!Post(waiting_.front().second, waiting_.front().first, false)) {
            if (ctx_.pool.Busy(id_)) return;  // after the job in flight
            // A failed post not explained by a busy pool is answered as stopping and dropped, so
            // the queue cannot stall.
            ctx_.outbox.Answer(waiting_.front().first, id_, RequestState::kFailed,
                               "the service is stopping");
        }
        waiting_.pop_front();
    }
}

void CameraHead::Look() {
    // A look carries request 0 and look true; Watch hands its position to Judge.
    Post([](onvif::Head& h, HeadOutcome* o) { o->ok = h.GetStatus(&o->position) == 0; }, 0, true);
}

void CameraHead::Park(int64_t bootUs) {
    const int preset = settings_.parkPosition;
    // If the post fails nothing is marked, and a later Tick tries the park again.
    if (!Post([preset](onvif::Head& h, HeadOutcome* o) { o->ok = h.GotoPreset(preset, -1) == 0; }, 0,
              false))
        return;
    Log(LOG_INFO, "camera %d: idle for %d s: to park at preset %d", id_, settings_.parkAfter, preset);
    // parked_ stops repeated parks; ours_ and the quiet window make the next look take the parked
    // position as the reference instead of a drift.
    parked_ = true;
    ours_ = true;
    quietUntilUs_ = bootUs + settings_.arrivalLimit * 1000000LL;
}

void CameraHead::Tick(const HeadActivity& a) {
    bootUs_ = a.bootUs;
    // A run or a hold counts as activity: it restarts the idle clock and clears parked_ so the
    // camera can park again later.
    if (a.running || a.held) {
        activeUs_ = a.bootUs;
        parked_ = false;
    }
    if (a.running) ours_ = true;
    // The first tick starts the idle clock, so parkAfter counts from then.
    if (activeUs_ == 0) activeUs_ = a.bootUs;
    // No park and no look while a job is in flight or requests wait, so those keep their order on
    // the pool.
    if (!usable_ || !slot_->head || ctx_.pool.Busy(id_) || !waiting_.empty()) return;
    // E.g. parkAfter 300 and activeUs_ at 10 s: the park is due once bootUs reaches 310 s.
    if (!a.running && !a.held && settings_.parkPosition > 0 && !parked_ &&
        a.bootUs - activeUs_ >= settings_.parkAfter * 1000000LL)
        return Park(a.bootUs);
    // Looked at only where a guard, a park or a hold can act on what is seen.
    const bool acts = a.guarded || settings_.parkPosition > 0 || a.held;
    // Looks are spaced by lookSeconds: a look at 100 s with the default 2 means none before 102 s;
    // none during a run of ours.
    if (!acts || a.running || a.bootUs < nextLookUs_) return;
    nextLookUs_ = a.bootUs + ctx_.lookSeconds * 1000000LL;
    Look();
}

void CameraHead::Judge(const onvif::HeadPosition& p) {
    // After a move of ours (or before the first look) the head is where we left it.
    if (ours_ || !refKnown_ || bootUs_ < quietUntilUs_) {
        // This position becomes where the head was left; the first look, and each look after a
        // move of ours or within its quiet window, lands here.
        ref_ = p;
        refKnown_ = true;
        ours_ = false;
        return;
    }
    if (!Far(p, ref_)) return;
    Log(LOG_NOTICE, "camera %d: moved outside ptzpatrol (pan %.3f tilt %.3f zoom %.3f, was %.3f %.3f %.3f)",
        id_, p.pan, p.tilt, p.zoom, ref_.pan, ref_.tilt, ref_.zoom);
    ref_ = p;
    // A drift counts as activity: the idle clock restarts and a park may follow.
    activeUs_ = bootUs_;
    parked_ = false;
    // drift_ is handed out by the next Watch, which clears it; with manualHold 0 the drift is only
    // logged.
    if (settings_.manualHold > 0) drift_ = kMovedOutside;
}

void CameraHead::Report(const onvif::HeadReport& r) {
    // True only on the step into kStuck, so a head that stays stuck is logged and counted once.
    const bool stuck = r.state == onvif::HeadState::kStuck && state_ != onvif::HeadState::kStuck;
    if (r.state == onvif::HeadState::kMoving) ours_ = true;  // only our moves write the board's state
    if (stuck)
        Log(LOG_WARNING, "camera %d: stuck on its way to preset %d", id_, r.preset);
    state_ = r.state;
    reported_ = r.preset;
    {
        std::lock_guard<std::mutex> lock(gaugesMu);
        Gauges& g = gauges[id_];
        g.moving = r.state == onvif::HeadState::kMoving;
        if (stuck) ++g.stuck;
    }
    // The event is the status without the axes, tagged "head" and with the camera id.
    json event = Status();
    event.erase("pan");
    event.erase("tilt");
    event.erase("zoom");
    event["k"] = "head";
    event["cam"] = id_;
    ctx_.outbox.NotifyHead(id_, event, r.preset);
}

std::string CameraHead::Watch(const HeadActivity& a) {
    bootUs_ = a.bootUs;
    if (a.running) ours_ = true;
    const onvif::HeadReport r = onvif::HeadBoard::Get().Read(id_);
    if (r.changes != seen_) {
        // Changes missed since the last read, the head now at rest where it
        // went: its "moving" is told first, so that every move has both.
        const bool rested = r.state == onvif::HeadState::kSettled || r.state == onvif::HeadState::kStuck;
        // Fires only when an earlier read exists, more than one change was missed, the head now
        // rests at a preset and its move there was not reported yet. E.g. seen_ 4, changes 6,
        // settled at preset 3 while state_ was settled: a "moving" to 3 is sent before the settled
        // report.
        if (seen_ != 0 && r.changes - seen_ > 1 && rested && r.preset > 0 &&
            !(state_ == onvif::HeadState::kMoving && reported_ == r.preset)) {
            json moving = {{"state", "moving"}, {"preset", r.preset}, {"name", nullptr},
                           {"since", LocalIso(static_cast<time_t>(r.sinceWallUs / 1000000))},
                           {"k", "head"}, {"cam", id_}};
            ctx_.outbox.NotifyHead(id_, moving, r.preset);
        }
        seen_ = r.changes;
        Report(r);
    }
    std::vector<HeadOutcome> done;
    {
        std::lock_guard<std::mutex> lock(slot_->mu);
        // Outcomes are swapped out and pending lowered in one locked step; they are then handled
        // outside the lock.
        done.swap(slot_->done);
        slot_->pending -= static_cast<int>(done.size());
    }
    for (const HeadOutcome& o : done) {
        if (o.look) {
            if (o.ok) Judge(o.position);
        } else if (o.request != 0) {
            ctx_.outbox.Answer(o.request, id_, o.state, o.result);
        }
    }
    // With the outcomes read, the pool may be free for the next waiting request.
    PostWaiting();
    std::string hold;
    // Swapping clears drift_, so each drift asks for one hold only.
    hold.swap(drift_);
    return hold;
}

void CameraHead::Cancel() { onvif::HeadBoard::Get().Cancel(id_); }

bool CameraHead::Pending() const {
    std::lock_guard<std::mutex> lock(slot_->mu);
    // Also true while requests wait unposted, not only for jobs on the pool.
    return slot_->pending > 0 || !waiting_.empty();
}

bool CameraHead::Moved() const {
    // A board change not yet reported, or an outcome not yet read, both call for a Watch.
    if (onvif::HeadBoard::Get().Read(id_).changes != seen_) return true;
    std::lock_guard<std::mutex> lock(slot_->mu);
    return !slot_->done.empty();
}

json CameraHead::Status() const {
    const onvif::HeadReport r = onvif::HeadBoard::Get().Read(id_);
    // The axes are null until the board knows a position; preset and since are null when 0.
    const auto num = [&](double v) { return r.positionKnown ? json(v) : json(nullptr); };
    return {{"state", onvif::HeadStateName(r.state)},
            {"preset", r.preset > 0 ? json(r.preset) : json(nullptr)},
            {"name", nullptr},
            {"since", r.sinceWallUs > 0 ? json(LocalIso(static_cast<time_t>(r.sinceWallUs / 1000000)))
                                        : json(nullptr)},
            {"pan", num(r.position.pan)},
            {"tilt", num(r.position.tilt)},
            {"zoom", num(r.position.zoom)}};
}

std::string CameraHead::Key() const {
    const onvif::HeadReport r = onvif::HeadBoard::Get().Read(id_);
    char text[96];
    // Positions are rounded to 2 decimals: 0.123 and 0.124 give the same key, so smaller moves do
    // not count as a status change.
    snprintf(text, sizeof text, "%u|%d|%.2f,%.2f,%.2f", r.changes, r.positionKnown ? 1 : 0, r.position.pan, r.position.tilt,
             r.position.zoom);
    return text;
}

std::string HeadMetricsText() {
    std::lock_guard<std::mutex> lock(gaugesMu);
    std::string moving = "# HELP ptzpatrol_camera_moving Whether the camera's head moves (1) or not (0).\n"
                         "# TYPE ptzpatrol_camera_moving gauge\n";
    std::string stuck = "# HELP ptzpatrol_head_stuck_total Moves that did not arrive within the "
                        "camera's arrival limit.\n# TYPE ptzpatrol_head_stuck_total counter\n";
    // std::map keeps cameras in id order; each family gets one line per camera, e.g.
    // ptzpatrol_camera_moving{camera="3"} 1.
    for (const auto& g : gauges) {
        const std::string label = "{camera=\"" + std::to_string(g.first) + "\"} ";
        moving += "ptzpatrol_camera_moving" + label + (g.second.moving ? "1\n" : "0\n");
        stuck += "ptzpatrol_head_stuck_total" + label + std::to_string(g.second.stuck) + "\n";
    }
    return moving + stuck;
}

}  // namespace ptzd
