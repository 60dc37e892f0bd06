// The host's step hook (see step_stay.h and patrolExecutor.h).
#include "executor/step_stay.h"

#include <atomic>
#include <string>

#include "executor/patrolExecutor.h"

namespace {
// Atomic so that any thread may set the hook while worker threads load it; null means no hook.
std::atomic<PatrolStepStayHook> gStepStayHook{nullptr};
}  // namespace

void SetPatrolStepStayHook(PatrolStepStayHook hook) { gStepStayHook.store(hook); }

unsigned long long StepStayMicros(int stayTime) {
    return stayTime > 0 ? static_cast<unsigned long long>(stayTime) * 1000000ULL : 0;
}

void ApplyStepStay(const Patrol& patrol, int presetIndex, TimeCount& stayCount) {
    const PatrolStepStayHook hook = gStepStayHook.load();
    PRESET_INFO preset{0, std::string()};
    // With no hook, or no preset at that index, stayCount keeps the length it already had.
    if (hook == nullptr || patrol.GetPresetFromList(presetIndex, &preset) != 0) return;
    const int stay = hook(patrol.GetCamId(), patrol.GetId(), presetIndex, preset.position);
    // A hook answer of -1 with a patrol stay of 10 gives 10 * 1000000 = 10000000 microseconds.
    stayCount.SetCountingTime(StepStayMicros(stay >= 0 ? stay : patrol.GetStayTime()));
}
