// The arrival loop against a head that travels on a fake clock, truthful and
// with each lie a camera tells.
#include "hostlib/camera/head_arrival.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <functional>
#include <optional>
#include <thread>

namespace onvif {
namespace {

class FakeClock : public ArrivalClock {
public:
    int64_t MonoUs() override { return nowUs; }
    int64_t WallUs() override { return wallStartUs + nowUs; }
    void SleepUs(int64_t us) override {
        nowUs += us;
        if (onSleep) onSleep(nowUs - us, nowUs);
    }
    int64_t nowUs = 0;
    int64_t wallStartUs = [] {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    }();
    std::function<void(int64_t, int64_t)> onSleep;  // (from, to]
};

enum class Lie { kNone, kAlwaysMoving, kIdleAtOnce, kStopShort, kIgnore };

// Pan travels from 0 to `to` at 0.5 units/s after a 200 ms start delay.
class TravellingHead : public Head {
public:
    TravellingHead(FakeClock& clock, double to, Lie lie) : clock_(clock), to_(to), lie_(lie) {}
    int64_t RestUs() const { return lie_ == Lie::kIgnore ? 0 : kStartUs + static_cast<int64_t>(End() / 0.5e-6); }
    int GetStatus(HeadPosition* out) override {
        ++reads;
        const int64_t t = clock_.nowUs - kStartUs;
        const double pan = lie_ == Lie::kIgnore || t <= 0 ? 0 : std::min(End(), t * 0.5e-6);
        out->pan = pan;
        out->tilt = out->zoom = 0;
        const bool truth = clock_.nowUs < RestUs();
        out->moving = lie_ == Lie::kAlwaysMoving ? true : lie_ == Lie::kIdleAtOnce ? false : truth;
        return 0;
    }
    int Abilities(HeadAbilities*) override { return 0; }
    int GotoPreset(int, double) override { return 0; }
    int ContinuousMove(double, double, double, int) override { return 0; }
    int Stop() override { return 0; }
    int RelativeMove(double, double, double, double) override { return 0; }
    int AbsoluteMove(double, double, double, double) override { return 0; }
    int SetPreset(const std::string&, int, int*) override { return 0; }
    int RemovePreset(int) override { return 0; }
    // With `states`, the camera says preset 4 lies at the pan it was sent to.
    int PresetPlace(int position, bool fresh, std::optional<HeadPosition>* out) override {
        freshAsked = freshAsked || fresh;
        out->reset();
        if (states && position == 4) *out = HeadPosition{to_, 0, 0, false};
        return 0;
    }
    bool states = false, freshAsked = false;
    int reads = 0;

private:
    static constexpr int64_t kStartUs = 200000;
    double End() const { return lie_ == Lie::kStopShort ? to_ * 0.8 : to_; }
    FakeClock& clock_;
    double to_;
    Lie lie_;
};

struct Case {
    Lie lie;
    bool targetKnown;
    bool wasHere;
    Arrival expected;
};

int gCam = 100;  // a fresh camera id per case: the board is process-wide

Arrival Follow(FakeClock& clock, TravellingHead& head, const Case& c, int camId) {
    ArrivalWait wait;
    wait.camId = camId;
    wait.preset = 4;
    wait.limitMs = 5000;
    wait.targetKnown = c.targetKnown;
    wait.target.pan = 0.9;
    wait.wasHere = c.wasHere;
    HeadPosition last;
    return FollowArrival(head, wait, clock, &last);
}

TEST(HeadArrival, EachLieIsSettledOrToldStuck) {
    const Case cases[] = {
        {Lie::kNone, false, false, Arrival::kSettled},
        {Lie::kNone, true, false, Arrival::kSettled},
        {Lie::kAlwaysMoving, false, false, Arrival::kSettled},
        {Lie::kIdleAtOnce, false, false, Arrival::kSettled},
        {Lie::kIdleAtOnce, true, false, Arrival::kSettled},
        {Lie::kStopShort, true, false, Arrival::kStuck},
        {Lie::kIgnore, true, false, Arrival::kStuck},
        {Lie::kIgnore, false, true, Arrival::kSettled},  // already resting at the preset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.lie) * 100 + c.targetKnown * 10 + c.wasHere);
        FakeClock clock;
        TravellingHead head(clock, 0.9, c.lie);
        const int camId = ++gCam;
        EXPECT_EQ(Follow(clock, head, c, camId), c.expected);
        const HeadReport report = HeadBoard::Get().Read(camId);
        EXPECT_EQ(report.preset, 4);
        if (c.expected == Arrival::kStuck) {
            EXPECT_EQ(report.state, HeadState::kStuck);
            EXPECT_GE(clock.nowUs, 5000000);  // not before the limit
            EXPECT_LE(clock.nowUs, 5000000 + kArrivalPollMs * 1000);
        } else {
            EXPECT_EQ(report.state, HeadState::kSettled);
            EXPECT_EQ(report.changes, 2u);  // moving, then settled
            EXPECT_GE(clock.nowUs, head.RestUs());  // never before the head is still
            EXPECT_LE(clock.nowUs - head.RestUs(), 150000);
        }
    }
}

// The first visit to a preset: the camera's stated position tells a head
// that stops short or ignores the move as stuck; without one, any motion is
// taken as arrival. After a stuck move the camera's list is read afresh.
TEST(HeadArrival, FirstVisitUsesTheCameraStatedPosition) {
    const struct {
        Lie lie;
        bool states;
        Arrival expected;
    } cases[] = {{Lie::kNone, true, Arrival::kSettled},
                 {Lie::kStopShort, true, Arrival::kStuck},
                 {Lie::kIgnore, true, Arrival::kStuck},
                 {Lie::kStopShort, false, Arrival::kSettled}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.lie) * 10 + c.states);
        FakeClock clock;
        TravellingHead head(clock, 0.9, c.lie);
        head.states = c.states;
        const int camId = ++gCam;
        SetArrivalLimit(camId, 5);
        ArrivalWait wait = PrepareArrival(camId, 4, head);
        HeadPosition last;
        const Arrival got = FollowArrival(head, wait, clock, &last);
        EXPECT_EQ(got, c.expected);
        NoteArrival(wait, got, last);
        EXPECT_FALSE(head.freshAsked);
        PrepareArrival(camId, 4, head);
        EXPECT_EQ(head.freshAsked, c.states && got == Arrival::kStuck);
    }
}

