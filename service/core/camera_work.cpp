// One owned camera: guard, events, hold and requests (see camera_work.h).
#include "camera_work.h"

#include <strings.h>
#include <syslog.h>

#include <algorithm>

#include "host/timer.h"
#include "hostlib/camera/head_board.h"
#include "metrics.h"
#include "protocol/events.h"
#include "service_log.h"

namespace ptzd {

namespace {

using nlohmann::json;

// The vendor is compared without case: "ONVIF" and "onvif" both match.
bool IsOnvif(const CameraSettings& s) { return strcasecmp(s.vendor.c_str(), "onvif") == 0; }

// What the event source depends on.
bool SameEndpoint(const CameraSettings& a, const CameraSettings& b) {
    // A difference here rebuilds the event source in Update.
    return IsOnvif(a) == IsOnvif(b) && a.host == b.host && a.port == b.port &&
           a.username == b.username && a.password == b.password;
}

}  // namespace

const char* GuardStateName(int state) {
    static const char* const names[] = {"idle", "running", "interval", "holdoff"};
    // Any state outside 0 to 3 is shown as "?".
    return state >= 0 && state < 4 ? names[state] : "?";
}

CameraWork::CameraWork(CameraContext& ctx, int id, const World::Camera& world, int64_t holdMs)
    : ctx_(ctx),
      id_(id),
      record_(world.record),
      entries_(world.entries),
      problem_(world.problem),
      recordError_(world.recordError),
      setup_(world.events) {
    // The head is configured before anything else, so it is ready when guarding starts.
    HeadUpdate(world);
    if (!problem_.empty()) {
        Fail(problem_);
        Log(LOG_WARNING, "camera %d: %s", id_, problem_.c_str());
    }
    // A hold given at construction has no holder and no given end text; HoldFor builds the text
    // from the clock.
    if (holdMs > 0) HoldFor(holdMs, "", "");
    if (!entries_.empty() || !setup_.actions.empty()) MakeEvents();
    if (!entries_.empty()) {
        // The guard's repeat, pause and event window come from the entry in force now; with none
        // in force they keep their defaults.
        const GuardScheduleInForce r = GuardScheduleAt(entries_, Now());
        if (r.entry) {
            repeat_ = r.entry->repeatCount;
            pause_ = r.entry->pauseMinutes;
            eventValid_ = r.entry->eventValidSeconds;
        }
        Log(LOG_NOTICE, "camera %d: guarding (schedule entries: %zu; events %s)", id_,
            entries_.size(),
            events_                 ? "over ONVIF"
            : ListensForEvents()    ? "from outside the camera"
            : WantsOnvifEvents()    ? "none: not an ONVIF camera"
                                    : "none");
    }
}

CameraWork::~CameraWork() { Teardown(); }

// Made once, lazily, from the context's factory when given, otherwise a LibraryExecutor.
void CameraWork::EnsureExecutor() {
    if (executor_) return;
    executor_ = ctx_.makeExecutor ? ctx_.makeExecutor() : std::make_unique<LibraryExecutor>();
}

void CameraWork::MakeGuard() {
    EnsureExecutor();
    guard_ = std::make_unique<GuardExecutor>(id_);
    // The executor must exist first: the guard is set up on its library.
    guard_->Init(executor_->Library(), repeat_, pause_, eventValid_);
    // Starting from idle lets Watch notice and notify the guard leaving idle.
    state_ = GUARD_STATE_IDLE;
}

void CameraWork::EndGuard() {
    if (!guard_) return;
    guard_->Terminate();
    Withdraw(PATROL_EXEC_GUARD);
    onvif::HeadBoard::Get().Cancel(id_);  // a wait for the head's arrival ends now
    guard_.reset();
    // Stamped in wall-clock microseconds each time a guard is ended.
    stopAskedUs_ = ctx_.clock.WallUs();
}

void CameraWork::RemoveRuns() {
    // The executor keeps one command word, a later one replacing one not yet
    // taken: the removal of the kind that runs is posted last, so that it is
    // the one taken (the guard's removal replaced by the direct one's would
    // leave the guard's tour going on to its end).
    bool directRuns = false;
    if (executor_) {
        const auto progress = executor_->GetRunProgress();
        // Read before EndGuard, which posts its own guard removal.
        directRuns = progress.running != 0 && progress.type == PATROL_EXEC_DIRECT;
    }
    EndGuard();
    if (executor_) {
        Withdraw(PATROL_EXEC_DIRECT);
        // Without a direct run the guard's removal is posted once more after the direct one, so it
        // is the one taken.
        if (!directRuns) Withdraw(PATROL_EXEC_GUARD);
    }
    onvif::HeadBoard::Get().Cancel(id_);  // a move on its way ends at once
}

void CameraWork::Withdraw(PATROL_EXEC_TYPE type) {
    // Progress is read before the removal: a run of this type in progress is remembered with its
    // run count, so Withdrawing can tell when it is gone.
    const PATROL_RUN_PROGRESS p = executor_->GetRunProgress();
    executor_->RemovePatrol(type);
    if (p.running != 0 && p.type == type) withdrawn_ = Withdrawn{type, p.patrolId, p.runs};
}

bool CameraWork::Withdrawing() {
    if (!withdrawn_) return false;
    if (executor_) {
        const PATROL_RUN_PROGRESS p = executor_->GetRunProgress();
        // Still withdrawing while the same type runs with the same run count; e.g. recorded runs 5
        // and progress now 6 means that run ended, and the record is dropped.
        if (p.running != 0 && p.type == withdrawn_->type && p.runs == withdrawn_->runs) return true;
    }
    withdrawn_.reset();
    return false;
}

void CameraWork::PostWaitingRun() {
    if (!runWaits_ || !executor_ || Withdrawing()) return;
    runWaits_ = false;
    // Only the newest request that has no run yet and is not ending is posted; runsBefore is read
    // just before Execute to tell its run apart.
    for (auto r = runs_.rbegin(); r != runs_.rend(); ++r) {
        if (r->run != 0 || !r->ending.empty()) continue;
        r->runsBefore = executor_->GetRunProgress().runs;
        executor_->Execute(r->patrolId, PATROL_EXEC_DIRECT);
        return;
    }
}

void CameraWork::MakeEvents() {
    events_.reset();
    eventsUp_ = false;
    // The statuses are cleared with the source, so no stale event state reaches the guard.
    first_ = second_ = EVENT_STATUS{};
    // No source for a non-ONVIF camera, when ONVIF events are not wanted, or while the record has
    // an error.
    if (!IsOnvif(record_) || !WantsOnvifEvents() || !recordError_.empty()) return;
    onvif::EventSourceOptions o;
    o.host = record_.host;
    o.port = record_.port;
    o.username = record_.username;
    o.password = record_.password;
    o.pullSeconds = ctx_.options.eventPullSeconds;
    o.subscriptionSeconds = ctx_.options.eventSubscriptionSeconds;
    o.stopTimeoutMs = ctx_.options.eventStopMs;
    events_ = std::make_unique<onvif::EventSource>(ctx_.hub, o);
}

void CameraWork::Update(const World::Camera& world, time_t now) {
    // touched_ marks the camera as needing a look in the next step.
    touched_ = true;
    const bool hadEntries = !entries_.empty();
    if (world.entries != entries_) {
        Log(LOG_NOTICE, "camera %d: schedule changed (entries: %zu)", id_, world.entries.size());
        entries_ = world.entries;
        // Forces Judge to work out the entry in force again on the next tick.
        entriesChanged_ = true;
    }
    // Only a new, non-empty problem is recorded as the last error; a cleared problem is just
    // copied.
    if (world.problem != problem_ && !world.problem.empty()) {
        Log(LOG_WARNING, "camera %d: %s", id_, world.problem.c_str());
        Fail(world.problem);
    }
    problem_ = world.problem;
    const bool endpoint = !SameEndpoint(world.record, record_) || world.recordError != recordError_;
    record_ = world.record;
    recordError_ = world.recordError;
    HeadUpdate(world);
    // Only a change of the two sources, or actions going between none and some, rebuilds the event
    // source; other action edits do not.
    const bool sources = world.events.source[0] != setup_.source[0] ||
                         world.events.source[1] != setup_.source[1] ||
                         world.events.actions.empty() != setup_.actions.empty();
    if (world.events != setup_) Log(LOG_NOTICE, "camera %d: event sources or actions changed", id_);
    setup_ = world.events;
    // A running action whose rule is no longer configured is ended.
    if (action_ && std::find(setup_.actions.begin(), setup_.actions.end(), action_->rule) ==
                       setup_.actions.end())
        EndAction("its event action was changed or removed");
    // The source is also rebuilt when the camera gains or loses all schedule entries.
    if (endpoint || sources || hadEntries != !entries_.empty()) {
        if (endpoint) Log(LOG_NOTICE, "camera %d: camera record changed", id_);
        MakeEvents();
    }
    if (hadEntries && entries_.empty()) {
        EndGuard();
        Log(LOG_NOTICE, "camera %d: no longer guarded (no schedule entries)", id_);
    }
    // The new settings take effect at once, not at the next tick.
    Tick(now);
}

void CameraWork::Judge(time_t now) {
    // The entry in force is worked out again only when it may have changed
    // (and once a minute, for a new time zone or a clock set back).
    if (judged_ && !entriesChanged_ && now < next_ && now >= judgedAt_ && now - judgedAt_ < 60)
        return;
    const GuardScheduleInForce r = GuardScheduleAt(entries_, now);
    const bool inForce = r.entry != nullptr;
    // Log and state change only when the entry in force changes; "no entry" is logged only after a
    // first judgment and while entries exist.
    if (!judged_ || inForce != inForce_ ||
        (inForce && (*r.entry != entry_ || r.since != since_))) {
        if (inForce) {
            Log(LOG_INFO, "camera %d: entry %d in force: patrol %d, mode %s, until %s", id_,
                r.entry->id, r.entry->patrolId, ScheduleModeText(r.entry->mode),
                LocalIso(r.until).c_str());
            entry_ = *r.entry;
            since_ = r.since;
            until_ = r.until;
        } else if (judged_ && !entries_.empty()) {
            Log(LOG_INFO, "camera %d: no entry in force", id_);
        }
        inForce_ = inForce;
        judged_ = true;
    }
    entriesChanged_ = false;
    judgedAt_ = now;
    // r.next bounds the skip above: at that time the entry in force may change.
    next_ = r.next;
}

void CameraWork::Tick(time_t now) {
    // Hold expiry runs on the boot clock, so setting the wall clock neither shortens nor lengthens
    // it.
    if (holdUntilUs_ != 0 && ctx_.clock.BootUs() >= holdUntilUs_) {
        EndHold("its hold ran out");
        ctx_.outbox.HoldEnded(id_);
    }
    Judge(now);
    HeadTick();
    // Events are read and acted on only when an action is configured or running.
    if (action_ || !setup_.actions.empty()) {
        int64_t at = 0;
        ReadEvents(&first_, &second_, &at);
        Act();
    }
    // No guard for an unguarded camera, while held, while leaving, or while an event action runs.
    if (entries_.empty() || holdUntilUs_ != 0 || leaving_ || action_) return;  // no guard
    const GuardScheduleEntry* const e = inForce_ ? &entry_ : nullptr;
    if (!guard_) {
        if (Withdrawing()) return;  // the guard comes once the withdrawn run is gone
        if (e) {
            repeat_ = e->repeatCount;
            pause_ = e->pauseMinutes;
            eventValid_ = e->eventValidSeconds;
        }
        // The guard's parameters come from the entry in force, or the last ones when none is.
        MakeGuard();
    } else if (e && (e->repeatCount != repeat_ || e->pauseMinutes != pause_ ||
                     e->eventValidSeconds != eventValid_)) {
        EndGuard();
        Log(LOG_NOTICE,
            "camera %d: guard replaced for entry %d (repeat %d, pause %d min, events valid %d s); "
            "its run was withdrawn",
            id_, e->id, e->repeatCount, e->pauseMinutes, e->eventValidSeconds);
        return;  // the new guard is made as above, once that run is gone
    }
    const GuardScheduleInfo info =
        e ? GuardScheduleInfo{e->patrolId, e->mode} : GuardScheduleInfo{0, GUARD_MODE_OFF};
    // A change of patrol or mode, off included, stamps stopAskedUs_ as for an ended guard.
    if (info.patrolId != info_.patrolId || info.mode != info_.mode)
        stopAskedUs_ = ctx_.clock.WallUs();
    info_ = info;
    Analyze();
}

void CameraWork::EventsMoved() {
    // touched_ is set only for cameras that listen for events.
    if (!ListensForEvents()) return;
    touched_ = true;  // its events' status is looked at in the next step
    // Events matter only to a guard or an event action.
    if (!guard_ && setup_.actions.empty() && !action_) return;
    EVENT_STATUS f, s;
    int64_t at = 0;
    // Read into locals first, so they can be compared with the statuses last stored.
    ReadEvents(&f, &s, &at);
    Act();  // an event went on or off, also within the guard's window after it
    if (f.active != first_.active || f.reserved != first_.reserved ||
        s.active != second_.active || s.reserved != second_.reserved) {
        // A guard run started by this is timed from the event source's stamp of the change.
        const int64_t now = ctx_.clock.WallUs();
        // The source's stamp is used only within the last 10 s and not in the future: at now-3 s
        // it is kept, at now-15 s `now` is used. A running guard keeps its time.
        if (state_ != GUARD_STATE_RUNNING) eventAtUs_ = at > now - 10000000 && at <= now ? at : now;
        Analyze();
    }
}

void CameraWork::Analyze() {
    int64_t at = 0;
    // The statuses are stored before the guard analyses them.
    ReadEvents(&first_, &second_, &at);
    Act();
    if (guard_) guard_->AnalyzeSchedule(first_, second_, info_);
}

void CameraWork::Fail(const std::string& error) {
    lastError_ = error;
    lastErrorUs_ = ctx_.clock.WallUs();
}

bool CameraWork::MovedSinceWatch() const {
    // Something changed since the last Watch: the head board, the guard's state, or the executor's
    // busy state against run_.
    if (head_ && head_->Moved()) return true;
    if (guard_ && guard_->GetState() != state_) return true;
    return executor_ && (executor_->GetStatus() != PATROL_STATUS_IDLE) != (run_.running != 0);
}

bool CameraWork::WatchedClosely() const {
    // Any run, withdrawal, guard run, unanswered hold, head job or unsent action keeps the camera
    // watched closely.
    return !runs_.empty() || run_.running != 0 || withdrawn_.has_value() ||
           state_ == GUARD_STATE_RUNNING || holdAnswer_ != 0 || (head_ && head_->Pending()) ||
           (action_ && !action_->sent);
}

void CameraWork::Leave() {
    leaving_ = true;
    touched_ = true;
    if (!guard_) return;
    // Terminated without a withdrawal, so the current run goes on to its end; leaving_ keeps Tick
    // from making a new guard.
    guard_->Terminate();
    guard_.reset();
    Log(LOG_INFO, "camera %d: to be given up at the end of its run", id_);
}

bool CameraWork::RunsPatrol() const {
    if (!runs_.empty() || run_.running != 0) return true;
    if (guard_ && guard_->GetState() == GUARD_STATE_RUNNING) return true;
    return executor_ && executor_->GetStatus() != PATROL_STATUS_IDLE;
}

void CameraWork::HoldFor(int64_t ms, const std::string& until, const std::string& who) {
    // Expiry on the boot clock, the shown end from the wall clock: 60000 ms puts holdUntilUs_
    // 60,000,000 us after now.
    holdUntilUs_ = ctx_.clock.BootUs() + ms * 1000;
    const time_t end = static_cast<time_t>((ctx_.clock.WallUs() + ms * 1000) / 1000000);
    // A given end text is shown as it stands; otherwise the wall-clock end in local ISO form.
    holdUntil_ = until.empty() ? LocalIso(end) : until;
    holdClock_ = ClockText(end);
    holder_ = who;
    EndAction("the camera is held");
    // Whatever runs ends; no guard until the hold ends.
    const bool guarded = guard_ != nullptr;
    RemoveRuns();
    if (guarded)
        Log(LOG_NOTICE, "camera %d: held until %s%s%s; its guard is stopped", id_,
            holdUntil_.c_str(), who.empty() ? "" : " by ", who.c_str());
    EndRuns("the camera is held");
    ctx_.outbox.Notify(ToJson(HoldEvent{id_, holdUntil_}));
    ctx_.outbox.Notify(ToJson(ChangeEvent{"hold", id_, id_, "add"}));
}

void CameraWork::EndHold(const char* why) {
    // Not held: nothing is logged or notified.
    if (holdUntilUs_ == 0) return;
    holdUntilUs_ = 0;
    holdUntil_.clear();
    holder_.clear();
    Log(LOG_NOTICE, "camera %d: %s", id_, why);
    ctx_.outbox.Notify(ToJson(HoldEvent{id_, std::nullopt}));
    ctx_.outbox.Notify(ToJson(ChangeEvent{"hold", id_, id_, "remove"}));
    // A new guard judges the entry in force at once (no hold-off).
    judged_ = false;
}

void CameraWork::EndRuns(const std::string& why) {
    // A request already ending keeps its first reason.
    for (RunRequest& r : runs_)
        if (r.ending.empty()) r.ending = why;
}

void CameraWork::Serve(const TakenRequest& t) {
    touched_ = true;
    const RequestRow& r = t.row;
    const auto answer = [&](RequestState state, const std::string& result) {
        ctx_.outbox.Answer(r.id, id_, state, result);
    };
    if (r.kind == RequestKind::kRun) {
        // A negative camera of the patrol means no such patrol.
        if (t.patrolCamId < 0) return answer(RequestState::kRefused, "no patrol " + std::to_string(r.patrolId));
        if (t.patrolCamId != id_)
            return answer(RequestState::kRefused, "patrol " + std::to_string(r.patrolId) + " is of camera " +
                                         std::to_string(t.patrolCamId));
        // Refusals come in this order: held, record error (answered as failed), event action
        // running.
        if (holdUntilUs_ != 0) return answer(RequestState::kRefused, "held until " + holdClock_);
        if (!recordError_.empty()) return answer(RequestState::kFailed, recordError_);
        if (action_) return answer(RequestState::kRefused, ActionText());
        EnsureExecutor();
        // A newer direct request takes the slot: the run of an older one gives way.
        EndRuns("request " + std::to_string(r.id) + " took its place");
        RunRequest run;
        run.id = r.id;
        run.patrolId = r.patrolId;
        // The executor's run count before the post: a later count tells this request's run has
        // started.
        run.runsBefore = executor_->GetRunProgress().runs;
        run.postedUs = ctx_.clock.BootUs();
        run.postedWallUs = ctx_.clock.WallUs();
        runs_.push_back(run);
        // A stopped run of the same patrol that still goes on would take
        // this post for its own: the post waits until that run is gone.
        runWaits_ = Withdrawing() && withdrawn_->type == PATROL_EXEC_DIRECT &&
                    withdrawn_->patrolId == r.patrolId;
        // A waiting run is posted later by PostWaitingRun.
        if (!runWaits_) executor_->Execute(r.patrolId, PATROL_EXEC_DIRECT);
        // Accepted; not final.
        ctx_.outbox.Answer(r.id, id_, RequestState::kRunning, "run of patrol {patrol} started", "",
                           r.patrolId);
        Log(LOG_INFO, "camera %d: request %lld: run patrol %d%s%s", id_,
            static_cast<long long>(r.id), r.patrolId, r.sender.empty() ? "" : " for ",
            r.sender.c_str());
    } else if (r.kind == RequestKind::kStop) {
        bool stopped = false;
        for (RunRequest& run : runs_) {
            // Target 0 stops every direct request; otherwise only the one with that id.
            if (r.target != 0 && run.id != r.target) continue;
            if (run.ending.empty()) run.ending = "request " + std::to_string(r.id) + " asked it to stop";
            stopped = true;
        }
        const bool directRunning = run_.running != 0 && run_.type == PATROL_EXEC_DIRECT;
        // The direct run is withdrawn, and any wait for the head's arrival cancelled, only when
        // something was found to stop.
        if (executor_ && (stopped || (r.target == 0 && directRunning))) {
            Withdraw(PATROL_EXEC_DIRECT);
            onvif::HeadBoard::Get().Cancel(id_);
        }
        answer(RequestState::kDone, stopped || (r.target == 0 && directRunning) ? "the direct run stops"
                                                                   : "no direct run to stop");
    } else if (r.kind == RequestKind::kHold) {
        // The range is checked on r.seconds; the hold itself lasts t.holdMs.
        if (r.seconds < 1 || r.seconds > kHoldMaxSeconds)
            return answer(RequestState::kRefused, "a hold lasts 1 to " + std::to_string(kHoldMaxSeconds) + " s");
        HoldFor(t.holdMs, t.holdUntil, r.sender);
        // Answered once the camera is still: the run's move in flight, if any, is over.
        holdAnswer_ = r.id;
    } else if (r.kind == RequestKind::kRelease) {
        const bool held = holdUntilUs_ != 0;
        EndHold("released");
        // Ticking at once lets the guard come back now instead of at the next tick.
        Tick(Now());
        answer(RequestState::kDone, held ? "released" : "was not held");
    } else if (r.kind == RequestKind::kEvent) {
        ServeEvent(t);
    } else {
        ServeHead(t);
    }
}

void CameraWork::Answer(const RunRequest& r, RequestState state, const std::string& result,
                        int outcome) {
    // The outcome text is empty for PATROL_OUTCOME_NONE.
    ctx_.outbox.Answer(r.id, id_, state, result,
                       outcome == PATROL_OUTCOME_NONE ? "" : PatrolOutcomeName(outcome), r.patrolId);
    const std::string logged = PatrolById(result, r.patrolId);
    Log(LOG_INFO, "camera %d: request %lld: %s%s%s", id_, static_cast<long long>(r.id),
        Name(state), logged.empty() ? "" : ": ", logged.c_str());
}

void CameraWork::Watch(bool events) {
    // Cleared here; Serve, Update, Leave and EventsMoved set it again.
    touched_ = false;
    HeadWatch();
    // The withdrawn run just ended: the guard that waited for it comes now.
    if (withdrawn_ && !Withdrawing() && !guard_ && !entries_.empty()) Tick(Now());
    PostWaitingRun();
    WatchRuns();
    WatchAction();
    // Answered only once the executor is idle, or there is none, so the answer comes when the
    // camera is still.
    if (holdAnswer_ != 0 && (!executor_ || executor_->GetStatus() == PATROL_STATUS_IDLE)) {
        ctx_.outbox.Answer(holdAnswer_, id_, RequestState::kDone,
                           holdUntilUs_ != 0 ? "held until " + holdClock_ : "the hold ended");
        holdAnswer_ = 0;
    }
    if (events && events_) {
        const onvif::EventSourceStatus st = events_->Status();
        // Connection changes are logged once each way; eventError_ keeps the reason last logged.
        if (st.subscribed != eventsUp_) {
            eventsUp_ = st.subscribed;
            if (st.subscribed) {
                Log(LOG_NOTICE, "camera %d: events connected", id_);
            } else {
                Log(LOG_WARNING, "camera %d: events lost: %s", id_,
                    st.lastError.empty() ? "no subscription" : st.lastError.c_str());
            }
            eventError_ = st.lastError;
        } else if (!st.subscribed && st.lastError != eventError_) {
            // Never connected, or failing anew: each new reason once.
            Log(LOG_WARNING, "camera %d: events unavailable: %s", id_, st.lastError.c_str());
            eventError_ = st.lastError;
        }
        // The source's error becomes the camera's last error only when it is newer than the one
        // recorded.
        if (!st.lastError.empty() && st.lastErrorUs > lastErrorUs_) {
            lastError_ = st.lastError;
            lastErrorUs_ = st.lastErrorUs;
        }
    }
    const int state = guard_ ? guard_->GetState() : GUARD_STATE_IDLE;
    // A guard state change is logged and notified once, in the step that sees it.
    if (state == state_) return;
    state_ = state;
    if (state == GUARD_STATE_RUNNING) {
        Log(LOG_INFO, "camera %d: guard running patrol %d", id_, info_.patrolId);
    } else {
        Log(LOG_INFO, "camera %d: guard %s", id_, GuardStateName(state));
    }
    ctx_.outbox.Notify(ToJson(GuardEvent{id_, GuardStateName(state)}));
}

void CameraWork::Teardown() {
    // Runs are removed while the executor still exists, then the executor, events and action mover
    // are torn down before the open requests are answered as stopped.
    RemoveRuns();
    executor_.reset();
    events_.reset();
    if (mover_.joinable()) mover_.join();  // the action's move in flight
    // What this owner can no longer report on.
    for (const RunRequest& r : runs_)
        Answer(r, RequestState::kStopped, "patrol {patrol} stopped: the service gave the camera up",
               PATROL_OUTCOME_STOPPED);
    runs_.clear();
    if (holdAnswer_ != 0)
        ctx_.outbox.Answer(holdAnswer_, id_, RequestState::kDone, "held until " + holdClock_);
    holdAnswer_ = 0;
}

}  // namespace ptzd
