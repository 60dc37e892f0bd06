// The camera layer against the camera simulator. The ONVIF driver: presets,
// moves, snapshot addresses, authentication, camera dialects, failures
// within the time bound. Event sources: motion and input seen within a
// second, short pulses, camera dialects, a camera that goes away and comes
// back, subscriptions that fault, expire or run out of slots, and prompt
// stops that give the camera's slots back. (Snapshots from the simulator:
// tests/tool; HTTP deliveries: tests/hostlib/http and tests/snapshot.)
#include "hostlib/camera/onvif_camera.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "host/camera.h"
#include "hostlib/camera/camera_gate.h"
#include "hostlib/camera/onvif_events.h"
#include "hostlib/camera/onvif_soap.h"
#include "snapshot/static_api.h"
#include "support/camsim.h"

namespace {

using namespace std::chrono;

using Presets = std::map<int, std::string>;
using onvif::Failure;

using Api = std::unique_ptr<CameraAPI, decltype(&releaseCameraAPI)>;

class OnvifDriver : public ::testing::Test {
protected:
    void SetUp() override {
        onvif::ForgetCameras();
        onvif::SetCallTimeoutMs(3000);
    }
    Api Onvif(const std::string& password = "secret", const std::string& channel = "", int port = 0,
              const char* driver = "onvif") {
        return Api(newCameraAPI("127.0.0.1", port ? port : sim->Port(), "admin", password, driver,
                                "", channel),
                   releaseCameraAPI);
    }
    // "path type" of the snapshot, the port after the path unless the
    // simulator's; "failed" when the call fails.
    std::string Snapshot(CameraAPI& api) {
        std::string path;
        int port = 80, type = 0;
        if (api.GetSnapshotPath(path, port, type) != 0) return "failed";
        return path + (port == sim->Port() ? "" : " " + std::to_string(port)) + " " +
               std::to_string(type);
    }
    std::unique_ptr<CamSim> sim = std::make_unique<CamSim>();
};

TEST_F(OnvifDriver, PresetsMovesSnapshotPathsChannelsAndTextTokens) {
    EXPECT_FALSE(Onvif("secret", "", 1, "acme"));
    EXPECT_TRUE(Onvif("secret", "", 0, "ONVIF"));
    Presets presets;
    ASSERT_EQ(Onvif()->GetPresetList(presets), 0);
    EXPECT_EQ(presets, (Presets{{1, "Home"}, {2, "Door"}, {5, "Gate"}, {9, "Yard"}}));
    EXPECT_EQ(Onvif()->GoPreset(5, "kelo5"), 0);
    EXPECT_EQ(Onvif()->GoPreset(7, "kelo7"), -1);  // not on the camera
    EXPECT_EQ(Snapshot(*Onvif()), "/snapshot.jpg?profile=Profile_1_main 1");
    // The sub stream has no PTZ unit: snapshots come from it, moves still go
    // through the main profile (the simulator refuses PTZ on the sub profile).
    Api sub = Onvif();
    ASSERT_EQ(sub->SetReso("640x360"), 0);
    EXPECT_EQ(Snapshot(*sub), "/snapshot.jpg?profile=Profile_1_sub 1");
    EXPECT_EQ(sub->GoPreset(9, "kelo9"), 0);
    // The channel picks the video source.
    EXPECT_EQ(Snapshot(*Onvif("secret", "2")), "/snapshot.jpg?profile=Profile_2_main 1");
    EXPECT_EQ(Snapshot(*Onvif("secret", "3")), "failed");
    // A snapshot URI that serves a multipart stream is fetched as type 2.
    sim->SetFault("snapshot_stream", "1");
    onvif::ForgetCameras();
    EXPECT_EQ(Snapshot(*Onvif()), "/mjpeg?profile=Profile_1_main&frames=20 2");
    EXPECT_EQ(Onvif("secret", "2")->GoPreset(2, "kelo2"), 0);
    // Text tokens, and a warm cache.
    sim->SetPresets({{"Preset_1", "One"}, {"01", "Zero one"}, {"1", "Plain one"}});
    ASSERT_EQ(Onvif()->GetPresetList(presets), 0);
    const int p1 = onvif::PresetPosition("Preset_1"), p01 = onvif::PresetPosition("01");
    EXPECT_EQ(presets, (Presets{{p1, "One"}, {p01, "Zero one"}, {1, "Plain one"}}));
    long before = sim->Requests();
    EXPECT_EQ(Onvif()->GoPreset(p01, "kelo"), 0);
    EXPECT_EQ(Onvif()->GetPresetList(presets), 0);
    EXPECT_EQ(sim->Requests() - before, 2);  // one round trip each
    // Another process knows only the stored position: the driver asks the
    // camera's list for the token.
    onvif::ForgetCameras();
    EXPECT_EQ(Onvif()->GoPreset(p1, "kelo"), 0);
    // A text position the camera does not have: one look at its list, no move.
    before = sim->Requests();
    EXPECT_EQ(Onvif()->GoPreset(onvif::PresetPosition("Preset_2"), "kelo"), -1);
    EXPECT_EQ(sim->Requests() - before, 1);
    EXPECT_EQ(onvif::LastDiagnosis().failure, Failure::kNoSuchPreset);
    // The camera moved its services: the kept paths fail once, the driver
    // discovers afresh within the same call.
    sim->SetFault("alt_paths", "1");
    EXPECT_EQ(Onvif()->GoPreset(1, "kelo1"), 0);
    std::string moved;
    for (const auto& m : sim->Moves()) moved += m.token + " ";
    EXPECT_EQ(moved, "5 9 2 01 Preset_1 1 ");
}

// The simulator's faults, the password, what the driver makes of it. Tokens
// more than 300 s off the camera's clock are refused: 7200 s ahead, its time
// needs credentials; an hour and a half behind, its time open, the first
// signed request (WS-Security alone, no HTTP Digest learnt yet) carries its
// time; no UTC time: the local clock. Behind NAT our address stays. HTTP
// Digest when WS-Security is ignored, a 401 after the credentials. Refused:
// the camera answered, never taken for a wrong password or silence, nor an
// empty list (a fault, also in a 200 reply, garbage, 500, a cut body).
TEST_F(OnvifDriver, CameraDialectsAndAuthentication) {
    const char *secret = "secret", *wrong = "wrong";
    const auto none = Failure::kNone, refused = Failure::kRefused;
    // clang-format off
    const std::tuple<std::string, const char*, Failure> cases[] = {
        {"clock_skew_s=7200&time_auth=1", secret, none}, {"clock_skew_s=-5400", secret, none},
        {"time_no_utc=1", secret, none}, {"no_get_services=1", secret, none},
        {"no_get_capabilities=1", secret, none}, {"alt_paths=1", secret, none},
        {"internal_address=10.9.9.9:8080", secret, none}, {"http_auth_only=1", secret, none},
        {"", wrong, Failure::kUnauthorized}, {"http_auth_only=1", wrong, Failure::kUnauthorized},
        {"refuse=2", secret, refused}, {"refuse=2&fault_http_status=200", secret, refused},
        {"garbage=1", secret, refused}, {"status=500", secret, refused},
        {"drop_mid_body=1", secret, refused}};
    // clang-format on
    int moves = 0;
    for (const auto& [faults, password, failure] : cases) {
        SCOPED_TRACE(faults + " " + password);
        onvif::ForgetCameras();  // what the driver learnt; the simulator gets just these faults
        sim->SetFaults(faults);
        const auto start = steady_clock::now();
        const bool ok = failure == none;
        EXPECT_EQ(Onvif(password)->GoPreset(2, "kelo2"), ok ? 0 : -1);
        EXPECT_EQ(onvif::LastDiagnosis().failure, failure);
        EXPECT_TRUE(ok || steady_clock::now() - start < seconds(2));
        moves += ok;
        EXPECT_TRUE(!ok || Snapshot(*Onvif()) == "/snapshot.jpg?profile=Profile_1_main 1");
        Presets presets;
        EXPECT_EQ(Onvif(password)->GetPresetList(presets) == 0,
                  ok || faults.rfind("refuse", 0) == 0);
    }
    EXPECT_EQ(static_cast<int>(sim->Moves().size()), moves);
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
    // A closed gate holds the request back unsent; opened, the next one goes.
    HostSetCameraGate([] { return false; });
    const long requests = sim->Requests();
    EXPECT_EQ(Onvif()->GoPreset(2, "kelo2"), -1);
    EXPECT_TRUE(onvif::LastDiagnosis().heldBack);
    EXPECT_EQ(sim->Requests(), requests);
    HostSetCameraGate([] { return true; });
    EXPECT_EQ(Onvif()->GoPreset(2, "kelo2"), 0);
    HostSetCameraGate(nullptr);
    sim->SetFault("delay_ms", "1500");
    EXPECT_TRUE(failsInTime([&] { return Onvif()->GoPreset(2, "kelo2") == -1; }));
    const int port = sim->Port();  // the camera stops
    sim.reset();
    Presets presets;
    EXPECT_TRUE(
        failsInTime([&] { return Onvif("secret", "", port)->GetPresetList(presets) == -1; }));
    EXPECT_EQ(onvif::LastDiagnosis().failure, Failure::kUnreachable);
    EXPECT_TRUE(failsInTime([&] { return Snapshot(*Onvif("secret", "", port)) == "failed"; }));
}

// Threads learn a long preset list at once, replies delayed so that they
// arrive together, while another takes the snapshot address from what they
// share: what each learnt is stored while the others still read their
// replies (an unguarded store shows as a data race under TSan).
TEST_F(OnvifDriver, ThreadsShareOneCameraSafely) {
    Api reader = Onvif();
    ASSERT_NE(Snapshot(*reader), "failed");  // discovered and probed
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 1; i <= 500; ++i)
        many.push_back({std::to_string(i), "preset " + std::to_string(i)});
    sim->SetPresets(many);
    sim->SetFault("delay_ms", "100");
    std::atomic<int> failures{0}, learners{4};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            Presets p;
            failures += Onvif()->GetPresetList(p) != 0 || p.size() != 500;
            --learners;
        });
    while (learners > 0) failures += Snapshot(*reader) != "/snapshot.jpg?profile=Profile_1_main 1";
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// "WxH" of a baseline JPEG, from its frame header.
std::string JpegSize(const std::string& jpeg) {
    const size_t sof = jpeg.find("\xff\xc0");
    if (sof == std::string::npos || sof + 9 > jpeg.size()) return "none";
    auto at = [&](size_t i) {
        return static_cast<unsigned char>(jpeg[sof + i]) << 8 |
               static_cast<unsigned char>(jpeg[sof + i + 1]);
    };
    return std::to_string(at(7)) + "x" + std::to_string(at(5));
}

