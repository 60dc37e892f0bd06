// One owned camera's direct run requests, followed through the executor's
// run progress until each is answered (see camera_work.h).
#include <syslog.h>

#include "camera_work.h"
#include "metrics.h"
#include "protocol/words.h"
#include "service_log.h"

namespace ptzd {

namespace {

// A run request the executor has not started after this long did not load.
constexpr int64_t kStartBoundUs = 15 * 1000000;

// What an outcome of a run that ended short says.
const char* OutcomeWords(int outcome) {
    switch (outcome) {
        case PATROL_OUTCOME_CAMERA_LOGIN: return "the camera refused the user name or password";
        case PATROL_OUTCOME_CAMERA_UNREACHABLE: return "the camera did not answer";
        case PATROL_OUTCOME_CAMERA_REFUSED: return "the camera refused the move";
        case PATROL_OUTCOME_LOAD_FAILED: return "the patrol did not load";
        default: return "a move failed";
    }
}

}  // namespace

std::string PatrolById(std::string text, int patrolId) {
    const size_t mark = text.find("{patrol}");
    if (mark != std::string::npos) text.replace(mark, 8, std::to_string(patrolId));
    return text;
}

PATROL_RUN_PROGRESS CameraWork::Ended(const RunRequest& r, const PATROL_RUN_PROGRESS& now) {
    if (now.runs == r.run) return now;
    PATROL_RUN_PROGRESS end = r.seen;
    end.running = 0;
    // The moves made before the current run began, less those before r's.
    if (now.runs == r.run + 1) {
        end.moves = now.moves - static_cast<unsigned int>(now.runMoves);
        end.runMoves = static_cast<int>(end.moves - r.movesBefore);
    }
    if (end.runMoves == end.presetCount + 1) {  // the tour closed at its first preset
        end.presetIndex = 0;
        end.position = r.firstPosition != 0 ? r.firstPosition : end.position;
    }
    return end;
}

void CameraWork::WatchRuns() {
    if (!executor_) return;
    const PATROL_RUN_PROGRESS p = executor_->GetRunProgress();
    const bool moved = p.runs != run_.runs || p.moves != run_.moves || p.running != run_.running;
    const int64_t nowUs = ctx_.clock.BootUs();
    const int64_t request = MatchRun(p);
    ReportProgress(p, moved, request);
    AnswerRuns(p, nowUs);
}

// Which request's run this is: the newest request posted before it began
// (0: none, a guard run).
int64_t CameraWork::MatchRun(const PATROL_RUN_PROGRESS& p) {
    int64_t request = 0;
    for (RunRequest& r : runs_) {
        if (r.run == 0 && p.runs != r.runsBefore && p.type == PATROL_EXEC_DIRECT &&
            p.patrolId == r.patrolId) {
            r.run = p.runs;
            r.movesBefore = p.moves - static_cast<unsigned int>(p.runMoves);
        }
        if (r.run == 0 || r.run != p.runs) continue;
        request = r.id;
        r.seen = p;
        if (p.runMoves == 1) r.firstPosition = p.position;
    }
    return request;
}

// Each move goes to the senders; a guard run that ended short is reported.
void CameraWork::ReportProgress(const PATROL_RUN_PROGRESS& p, bool moved, int64_t request) {
    if (p.runs != run_.runs) runSeenUs_ = ctx_.clock.WallUs();
    if (moved) {
        ctx_.outbox.NotifyRun(id_, request, p);
        TheMetrics().Progress(run_, p, &eventAtUs_);
    }
    // A guard run that ends short with no stop asked since it began had a move fail.
    if ((run_.running || p.runs != run_.runs) && !p.running && p.runs > 0 &&
        p.type == PATROL_EXEC_GUARD && p.runMoves < p.presetCount + 1 &&
        stopAskedUs_ < runSeenUs_ - 2000000) {
        Fail("guard run of patrol " + std::to_string(p.patrolId) + " stopped " +
             WhereEnded(p.runMoves, p.presetCount) + ": a move failed");
        Log(LOG_WARNING, "camera %d: %s", id_, lastError_.c_str());
    }
    run_ = p;
}

// The requests' outcomes: those that have one are answered and forgotten.
void CameraWork::AnswerRuns(const PATROL_RUN_PROGRESS& p, int64_t nowUs) {
    for (auto it = runs_.begin(); it != runs_.end();) {
        RunRequest& r = *it;
        const RunOutcome o = OutcomeOf(r, p, nowUs);
        if (!o.state) {
            ++it;
            continue;
        }
        Answer(r, *o.state, o.result, o.outcome);
        it = runs_.erase(it);
    }
}

// Request r's outcome as the executor's progress `p` shows it; no state: none yet.
CameraWork::RunOutcome CameraWork::OutcomeOf(const RunRequest& r, const PATROL_RUN_PROGRESS& p,
                                             int64_t nowUs) {
    std::optional<RequestState> state;  // none: not answered yet
    std::string result;
    int outcome = PATROL_OUTCOME_NONE;
    // The executor's outcome is this request's when it names its patrol as
    // a direct request and came after it was posted.
    const bool ours = p.outcomeType == PATROL_EXEC_DIRECT && p.outcomePatrolId == r.patrolId &&
                      static_cast<int64_t>(p.outcomeTime.tv_sec) * 1000000 +
                              p.outcomeTime.tv_usec >= r.postedWallUs;
    if (r.run != 0 && (p.runs != r.run || !p.running)) return RunEnded(r, p, ours);
    if (r.run == 0 && !r.ending.empty() &&
        (executor_->GetStatus() == PATROL_STATUS_IDLE || nowUs - r.postedUs > kStartBoundUs)) {
        state = RequestState::kStopped;
        result = "patrol {patrol} stopped before it began: " + r.ending;
        outcome = PATROL_OUTCOME_STOPPED;
    } else if (r.run == 0 && ours && p.outcome == PATROL_OUTCOME_LOAD_FAILED) {
        state = RequestState::kFailed;
        outcome = p.outcome;
        result = "patrol {patrol} could not be run: it did not load, or has no presets the "
                 "camera reports";
        Fail("request " + std::to_string(r.id) + ": " + PatrolById(result, r.patrolId));
    } else if (r.run == 0 && nowUs - r.postedUs > kStartBoundUs) {
        state = RequestState::kFailed;
        result = "patrol {patrol} did not start within 15 s";
        Fail("request " + std::to_string(r.id) + ": " + PatrolById(result, r.patrolId));
    }
    return {state, result, outcome};
}

// The outcome of request r whose run ended (or a later run began): its last
// moves and its end go to the sender before the answer. `ours`: the
// executor's outcome is this request's.
CameraWork::RunOutcome CameraWork::RunEnded(const RunRequest& r, const PATROL_RUN_PROGRESS& p,
                                            bool ours) {
    std::optional<RequestState> state;  // none: not answered yet
    std::string result;
    int outcome = PATROL_OUTCOME_NONE;
    PATROL_RUN_PROGRESS end = Ended(r, p);
    if (ours) {
        end.outcome = p.outcome;
        end.outcomePatrolId = p.outcomePatrolId;
        end.outcomeType = p.outcomeType;
        end.outcomeTime = p.outcomeTime;
    } else {
        end.outcome = end.runMoves == end.presetCount + 1 ? PATROL_OUTCOME_ENDED
                                                          : PATROL_OUTCOME_STOPPED;
        end.outcomePatrolId = r.patrolId;
        end.outcomeType = PATROL_EXEC_DIRECT;
    }
    if (p.runs != r.run) ctx_.outbox.NotifyRun(id_, r.id, end);
    outcome = end.outcome;
    const std::string where = WhereEnded(end.runMoves, end.presetCount);
    if (outcome == PATROL_OUTCOME_ENDED) {
        state = RequestState::kDone;
        result = "patrol {patrol} finished: " + where;
    } else if (outcome == PATROL_OUTCOME_STOPPED || !r.ending.empty()) {
        state = RequestState::kStopped;
        result = "patrol {patrol} stopped " + where + ": " +
                 (r.ending.empty() ? std::string("withdrawn") : r.ending);
    } else {
        state = RequestState::kFailed;
        result = "patrol {patrol} stopped " + where + ": " + OutcomeWords(outcome);
        Fail("direct run of patrol " + std::to_string(r.patrolId) + " (request " +
             std::to_string(r.id) + ") stopped " + where + ": " + OutcomeWords(outcome));
    }
    return {state, result, outcome};
}

}  // namespace ptzd
