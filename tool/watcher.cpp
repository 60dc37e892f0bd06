// ptzpatrol: the lines of runs and moves (see watcher.h).
#include "watcher.h"

#include <unistd.h>

#include "commands.h"
#include "hostlib/camera/head_board.h"
#include "protocol/words.h"

namespace ptztool {

using nlohmann::json;

void Watcher::Look(const PATROL_RUN_PROGRESS& given, const std::string& name) {
    PATROL_RUN_PROGRESS p = given;
    if (renumber_ && p.runs != 0) {
        if (!based_) {
            based_ = true;
            runBase_ = p.runs - 1;
            moveBase_ = p.moves - static_cast<unsigned int>(p.runMoves);
        }
        p.runs -= runBase_;
        p.moves -= moveBase_;
    }
    const unsigned int fresh = p.moves - last_.moves;
    if (p.runs != last_.runs) {
        // The rest of the run seen last, then its end.
        const unsigned int inNew = static_cast<unsigned int>(p.runMoves);
        const unsigned int rest = fresh > inNew && last_.runs == p.runs - 1 ? fresh - inNew : 0;
        for (unsigned int k = 1; k <= rest; ++k)
            Moved(last_, last_.runMoves + static_cast<int>(k), "");
        if (last_.runs > 0 && (last_.running || rest > 0))
            RunEnded(last_, last_.runMoves + static_cast<int>(rest), p);
        RunStarted(p);
        for (int k = 1; k <= p.runMoves; ++k)
            Moved(p, k, k == p.runMoves ? name : "", k == p.runMoves);
    } else {
        for (int k = last_.runMoves + 1; k <= p.runMoves; ++k)
            Moved(p, k, k == p.runMoves ? name : "", k == p.runMoves);
        if (last_.running && !p.running) RunEnded(p, p.runMoves, p);
    }
    // (A service's owner answers a request that did not load instead.)
    if (!renumber_ && p.outcome == PATROL_OUTCOME_LOAD_FAILED &&
        (p.outcomeTime.tv_sec != last_.outcomeTime.tv_sec ||
         p.outcomeTime.tv_usec != last_.outcomeTime.tv_usec ||
         last_.outcome != PATROL_OUTCOME_LOAD_FAILED))
        NotRun(p);
    last_ = p;
}

std::string Watcher::PatrolName(int id) const {
    auto it = patrols_.find(id);
    return it == patrols_.end() ? std::string() : it->second.GetName();
}
// Position and name of preset `index` of patrol `id` as this process loaded it.
PRESET_INFO Watcher::Preset(int id, int index) const {
    auto it = patrols_.find(id);
    PRESET_INFO preset{0, ""};
    if (it != patrols_.end()) it->second.GetPresetFromList(index, &preset);
    return preset;
}

void Watcher::RunStarted(const PATROL_RUN_PROGRESS& p) {
    auto it = patrols_.find(p.patrolId);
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

int Watcher::CameraOf(int patrolId) const {
    auto it = patrols_.find(patrolId);
    return it == patrols_.end() ? 0 : it->second.GetCamId();
}

// The k-th move (1-based) of the run that `p` describes.
void Watcher::Moved(const PATROL_RUN_PROGRESS& p, int k, const std::string& name, bool last) {
    const bool closing = k == p.presetCount + 1;
    const int index = closing ? 0 : k - 1;
    PRESET_INFO preset = Preset(p.patrolId, index);
    if (!name.empty()) preset.name = name;
    const int position = k == p.runMoves ? p.position : preset.position;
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
    const std::string words = ptzd::ProgressText(index, p.presetCount, k, position, preset.name);
    j["text"] = words;
    std::string text = ClockText() + "  " + TypeName(p.type) + "  patrol " +
                       std::to_string(p.patrolId) + "  " + words;
    // A move of this process's executor: whether the head arrived (head board).
    const onvif::HeadReport head = onvif::HeadBoard::Get().Read(CameraOf(p.patrolId));
    if (k == p.runMoves && head.patrolId == p.patrolId && head.stepIndex == index &&
        head.preset == position && head.state != onvif::HeadState::kMoving) {
        j["head"] = onvif::HeadStateName(head.state);
        if (head.state == onvif::HeadState::kStuck)
            text += "  (stuck: the head did not arrive within the camera's arrival limit)";
    }
    if (!snapshotDir_.empty()) Picture(p, position, last, j, text);
    Out::Emit(text, j);
}

// The picture at the move `j` tells of, taken only while the camera is there:
// `last` says it is the executor's last move seen, and the executor, asked
// again after the picture, has not moved the camera since (else the picture
// may show the next preset, and it is removed).
void Watcher::Picture(const PATROL_RUN_PROGRESS& p, int position, bool last, json& j,
                      std::string& text) {
    if (!last) {
        j["snapshot_error"] = "the camera had moved on before the picture";
        text += "\n              no snapshot: the camera had moved on";
        return;
    }
    char file[64];
    snprintf(file, sizeof file, "/%03u-run%u-p%d.jpg", static_cast<unsigned int>(j["moves"]),
             p.runs, position);
    auto it = patrols_.find(p.patrolId);
    try {
        const Camera camera = LoadCamera(it == patrols_.end() ? 0 : it->second.GetCamId());
        // A move of this process's executor counts only once the head has
        // arrived: the head board tells of the next one while it travels.
        const onvif::HeadReport before = onvif::HeadBoard::Get().Read(camera.GetId());
        const SnapshotTaken s = TakeSnapshot(camera, snapshotDir_ + file);
        const onvif::HeadReport after = onvif::HeadBoard::Get().Read(camera.GetId());
        const bool travelled = after.changes != before.changes || after.state == onvif::HeadState::kMoving;
        if (travelled || (probe_ && probe_().moves - (renumber_ ? moveBase_ : 0) != p.moves)) {
            ::unlink(s.file.c_str());
            j["snapshot_error"] = "the camera moved on while the picture was taken";
            text += "\n              no snapshot: the camera moved on while it was taken";
            return;
        }
        j["snapshot"] = SnapshotJson(s);
        text += "\n              snapshot " + SnapshotText(s);
    } catch (const Error& e) {
        j["snapshot_error"] = e.what();
        text += "\n              snapshot failed: " + std::string(e.what());
    }
}

// The end of the run that `p` describes, after `moves` moves; `now`
// says how it ended, when its outcome is of that run (else it gave way
// to a request that ended since).
void Watcher::RunEnded(const PATROL_RUN_PROGRESS& p, int moves, const PATROL_RUN_PROGRESS& now) {
    const bool complete = moves == p.presetCount + 1;
    const bool known = now.outcomePatrolId == p.patrolId && now.outcomeType == p.type &&
                       now.outcome != PATROL_OUTCOME_LOAD_FAILED && now.outcome != PATROL_OUTCOME_NONE;
    const char* outcome = PatrolOutcomeName(known ? now.outcome : PATROL_OUTCOME_STOPPED);
    const std::string where = ptzd::WhereEnded(moves, p.presetCount);
    const std::string words = std::string(outcome) == "ended"     ? "finished: " + where
                              : std::string(outcome) == "stopped" ? "stopped " + where
                                                                  : OutcomeText(outcome) + " (" + where + ")";
    Out::Emit(ClockText() + "  run " + std::to_string(p.runs) + " " + words,
              {{"event", "end"},
               {"time", IsoTime()},
               {"run", p.runs},
               {"patrol", p.patrolId},
               {"type", TypeName(p.type)},
               {"moves", moves},
               {"complete", complete},
               {"outcome", outcome},
               {"text", words}});
}

// A request that ended without a run.
void Watcher::NotRun(const PATROL_RUN_PROGRESS& p) {
    Out::Emit(ClockText() + "  " + TypeName(p.outcomeType) + " request of patrol " +
                  std::to_string(p.outcomePatrolId) + " " + OutcomeText(PatrolOutcomeName(p.outcome)),
              {{"event", "not-run"},
               {"time", IsoTime()},
               {"patrol", p.outcomePatrolId},
               {"type", TypeName(p.outcomeType)},
               {"outcome", PatrolOutcomeName(p.outcome)}});
}

}  // namespace ptztool
