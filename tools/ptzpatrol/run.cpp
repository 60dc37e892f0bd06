// ptzpatrol run and guard: a PatrolExecutor (and a GuardExecutor) in this
// process, each move printed as the executor reports it.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "commands.h"
#include "executor/guardExecutor.h"
#include "executor/patrolExecutor.h"
#include "patrol/patrol.h"

namespace ptztool {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Serves as the sleep between progress reads in Run and, as a count of milliseconds, as the poll
// timeout on standard input in Guard, so both loops look at the executor about every 10 ms.
constexpr auto kPoll = std::chrono::milliseconds(10);  // how often the run's progress is read

// Loads a patrol as the executor will (its presets checked against the
// camera). With `checkCamera`, the camera must answer first: a camera that
// does not fails at once with its own error, not after the load's wait.
Patrol LoadPatrol(int id, bool checkCamera) {
    // The camera id is read only for the camera check; an id with no patrol row gives no rows and
    // so fails as kUnknownId before any load is tried.
    const auto rows = Query("SELECT camId FROM patrol WHERE id = " + itos(id) + ";", {"camId"});
    if (rows.empty()) throw Error{kUnknownId, "no patrol " + std::to_string(id)};
    // The presets it returns are discarded: the call is made only for the Error it may throw. atoi
    // yields 0 for a camId that is not a number.
    if (checkCamera) CameraPresets(LoadCamera(atoi(rows[0][0].c_str())));
    Patrol patrol;
    // A nonzero result from Load is reported as a database failure; a patrol that loads with no
    // presets is still returned, and Run checks that case itself.
    if (patrol.Load(id) != 0)
        throw Error{kDbError, "loading patrol " + std::to_string(id) + " failed"};
    return patrol;
}

// Prints the runs and moves of one executor as its progress changes.
class Watcher {
public:
    // The baseline is the progress at construction. Look then reports only runs and moves made
    // after the Watcher exists, which is why Run and Guard call Look once before any Execute.
    Watcher(PatrolExecutor& executor, const std::string& snapshotDir)
        : executor_(executor), snapshotDir_(snapshotDir), last_(executor.GetRunProgress()) {}

    // Keyed by patrol id, so a second Know of the same id replaces the copy. A patrol never passed
    // here prints with an empty name, a stay of 0 and presets at position 0.
    void Know(const Patrol& patrol) { patrols_[patrol.GetId()] = patrol; }

    // Reads the progress once and prints what changed since the last look.
    // Moves that came and went between two looks (a stay of 0, the closing
    // move of a run and the first of the next) are told from the counters.
    PATROL_RUN_PROGRESS Look() {
        const PATROL_RUN_PROGRESS p = executor_.GetRunProgress();
        // Moves made since the last look, counted across run boundaries, because the executor's
        // move counter does not restart with each run.
        const unsigned int fresh = p.moves - last_.moves;
        if (p.runs != last_.runs) {
            // The rest of the run seen last, then its end.
            const unsigned int inNew = static_cast<unsigned int>(p.runMoves);
            // The remainder is counted only when exactly one new run began. Example: the last look
            // saw run 3 at runMoves 2 with moves 10; now it is run 4 with runMoves 1 and moves 13.
            // That gives fresh 3 and inNew 1, so rest 2, and moves 3 and 4 of run 3 are printed.
            // If two or more runs passed between looks, rest is 0.
            const unsigned int rest = fresh > inNew && last_.runs == p.runs - 1 ? fresh - inNew : 0;
            for (unsigned int k = 1; k <= rest; ++k)
                Moved(last_, last_.runMoves + static_cast<int>(k));
            // A run that was no longer running at the last look already had its end printed by the
            // same-run branch then. It is ended here only if it was still running, or if it was
            // caught making moves.
            if (last_.runs > 0 && (last_.running || rest > 0))
                RunEnded(last_, last_.runMoves + static_cast<int>(rest), p);
            RunStarted(p);
            // Every move the new run has made so far is printed, starting from its first.
            for (int k = 1; k <= p.runMoves; ++k) Moved(p, k);
        } else {
            for (int k = last_.runMoves + 1; k <= p.runMoves; ++k) Moved(p, k);
            // Here the run just ended is also the run the outcome may belong to, so `p` is passed
            // for both.
            if (last_.running && !p.running) RunEnded(p, p.runMoves, p);
        }
        // A load failure has no run to hang on. It is printed when the outcome first turns to
        // LOAD_FAILED, or when its timestamp changes, so that two failures in a row are each told
        // once.
        if (p.outcome == PATROL_OUTCOME_LOAD_FAILED &&
            (p.outcomeTime.tv_sec != last_.outcomeTime.tv_sec ||
             p.outcomeTime.tv_usec != last_.outcomeTime.tv_usec ||
             last_.outcome != PATROL_OUTCOME_LOAD_FAILED))
            NotRun(p);
        last_ = p;
        return p;
    }
    // Moves of the run seen at the last look; Run quotes it when a run ends short.
    int RunMoves() const { return last_.runMoves; }

private:
    std::string PatrolName(int id) const {
        auto it = patrols_.find(id);
        return it == patrols_.end() ? std::string() : it->second.GetName();
    }
    // Position and name of preset `index` of patrol `id` as this process loaded it.
    PRESET_INFO Preset(int id, int index) const {
        auto it = patrols_.find(id);
        // Stays {0, ""} when the patrol was never passed to Know.
        PRESET_INFO preset{0, ""};
        if (it != patrols_.end()) it->second.GetPresetFromList(index, &preset);
        return preset;
    }

