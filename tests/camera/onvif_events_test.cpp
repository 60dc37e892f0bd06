// ONVIF event sources against the camera simulator: motion and input seen
// within a second, short pulses, camera dialects, a camera that goes away and
// comes back, subscriptions that fault, expire or run out of slots, and
// prompt stops that give the camera's slots back.
#include "hostlib/camera/onvif_events.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <memory>

#include "support/camsim.h"

namespace {

using namespace std::chrono;
using onvif::EventSource;
using Faults = std::vector<std::pair<std::string, std::string>>;

int64_t WallUs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
}

int64_t Us(const struct timeval& tv) { return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec; }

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
        onvif::EventSourceOptions o;
        o.host = "127.0.0.1";
        o.port = port;
        o.username = "admin";
        o.password = password;
        o.pullSeconds = pullSeconds;
        o.callTimeoutMs = 2000;
        o.retryMinMs = 50;
        o.retryMaxMs = 200;
        return std::make_unique<EventSource>(hub, o);
    }
    // Waits until the source's subscription is live and its Initialized
    // states have been pulled.
    static bool Subscribed(const EventSource& s) {
        return WaitFor(
            [&] {
                auto st = s.Status();
                return st.subscribed && st.first.known && st.second.known;
            },
            seconds(5));
    }
    // Raises then clears motion: true within a second, then present with the
    // time of its fall.
    static void Pulse(CamSim& camera, const EventSource& s, int alarms) {
        camera.SetEvents("motion=1");
        EXPECT_TRUE(WaitFor([&] { return IsOn(Read(s)); }, milliseconds(1000)));
        const int64_t fall = WallUs();
        camera.SetEvents("motion=0");
        EXPECT_TRUE(WaitFor([&] { return !s.Status().first.value; }, milliseconds(1000)));
        EXPECT_EQ(Read(s).active, 1);
        EXPECT_NEAR(Us(Read(s).timestamp), fall, 1500000);
        EXPECT_EQ(Read(s).reserved, alarms);  // the alarm count
    }

    CamSim sim;
    onvif::EventHub hub;
};

TEST_F(OnvifEvents, MotionInputAndShortPulsesReachTheReader) {
    auto source = Source(sim.Port());
    ASSERT_TRUE(Subscribed(*source));
    EXPECT_EQ(Read(*source).active + Read(*source, 2).active,
              0);  // Initialized false is not a fall
    Pulse(sim, *source, 1);
    EXPECT_EQ(Read(*source, 2).active, 0);
    sim.SetEvents("input=1");
    EXPECT_TRUE(WaitFor([&] { return IsOn(Read(*source, 2)); }, milliseconds(1000)));
    // Rise and fall in one pull: present, one alarm more each.
    sim.SetEvents("motion=1&motion=0&input=0&input=1&input=0");
    ASSERT_TRUE(WaitFor([&] { return source->Status().second.alarms == 2; }, milliseconds(1000)));
    EXPECT_EQ(Read(*source).active + Read(*source, 2).active, 2);
    const auto st = source->Status();
    EXPECT_EQ(st.first.alarms, 2u);
    EXPECT_FALSE(st.first.value || st.second.value);
    EXPECT_TRUE(st.reachable);
    EXPECT_EQ(st.subscriptions, 1u);
    EXPECT_EQ(sim.Events().live, 1);
}

TEST_F(OnvifEvents, CameraDialects) {
    for (const Faults& faults : std::vector<Faults>{
             {{"event_soap11", "1"}},
             {{"event_prefixes", "1"}},
             {{"event_cell_motion", "1"}},
             {{"event_ref_params", "1"}},
             {{"internal_address", "10.9.9.9:8080"}},  // behind NAT
             {{"no_get_services", "1"}},
             {{"http_auth_only", "1"}},  // WS-Security ignored: HTTP Digest
             {{"event_grant_s", "3"}},   // shorter than asked: renewed in time
             // The camera's clock is an hour ahead: signed requests and event
             // times follow it.
             {{"clock_skew_s", "3600"}, {"time_auth", "1"}},
         }) {
        SCOPED_TRACE(faults[0].first);
        sim.ClearFaults();
        for (const auto& f : faults) sim.SetFault(f.first, f.second);
        auto source = Source(sim.Port());
        ASSERT_TRUE(Subscribed(*source)) << source->Status().lastError;
        const auto before = sim.Events();
        Pulse(sim, *source, 1);
        if (faults[0].first == "event_grant_s") {
            EXPECT_TRUE(
                WaitFor([&] { return sim.Events().renewed >= before.renewed + 2; }, seconds(5)));
            EXPECT_EQ(sim.Events().created, before.created)
                << source->Status().lastError;  // never expired
        }
        source.reset();
        EXPECT_TRUE(WaitFor([&] { return sim.Events().live == 0; }, seconds(2)));
    }
}

