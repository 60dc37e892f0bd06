// One camera that this ptzpatrold instance owns: its executor, its guard and
// its event source (each made when needed), the schedule entry in force, the
// operator's hold, and the requests it serves.
//
// Made, driven and read by the service's loop thread only (Status also from
// a thread holding the service's mutex); Teardown, which may wait for a
// camera call in flight, runs on a teardown thread once the camera has left
// the service's map.
//
// The guard: while the camera has schedule entries and no hold. Once a
// second the entry in force and the two events go to AnalyzeSchedule (no
// entry: mode OFF, which stops a running guard). Its repeat count, pause and
// event validity are fixed when it is made; when the entry in force asks
// for others the guard is replaced (its run withdrawn) and the new one
// judges the entry at once. A hold ends whatever runs, guard or direct, and
// no guard exists until it ends or is released; then a new guard judges the
// entry in force at once.
//
// Direct requests run on the executor's direct slot, so they take precedence
// over the guard's run, which resumes after them. A run request is followed
// through the executor's run progress: each move is reported, and its end
// answers the request (done: the tour closed; stopped: a stop, a hold or a
// newer direct request ended it; failed: a move failed or the patrol could
// not be loaded).
//
// The two events come each from its source (the camera table's
// event1Source/event2Source): the ONVIF event source, or ExternalEvents for
// 'mqtt:TOPIC' and 'webhook'; 'none' is never active. Event actions: when an
// event goes active and the camera has a rule for it, the guard and any
// direct run end, the camera goes to the rule's preset and stays there for
// the rule's seconds or while the event stays active; then a new guard
// judges the entry in force at once, as after a hold. Who outranks whom: an
// operator's hold ends an action and keeps new ones from starting; an
// action ends a direct run, and a run asked for while one is in force is
// refused; the guard yields to both.
#ifndef SERVICE_CORE_CAMERA_WORK_H
#define SERVICE_CORE_CAMERA_WORK_H

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera_head.h"
#include "core_clock.h"
#include "event_setup.h"
#include "external_events.h"
#include "executor/guardExecutor.h"
#include "executor/patrolExecutor.h"
#include "hostlib/camera/onvif_events.h"
#include "outbox.h"
#include "ownership.h"
#include "world.h"

namespace ptzd {

struct Options {
    int pollSeconds = 5;  // how often the tables are looked at
    // Event subscriptions: a long poll of 30 s and 120 s asked for each
    // subscription (renewed at half) keep hundreds of idle cameras to a
    // request every 20 s each; an event still arrives at once. A camera that
    // vanishes without closing its connection is noticed within 35 s.
    int eventPullSeconds = 30;
    int eventSubscriptionSeconds = 120;
    int eventStopMs = 300;  // bound of a camera's Unsubscribe when stopping
    LeaseTimes lease;
    std::string name;  // this instance in the instance table ("" host:pid)
    int headLookSeconds = 2;  // how often a still camera is looked at (where it matters)
};

// A camera's patrol executor as its work drives it: the library's
// PatrolExecutor (LibraryExecutor), or a test's stand-in.
class CameraExecutor {
public:
    virtual ~CameraExecutor() = default;
    virtual int Execute(int patrolId, PATROL_EXEC_TYPE type) = 0;
    virtual int RemovePatrol(PATROL_EXEC_TYPE type) = 0;
    virtual int GetStatus() = 0;
    virtual PATROL_RUN_PROGRESS GetRunProgress() const = 0;
    // The executor a guard posts to; null: none (a guard then runs nothing).
    virtual PatrolExecutor* Library() = 0;
};

class LibraryExecutor : public CameraExecutor {
public:
    int Execute(int patrolId, PATROL_EXEC_TYPE type) override {
        return executor_.Execute(patrolId, type);
    }
    int RemovePatrol(PATROL_EXEC_TYPE type) override { return executor_.RemovePatrol(type); }
    int GetStatus() override { return executor_.GetStatus(); }
    PATROL_RUN_PROGRESS GetRunProgress() const override { return executor_.GetRunProgress(); }
    PatrolExecutor* Library() override { return &executor_; }

private:
    PatrolExecutor executor_;
};

// What a camera reaches of the service.
struct CameraContext {
    const Options& options;
    onvif::EventHub& hub;
    Outbox& outbox;  // its reports
    CoreClock& clock;
    // Makes the camera's executor; null: a LibraryExecutor.
    std::function<std::unique_ptr<CameraExecutor>()> makeExecutor;
    HeadContext* head = nullptr;  // null: heads are not followed
    // Events from MQTT and the webhook (external_events.h); null: none.
    ExternalEvents* external = nullptr;
    // Sends camera `settings` to preset `position` for an event action and
    // says whether the camera took the move; called on a thread of its own
    // (one per camera at a time). Null: the camera's driver.
    std::function<bool(const CameraSettings& settings, int position, std::string* error)> goPreset;
};

// "idle", "running", "interval", "holdoff" (GUARD_STATE_*); "?" for others.
const char* GuardStateName(int state);
// A request's result for the log and the last error: "{patrol}" in `text`
// (named by the statement that answers the request) as "patrol ID"'s id.
std::string PatrolById(std::string text, int patrolId);

class CameraWork {
public:
    CameraWork(CameraContext& ctx, int id, const World::Camera& world, int64_t holdMs);
    ~CameraWork();  // Teardown
    CameraWork(const CameraWork&) = delete;
    CameraWork& operator=(const CameraWork&) = delete;

