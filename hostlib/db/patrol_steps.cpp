// The patrol_step table and the executor's step hook (see patrol_steps.h).
#include "hostlib/db/patrol_steps.h"

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <mutex>

#include "host/database.h"
#include "hostlib/camera/head_arrival.h"
#include "hostlib/camera/head_board.h"
#include "hostlib/db/database_config.h"

namespace {

// Writes three decimals, so 0.5 goes into the SQL as 0.500 and anything finer than a thousandth is
// rounded.
std::string SpeedText(double speed) {
    char text[32];
    snprintf(text, sizeof text, "%.3f", speed);
    return text;
}

// A patrol's steps as last read; the presence of an entry is what marks the patrol as read.
struct Cached {
    std::vector<PatrolStep> steps;
};
std::mutex gCacheMu;
std::map<int, Cached>& Cache() {  // by patrol id; guarded by gCacheMu
    // Created on first use and never deleted.
    static auto* cache = new std::map<int, Cached>;
    return *cache;
}

// Reads the patrol's steps and its camera's arrival limit afresh.
void Refresh(int camId, int patrolId) {
    std::vector<PatrolStep> steps;
    // A failed read stores an empty list, so the patrol still counts as read and its steps take
    // the defaults (dwell -1, speed -1) until the next refresh.
    if (HostPatrolStepsRead(patrolId, &steps) != 0) steps.clear();  // as without values
    std::vector<std::vector<std::string>> rows;
    // The arrival limit is set only when exactly one camera row comes back; otherwise the limit in
    // force stays.
    if (HostDBQuery("SELECT arrivalLimit FROM camera WHERE id = " + itos(camId) + ";",
                    {"arrivalLimit"}, &rows) == 0 &&
        rows.size() == 1)
        onvif::SetArrivalLimit(camId, atoi(rows[0][0].c_str()));
    // Both queries run without the lock; it is held only to store the result.
    std::lock_guard<std::mutex> lock(gCacheMu);
    Cache()[patrolId].steps = std::move(steps);
}

}  // namespace

// Rows are built into a local vector and swapped in at the end, so *steps is untouched when the
// query fails.
int HostPatrolStepsRead(int patrolId, std::vector<PatrolStep>* steps, std::string* error) {
    std::vector<std::vector<std::string>> rows;
    if (HostDBQuery("SELECT sequence, position, dwell, speed FROM patrol_step WHERE patrolId = " +
                        itos(patrolId) + " ORDER BY sequence;",
                    {"sequence", "position", "dwell", "speed"}, &rows, error) != 0)
        return -1;
    std::vector<PatrolStep> read;
    for (const auto& r : rows) {
        PatrolStep s;
        s.sequence = atoi(r[0].c_str());
        s.position = atoi(r[1].c_str());
        // SQL NULL arrives as "", which maps back to -1 (no value).
        s.dwell = r[2].empty() ? -1 : atoi(r[2].c_str());
        s.speed = r[3].empty() ? -1 : strtod(r[3].c_str(), nullptr);
        read.push_back(s);
    }
    steps->swap(read);
    return 0;
}

// DELETE and every INSERT go out as one string, which the database layer runs as one transaction.
int HostPatrolStepsWrite(int patrolId, const std::vector<PatrolStep>& steps, std::string* error) {
    std::string sql = "DELETE FROM patrol_step WHERE patrolId = " + itos(patrolId) + ";\n";
    for (const PatrolStep& s : steps) {
        // Only upper bounds are checked; negative values mean "no value". The check comes before
        // anything is sent, so a refusal leaves the table as it was.
        if (s.dwell > kStepDwellMax || s.speed > 1) {
            if (error) *error = "step " + std::to_string(s.sequence) + ": dwell 0 to 2147 s, speed 0 to 1";
            return -1;
        }
        // A step with neither value gets no row; the DELETE above has already dropped any old one.
        if (s.dwell < 0 && s.speed < 0) continue;
        sql += "INSERT INTO patrol_step (patrolId, sequence, position, dwell, speed) VALUES (" +
               itos(patrolId) + ", " + itos(s.sequence) + ", " + itos(s.position) + ", " +
               (s.dwell < 0 ? std::string("NULL") : itos(s.dwell)) + ", " +
               (s.speed < 0 ? std::string("NULL") : SpeedText(s.speed)) + ");\n";
    }
    if (OvDBExecute(sql) != 0) {
        if (error) *error = "storing the steps of patrol " + std::to_string(patrolId) + " failed";
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(gCacheMu);
        // Dropping the entry only after a successful store makes the next HostPatrolStepStay read
        // the new rows.
        Cache().erase(patrolId);
    }
    return 0;
}

// Example: with rows {seq 0 at preset 5, seq 1 at preset 7}, index 0 at preset 7 finds no exact
// row and takes seq 1's. The fallback keeps dwell and speed at -1.
PatrolStep HostPatrolStepFor(const std::vector<PatrolStep>& steps, int index, int position) {
    for (const PatrolStep& s : steps)
        if (s.sequence == index && s.position == position) return s;
    for (const PatrolStep& s : steps)
        if (s.position == position) return s;
    PatrolStep none;
    none.sequence = index;
    none.position = position;
    return none;
}

int HostPatrolStepStay(int camId, int patrolId, int presetIndex, int position) {
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(gCacheMu);
        known = Cache().count(patrolId) != 0;
    }
    // Index 0 forces a refresh at the start of every tour; later steps use the cache unless the
    // patrol was never read.
    if (presetIndex == 0 || !known) Refresh(camId, patrolId);
    PatrolStep step;
    {
        std::lock_guard<std::mutex> lock(gCacheMu);
        // The refresh runs outside the lock, so the entry may be gone again here; operator[] then
        // inserts an empty one and the step gets the defaults.
        step = HostPatrolStepFor(Cache()[patrolId].steps, presetIndex, position);
    }
    onvif::HeadBoard& board = onvif::HeadBoard::Get();
    // Speed and step go to the head board before the dwell is returned to the executor.
    board.SetNextSpeed(camId, step.speed);
    board.SetStep(camId, patrolId, presetIndex);
    return step.dwell;
}
