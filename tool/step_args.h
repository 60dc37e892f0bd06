// A patrol's steps as the tool takes and shows them: POSITION, POSITION:NAME,
// POSITION:DWELL or POSITION:DWELL:SPEED (POSITION::SPEED for a speed alone).
// A second field that is a whole number is the step's dwell, anything else a
// name.
#ifndef TOOL_STEP_ARGS_H
#define TOOL_STEP_ARGS_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hostlib/db/patrol_steps.h"
#include "patrol/patrol.h"

namespace ptztool {

struct StepArg {
    PRESET_INFO preset{0, std::string()};
    PatrolStep step;
};

// Throws kUsage naming the bad argument.
StepArg ParseStepArg(const std::string& given, int sequence);
// Stores the steps' values (none: no rows). Throws kDbError.
void SaveStepValues(int patrolId, const std::vector<PatrolStep>& steps);
// The patrol's presets as JSON, each with its "dwell" and "speed" where it has them.
nlohmann::json StepsJson(const Patrol& patrol);
// ", dwell 30 s, speed 0.5" for the step at `index`, "" without values.
std::string StepText(const Patrol& patrol, int index);

}  // namespace ptztool

#endif  // TOOL_STEP_ARGS_H
