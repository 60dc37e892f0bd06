// The ONVIF driver against the camera simulator: presets, moves, snapshot
// addresses, authentication, camera dialects, failures within the time bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "host/camera.h"
#include "hostlib/camera/onvif_camera.h"
#include "hostlib/camera/onvif_soap.h"
#include "support/camsim.h"

namespace {

using Faults = std::vector<std::pair<std::string, std::string>>;
using Presets = std::map<int, std::string>;
using onvif::Failure;

struct ApiDeleter {
    void operator()(CameraAPI* api) const { releaseCameraAPI(api); }
};
using Api = std::unique_ptr<CameraAPI, ApiDeleter>;

class OnvifDriver : public ::testing::Test {
protected:
    void SetUp() override {
        onvif::ForgetCameras();
        onvif::SetCallTimeoutMs(3000);
    }
    Api Onvif(const std::string& password = "secret", const std::string& channel = "",
              int port = 0) {
        return Api(newCameraAPI("127.0.0.1", port ? port : sim.Port(), "admin", password, "onvif",
                                "", channel));
    }
    // "path port type" of the snapshot, "failed" when the call fails.
    static std::string Snapshot(CameraAPI& api) {
        std::string path;
        int port = 80, type = 0;
        if (api.GetSnapshotPath(path, port, type) != 0) return "failed";
        return path + " " + std::to_string(port) + " " + std::to_string(type);
    }
    std::string Moved() {
        std::string out;
        for (const auto& m : sim.Moves()) out += m.token + " ";
        return out;
    }
    CamSim sim;
};

TEST_F(OnvifDriver, PresetsMovesSnapshotPathsAndChannels) {
    EXPECT_FALSE(Api(newCameraAPI("127.0.0.1", 1, "u", "p", "acme", "", "")));
    EXPECT_TRUE(Api(newCameraAPI("127.0.0.1", sim.Port(), "admin", "secret", "ONVIF", "", "")));
    Presets presets;
    ASSERT_EQ(Onvif()->GetPresetList(presets), 0);
    EXPECT_EQ(presets, (Presets{{1, "Home"}, {2, "Door"}, {5, "Gate"}, {9, "Yard"}}));
    EXPECT_EQ(Onvif()->GoPreset(5, "kelo5"), 0);
    EXPECT_EQ(Onvif()->GoPreset(7, "kelo7"), -1);  // not on the camera
    const std::string port = " " + std::to_string(sim.Port()) + " 1";
    EXPECT_EQ(Snapshot(*Onvif()), sim.SnapshotPath() + port);
    // The sub stream has no PTZ unit: snapshots come from it, moves still go
    // through the main profile (the simulator refuses PTZ on the sub profile).
    Api sub = Onvif();
    ASSERT_EQ(sub->SetReso("640x360"), 0);
    EXPECT_EQ(Snapshot(*sub), "/snapshot.jpg?profile=Profile_1_sub" + port);
    EXPECT_EQ(sub->GoPreset(9, "kelo9"), 0);
    // The channel picks the video source.
    EXPECT_EQ(Snapshot(*Onvif("secret", "2")), "/snapshot.jpg?profile=Profile_2_main" + port);
    EXPECT_EQ(Snapshot(*Onvif("secret", "3")), "failed");
    // A snapshot URI that serves a multipart stream is fetched as type 2.
    sim.SetFault("snapshot_stream", "1");
    onvif::ForgetCameras();
    EXPECT_EQ(Snapshot(*Onvif()),
              "/mjpeg?profile=Profile_1_main&frames=20 " + std::to_string(sim.Port()) + " 2");
    EXPECT_EQ(Onvif("secret", "2")->GoPreset(2, "kelo2"), 0);
    EXPECT_EQ(Moved(), "5 9 2 ");
}

TEST_F(OnvifDriver, TextTokensAndAWarmCache) {
    sim.SetPresets({{"Preset_1", "One"}, {"01", "Zero one"}, {"1", "Plain one"}});
    Presets presets;
    ASSERT_EQ(Onvif()->GetPresetList(presets), 0);
    const int p1 = onvif::PresetPosition("Preset_1"), p01 = onvif::PresetPosition("01");
    EXPECT_EQ(presets, (Presets{{p1, "One"}, {p01, "Zero one"}, {1, "Plain one"}}));
    long before = sim.Requests();
    EXPECT_EQ(Onvif()->GoPreset(p01, "kelo"), 0);
    EXPECT_EQ(Onvif()->GetPresetList(presets), 0);
    EXPECT_EQ(sim.Requests() - before, 2);  // one round trip each
    // Another process knows only the stored position: the driver asks the
    // camera's list for the token.
    onvif::ForgetCameras();
    EXPECT_EQ(Onvif()->GoPreset(p1, "kelo"), 0);
    // A text position the camera does not have: one look at its list, no move.
    before = sim.Requests();
    EXPECT_EQ(Onvif()->GoPreset(onvif::PresetPosition("Preset_2"), "kelo"), -1);
    EXPECT_EQ(sim.Requests() - before, 1);
    EXPECT_EQ(onvif::LastDiagnosis().failure, Failure::kNoSuchPreset);
    // The camera moved its services: the kept paths fail once, the driver
    // discovers afresh within the same call.
    sim.SetFault("alt_paths", "1");
    EXPECT_EQ(Onvif()->GoPreset(1, "kelo1"), 0);
    EXPECT_EQ(Moved(), "01 Preset_1 1 ");
}

TEST_F(OnvifDriver, CameraDialectsAndAuthentication) {
    const struct {
        Faults faults;
        const char* password;
        Failure failure;
    } cases[] = {
        // Tokens more than 300 s off the camera's clock are refused, the
        // camera's time needs credentials.
        {{{"clock_skew_s", "7200"}, {"time_auth", "1"}}, "secret", Failure::kNone},
        {{{"time_no_utc", "1"}}, "secret", Failure::kNone},  // local clock then
        {{{"no_get_services", "1"}}, "secret", Failure::kNone},
        {{{"no_get_capabilities", "1"}}, "secret", Failure::kNone},
        {{{"alt_paths", "1"}}, "secret", Failure::kNone},
        {{{"internal_address", "10.9.9.9:8080"}},
         "secret",
         Failure::kNone},  // behind NAT: host and port stay ours
        {{{"http_auth_only", "1"}}, "secret", Failure::kNone},  // HTTP Digest, WS-Security ignored
        {{}, "wrong", Failure::kUnauthorized},
        {{{"http_auth_only", "1"}}, "wrong", Failure::kUnauthorized},  // 401 after the credentials
        // The camera answered: refused, never taken for a wrong password or
        // silence, never an empty list.
        {{{"refuse", "2"}}, "secret", Failure::kRefused},
        {{{"refuse", "2"}, {"fault_http_status", "200"}},
         "secret",
         Failure::kRefused},  // a fault in a 200 reply
        {{{"garbage", "1"}}, "secret", Failure::kRefused},
        {{{"status", "500"}}, "secret", Failure::kRefused},
        {{{"drop_mid_body", "1"}}, "secret", Failure::kRefused},
    };
    int moves = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.faults) + " " + c.password);
        onvif::ForgetCameras();  // what the driver learnt; the simulator gets just these faults
        sim.ClearFaults();
        for (const auto& f : c.faults) sim.SetFault(f.first, f.second);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = c.failure == Failure::kNone;
        EXPECT_EQ(Onvif(c.password)->GoPreset(2, "kelo2"), ok ? 0 : -1);
        EXPECT_EQ(onvif::LastDiagnosis().failure, c.failure);
        EXPECT_TRUE(ok || std::chrono::steady_clock::now() - start < std::chrono::seconds(2));
        moves += ok;
        if (ok) {
            EXPECT_EQ(Snapshot(*Onvif()),
                      sim.SnapshotPath() + " " + std::to_string(sim.Port()) + " 1");
        }
        Presets presets;
        EXPECT_EQ(Onvif(c.password)->GetPresetList(presets) == 0,
                  ok || (!c.faults.empty() && c.faults[0].first == "refuse"));
    }
    EXPECT_EQ(static_cast<int>(sim.Moves().size()), moves);
}