    int Id() const { return id_; }
    // A new reading of the tables for this camera.
    void Update(const World::Camera& world, time_t now);
    // Once a second: the entry in force, the hold's end, the guard.
    void Tick(time_t now);
    // An event changed (the hub counted a change): hand it on at once.
    void EventsMoved();
    // Every 100 ms and after each request: the guard's state, the runs'
    // progress and the requests' outcomes. `events`: look at the event
    // source's status too.
    void Watch(bool events);
    // Whether a run is in progress or a request waits for its outcome: the
    // service then watches the camera every 10 ms.
    bool WatchedClosely() const;
    // Running a patrol, or about to (then it does not change owner).
    bool RunsPatrol() const;
    // Nothing to watch between the once-a-second ticks: no executor, guard,
    // event source or request.
    bool NothingToWatch() const {
        return !executor_ && !guard_ && !events_ && runs_.empty() && holdAnswer_ == 0 &&
               holdUntilUs_ == 0 && !(head_ && head_->Busy()) && !action_ &&
               setup_.actions.empty();
    }
    // Whether something reached it since the last Watch (adoption, the
    // tables, a request): a camera with nothing to watch is looked at only then.
    bool ReachedSinceWatch() const { return touched_; }
    // Whether its guard's state or its executor's status differs from what the
    // last Watch saw: a cheap look between the once-a-second ones.
    bool MovedSinceWatch() const;

    // A request taken for this camera (kind run, stop, hold, release, move or preset).
    void Serve(const TakenRequest& request);
    // Shed: the guard ends (the tour in progress runs on to its end and is
    // not repeated), and the camera is given up once it runs nothing.
    void Leave();
    bool ToBeGivenUp() const { return leaving_; }

    // The status JSON, and whether it changed since the last call of
    // StatusChanged (cheap: the JSON is made only when a part of it moved).
    nlohmann::json Status() const;
    bool StatusChanged();

    // Stops the guard, the runs and the event source and joins the executor
    // (may wait for a camera call in flight). Idempotent.
    void Teardown();

private:
    struct RunRequest {
        int64_t id = 0;
        int patrolId = 0;
        unsigned int runsBefore = 0;  // the executor's run count when it was posted
        int64_t postedUs = 0;         // boot clock
        int64_t postedWallUs = 0;     // wall clock, as the executor stamps its outcomes
        unsigned int run = 0;     // the executor's run number once started
        std::string ending;       // why it is to end early ("" none): stopped
        // Its run as last seen, the executor's move count before it began,
        // and the position of its first preset (where the tour closes).
        PATROL_RUN_PROGRESS seen = NoRun();
        unsigned int movesBefore = 0;
        int firstPosition = 0;
    };

    // The progress of request r's run as it ended, when the executor may
    // already be on the next one (a guard run resumes at once).
    static PATROL_RUN_PROGRESS Ended(const RunRequest& r, const PATROL_RUN_PROGRESS& now);

    // Event sources and actions (event_actions.cpp).
    struct ActionRun {
        EventAction rule;
        int64_t untilUs = 0;  // boot clock, from the move; 0: not yet sent, or while the event
        std::string until;    // ISO 8601; "" while the event stays active
        bool sent = false;    // the move went to the camera (or was tried)
    };
    void ServeEvent(const TakenRequest& request);  // kind event: {"event", "active"}
    bool ListensForEvents() const;
    bool WantsOnvifEvents() const;
    // The two events as the guard sees them, each from its source; `at`: the
    // latest change's wall clock among them (0 none known).
    void ReadEvents(EVENT_STATUS* first, EVENT_STATUS* second, int64_t* at) const;
    nlohmann::json EventsJson() const;
    void Act();  // an event went on or off: actions start or end
    void StartAction(const EventAction& rule);
    void EndAction(const std::string& why);
    void WatchAction();  // the action's move, once nothing else moves the camera
    std::string ActionText() const;

