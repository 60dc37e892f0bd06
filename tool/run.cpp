// ptzpatrol run and guard: a PatrolExecutor (and a GuardExecutor) in this
// process, each move printed as the executor reports it, while the process
// holds the camera under a lease (camera_claim.h).
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "camera_claim.h"
#include "audit_record.h"
#include "commands.h"
#include "watcher.h"
#include "executor/guardExecutor.h"
#include "executor/patrolExecutor.h"
#include "hostlib/camera/head_board.h"
#include "hostlib/db/patrol_steps.h"
#include "patrol/patrol.h"
#include "protocol/words.h"

namespace ptztool {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(10);  // how often the run's progress is read

// Loads a patrol as the executor will (its presets checked against the
// camera). With `checkCamera`, the camera must answer first: a camera that
// does not fails at once with its own error, not after the load's wait.
Patrol LoadPatrol(int id, bool checkCamera) {
    const auto rows = Query("SELECT camId FROM patrol WHERE id = " + itos(id) + ";", {"camId"});
    if (rows.empty()) throw Error{kUnknownId, "no patrol " + std::to_string(id)};
    if (checkCamera) CameraPresets(LoadCamera(atoi(rows[0][0].c_str())));
    Patrol patrol;
    if (patrol.Load(id) != 0)
        throw Error{kDbError, "loading patrol " + std::to_string(id) + " failed"};
    return patrol;
}

// The camera of patrol `id`; throws kUnknownId.
int PatrolCamera(int id) {
    const auto rows = Query("SELECT camId FROM patrol WHERE id = " + itos(id) + ";", {"camId"});
    if (rows.empty()) throw Error{kUnknownId, "no patrol " + std::to_string(id)};
    return atoi(rows[0][0].c_str());
}

// Withdraws a run and ends a wait for the head's arrival under way, so the
// worker is free within a poll of the wait (head_arrival.h).
void StopRun(PatrolExecutor& executor, PATROL_EXEC_TYPE type, int camId) {
    executor.RemovePatrol(type);
    onvif::HeadBoard::Get().Cancel(camId);
}

// Ends the command when the camera's lease is lost (it stopped driving it).
void CheckClaim(const CameraClaim& claim, int camId) {
    if (claim.Lost())
        throw Error{kBusy, "camera " + std::to_string(camId) +
                               ": stopped driving it, its lease is lost: " + claim.LostWhy()};
}

// The guard mode named by --mode (GUARD_MODE_*), the options checked.
int GuardMode(const GuardOptions& o) {
    const std::map<std::string, int> modes = {{"off", GUARD_MODE_OFF},
                                              {"continuous", GUARD_MODE_CONTINUOUS},
                                              {"first", GUARD_MODE_FIRST_EVENT},
                                              {"second", GUARD_MODE_SECOND_EVENT},
                                              {"any", GUARD_MODE_ANY_EVENT}};
    auto mode = modes.find(o.mode);
    if (mode == modes.end())
        throw Error{kUsage,
                    "--mode must be one of continuous, first, second, any, off, got \"" + o.mode + "\""};
    if (o.pauseMinutes < 0 || o.pauseMinutes > 35)
        throw Error{kUsage, "--pause must be 0 to 35 minutes, got " + std::to_string(o.pauseMinutes)};
    if (o.eventValidSeconds < 0 || o.eventValidSeconds > 2147)
        throw Error{kUsage,
                    "--event-valid must be 0 to 2147 seconds, got " + std::to_string(o.eventValidSeconds)};
    return mode->second;
}

// What the guard's input lines act on: the two events, the guard and the
// executor's direct runs.
struct GuardInput {
    PatrolExecutor& executor;
    GuardExecutor& guard;
    Watcher& watcher;
    const int camId;
    const GuardScheduleInfo entry;
    EVENT_STATUS first = {}, second = {};