    void RunStarted(const PATROL_RUN_PROGRESS& p) {
        auto it = patrols_.find(p.patrolId);
        // The stay comes from this process's copy of the patrol, not from the executor's progress.
        const int stay = it == patrols_.end() ? 0 : it->second.GetStayTime();
        Out::Emit(ClockText() + "  run " + std::to_string(p.runs) + ": patrol " +
                      std::to_string(p.patrolId) + " '" + PatrolName(p.patrolId) + "', " +
                      std::to_string(p.presetCount) +
                      (p.presetCount == 1 ? " preset, stay " : " presets, stay ") +
                      std::to_string(stay) + " s, " + TypeName(p.type),
                  {{"event", "run"},
                   {"time", IsoTime()},
                   {"mono", Monotonic()},
                   {"run", p.runs},
                   {"patrol", p.patrolId},
                   {"name", PatrolName(p.patrolId)},
                   {"type", TypeName(p.type)},
                   {"count", p.presetCount},
                   {"stay", stay}});
    }

    // The k-th move (1-based) of the run that `p` describes.
    void Moved(const PATROL_RUN_PROGRESS& p, int k) {
        // A run of N presets makes N+1 moves: moves 1 to N go to presets 0 to N-1, and move N+1
        // returns to preset 0. With 3 presets, k = 4 is the closing move to index 0.
        const bool closing = k == p.presetCount + 1;
        const int index = closing ? 0 : k - 1;
        const PRESET_INFO preset = Preset(p.patrolId, index);
        // Only the run's latest move has a position reported by the executor. Moves caught up
        // between looks use the position from the preset list this process loaded.
        const int position = k == p.runMoves ? p.position : preset.position;
        // The "moves" value is the executor's move counter as it stood at move k: p.moves 13 with
        // runMoves 4 gives 11 for k = 2. When k runs past runMoves (the rest of an earlier run),
        // the negative difference wraps as unsigned and adds: moves 10, runMoves 2, k 3 gives 11.
        json j = {{"event", "move"},
                  {"time", IsoTime()},
                  {"mono", Monotonic()},
                  {"run", p.runs},
                  {"patrol", p.patrolId},
                  {"type", TypeName(p.type)},
                  {"index", index},
                  {"count", p.presetCount},
                  {"position", position},
                  {"name", preset.name},
                  {"moves", p.moves - static_cast<unsigned int>(p.runMoves - k)},
                  {"closing", closing}};
        std::string text = ClockText() + "  " + TypeName(p.type) + "  patrol " +
                           std::to_string(p.patrolId) + "  preset " + std::to_string(index + 1) +
                           " of " + std::to_string(p.presetCount) + "  position " +
                           std::to_string(position) +
                           (preset.name.empty() ? "" : "  " + preset.name) +
                           (closing ? "  (back to the first preset)" : "");
        if (!snapshotDir_.empty()) {
            char file[64];
            // The name is the 3-digit zero-padded move counter, the run and the position, for
            // example "/011-run4-p2.jpg". snprintf cuts a name at 63 characters.
            snprintf(file, sizeof file, "/%03u-run%u-p%d.jpg",
                     static_cast<unsigned int>(j["moves"]), p.runs, position);
            auto it = patrols_.find(p.patrolId);
            try {
                // The camera record is loaded again for each snapshot; a patrol this process does
                // not know asks for camera 0, and the Error that results is caught below.
                const Camera camera = LoadCamera(it == patrols_.end() ? 0 : it->second.GetCamId());
                const SnapshotTaken s = TakeSnapshot(camera, snapshotDir_ + file);
                j["snapshot"] = SnapshotJson(s);
                text += "\n              snapshot " + SnapshotText(s);
            } catch (const Error& e) {
                j["snapshot_error"] = e.message;
                text += "\n              snapshot failed: " + e.message;
            }
        }
        Out::Emit(text, j);
    }