    void EnsureExecutor();
    void MakeGuard();
    void EndGuard();  // terminates the guard and withdraws its run
    // Ends the guard and whatever runs on the executor, guard or direct, and
    // a wait for the head on its way.
    void RemoveRuns();
    // Posts the removal of a kind of run. The executor keeps one command
    // word, a newer post replacing one not yet taken: a request posted
    // before the worker takes the removal would overtake it, and the run
    // would go on (the same patrol's from where it was). So while a run whose
    // removal was posted is still seen going, no guard is made and a direct
    // request for the same patrol waits (Withdrawing).
    void Withdraw(PATROL_EXEC_TYPE type);
    // Whether such a run still goes on (false, and forgotten, once it ended).
    bool Withdrawing();
    // A direct request that waited for that is posted now (Watch).
    void PostWaitingRun();
    void MakeEvents();
    void Analyze();
    void Judge(time_t now);
    void HoldFor(int64_t ms, const std::string& until, const std::string& who);
    void EndHold(const char* why);
    void EndRuns(const std::string& why);  // the direct run requests: stopped
    // The direct runs: which request each run is, its moves reported, and
    // the requests answered once their runs ended.
    void WatchRuns();
    int64_t MatchRun(const PATROL_RUN_PROGRESS& p);
    void ReportProgress(const PATROL_RUN_PROGRESS& p, bool moved, int64_t request);
    void AnswerRuns(const PATROL_RUN_PROGRESS& p, int64_t nowUs);
    struct RunOutcome {
        std::optional<RequestState> state;  // none: no outcome yet
        std::string result;
        int outcome = PATROL_OUTCOME_NONE;
    };
    RunOutcome OutcomeOf(const RunRequest& r, const PATROL_RUN_PROGRESS& p, int64_t nowUs);
    RunOutcome RunEnded(const RunRequest& r, const PATROL_RUN_PROGRESS& p, bool ours);
    void Answer(const RunRequest& r, RequestState state, const std::string& result,
                int outcome);
    void Fail(const std::string& error);
    // The head (camera_work_head.cpp).
    void HeadUpdate(const World::Camera& world);
    void HeadTick();
    void HeadWatch();
    void ServeHead(const TakenRequest& t);
    HeadActivity Activity() const;
    time_t Now() const { return static_cast<time_t>(ctx_.clock.WallUs() / 1000000); }

    CameraContext& ctx_;
    const int id_;
    CameraSettings record_;
    std::vector<GuardScheduleEntry> entries_;
    std::string problem_;      // from the table reading
    std::string recordError_;  // the record's password does not open: no events, no login
    std::unique_ptr<CameraExecutor> executor_;
    std::unique_ptr<GuardExecutor> guard_;
    std::unique_ptr<onvif::EventSource> events_;  // null: no events (not ONVIF, or no entries)
    int repeat_ = 1, pause_ = 1, eventValid_ = 10;  // the guard's Init values

    bool judged_ = false, entriesChanged_ = false;
    time_t judgedAt_ = 0, next_ = 0;
    bool inForce_ = false;
    GuardScheduleEntry entry_;
    time_t since_ = 0, until_ = 0;
    GuardScheduleInfo info_{0, GUARD_MODE_OFF};  // as last given to AnalyzeSchedule
    EVENT_STATUS first_{}, second_{};
    int state_ = GUARD_STATE_IDLE;
    bool eventsUp_ = false;
    std::string eventError_;
    std::string lastError_;
    int64_t lastErrorUs_ = 0;

    int64_t holdUntilUs_ = 0;  // boot clock; 0: not held
    std::string holdUntil_;    // ISO 8601, as the database wrote it
    std::string holdClock_;    // the same for a person ("20:51:48 CET")
    std::string holder_;
    int64_t holdAnswer_ = 0;  // the hold request to answer once the camera is still

    std::vector<RunRequest> runs_;  // direct run requests not yet answered
    // The run whose removal was posted, until it is seen to end.
    struct Withdrawn {
        PATROL_EXEC_TYPE type = PATROL_EXEC_NONE;
        int patrolId = 0;
        unsigned int runs = 0;  // its run number
    };
    std::optional<Withdrawn> withdrawn_;
    bool runWaits_ = false;  // the newest direct request is not yet posted
    PATROL_RUN_PROGRESS run_ = NoRun();  // as last seen
    int64_t runSeenUs_ = 0, stopAskedUs_ = 0;  // wall clock
    int64_t eventAtUs_ = 0;  // wall clock: an event changed while no guard run went on
    bool leaving_ = false;
    bool touched_ = true;
    std::string statusKey_;  // what StatusChanged compared last
    std::unique_ptr<CameraHead> head_;  // null: heads are not followed

    EventSetup setup_;              // where its events come from, its actions
    bool wasActive_[2] = {false, false};  // the events as Act last saw them
    std::optional<ActionRun> action_;     // the event action in force
    std::thread mover_;                   // the action's move in flight, if any
    std::shared_ptr<std::atomic<bool>> moving_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ptzd

#endif  // SERVICE_CORE_CAMERA_WORK_H
