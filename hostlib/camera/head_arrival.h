// Following a head to arrival after a move to a preset: reads its position
// at a bounded rate until it is still within a tolerance at the target, or
// until the camera's arrival limit passes (then the step is stuck).
//
// MoveStatus alone is not trusted (some heads say MOVING for ever, others
// IDLE before they start): a head has arrived when its position has stopped
// changing AND either it is within kArrivalTolerance of the preset's
// position, or (no position known) it has moved since the command, the
// board already had it settled at this preset, or it has not moved and said
// IDLE for kIdleGraceMs (it was there already). The preset's position is the
// one the camera states in its preset list (Head::PresetPlace); where it
// states none, the one learned from the last arrival there (forgotten when a
// move there ends stuck). So a head that stops short of a preset or ignores
// the move is told stuck on its first visit when the camera states where
// its presets lie, else from the second on.
//
// Rate: one GetStatus every kArrivalPollMs (50 ms) near the target, or
// while its position is not known or the head is not seen closing in on it;
// while it is far, the next read comes kArrivalLagMs after the head would
// be there at the speed seen between the last two reads, at most
// kFarPollMs later: a read before it is there would only show it moving.
// "Still" is the same position (within kStillEpsilon) for kSettleMs
// (100 ms), or for two reads in a row when MoveStatus says IDLE: arrival is
// seen within 150 ms of the head coming to rest, plus one GetStatus round
// trip (more when a head speeds up after the reads).
#ifndef HOSTLIB_HEAD_ARRIVAL_H
#define HOSTLIB_HEAD_ARRIVAL_H

#include <cstdint>

#include "hostlib/camera/head_board.h"
#include "hostlib/camera/onvif_head.h"

namespace onvif {

constexpr int kArrivalPollMs = 50;
constexpr int kFarPollMs = 400;
constexpr int kArrivalLagMs = 10;
constexpr int kSettleMs = 100;
constexpr int kIdleGraceMs = 1000;  // unknown position, no motion, IDLE this long: there
constexpr double kStillEpsilon = 0.0005;   // generic units between two reads
constexpr double kArrivalTolerance = 0.01;  // generic units from the preset's position
constexpr int kDefaultArrivalLimitS = 10;

// The clock the loop waits on; tests drive a fake one.
class ArrivalClock {
public:
    virtual ~ArrivalClock() = default;
    virtual int64_t MonoUs() = 0;
    virtual int64_t WallUs() = 0;
    virtual void SleepUs(int64_t us) = 0;
    // Sleeps `us` unless the wait of camera `camId` that began at
    // `startWallUs` is (or becomes) cancelled: false then, within 20 ms.
    virtual bool SleepUnlessCancelled(int camId, int64_t startWallUs, int64_t us);
};
ArrivalClock& RealArrivalClock();

enum class Arrival {
    kSettled,    // still at the target
    kStuck,      // the arrival limit passed
    kCancelled,  // HeadBoard::Cancel ended the wait
    kUnread,     // the head's position cannot be read (no wait: as before arrival was followed)
};

struct ArrivalWait {
    int camId = 0;
    int preset = 0;
    int limitMs = kDefaultArrivalLimitS * 1000;
    bool targetKnown = false;
    HeadPosition target;
    bool wasHere = false;  // the board had the head settled at this preset before the move
    bool targetStated = false;  // `target` is where the camera says the preset lies
};

// Follows `head` after a move to `wait.preset` was accepted, writing the
// board (moving at the start, each position read, settled or stuck at the
// end). Returns within kArrivalPollMs of a Cancel (plus a GetStatus under
// way). `*last` gets the latest position read, if any.
Arrival FollowArrival(Head& head, const ArrivalWait& wait, ArrivalClock& clock, HeadPosition* last);

// How long after reading `now` (read `dtUs` after `prev`) to read again.
int64_t NextReadUs(const ArrivalWait& wait, const HeadPosition& prev, const HeadPosition& now,
                   int64_t dtUs);

// The pan distance takes the wrap at +-1 into account.
bool NearPosition(const HeadPosition& a, const HeadPosition& b, double tolerance);

// Per camera, process-wide: the arrival limit (seconds; default
// kDefaultArrivalLimitS) and the learned positions of presets.
void SetArrivalLimit(int camId, int seconds);
int ArrivalLimitMs(int camId);
// Closed-loop moves: what a move to `preset` of camera `camId` waits on
// (asks `head` where the camera says the preset lies: from the preset list
// already read, afresh after a move there ended stuck), and how the wait
// ended (learns or forgets the preset's position).
ArrivalWait PrepareArrival(int camId, int preset, Head& head);
void NoteArrival(const ArrivalWait& wait, Arrival result, const HeadPosition& last);

}  // namespace onvif

#endif  // HOSTLIB_HEAD_ARRIVAL_H