    // The end of the run that `p` describes, after `moves` moves; `now`
    // says how it ended, when its outcome is of that run (else it gave way
    // to a request that ended since).
    void RunEnded(const PATROL_RUN_PROGRESS& p, int moves, const PATROL_RUN_PROGRESS& now) {
        // Complete only if the closing move was made, that is, presetCount + 1 moves.
        const bool complete = moves == p.presetCount + 1;
        // The current outcome is taken as this run's only if it names the same patrol and request
        // type and is not a load failure; otherwise the run is reported as stopped.
        const bool known = now.outcomePatrolId == p.patrolId && now.outcomeType == p.type &&
                           now.outcome != PATROL_OUTCOME_LOAD_FAILED;
        const char* outcome = PatrolOutcomeName(known ? now.outcome : PATROL_OUTCOME_STOPPED);
        Out::Emit(ClockText() + "  run " + std::to_string(p.runs) + " ended after " +
                      std::to_string(moves) + " moves: " + OutcomeText(outcome),
                  {{"event", "end"},
                   {"time", IsoTime()},
                   {"run", p.runs},
                   {"patrol", p.patrolId},
                   {"type", TypeName(p.type)},
                   {"moves", moves},
                   {"complete", complete},
                   {"outcome", outcome}});
    }

    // A request that ended without a run.
    void NotRun(const PATROL_RUN_PROGRESS& p) {
        Out::Emit(ClockText() + "  " + TypeName(p.outcomeType) + " request of patrol " +
                      std::to_string(p.outcomePatrolId) + " " +
                      OutcomeText(PatrolOutcomeName(p.outcome)),
                  {{"event", "not-run"},
                   {"time", IsoTime()},
                   {"patrol", p.outcomePatrolId},
                   {"type", TypeName(p.outcomeType)},
                   {"outcome", PatrolOutcomeName(p.outcome)}});
    }

    PatrolExecutor& executor_;
    std::string snapshotDir_;
    std::map<int, Patrol> patrols_;
    PATROL_RUN_PROGRESS last_;  // as last looked at
};

}  // namespace