    // One line of input; false: quit.
    bool Handle(const std::string& line) {
        std::string word, arg;
        const size_t space = line.find(' ');
        word = line.substr(0, space);
        arg = space == std::string::npos ? "" : line.substr(space + 1);
        Out::Emit(ClockText() + "  input: " + line,
                  {{"event", "input"}, {"time", IsoTime()}, {"line", line}});
        if (word == "quit") return false;
        if ((word == "first" || word == "second") && (arg == "on" || arg == "off")) {
            EVENT_STATUS& e = word == "first" ? first : second;
            e.active = arg == "on" ? 1 : 0;
            gettimeofday(&e.timestamp, nullptr);
            guard.AnalyzeSchedule(first, second, entry);
        } else if (word == "direct" && arg == "stop") {
            executor.RemovePatrol(PATROL_EXEC_DIRECT);
        } else if (word == "direct" && !arg.empty()) {
            try {
                const Patrol direct = LoadPatrol(atoi(arg.c_str()), false);
                // Only the camera this process holds.
                if (direct.GetCamId() != camId)
                    throw Error{kBusy, "patrol " + arg + " is of camera " +
                                           std::to_string(direct.GetCamId()) + ", not camera " +
                                           std::to_string(camId)};
                watcher.Know(direct);
                executor.Execute(direct.GetId(), PATROL_EXEC_DIRECT);
            } catch (const Error& e) {
                fprintf(stderr, "ptzpatrol: %s\n", e.what());
            }
        } else {
            fprintf(stderr,
                    "ptzpatrol: unknown input '%s' (first on|off, second on|off, direct ID, direct "
                    "stop, quit)\n",
                    line.c_str());
        }
        return true;
    }
};

// Waits up to one poll for input (or sleeps that long once it has ended) and
// hands `input` each complete line. True: quit (a quit line, or the end of
// input).
bool TakeInput(bool& inputOpen, std::string& pending, GuardInput& input) {
    bool quit = false;
    struct pollfd in = {0, POLLIN, 0};
    if (inputOpen && poll(&in, 1, static_cast<int>(kPoll.count())) > 0) {
        char buffer[512];
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0) {
            inputOpen = false;
            quit = true;  // end of input ends the guard
        } else {
            pending.append(buffer, static_cast<size_t>(n));
        }
        for (size_t nl; !quit && (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) quit = !input.Handle(line);
        }
    } else if (!inputOpen) {
        std::this_thread::sleep_for(kPoll);
    }
    return quit;
}

}  // namespace

int Run(int patrolId, const RunOptions& options) {
    RequireDatabase(true);
    MarkAudit(ptzd::AuditAction::kRun, 0, "patrol " + std::to_string(patrolId));
    // A live service drives the cameras: the run goes through the camera's owner.
    if (ServiceLive()) return RunThroughService(patrolId, options);
    const int camId = PatrolCamera(patrolId);
    MarkAuditCamera(camId);
    LoadCamera(camId);
    CatchStopSignals();
    std::unique_ptr<CameraClaim> claim;
    try {
        claim = std::make_unique<CameraClaim>(camId);
    } catch (const Error& e) {
        // A ptzpatrold instance came up meanwhile and took it: the run goes through it.
        if (e.code == kBusy && ServiceLive()) return RunThroughService(patrolId, options);
        throw;
    }
    const Patrol patrol = LoadPatrol(patrolId, true);
    const Camera camera = LoadCamera(patrol.GetCamId());
    if (patrol.GetPresetListNum() == 0)
        throw Error{kUnknownId,
                    "patrol " + std::to_string(patrolId) + " has no presets the camera has"};

    SetPatrolStepStayHook(&HostPatrolStepStay);  // per-step dwell and speed (patrol_step)
    PatrolExecutor executor;
    Watcher watcher(options.snapshotDir);
    watcher.Know(patrol);
    watcher.Probe([&executor] { return executor.GetRunProgress(); });
    watcher.Look(executor.GetRunProgress());
    executor.Execute(patrolId, PATROL_EXEC_DIRECT);
    const auto asked = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(kPoll);
        const PATROL_RUN_PROGRESS p = executor.GetRunProgress();
        watcher.Look(p);
        if (claim->Lost()) StopRun(executor, PATROL_EXEC_DIRECT, camId);
        CheckClaim(*claim, camId);
        if (gStopSignal != 0) {
            StopRun(executor, PATROL_EXEC_DIRECT, camId);
            Out::Emit(ClockText() + "  stopped", {{"event", "stopped"}, {"time", IsoTime()}});
            return kInterrupted;  // the executor stops and joins its worker on the way out
        }
        if (p.runs == 0 && p.outcome == PATROL_OUTCOME_LOAD_FAILED)
            throw Error{kDbError, "patrol " + std::to_string(patrolId) +
                                      " was not run: its load failed (see the system log)"};
        if (p.runs == 0 && Clock::now() - asked > std::chrono::seconds(15))
            throw Error{kDbError, "the executor did not start patrol " + std::to_string(patrolId)};
        if (p.runs > 0 && !p.running) break;
    }
    const PATROL_RUN_PROGRESS p = executor.GetRunProgress();
    if (p.outcome == PATROL_OUTCOME_ENDED) return kOk;
    const std::string what = CameraName(camera.Settings()) + ": run of patrol " +
                             std::to_string(patrolId) + " stopped " +
                             ptzd::WhereEnded(watcher.RunMoves(), patrol.GetPresetListNum()) + ": ";
    switch (p.outcome) {
        case PATROL_OUTCOME_CAMERA_LOGIN:
            throw Error{kCameraAuth, what + "the camera refused the user name or password"};
        case PATROL_OUTCOME_CAMERA_UNREACHABLE:
            throw Error{kCameraAbsent, what + "the camera did not answer"};
        case PATROL_OUTCOME_CAMERA_REFUSED:
            throw Error{kCameraRefused, what + "the camera refused the move"};
        default:
            throw Error{kCameraRefused,
                        what + OutcomeText(PatrolOutcomeName(p.outcome)) + " (see the system log)"};
    }
}