// What the simulated camera sees: of the main profile's size and the sub
// stream's, changed by a move (to a preset of the same name) once the head
// is there, the same again back at a preset.
TEST(SnapshotCamSim, TheSceneFollowsTheCamera) {
    CamSim::Options noClock;
    noClock.clock = false;  // the same position, the same bytes
    noClock.panSpeed = 9000;  // swings in hundredths of a second
    noClock.tiltSpeed = 6000;
    noClock.zoomSeconds = 0.01;
    CamSim sim(noClock);
    const auto fetch = [&](const std::string& profile) {
        return FetchSnapshot(sim.Port(), "/snapshot.jpg?profile=Profile_1_" + profile, 1, "admin",
                             "secret");
    };
    const std::string image = fetch("main");
    EXPECT_EQ(JpegSize(image) + " " + JpegSize(fetch("sub")), "640x360 320x180");
    sim.SetPresets({{"5", "P"}, {"9", "P"}});
    onvif::ForgetCameras();
    Api api(newCameraAPI("127.0.0.1", sim.Port(), "admin", "secret", "onvif", "", ""),
            releaseCameraAPI);
    std::string views[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(api->GoPreset(i == 1 ? 9 : 5, ""), 0);
        const std::string token = i == 1 ? "9" : "5";  // seen once the head is there
        ASSERT_TRUE(WaitFor([&] { return sim.GetHead().preset == token; }, seconds(10)));
        views[i] = fetch("main");
    }
    EXPECT_TRUE(views[0] != image && views[1] != views[0] && views[2] == views[0]);
}

