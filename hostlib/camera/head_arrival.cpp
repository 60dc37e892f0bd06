// The arrival loop and what it keeps per camera (see head_arrival.h).
#include "hostlib/camera/head_arrival.h"

#include <syslog.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <utility>

namespace onvif {
namespace {

// The wait sleeps in slices this long, looking for a cancel between them.
constexpr int64_t kCancelSliceUs = 20000;

class RealClock : public ArrivalClock {
public:
    int64_t MonoUs() override {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
    int64_t WallUs() override {
        struct timeval tv;
        if (gettimeofday(&tv, nullptr) != 0) return 0;
        return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    }
    void SleepUs(int64_t us) override {
        struct timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
    // One wake-up per read, not one per slice: Cancel notifies the board.
    bool SleepUnlessCancelled(int camId, int64_t startWallUs, int64_t us) override {
        return !HeadBoard::Get().WaitCancelled(camId, startWallUs, us);
    }
};

struct Known {
    int limitS = kDefaultArrivalLimitS;
    std::map<int, HeadPosition> presets;  // learned from arrivals
    std::set<int> restate;  // moves there ended stuck: read the camera's list afresh
};
std::mutex gKnownMu;
std::map<int, Known>& KnownCams() {  // guarded by gKnownMu
    static auto* cams = new std::map<int, Known>;
    return *cams;
}

// The pan distance, the shorter way round the wrap at +-1.
double PanDistance(double a, double b) {
    const double pan = std::fabs(a - b);
    return std::min(pan, std::fabs(2.0 - pan));
}

// The time (us) the head needs to reach the target at the speed seen between
// the reads `prev` and `now`, `dtUs` apart: the slowest axis still outside
// the tolerance; -1 when one of them is not seen closing in.
int64_t EtaUs(const HeadPosition& target, const HeadPosition& prev, const HeadPosition& now,
              int64_t dtUs) {
    const double was[3] = {PanDistance(prev.pan, target.pan), std::fabs(prev.tilt - target.tilt),
                           std::fabs(prev.zoom - target.zoom)};
    const double is[3] = {PanDistance(now.pan, target.pan), std::fabs(now.tilt - target.tilt),
                          std::fabs(now.zoom - target.zoom)};
    double eta = 0;
    for (int axis = 0; axis < 3; ++axis) {
        if (is[axis] <= kArrivalTolerance) continue;
        const double closed = was[axis] - is[axis];
        if (closed < kStillEpsilon || dtUs <= 0) return -1;
        eta = std::max(eta, is[axis] / closed * static_cast<double>(dtUs));
    }
    return static_cast<int64_t>(eta);
}

}  // namespace

// The base clock sleeps in slices, looking for a cancel between them (fakes
// advance their own time); the real one waits on the board instead.
bool ArrivalClock::SleepUnlessCancelled(int camId, int64_t startWallUs, int64_t us) {
    HeadBoard& board = HeadBoard::Get();
    while (us > 0) {
        if (board.Cancelled(camId, startWallUs)) return false;
        const int64_t slice = std::min(us, kCancelSliceUs);
        SleepUs(slice);
        us -= slice;
    }
    return !board.Cancelled(camId, startWallUs);
}

int64_t NextReadUs(const ArrivalWait& wait, const HeadPosition& prev, const HeadPosition& now,
                   int64_t dtUs) {
    constexpr int64_t kPollUs = kArrivalPollMs * 1000;
    if (!wait.targetKnown) return kPollUs;
    const int64_t eta = EtaUs(wait.target, prev, now, dtUs);
    if (eta < 0) return kPollUs;
    return std::clamp<int64_t>(eta + kArrivalLagMs * 1000, kPollUs, kFarPollMs * 1000);
}

ArrivalClock& RealArrivalClock() {
    static RealClock clock;
    return clock;
}

bool NearPosition(const HeadPosition& a, const HeadPosition& b, double tolerance) {
    return PanDistance(a.pan, b.pan) <= tolerance && std::fabs(a.tilt - b.tilt) <= tolerance &&
           std::fabs(a.zoom - b.zoom) <= tolerance;
}

Arrival FollowArrival(Head& head, const ArrivalWait& wait, ArrivalClock& clock, HeadPosition* last) {
    HeadBoard& board = HeadBoard::Get();
    const int64_t startWall = clock.WallUs();
    const int64_t start = clock.MonoUs();
    const int64_t limit = static_cast<int64_t>(wait.limitMs) * 1000;
    board.SetState(wait.camId, HeadState::kMoving, wait.preset, startWall);

    HeadPosition origin, prev;
    bool haveRead = false, moved = false;
    int64_t stillSince = 0, prevAt = 0, nap = kArrivalPollMs * 1000;
    int idleRepeats = 0;
    for (;;) {
        if (board.Cancelled(wait.camId, startWall)) break;
        HeadPosition now;
        const bool read = head.GetStatus(&now) == 0;
        const int64_t at = clock.MonoUs();
        if (!read && !haveRead) {
            board.SetState(wait.camId, HeadState::kUnknown, wait.preset, clock.WallUs());
            return Arrival::kUnread;
        }
        if (read) {
            board.SetPosition(wait.camId, now, clock.WallUs());
            if (last) *last = now;
            if (!haveRead) {
                origin = now;
                stillSince = at;
            } else if (NearPosition(now, prev, kStillEpsilon)) {
                idleRepeats = now.moving ? 0 : idleRepeats + 1;
            } else {
                stillSince = at;
                idleRepeats = 0;
            }
            moved = moved || !NearPosition(now, origin, kStillEpsilon);
            nap = haveRead ? NextReadUs(wait, prev, now, at - prevAt) : kArrivalPollMs * 1000;
            haveRead = true;
            prev = now;
            prevAt = at;
            const bool still = idleRepeats >= 1 || at - stillSince >= kSettleMs * 1000;
            // No known position and no motion: a head that says IDLE for a
            // while was already there (a run that begins where the head rests).
            const bool idleThere = !now.moving && at - stillSince >= kIdleGraceMs * 1000;
            const bool there = wait.targetKnown ? NearPosition(now, wait.target, kArrivalTolerance)
                                                : (moved || wait.wasHere || idleThere);
            if (still && there) {
                board.SetState(wait.camId, HeadState::kSettled, wait.preset, clock.WallUs());
                return Arrival::kSettled;
            }
        }
        if (at - start >= limit) {
            board.SetState(wait.camId, HeadState::kStuck, wait.preset, clock.WallUs());
            syslog(LOG_WARNING, "camera %d: the head did not arrive at preset %d within %d s",
                   wait.camId, wait.preset, wait.limitMs / 1000);
            return Arrival::kStuck;
        }
        if (!clock.SleepUnlessCancelled(wait.camId, startWall, std::min(nap, limit - (at - start))))
            break;
    }
    // Where a cancelled move ends is not known until the head is read again.
    board.SetState(wait.camId, HeadState::kUnknown, wait.preset, clock.WallUs());
    return Arrival::kCancelled;
}

void SetArrivalLimit(int camId, int seconds) {
    std::lock_guard<std::mutex> lock(gKnownMu);
    KnownCams()[camId].limitS = seconds > 0 ? seconds : kDefaultArrivalLimitS;
}

int ArrivalLimitMs(int camId) {
    std::lock_guard<std::mutex> lock(gKnownMu);
    auto it = KnownCams().find(camId);
    return (it == KnownCams().end() ? kDefaultArrivalLimitS : it->second.limitS) * 1000;
}

ArrivalWait PrepareArrival(int camId, int preset, Head& head) {
    ArrivalWait wait;
    wait.camId = camId;
    wait.preset = preset;
    const HeadReport report = HeadBoard::Get().Read(camId);
    wait.wasHere = report.state == HeadState::kSettled && report.preset == preset;
    bool restate = false;
    {
        std::lock_guard<std::mutex> lock(gKnownMu);
        const Known& known = KnownCams()[camId];
        wait.limitMs = known.limitS * 1000;
        restate = known.restate.count(preset) != 0;
        auto it = known.presets.find(preset);
        if (it != known.presets.end()) {
            wait.targetKnown = true;
            wait.target = it->second;
        }
    }
    // Outside the lock: this may ask the camera for its preset list.
    std::optional<HeadPosition> stated;
    if (head.PresetPlace(preset, restate, &stated) == 0 && stated) {
        wait.targetKnown = wait.targetStated = true;
        wait.target = *stated;
    }
    return wait;
}

void NoteArrival(const ArrivalWait& wait, Arrival result, const HeadPosition& last) {
    std::lock_guard<std::mutex> lock(gKnownMu);
    Known& known = KnownCams()[wait.camId];
    if (result == Arrival::kSettled) {
        known.presets[wait.preset] = last;
        known.restate.erase(wait.preset);
    } else if (result == Arrival::kStuck) {
        // The camera's stated position may be out of date (the preset was
        // stored again from its own page): read it afresh next time.
        if (wait.targetStated) known.restate.insert(wait.preset);
        // A head that stopped short on the visit we learned from would make
        // every true arrival look stuck: learn it afresh next time.
        known.presets.erase(wait.preset);
    }
}

}  // namespace onvif