int Guard(int patrolId, const GuardOptions& o) {
    const int mode = GuardMode(o);
    RequireDatabase(true);
    const int camId = PatrolCamera(patrolId);
    LoadCamera(camId);
    CatchStopSignals();
    std::unique_ptr<CameraClaim> claim;
    bool byService = false;
    try {
        claim = std::make_unique<CameraClaim>(camId, &byService);
    } catch (const Error& e) {
        if (e.code != kBusy || !byService) throw;
        throw Error{kBusy, std::string(e.what()) +
                               ": use 'ptzpatrol run', 'stop', 'hold' and 'release', which go "
                               "through it"};
    }
    const Patrol patrol = LoadPatrol(patrolId, true);

    SetPatrolStepStayHook(&HostPatrolStepStay);
    PatrolExecutor executor;
    Watcher watcher(o.snapshotDir);
    watcher.Know(patrol);
    watcher.Probe([&executor] { return executor.GetRunProgress(); });
    watcher.Look(executor.GetRunProgress());
    GuardExecutor guard(1);
    guard.Init(&executor, o.repeat, o.pauseMinutes, o.eventValidSeconds);
    GuardInput input{executor, guard, watcher, camId, {patrolId, mode}, {}, {}};
    const char* stateNames[] = {"idle", "running", "interval", "holdoff"};
    int state = GUARD_STATE_IDLE;
    auto lastSchedule = Clock::now() - std::chrono::seconds(1);
    std::string pending;
    bool inputOpen = true;
    Out::Emit(
        ClockText() + "  guard on patrol " + std::to_string(patrolId) + ", mode " + o.mode +
            ", repeat " + std::to_string(o.repeat) + ", pause " + std::to_string(o.pauseMinutes) +
            " min; input: first on|off, second on|off, direct ID, direct stop, quit",
        {{"event", "guard-start"}, {"time", IsoTime()}, {"patrol", patrolId}, {"mode", o.mode}});

    bool quit = false;
    while (!quit && gStopSignal == 0 && !claim->Lost()) {
        quit = TakeInput(inputOpen, pending, input);
        // The schedule entry in force, as a host hands it over from time to time.
        if (Clock::now() - lastSchedule >= std::chrono::milliseconds(250)) {
            guard.AnalyzeSchedule(input.first, input.second, input.entry);
            lastSchedule = Clock::now();
        }
        const int now = guard.GetState();
        if (now != state) {
            state = now;
            Out::Emit(ClockText() + "  guard: " + stateNames[now & 3],
                      {{"event", "guard"}, {"time", IsoTime()}, {"state", stateNames[now & 3]}});
        }
        watcher.Look(executor.GetRunProgress());
    }
    guard.Terminate();
    executor.RemovePatrol(PATROL_EXEC_GUARD);
    StopRun(executor, PATROL_EXEC_DIRECT, camId);
    Out::Emit(ClockText() + "  guard stopped", {{"event", "stopped"}, {"time", IsoTime()}});
    CheckClaim(*claim, camId);
    return gStopSignal != 0 ? kInterrupted : kOk;
}

}  // namespace ptztool
