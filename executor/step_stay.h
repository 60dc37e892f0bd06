// A step's own stay, asked of the host's hook (SetPatrolStepStayHook in
// patrolExecutor.h) by the executor's worker before each move. Internal.
#ifndef EXECUTOR_STEP_STAY_H
#define EXECUTOR_STEP_STAY_H

#include "host/timer.h"
#include "patrol/patrol.h"

// Microseconds of `stayTime` seconds, formed in 64 bits: any int fits; a
// negative one counts as 0.
unsigned long long StepStayMicros(int stayTime);
// With a hook set, sets `stayCount` to the stay of the step at `presetIndex`
// (the next move's): the hook's answer, or the patrol's stay when it answers
// < 0. Without a hook nothing changes.
void ApplyStepStay(const Patrol& patrol, int presetIndex, TimeCount& stayCount);

#endif  // EXECUTOR_STEP_STAY_H
