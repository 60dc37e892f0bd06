// Per-step values of a patrol beside the library's patrol_preset rows: a
// step's own dwell (seconds) and the speed of the move there (0..1), in the
// patrol_step table. A step without values has no row; a row whose position
// is not the step's any more is not used.
#ifndef HOSTLIB_PATROL_STEPS_H
#define HOSTLIB_PATROL_STEPS_H

#include <string>
#include <vector>

constexpr int kStepDwellMax = 2147;  // seconds, the bound of a patrol's stay

struct PatrolStep {
    int sequence = 0;    // the step's index in the patrol, from 0
    int position = 0;    // its preset
    int dwell = -1;      // seconds; < 0: the patrol's stay
    double speed = -1;   // 0..1; < 0: the camera's default
};

// The stored values of patrol `patrolId`, in sequence order. 0 or -1 (*error).
int HostPatrolStepsRead(int patrolId, std::vector<PatrolStep>* steps, std::string* error = nullptr);
// Replaces them in one transaction: rows for the steps with a dwell or a
// speed, none for the rest (so a patrol saved without values keeps no stale
// row). 0 or -1 (*error; nothing changed). Values out of range are refused.
int HostPatrolStepsWrite(int patrolId, const std::vector<PatrolStep>& steps,
                         std::string* error = nullptr);
// The values that apply to the step at `index` moving to `position`: its row
// when the row names that position, else the first row of that position
// (steps dropped from the patrol shift the rest), else none.
PatrolStep HostPatrolStepFor(const std::vector<PatrolStep>& steps, int index, int position);

// The executor's step hook (SetPatrolStepStayHook, executor/patrolExecutor.h):
// returns the step's dwell (-1: the patrol's stay) and, for the move about to
// be made, sets the head board's next speed and step. A patrol's values and
// its camera's arrival limit are read from the database when a run moves to
// its first step (once per tour), never on the library's statement path.
int HostPatrolStepStay(int camId, int patrolId, int presetIndex, int position);

#endif  // HOSTLIB_PATROL_STEPS_H