TEST_F(OnvifDriver, SlowOrStoppedCameraFailsWithinTheTimeout) {
    onvif::SetCallTimeoutMs(300);
    // Each failing call ends near the 300 ms bound; only they are timed (the
    // set-up, a simulator started and warmed, can be slow on a loaded machine).
    const auto failsInTime = [](auto call) {
        const auto start = std::chrono::steady_clock::now();
        const bool failed = call();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        return failed;
    };
    ASSERT_EQ(Onvif()->GoPreset(1, "kelo1"), 0);  // cache warm
    sim.SetFault("delay_ms", "1500");
    EXPECT_TRUE(failsInTime([&] { return Onvif()->GoPreset(2, "kelo2") == -1; }));
    auto stopped = std::make_unique<CamSim>();
    const int port = stopped->Port();
    ASSERT_EQ(Onvif("secret", "", port)->GoPreset(1, "kelo1"), 0);
    stopped.reset();
    Presets presets;
    EXPECT_TRUE(
        failsInTime([&] { return Onvif("secret", "", port)->GetPresetList(presets) == -1; }));
    EXPECT_EQ(onvif::LastDiagnosis().failure, Failure::kUnreachable);
    EXPECT_TRUE(failsInTime([&] { return Snapshot(*Onvif("secret", "", port)) == "failed"; }));
}

TEST_F(OnvifDriver, ThreadsShareOneCameraSafely) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                Presets p;
                failures += Onvif()->GetPresetList(p) != 0 || p.size() != 4 ||
                            Onvif()->GoPreset(2, "kelo") != 0;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sim.Moves().size(), 20u);
}

}  // namespace