using onvif::EventSource;

int64_t Us(const struct timeval& tv) { return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec; }

int64_t WallUs() {  // the clock of gettimeofday
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The first (motion) or second (input) event as the guard reads it.
EVENT_STATUS Read(const EventSource& s, int which = 1) {
    EVENT_STATUS e[2];
    s.Read(&e[0], &e[1]);
    return e[which - 1];
}

// The event is true now: active, stamped now.
bool IsOn(const EVENT_STATUS& e) { return e.active == 1 && Us(e.timestamp) > WallUs() - 500000; }

class OnvifEvents : public ::testing::Test {
protected:
    std::unique_ptr<EventSource> Source(int port, int pullSeconds = 5,
                                        const std::string& password = "secret") {
        onvif::EventSourceOptions o{"127.0.0.1", port, "admin", password};
        o.pullSeconds = pullSeconds;
        o.callTimeoutMs = 2000;
        o.retryMinMs = 50;
        o.retryMaxMs = 200;
        return std::make_unique<EventSource>(hub, o);
    }
    // Waits until the source's subscription is live and its Initialized
    // states have been pulled.
    static bool Subscribed(const EventSource& s) {
        const auto ready = [](const onvif::EventSourceStatus& st) {
            return st.subscribed && st.first.known && st.second.known;
        };
        return WaitFor([&] { return ready(s.Status()); }, seconds(5));
    }
    std::unique_ptr<CamSim> sim = std::make_unique<CamSim>();
    onvif::EventHub hub;
};

// Motion and input reach the reader within a second, and so do pulses within
// one pull, whatever the camera's dialect: behind NAT, HTTP Digest when
// WS-Security is ignored, a subscription granted for less than asked (renewed
// in time), the camera's clock an hour ahead or an hour and a half behind
// (signed requests and event times follow it). A stop is prompt and gives the
// camera's slot back.
TEST_F(OnvifEvents, MotionInputAndShortPulsesInEveryDialect) {
    for (const std::string faults :
         {"", "event_soap11=1", "event_prefixes=1", "event_cell_motion=1", "event_ref_params=1",
          "internal_address=10.9.9.9:8080", "no_get_services=1", "http_auth_only=1",
          "event_grant_s=3", "clock_skew_s=3600&time_auth=1", "clock_skew_s=-5400"}) {
        SCOPED_TRACE(faults);
        sim->SetFaults(faults);
        auto source = Source(sim->Port());
        ASSERT_TRUE(Subscribed(*source)) << source->Status().lastError;
        EXPECT_EQ(Read(*source).active + Read(*source, 2).active, 0);  // Initialized false: no fall
        const auto before = sim->Events();
        // Motion raised: true within a second; cleared: present, stamped at its fall.
        const uint64_t changes = hub.Changes();
        sim->SetEvents("motion=1");
        EXPECT_TRUE(WaitFor([&] { return IsOn(Read(*source)); }, milliseconds(1000)));
        EXPECT_TRUE(WaitFor([&] { return hub.Changes() > changes; }, milliseconds(100)));
        const int64_t fall = WallUs();
        sim->SetEvents("motion=0");
        EXPECT_TRUE(WaitFor([&] { return !source->Status().first.value; }, milliseconds(1000)));
        EXPECT_EQ(Read(*source).active, 1);
        EXPECT_NEAR(Us(Read(*source).timestamp), fall, 1500000);
        EXPECT_EQ(Read(*source).reserved, 1);  // the alarm count
        EXPECT_EQ(Read(*source, 2).active, 0);
        sim->SetEvents("input=1");
        EXPECT_TRUE(WaitFor([&] { return IsOn(Read(*source, 2)); }, milliseconds(1000)));
        // Rise and fall in one pull: present, one alarm more each.
        sim->SetEvents("motion=1&motion=0&input=0&input=1&input=0");
        ASSERT_TRUE(
            WaitFor([&] { return source->Status().second.alarms == 2; }, milliseconds(1000)));
        EXPECT_EQ(Read(*source).active + Read(*source, 2).active, 2);
        const auto st = source->Status();
        EXPECT_EQ(st.first.alarms, 2u);
        EXPECT_FALSE(st.first.value || st.second.value);
        EXPECT_TRUE(st.reachable);
        EXPECT_EQ(st.subscriptions, 1u);
        if (faults == "event_grant_s=3") {
            EXPECT_TRUE(
                WaitFor([&] { return sim->Events().renewed >= before.renewed + 2; }, seconds(5)));
            EXPECT_EQ(sim->Events().created, before.created)
                << source->Status().lastError;  // never expired
        }
        EXPECT_EQ(sim->Events().live, 1);
        const auto stop = steady_clock::now();  // during a pull: it is cut short
        source.reset();
        EXPECT_LT(steady_clock::now() - stop, milliseconds(1000));
        EXPECT_TRUE(WaitFor([&] { return sim->Events().live == 0; }, seconds(2)));
    }
}

TEST_F(OnvifEvents, LostSubscriptionsAndCameraGoneAreReplacedWithoutLeakingSlots) {
    sim->SetFault("event_slots", "2");
    auto source = Source(sim->Port(), 1);  // a pull fault is met within a second
    ASSERT_TRUE(Subscribed(*source));
    sim->SetEvents("motion=1");
    ASSERT_TRUE(WaitFor([&] { return IsOn(Read(*source)); }, milliseconds(1000)));
    // A pull fault, the camera forgetting its subscriptions: each time the
    // source subscribes again (giving the old one back) and learns the
    // current states from Initialized messages, which are no new alarms.
    for (int round = 0; round < 3; ++round) {
        round == 2 ? sim->DropSubscriptions() : sim->SetFault("pull_fault", "1");
        ASSERT_TRUE(
            WaitFor([&] { return source->Status().subscriptions == 2u + round; }, seconds(5)));
        ASSERT_TRUE(Subscribed(*source));
        EXPECT_TRUE(IsOn(Read(*source)));
        EXPECT_EQ(source->Status().first.alarms, 1u);
        EXPECT_EQ(sim->Events().live, 1);
    }
    EXPECT_EQ(sim->Events().created, 4);
    // A closed camera gate holds the pulls back: the events read as absent and
    // the source says why; opened, it subscribes again.
    HostSetCameraGate([] { return false; });
    EXPECT_TRUE(WaitFor([&] { return Read(*source).active == 0; }, seconds(3)));
    EXPECT_NE(source->Status().lastError.find("held back"), std::string::npos);
    HostSetCameraGate(nullptr);
    ASSERT_TRUE(Subscribed(*source));
    // The camera gone: absent while it does not answer. Back (restarted, its
    // events off), subscribed again; a rise after that is a new alarm.
    const int port = sim->Port();
    sim.reset();
    EXPECT_TRUE(WaitFor([&] { return Read(*source).active == 0; }, seconds(2)));
    EXPECT_FALSE(source->Status().reachable || source->Status().subscribed);
    CamSim::Options o;
    o.port = port;
    sim = std::make_unique<CamSim>(o);
    ASSERT_TRUE(Subscribed(*source));
    sim->SetEvents("motion=1&input=1");
    EXPECT_TRUE(WaitFor([&] { return IsOn(Read(*source, 2)); }, seconds(2)));
    EXPECT_TRUE(IsOn(Read(*source)));
    EXPECT_EQ(source->Status().first.alarms, 2u);
    EXPECT_EQ(sim->Events().live, 1);
    // The slots are full, a password is wrong: such sources fail, read
    // nothing and say why.
    sim->SetFault("event_slots", "1");
    for (const char* password : {"secret", "wrong"}) {
        auto other = Source(sim->Port(), 5, password);
        EXPECT_TRUE(WaitFor([&] { return !other->Status().lastError.empty(); }, seconds(5)));
        EXPECT_NE(other->Status().lastError.find(password[0] == 's' ? "TooManySubscriptions"
                                                                    : "NotAuthorized"),
                  std::string::npos)
            << other->Status().lastError;
        EXPECT_TRUE(other->Status().reachable && !other->Status().subscribed);
        EXPECT_EQ(Read(*other).active, 0);
    }
}

}  // namespace