// Loads and checks the patrol, asks the executor for a direct run, prints its moves until that run
// ends, and turns the outcome into the exit code or an Error.
int Run(int patrolId, const RunOptions& options) {
    RequireDatabase(true);
    const Patrol patrol = LoadPatrol(patrolId, true);
    const Camera camera = LoadCamera(patrol.GetCamId());
    // LoadPatrol keeps only the presets the camera has, so zero here means none of the patrol's
    // presets exist on the camera.
    if (patrol.GetPresetListNum() == 0)
        throw Error{kUnknownId,
                    "patrol " + std::to_string(patrolId) + " has no presets the camera has"};
    // Signals are caught before the executor starts, so a stop during the first move is already
    // seen by the loop.
    CatchStopSignals();

    PatrolExecutor executor;
    Watcher watcher(executor, options.snapshotDir);
    watcher.Know(patrol);
    watcher.Look();
    executor.Execute(patrolId, PATROL_EXEC_DIRECT);
    // Starts the 15 s wait for the executor to begin a run.
    const auto asked = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(kPoll);
        const PATROL_RUN_PROGRESS p = watcher.Look();
        // Checked after Look, so the moves made up to the stop are printed before "stopped".
        if (gStopSignal != 0) {
            executor.RemovePatrol(PATROL_EXEC_DIRECT);
            Out::Emit(ClockText() + "  stopped", {{"event", "stopped"}, {"time", IsoTime()}});
            return kInterrupted;  // the executor stops and joins its worker on the way out
        }
        // With no run yet, a load failure is this request's own.
        if (p.runs == 0 && p.outcome == PATROL_OUTCOME_LOAD_FAILED)
            throw Error{kDbError, "patrol " + std::to_string(patrolId) +
                                      " was not run: its load failed (see the system log)"};
        if (p.runs == 0 && Clock::now() - asked > std::chrono::seconds(15))
            throw Error{kDbError, "the executor did not start patrol " + std::to_string(patrolId)};
        // The loop ends at the first run that has started and is no longer running.
        if (p.runs > 0 && !p.running) break;
    }
    // The progress is read again after the last look, and the outcome is judged from this read.
    const PATROL_RUN_PROGRESS p = executor.GetRunProgress();
    if (p.outcome == PATROL_OUTCOME_ENDED) return kOk;
    // The count of moves allowed for is presets + 1, counting the closing move: 3 presets give "…
    // of 4 moves".
    const std::string what = CameraName(camera.Settings()) + ": run of patrol " +
                             std::to_string(patrolId) + " ended after " +
                             std::to_string(watcher.RunMoves()) + " of " +
                             std::to_string(patrol.GetPresetListNum() + 1) + " moves: ";
    // The camera outcomes map to their own error kinds; any other outcome is reported as refused,
    // with its name.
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
    // Maps the --mode words to the guard's mode values; any other word is a usage error.
    const std::map<std::string, int> modes = {{"off", GUARD_MODE_OFF},
                                              {"continuous", GUARD_MODE_CONTINUOUS},
                                              {"first", GUARD_MODE_FIRST_EVENT},
                                              {"second", GUARD_MODE_SECOND_EVENT},
                                              {"any", GUARD_MODE_ANY_EVENT}};
    auto mode = modes.find(o.mode);
    if (mode == modes.end())
        throw Error{kUsage, "--mode must be continuous, first, second, any or off"};
    // 35 minutes is the largest whole number of minutes whose count in microseconds,
    // 2,100,000,000, stays below 2,147,483,647.
    if (o.pauseMinutes < 0 || o.pauseMinutes > 35)
        throw Error{kUsage, "--pause must be 0 to 35 minutes"};
    // 2147 s is the largest whole number of seconds whose count in microseconds, 2,147,000,000,
    // fits a signed 32-bit int.
    if (o.eventValidSeconds < 0 || o.eventValidSeconds > 2147)
        throw Error{kUsage, "--event-valid must be 0 to 2147 seconds"};
    RequireDatabase(true);
    const Patrol patrol = LoadPatrol(patrolId, true);
    CatchStopSignals();

    PatrolExecutor executor;
    Watcher watcher(executor, o.snapshotDir);
    watcher.Know(patrol);
    watcher.Look();
    GuardExecutor guard(1);
    // The guard is handed this executor, and its runs appear in the same progress the watcher
    // reads.
    guard.Init(&executor, o.repeat, o.pauseMinutes, o.eventValidSeconds);
    // Both events start zeroed, that is inactive, and only "first" and "second" input lines change
    // them.
    EVENT_STATUS first = {}, second = {};
    // One fixed schedule entry, this patrol in the chosen mode, for the whole guard.
    const GuardScheduleInfo entry = {patrolId, mode->second};
    // Indexed by the guard state masked to 0 to 3.
    const char* stateNames[] = {"idle", "running", "interval", "holdoff"};
    int state = GUARD_STATE_IDLE;
    // Set a second in the past so the first loop pass hands the schedule to the guard at once.
    auto lastSchedule = Clock::now() - std::chrono::seconds(1);
    // Bytes read but not yet ended by a newline, kept across reads.
    std::string pending;
    bool inputOpen = true;
    Out::Emit(
        ClockText() + "  guard on patrol " + std::to_string(patrolId) + ", mode " + o.mode +
            ", repeat " + std::to_string(o.repeat) + ", pause " + std::to_string(o.pauseMinutes) +
            " min; input: first on|off, second on|off, direct ID, direct stop, quit",
        {{"event", "guard-start"}, {"time", IsoTime()}, {"patrol", patrolId}, {"mode", o.mode}});

    // One line of input; false: quit.
    const auto handle = [&](const std::string& line) -> bool {
        std::string word, arg;
        // Splits at the first space: "direct 12" gives word "direct" and arg "12"; a line with no
        // space gives an empty arg.
        const size_t space = line.find(' ');
        word = line.substr(0, space);
        arg = space == std::string::npos ? "" : line.substr(space + 1);
        Out::Emit(ClockText() + "  input: " + line,
                  {{"event", "input"}, {"time", IsoTime()}, {"line", line}});
        if (word == "quit") return false;
        if ((word == "first" || word == "second") && (arg == "on" || arg == "off")) {
            EVENT_STATUS& e = word == "first" ? first : second;
            e.active = arg == "on" ? 1 : 0;
            // Stamped with the current wall time when the state is set.
            gettimeofday(&e.timestamp, nullptr);
            // Handed over at once, so an event change does not wait for the next 250 ms pass.
            guard.AnalyzeSchedule(first, second, entry);
        } else if (word == "direct" && arg == "stop") {
            executor.RemovePatrol(PATROL_EXEC_DIRECT);
        } else if (word == "direct" && !arg.empty()) {
            try {
                // No camera check for a direct request; atoi turns a non-number into 0, which
                // LoadPatrol rejects as an unknown id.
                const Patrol direct = LoadPatrol(atoi(arg.c_str()), false);
                watcher.Know(direct);
                executor.Execute(direct.GetId(), PATROL_EXEC_DIRECT);
            } catch (const Error& e) {
                // A bad direct request is only reported, and the guard goes on.
                fprintf(stderr, "ptzpatrol: %s\n", e.message.c_str());
            }
        } else {
            fprintf(stderr,
                    "ptzpatrol: unknown input '%s' (first on|off, second on|off, direct ID, direct "
                    "stop, quit)\n",
                    line.c_str());
        }
        return true;
    };

    bool quit = false;
    while (!quit && gStopSignal == 0) {
        struct pollfd in = {0, POLLIN, 0};
        // Waits up to kPoll for input on descriptor 0. Once input has closed, poll is no longer
        // called, and the branch below keeps the loop at the same pace.
        if (inputOpen && poll(&in, 1, static_cast<int>(kPoll.count())) > 0) {
            char buffer[512];
            // A read of 0 is end of input and a negative one an error; both end the guard.
            const ssize_t n = read(0, buffer, sizeof buffer);
            if (n <= 0) {
                inputOpen = false;
                quit = true;  // end of input ends the guard
            } else {
                pending.append(buffer, static_cast<size_t>(n));
            }
            // Handles each complete line in order; the loop stops at a quit, so lines after it are
            // not handled.
            for (size_t nl; !quit && (nl = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                // Accepts CRLF input; empty lines are skipped.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) quit = !handle(line);
            }
        } else if (!inputOpen) {
            std::this_thread::sleep_for(kPoll);
        }
        // The schedule entry in force, as a host hands it over from time to time.
        if (Clock::now() - lastSchedule >= std::chrono::milliseconds(250)) {
            guard.AnalyzeSchedule(first, second, entry);
            lastSchedule = Clock::now();
        }
        // The guard state is printed only when it changes.
        const int now = guard.GetState();
        if (now != state) {
            state = now;
            Out::Emit(ClockText() + "  guard: " + stateNames[now & 3],
                      {{"event", "guard"}, {"time", IsoTime()}, {"state", stateNames[now & 3]}});
        }
        watcher.Look();
    }
    // The guard is stopped first, then both kinds of request are withdrawn from the executor.
    guard.Terminate();
    executor.RemovePatrol(PATROL_EXEC_GUARD);
    executor.RemovePatrol(PATROL_EXEC_DIRECT);
    Out::Emit(ClockText() + "  guard stopped", {{"event", "stopped"}, {"time", IsoTime()}});
    return gStopSignal != 0 ? kInterrupted : kOk;
}

}  // namespace ptztool
