// Per-step values in the tool (see step_args.h).
#include "step_args.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "tool.h"

namespace ptztool {
namespace {

// A whole number of `text` in [lo, hi], else false.
bool WholeNumber(const std::string& text, long lo, long hi, long* out) {
    // strtol leaves *end at '\0' for empty text too, so empty text needs its own test. Trailing
    // characters and values outside [lo, hi] are refused.
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < lo || value > hi) return false;
    *out = value;
    return true;
}

// Every call reads the patrol's step rows anew from the database.
std::vector<PatrolStep> Stored(const Patrol& patrol) {
    std::vector<PatrolStep> steps;
    std::string error;
    if (HostPatrolStepsRead(patrol.GetId(), &steps, &error) != 0) throw Error{kDbError, error};
    return steps;
}

}  // namespace

// Traced examples: "5" gives position 5 with no values; "5:Gate" gives the name "Gate"; "5:Gate:x"
// gives the name "Gate:x", because the name takes the whole rest. "5:30:0.5" gives dwell 30 and
// speed 0.5; "5::0.5" gives speed only; "5:3x" and "5:9999" are dwell errors because they start
// with a digit.
StepArg ParseStepArg(const std::string& given, int sequence) {
    StepArg arg;
    const size_t colon = given.find(':');
    long position = 0;
    // When there is no colon, substr(0, npos) takes the whole argument.
    if (!WholeNumber(given.substr(0, colon), INT32_MIN, INT32_MAX, &position))
        throw Error{kUsage, "a preset is POSITION, POSITION:NAME or POSITION:DWELL[:SPEED], not '" +
                                given + "'"};
    arg.preset.position = static_cast<int>(position);
    arg.step.sequence = sequence;
    arg.step.position = arg.preset.position;
    if (colon == std::string::npos) return arg;
    const std::string rest = given.substr(colon + 1);
    const size_t second = rest.find(':');
    const std::string first = rest.substr(0, second);
    long dwell = 0;
    const bool numeric = WholeNumber(first, 0, kStepDwellMax, &dwell);
    // Only a second field that neither parses as a dwell nor starts with a digit is a name.
    if (!first.empty() && !numeric && !(first[0] >= '0' && first[0] <= '9')) {
        arg.preset.name = rest;  // POSITION:NAME
        return arg;
    }
    if (!first.empty() && !numeric)
        throw Error{kUsage, "a step's dwell is 0 to 2147 seconds, not '" + first + "' in '" + given + "'"};
    if (!first.empty()) arg.step.dwell = static_cast<int>(dwell);
    if (second != std::string::npos) {
        const std::string speedText = rest.substr(second + 1);
        char* end = nullptr;
        const double speed = strtod(speedText.c_str(), &end);
        // The negated range test also refuses NaN, since NaN fails both comparisons.
        if (speedText.empty() || *end != '\0' || !(speed >= 0 && speed <= 1))
            throw Error{kUsage, "a step's speed is 0 to 1, not '" + speedText + "' in '" + given + "'"};
        arg.step.speed = speed;
    }
    return arg;
}

void SaveStepValues(int patrolId, const std::vector<PatrolStep>& steps) {
    std::string error;
    if (HostPatrolStepsWrite(patrolId, steps, &error) != 0) throw Error{kDbError, error};
}

nlohmann::json StepsJson(const Patrol& patrol) {
    const std::vector<PatrolStep> steps = Stored(patrol);
    nlohmann::json out = nlohmann::json::array();
    // Each preset in list order is paired with its stored row by index and position. A negative
    // dwell or speed means no value, so that key is left out.
    for (int i = 0; i < patrol.GetPresetListNum(); ++i) {
        PRESET_INFO p{0, ""};
        patrol.GetPresetFromList(i, &p);
        nlohmann::json one = {{"position", p.position}, {"name", p.name}};
        const PatrolStep s = HostPatrolStepFor(steps, i, p.position);
        if (s.dwell >= 0) one["dwell"] = s.dwell;
        if (s.speed >= 0) one["speed"] = s.speed;
        out.push_back(one);
    }
    return out;
}

// Reads the stored rows on every call, which means one query per step shown.
std::string StepText(const Patrol& patrol, int index) {
    PRESET_INFO p{0, ""};
    patrol.GetPresetFromList(index, &p);
    const PatrolStep s = HostPatrolStepFor(Stored(patrol), index, p.position);
    std::string text;
    if (s.dwell >= 0) text += ", dwell " + std::to_string(s.dwell) + " s";
    if (s.speed >= 0) {
        char speed[32];
        // %g prints 0.5 rather than 0.500000.
        snprintf(speed, sizeof speed, "%g", s.speed);
        text += std::string(", speed ") + speed;
    }
    return text;
}

}  // namespace ptztool