TEST_F(OnvifEvents, LostSubscriptionsAreReplacedWithoutLeakingSlots) {
    sim.SetFault("event_slots", "2");
    auto source = Source(sim.Port(), 1);  // a pull fault is met within a second
    ASSERT_TRUE(Subscribed(*source));
    sim.SetEvents("motion=1");
    ASSERT_TRUE(WaitFor([&] { return IsOn(Read(*source)); }, milliseconds(1000)));
    // A pull fault, the camera forgetting its subscriptions: each time the
    // source subscribes again (giving the old one back) and learns the
    // current states from Initialized messages, which are no new alarms.
    for (int round = 0; round < 3; ++round) {
        if (round == 2) {
            sim.DropSubscriptions();
        } else {
            sim.SetFault("pull_fault", "1");
        }
        ASSERT_TRUE(
            WaitFor([&] { return source->Status().subscriptions == 2u + round; }, seconds(5)));
        ASSERT_TRUE(Subscribed(*source));
        EXPECT_TRUE(IsOn(Read(*source)));
        EXPECT_EQ(source->Status().first.alarms, 1u);
        EXPECT_EQ(sim.Events().live, 1);
    }
    EXPECT_EQ(sim.Events().created, 4);
    // The slots are full, a password is wrong: such sources fail, read
    // nothing and say why.
    sim.SetFault("event_slots", "1");
    for (const char* password : {"secret", "wrong"}) {
        auto other = Source(sim.Port(), 5, password);
        EXPECT_TRUE(WaitFor([&] { return !other->Status().lastError.empty(); }, seconds(5)));
        EXPECT_NE(other->Status().lastError.find(password[0] == 's' ? "TooManySubscriptions"
                                                                    : "NotAuthorized"),
                  std::string::npos)
            << other->Status().lastError;
        EXPECT_TRUE(other->Status().reachable && !other->Status().subscribed);
        EXPECT_EQ(Read(*other).active, 0);
    }
}

TEST_F(OnvifEvents, CameraGoneAndBack) {
    auto camera = std::make_unique<CamSim>();
    const int port = camera->Port();
    auto source = Source(port);
    ASSERT_TRUE(Subscribed(*source));
    camera->SetEvents("motion=1");
    ASSERT_TRUE(WaitFor([&] { return IsOn(Read(*source)); }, milliseconds(1000)));
    camera.reset();
    // Absent while the camera does not answer.
    EXPECT_TRUE(WaitFor([&] { return Read(*source).active == 0; }, seconds(2)));
    EXPECT_FALSE(source->Status().reachable || source->Status().subscribed);
    CamSim::Options o;
    o.port = port;
    camera = std::make_unique<CamSim>(o);
    camera->SetEvents("motion=1&input=1");
    ASSERT_TRUE(Subscribed(*source));
    EXPECT_TRUE(WaitFor([&] { return IsOn(Read(*source, 2)); }, seconds(2)));
    EXPECT_TRUE(IsOn(Read(*source)));
    EXPECT_EQ(source->Status().first.alarms, 1u);  // Initialized true is no alarm
    EXPECT_EQ(camera->Events().live, 1);
}

TEST_F(OnvifEvents, StopsArePromptAndGiveTheSlotsBack) {
    CamSim::Options big;
    big.threads = 64;  // a thread per connection: 24 pulls, then 24 Unsubscribes
    CamSim many(big);
    many.SetFault("event_slots", "100");
    std::vector<std::unique_ptr<EventSource>> sources;
    for (int i = 0; i < 24; ++i)
        sources.push_back(Source(many.Port(), 30));  // each waits in a long poll
    for (auto& s : sources) ASSERT_TRUE(Subscribed(*s));
    ASSERT_TRUE(WaitFor([&] { return many.Events().pulls >= 24; }, seconds(5)));
    const auto start = steady_clock::now();
    sources.clear();
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
    EXPECT_TRUE(WaitFor([&] { return many.Events().live == 0; }, seconds(2)));
    EXPECT_EQ(many.Events().unsubscribed, 24);
}

}  // namespace
