// The head of the ONVIF driver against the camera simulator: where it is
// while it travels, what MoveStatus says when the camera lies, moves by
// velocity, offset and position, a node that lacks them, presets made,
// renamed and removed (and where the camera says they lie), and a stalled
// camera within the time bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "host/camera.h"
#include "hostlib/camera/onvif_camera.h"
#include "hostlib/camera/onvif_head.h"
#include "support/camsim.h"
#include "support/process.h"

namespace {

using namespace std::chrono;
using onvif::Failure;
using onvif::HeadPosition;

class OnvifHead : public ::testing::Test {
protected:
    void SetUp() override {
        onvif::ForgetCameras();
        onvif::SetCallTimeoutMs(3000);
    }
    void Fast() {  // travel in tenths of a second
        CamSim::Options o;
        o.panSpeed = 900;
        o.tiltSpeed = 600;
        o.zoomSeconds = 0.1;
        sim = std::make_unique<CamSim>(o);
    }
    std::unique_ptr<onvif::Head> Head() {
        return onvif::NewHead("127.0.0.1", sim->Port(), "admin", "secret", "");
    }
    HeadPosition Status() {
        HeadPosition p;
        EXPECT_EQ(Head()->GetStatus(&p), 0);
        return p;
    }
    // Polls the simulator (bounded) until the head is still.
    CamSim::Head Still() {
        EXPECT_TRUE(WaitFor([&] { return !sim->GetHead().moving; }, seconds(10)));
        return sim->GetHead();
    }
    static bool Near(const HeadPosition& p, double pan, double tilt, double zoom) {
        return std::fabs(p.pan - pan) < 1e-3 && std::fabs(p.tilt - tilt) < 1e-3 &&
               std::fabs(p.zoom - zoom) < 1e-3;
    }
    std::unique_ptr<CamSim> sim = std::make_unique<CamSim>();
};

// GetStatus follows a swing to a preset and says MOVING until the head is
// there; a slow speed is slow; Stop stops it short.
TEST_F(OnvifHead, StatusFollowsTheSwingAtTheSpeedAsked) {
    Fast();
    ASSERT_EQ(Head()->GotoPreset(5, -1), 0);
    const CamSim::Head at5 = Still();
    EXPECT_EQ(at5.preset, "5");
    HeadPosition p = Status();
    EXPECT_FALSE(p.moving);
    EXPECT_TRUE(Near(p, at5.pan, at5.tilt, at5.zoom));
    // At a twentieth of the speed, the swing that takes the fast simulator
    // a fifth of a second at most is still under way after half a second.
    ASSERT_EQ(Head()->GotoPreset(9, 0.05), 0);
    const double start = sim->Now();
    ASSERT_TRUE(WaitFor([&] { return sim->Now() > start + 0.5; }, seconds(5)));
    EXPECT_TRUE(Status().moving);
    ASSERT_EQ(Head()->Stop(), 0);
    p = Status();
    EXPECT_FALSE(p.moving);
    EXPECT_EQ(Still().preset, "");
    EXPECT_EQ(sim->Moves().size(), 2u);  // our GotoPresets, the Stop aside
}

// The head faults: MoveStatus stuck at MOVING or IDLE at once, a move that
// ends short, and one that is ignored.
TEST_F(OnvifHead, CamerasWhoseStatusLiesOrWhoseHeadMisbehaves) {
    Fast();
    sim->SetFault("head", "always-moving");
    ASSERT_EQ(Head()->GotoPreset(2, -1), 0);
    const CamSim::Head at2 = Still();
    EXPECT_TRUE(Status().moving);
    sim->SetFault("head", "idle-at-once");
    ASSERT_EQ(Head()->GotoPreset(9, 0.05), 0);
    EXPECT_TRUE(sim->GetHead().moving);
    EXPECT_FALSE(Status().moving);
    ASSERT_EQ(Head()->GotoPreset(2, -1), 0);
    Still();
    sim->SetFault("head", "stop-short");
    ASSERT_EQ(Head()->GotoPreset(5, -1), 0);
    CamSim::Head shortOf5 = Still();
    EXPECT_EQ(shortOf5.preset, "");
    sim->SetFault("head", "");
    ASSERT_EQ(Head()->GotoPreset(5, -1), 0);
    const CamSim::Head at5 = Still();
    EXPECT_GT(std::fabs(shortOf5.pan - at5.pan) + std::fabs(shortOf5.zoom - at5.zoom), 0.05);
    sim->SetFault("head", "ignore-moves");
    ASSERT_EQ(Head()->GotoPreset(2, -1), 0);
    EXPECT_TRUE(Near(Status(), at5.pan, at5.tilt, at5.zoom));
    EXPECT_EQ(sim->Moves().back().token, "2");
    EXPECT_FALSE(Near(Status(), at2.pan, at2.tilt, at2.zoom));
}

// Velocity moves end by themselves at their timeout; absolute and relative
// moves go where they are sent; a node without those spaces refuses them
// here, without a request.
TEST_F(OnvifHead, MovesByVelocityOffsetAndPositionAndANodeThatLacksThem) {
    onvif::HeadAbilities a;
    ASSERT_EQ(Head()->Abilities(&a), 0);
    EXPECT_TRUE(a.absolute && a.relative && a.continuous && a.speed);
    ASSERT_EQ(Head()->ContinuousMove(0.2, 0, 0, 300), 0);
    EXPECT_TRUE(sim->GetHead().moving);
    const CamSim::Head after = Still();  // stopped by the camera at the timeout
    EXPECT_GT(after.pan, 0.005);
    EXPECT_LT(after.pan, 0.2);
    ASSERT_EQ(Head()->AbsoluteMove(0.3, -0.2, 0.5, -1), 0);
    Still();
    EXPECT_TRUE(Near(Status(), 0.3, -0.2, 0.5));
    ASSERT_EQ(Head()->RelativeMove(-0.1, 0.05, 0.25, 1), 0);
    Still();
    EXPECT_TRUE(Near(Status(), 0.2, -0.15, 0.75));

    sim->SetFault("ptz_spaces", "continuous");
    onvif::ForgetCameras();
    ASSERT_EQ(Head()->Abilities(&a), 0);
    EXPECT_TRUE(a.continuous && !a.absolute && !a.relative && !a.speed);
    const long requests = sim->Requests();
    EXPECT_EQ(Head()->AbsoluteMove(0, 0, 0, -1), -1);
    EXPECT_EQ(onvif::LastDiagnosis().failure, Failure::kRefused);
    EXPECT_EQ(Head()->RelativeMove(0.1, 0, 0, -1), -1);
    EXPECT_EQ(sim->Requests(), requests);
    EXPECT_TRUE(Near(Status(), 0.2, -0.15, 0.75));
}

// A preset saved where the head is comes back there; an existing one takes
// a new name and place; a removed one is gone, and removing it again says so.
TEST_F(OnvifHead, PresetsSavedRenamedAndRemoved) {
    Fast();
    auto api = std::unique_ptr<CameraAPI, decltype(&releaseCameraAPI)>(
        newCameraAPI("127.0.0.1", sim->Port(), "admin", "secret", "onvif", "", ""),
        releaseCameraAPI);
    ASSERT_EQ(Head()->AbsoluteMove(-0.4, 0.1, 0.2, -1), 0);
    Still();
    int made = 0;
    ASSERT_EQ(Head()->SetPreset("Porch", 0, &made), 0);
    EXPECT_EQ(made, 3);  // the smallest free token of 1, 2, 5, 9
    std::map<int, std::string> presets;
    ASSERT_EQ(api->GetPresetList(presets), 0);
    EXPECT_EQ(presets[3], "Porch");
    // Where the camera says a preset lies, from the list just read: no request.
    std::optional<HeadPosition> at;
    const long requests = sim->Requests();
    ASSERT_EQ(Head()->PresetPlace(3, false, &at), 0);
    EXPECT_EQ(sim->Requests(), requests);
    ASSERT_TRUE(at && Near(*at, -0.4, 0.1, 0.2));
    ASSERT_EQ(Head()->GotoPreset(9, -1), 0);
    Still();
    ASSERT_EQ(Head()->GotoPreset(3, -1), 0);
    EXPECT_EQ(Still().preset, "3");
    EXPECT_TRUE(Near(Status(), -0.4, 0.1, 0.2));
    // Overwritten where the head is now, under a new name.
    ASSERT_EQ(Head()->AbsoluteMove(0.1, 0, 0, -1), 0);
    Still();
    ASSERT_EQ(Head()->SetPreset("Gate west", 5, &made), 0);
    EXPECT_EQ(made, 5);
    ASSERT_EQ(Head()->PresetPlace(5, false, &at), 0);  // read afresh after the overwrite
    ASSERT_TRUE(at && Near(*at, 0.1, 0, 0));
    ASSERT_EQ(api->GetPresetList(presets), 0);
    EXPECT_EQ(presets[5], "Gate west");
    ASSERT_EQ(Head()->GotoPreset(3, -1), 0);
    Still();
    ASSERT_EQ(Head()->GotoPreset(5, -1), 0);
    Still();
    EXPECT_TRUE(Near(Status(), 0.1, 0, 0));
    ASSERT_EQ(Head()->RemovePreset(3), 0);
    ASSERT_EQ(api->GetPresetList(presets), 0);
    EXPECT_EQ(presets.count(3), 0u);
    EXPECT_EQ(Head()->RemovePreset(3), -1);
    EXPECT_EQ(onvif::LastDiagnosis().failure, Failure::kRefused);
}

// A camera that stops answering fails each call within the time bound.
TEST_F(OnvifHead, AStalledCameraFailsWithinTheBound) {
    HeadPosition p;
    ASSERT_EQ(Head()->GetStatus(&p), 0);
    onvif::SetCallTimeoutMs(300);
    sim->SetFault("delay_ms", "3000");
    const auto start = steady_clock::now();
    EXPECT_EQ(Head()->GetStatus(&p), -1);
    EXPECT_EQ(Head()->ContinuousMove(0.1, 0, 0, 1000), -1);
    EXPECT_EQ(Head()->Stop(), -1);
    EXPECT_EQ(onvif::LastDiagnosis().failure, Failure::kUnreachable);
    EXPECT_LT(steady_clock::now() - start, seconds(3));  // not the camera's 3 s each
}

}  // namespace