// A far target is read seldom: 200 ms before the head starts and a 1.8 s swing take
// 12 reads (42 at one every 50 ms; 14 when the read near the end came before
// the head was due), and arrival is still seen within 100 ms.
TEST(HeadArrival, AFarTargetIsReadSeldom) {
    FakeClock clock;
    TravellingHead head(clock, 0.9, Lie::kNone);
    EXPECT_EQ(Follow(clock, head, {Lie::kNone, true, false, Arrival::kSettled}, ++gCam),
              Arrival::kSettled);
    EXPECT_LE(clock.nowUs - head.RestUs(), 100000);
    EXPECT_LE(head.reads, 12);
}

TEST(HeadArrival, CancelEndsTheWaitWithinAPoll) {
    FakeClock clock;
    TravellingHead head(clock, 0.9, Lie::kAlwaysMoving);
    const int camId = ++gCam;
    const int64_t cancelledAt = 610000;  // in the middle of a sleep
    clock.onSleep = [&](int64_t from, int64_t to) {
        if (from < cancelledAt && cancelledAt <= to) HeadBoard::Get().Cancel(camId);
    };
    EXPECT_EQ(Follow(clock, head, {Lie::kAlwaysMoving, false, false, Arrival::kCancelled}, camId),
              Arrival::kCancelled);
    EXPECT_LE(clock.nowUs - cancelledAt, 100000);
    EXPECT_EQ(HeadBoard::Get().Read(camId).state, HeadState::kUnknown);
    // A wait that begins just after the cancel ends at once too.
    FakeClock later;
    TravellingHead again(later, 0.9, Lie::kNone);
    EXPECT_EQ(Follow(later, again, {Lie::kNone, false, false, Arrival::kCancelled}, camId),
              Arrival::kCancelled);
    EXPECT_EQ(later.nowUs, 0);
}

// The real clock's sleep ends on the board's Cancel, not when its time is up.
TEST(HeadArrival, ACancelWakesALongSleep) {
    const int camId = ++gCam;
    const int64_t startWall = RealArrivalClock().WallUs();
    std::thread cancel([&] {
        while (HeadBoard::Get().Read(camId).state != HeadState::kMoving) std::this_thread::yield();
        HeadBoard::Get().Cancel(camId);
    });
    const int64_t begun = RealArrivalClock().MonoUs();
    HeadBoard::Get().SetState(camId, HeadState::kMoving, 4, startWall);
    EXPECT_FALSE(RealArrivalClock().SleepUnlessCancelled(camId, startWall, 60000000));
    cancel.join();
    EXPECT_LT(RealArrivalClock().MonoUs() - begun, 30000000);
}

}  // namespace
}  // namespace onvif
