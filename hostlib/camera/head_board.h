// Where each camera's head is and what it is doing, process-wide, by camera
// id: written by the moves that follow the head to arrival (a patrol's
// GoPreset in our host layer) and by the owner's own looks at still
// cameras; read by whoever reports it (status, events, metrics).
// Thread-safe; every call is cheap and never waits for a camera.
#ifndef HOSTLIB_HEAD_BOARD_H
#define HOSTLIB_HEAD_BOARD_H

#include <cstdint>
#include <string>

#include "hostlib/camera/onvif_head.h"

namespace onvif {

enum class HeadState { kUnknown, kMoving, kSettled, kStuck };

// "unknown", "moving", "settled", "stuck".
const char* HeadStateName(HeadState state);

struct HeadReport {
    HeadState state = HeadState::kUnknown;
    // The preset it moves to (moving), rests at (settled) or did not reach
    // (stuck); 0: none (a move by velocity or to a position, or not known).
    int preset = 0;
    int64_t sinceWallUs = 0;  // when the state began (wall clock)
    bool positionKnown = false;
    HeadPosition position;    // the latest read
    int64_t readWallUs = 0;   // when it was read
    // The step's index and the patrol while a patrol's move goes on or rests (-1, 0: none).
    int stepIndex = -1;
    int patrolId = 0;
    // Bumped on every change of state or preset: a reader that sees it move by
    // one has seen every change.
    unsigned int changes = 0;
};

class HeadBoard {
public:
    static HeadBoard& Get();

    HeadReport Read(int camId) const;
    // A state change (bumps `changes` when state or preset differ).
    void SetState(int camId, HeadState state, int preset, int64_t wallUs);
    // A position read (no change count).
    void SetPosition(int camId, const HeadPosition& position, int64_t wallUs);

    // Ends at once every wait for arrival on this camera that is under way
    // or that begins within the next second (a stop, a hold or a shutdown
    // asked for while the worker was about to move): such a wait returns
    // within 100 ms, the head then reads "unknown" until it is seen again.
    void Cancel(int camId);
    // Whether a wait that began at `startWallUs` has been cancelled.
    bool Cancelled(int camId, int64_t startWallUs) const;
    // Waits up to `us` for that; true as soon as it is (Cancel wakes it).
    bool WaitCancelled(int camId, int64_t startWallUs, int64_t us) const;

    // The speed (0..1) of the next move of a patrol's step on this camera
    // (< 0: the camera's default), set just before the move and taken by it.
    void SetNextSpeed(int camId, double speed);
    double TakeNextSpeed(int camId);

    // The patrol and step index of the move about to be made (0, -1: none),
    // shown with the states that follow until the next SetStep.
    void SetStep(int camId, int patrolId, int stepIndex);

    // Forgets a camera (it left this process).
    void Forget(int camId);
};

}  // namespace onvif

#endif  // HOSTLIB_HEAD_BOARD_H
