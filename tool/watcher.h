// ptzpatrol: prints the runs and moves of one executor as its run progress
// changes, whether the executor runs in this process or in the camera's
// ptzpatrold (whose progress comes over the database).
#ifndef TOOL_WATCHER_H
#define TOOL_WATCHER_H

#include <functional>
#include <map>
#include <string>

#include "executor/patrolExecutor.h"
#include "protocol/protocol.h"
#include "patrol/patrol.h"

namespace ptztool {

class Watcher {
public:
    explicit Watcher(const std::string& snapshotDir) : snapshotDir_(snapshotDir) {}

    // The patrols whose preset names and stay the lines show.
    void Know(const Patrol& patrol) { patrols_[patrol.GetId()] = patrol; }
    void Know(int id, const Patrol& patrol) { patrols_[id] = patrol; }
    // Where the executor is now, asked again after each picture: a picture
    // the camera may have moved on from while it was taken is not kept.
    void Probe(std::function<PATROL_RUN_PROGRESS()> now) { probe_ = std::move(now); }
    // Runs and moves are numbered from the first progress given (the
    // executor of a service has run others before).
    void Renumber() { renumber_ = true; }

    // Prints what changed since the last progress given. Moves that came and
    // went between two looks (a stay of 0, the closing move of a run and the
    // first of the next) are told from the counters. `name`: the camera's
    // preset name of the last move, when the executor's owner says it.
    void Look(const PATROL_RUN_PROGRESS& p, const std::string& name = "");
    int RunMoves() const { return last_.runMoves; }
    const PATROL_RUN_PROGRESS& Last() const { return last_; }

private:
    std::string PatrolName(int id) const;
    int CameraOf(int patrolId) const;
    PRESET_INFO Preset(int id, int index) const;
    void RunStarted(const PATROL_RUN_PROGRESS& p);
    void Moved(const PATROL_RUN_PROGRESS& p, int k, const std::string& name, bool last = false);
    void Picture(const PATROL_RUN_PROGRESS& p, int position, bool last, nlohmann::json& j,
                 std::string& text);
    void RunEnded(const PATROL_RUN_PROGRESS& p, int moves, const PATROL_RUN_PROGRESS& now);
    void NotRun(const PATROL_RUN_PROGRESS& p);

    std::string snapshotDir_;
    std::function<PATROL_RUN_PROGRESS()> probe_;
    std::map<int, Patrol> patrols_;
    PATROL_RUN_PROGRESS last_ = ptzd::NoRun();
    bool renumber_ = false, based_ = false;
    unsigned int runBase_ = 0, moveBase_ = 0;  // subtracted from the executor's counters
};

}  // namespace ptztool

#endif  // TOOL_WATCHER_H
