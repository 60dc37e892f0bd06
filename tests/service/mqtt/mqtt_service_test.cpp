// ptzpatrold on MQTT against Debian's mosquitto on a loopback port: the
// retained state across a new owner, commands through the API's refusals, and
// a broker killed and restarted while commands come.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "common/pg_test_util.h"
#include "service/mqtt/mqtt_link.h"
#include "support/camsim.h"
#include "tool_util.h"

namespace {

using namespace tooltest;
using ptzd::mqtt::Link;

// mosquitto on a loopback port, saving its sessions and messages at every
// change in a directory of its own: a broker of an earlier test on the same
// port must not hand this test's service the session it kept for another.
struct Broker {
    Broker() : port(FreeLoopbackPort()), dir(FreshDir()) {
        std::ofstream(dir + "/mosquitto.conf")
            << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence true\n"
            << "user " << getpwuid(getuid())->pw_name << "\n"  // as root it would become another
            << "persistence_location " << dir << "/\nautosave_interval 1\nautosave_on_changes true\n";
        Start();
    }
    void Start() {
        process = std::make_unique<Process>(
            std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"}, Process::kErr);
    }
    ~Broker() {
        process.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    static std::string FreshDir() {
        std::string t = ::testing::TempDir() + "/mqtt_XXXXXX";
        // Failing, the template names no directory: the broker does not start.
        if (!mkdtemp(t.data())) ADD_FAILURE() << "mkdtemp " << t;
        return t;
    }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port); }
    int port;
    std::string dir;
    std::unique_ptr<Process> process;
};

// A client of the broker that keeps every message it gets, in order.
struct Watcher {
    explicit Watcher(const Broker& b, std::vector<std::string> filters) : filters_(std::move(filters)) {
        ptzd::mqtt::LinkOptions o;
        std::string error;
        ptzd::mqtt::ParseBrokerUrl(b.Url(), &o.broker, &error);
        o.clientId = "watcher " + std::to_string(getpid());
        Link::Callbacks cb;
        cb.connected = [this](bool) {
            for (const auto& f : filters_) link->Subscribe(f);
        };
        cb.message = [this](const std::string& t, const std::string& p, bool) {
            std::lock_guard<std::mutex> lock(mu);
            got.push_back({t, p});
        };
        link = std::make_unique<Link>(o, cb);
        EXPECT_TRUE(link->Start(&error)) << error;
        EXPECT_TRUE(WaitFor([&] { return link->Connected(); }, 5s));
    }
    std::vector<std::string> On(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::string> out;
        for (const auto& m : got)
            if (m.first == topic) out.push_back(m.second);
        return out;
    }
    void Send(const std::string& topic, const std::string& payload) {
        EXPECT_TRUE(WaitFor([&] { return link->Publish(topic, payload, false); }, 10s)) << topic;
    }
    std::vector<std::string> filters_;
    std::unique_ptr<Link> link;
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> got;
};

std::string Past(const json& error) {
    const std::string e = error.get<std::string>();
    return e.rfind("request ", 0) == 0 ? e.substr(e.find(": ")) : e;
}

class Mqtt : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RunTool("init-db").code, 0);  // a fresh cluster has no tables to empty
        pgtest::ResetTables();
        for (int i = 0; i < 2; ++i) {
            cam_[i] = NewId("camera add --host 127.0.0.1 --user admin --port " + std::to_string(sim_[i].Port()),
                            "PTZ_CAMERA_PASSWORD=secret");
            tour_[i] = NewId("patrol create " + cam_[i] + " Tour --stay 1 9 2");
        }
    }
    std::unique_ptr<Daemon> Start(const std::string& name, const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"--stderr", "--name", name, "--mqtt", broker_.Url(), "--mqtt-prefix", "t"};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<Daemon>(args);
    }
    std::string Topic(int i, const char* leaf) { return "t/camera/" + cam_[i] + "/" + leaf; }
    // The answers on camera `i`'s topic, read as JSON.
    std::vector<json> Answers(Watcher& w, int i) {
        std::vector<json> out;
        for (const auto& p : w.On(Topic(i, "answer"))) out.push_back(json::parse(p));
        return out;
    }

    CamSim sim_[2];
    std::string cam_[2], tour_[2];
    Broker broker_;
};

// A new owner (the old one stopped, or killed) publishes only what changed:
// the state retained before it came is not sent again, what changes then is.
TEST_F(Mqtt, ANewOwnerRepublishesNothingTwice) {
    Watcher w(broker_, {"t/camera/+/state", "t/camera/+/answer", "t/instance/+/status"});
    auto a = Start("a");
    ASSERT_TRUE(WaitFor([&] { return w.On(Topic(0, "state")).size() == 1; }, 10s));
    const json before = json::parse(w.On(Topic(0, "state"))[0]);
    EXPECT_EQ(before["guard"], "none");
    EXPECT_EQ(before["run"]["running"], false);
    a->Signal(SIGKILL);  // failover: its last will says so
    ASSERT_TRUE(WaitFor([&] { return w.On("t/instance/a/status") == std::vector<std::string>{"online", "offline"}; }, 10s));
    auto b = Start("b");
    ASSERT_TRUE(b->WaitCamera([&](const json& c) { return c.value("camera", 0) == std::stoi(cam_[0]); },
                              std::stoi(cam_[0])));
    ASSERT_TRUE(WaitFor([&] { return w.On("t/instance/b/status") == std::vector<std::string>{"online"}; }, 5s));
    // Held and released through MQTT: the new states are the hold's and the release's.
    w.Send(Topic(0, "hold"), "{\"seconds\": 60}");
    ASSERT_TRUE(WaitFor([&] { return w.On(Topic(0, "state")).size() >= 2; }, 10s));
    w.Send(Topic(0, "release"), "");
    ASSERT_TRUE(WaitFor([&] { return w.On(Topic(0, "state")).size() >= 3; }, 10s));
    b->Signal(SIGTERM);
    EXPECT_EQ(b->Wait(5s), 0);
    auto c = Start("c");
    ASSERT_TRUE(WaitFor([&] { return w.On("t/instance/c/status") == std::vector<std::string>{"online"}; }, 5s));
    w.Send(Topic(0, "hold"), "{\"seconds\": 60}");  // served once c has the camera
    ASSERT_TRUE(WaitFor([&] { return w.On(Topic(0, "state")).size() >= 4; }, 10s));
    const std::vector<std::string> states = w.On(Topic(0, "state"));
    ASSERT_EQ(states.size(), 4u) << states.back();
    EXPECT_NE(json::parse(states[1])["hold"], nullptr);
    EXPECT_EQ(json::parse(states[2]), before);
    EXPECT_NE(json::parse(states[3])["hold"], nullptr);
    EXPECT_EQ(w.On("t/instance/b/status"), (std::vector<std::string>{"online", "offline"}));
}

// Commands meet the API's checks and the owner's refusals, and say so.
TEST_F(Mqtt, CommandsAreAnsweredAsTheApiAnswers) {
    const std::string since = pgtest::Column("SELECT clock_timestamp()::text AS t;", "t")[0];
    Watcher w(broker_, {"t/camera/+/answer"});
    auto d = Start("a");
    ASSERT_TRUE(d->WaitCamera([](const json&) { return true; }, std::stoi(cam_[0])));
    httplib::Client api("http://" + d->address);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"run", "{\"patrol\": " + tour_[1] + "}"},  // another camera's patrol
        {"hold", "{\"seconds\": 0}"},               // out of range
        {"run", "{\"patrol\": \"x\"}"},
        {"hold", "{\"seconds\": 30}"},
        {"run", "{\"patrol\": " + tour_[0] + "}"}};  // refused while held
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first + " " + cases[i].second);
        w.Send(Topic(0, cases[i].first.c_str()), cases[i].second);
        ASSERT_TRUE(WaitFor([&] { return Answers(w, 0).size() == 2 * i + 1; }, 10s));
        if (cases[i].first == "hold") api.Post("/api/v1/cameras/" + cam_[0] + "/release", "", "application/json");
        const auto res = api.Post("/api/v1/cameras/" + cam_[0] + "/" + cases[i].first, cases[i].second,
                                  "application/json");
        ASSERT_TRUE(res);
        const json answer = Answers(w, 0).back();
        const int status = answer.value("ok", false) ? 200 : answer.value("status", 0);
        EXPECT_EQ(status, res->status == 202 ? 200 : res->status) << answer.dump();
        if (status != 200) {  // the same words, past the request's own id
            EXPECT_EQ(Past(answer["error"]), Past(json::parse(res->body)["error"]));
        }
        w.Send(Topic(0, "stop"), "");  // the next one from a camera without a run
        ASSERT_TRUE(WaitFor([&] { return Answers(w, 0).size() == 2 * i + 2; }, 10s));
    }
    // Audited as the API's are: the actor "mqtt", what, and how it ended.
    const auto audited = [&] {
        return pgtest::Column("SELECT action || ' ' || outcome AS a FROM audit_log WHERE actor = 'mqtt' "
                              "AND at > '" + since + "' ORDER BY id;", "a");
    };
    ASSERT_TRUE(WaitFor([&] { return audited().size() == 2 * cases.size(); }, 5s))
        << ::testing::PrintToString(audited());
    EXPECT_EQ(audited()[0], "run refused");
    EXPECT_EQ(audited()[1], "stop accepted");
    EXPECT_EQ(audited()[6], "hold accepted");
}

// The broker killed and started again while commands come: every command is
// answered, and the camera's work goes on meanwhile.
TEST_F(Mqtt, NoCommandIsLostWhenTheBrokerRestarts) {
    Watcher w(broker_, {"t/camera/+/answer"});
    auto d = Start("a");
    ASSERT_TRUE(d->WaitCamera([](const json&) { return true; }, std::stoi(cam_[0])));
    constexpr int kCommands = 30;
    for (int i = 1; i <= kCommands; ++i) {
        w.Send(Topic(0, "hold"), "{\"seconds\": " + std::to_string(100 + i) + "}");
        if (i == kCommands / 2) {
            ASSERT_TRUE(WaitFor([&] { return Answers(w, 0).size() >= 5; }, 10s));
            broker_.process->Signal(SIGKILL);
            broker_.process->Wait(5s);
            // Meanwhile the service answers the API at once.
            const auto before = std::chrono::steady_clock::now();
            EXPECT_TRUE(d->WaitCamera([](const json& c) { return !c["hold"].is_null(); }, std::stoi(cam_[0])));
            EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
            broker_.Start();
        }
    }
    std::set<int> answered;
    ASSERT_TRUE(WaitFor(
        [&] {
            answered.clear();
            for (const json& a : Answers(w, 0))
                if (a.value("ok", false)) answered.insert(a["request"]["seconds"].get<int>());
            return answered.size() == kCommands;
        },
        60s))
        << answered.size() << " of " << kCommands << " answered";
}

// Every move of a run, on the head topic in order: "moving" to its preset, then
// "settled" there, named as the patrol names it, with the preset's data; the
// image of each preset settled at, for Home Assistant's image entity.
TEST_F(Mqtt, EveryMoveIsMovingThenSettledNamed) {
    const std::string named = NewId("patrol create " + cam_[0] + " Named --stay 1 9:Yard 2:Door");
    Watcher w(broker_, {"t/camera/+/head", "t/camera/+/answer", "t/camera/+/snapshot"});
    auto d = Start("a", {"--mqtt-discovery"});
    ASSERT_TRUE(d->WaitCamera([](const json&) { return true; }, std::stoi(cam_[0])));
    httplib::Client api("http://" + d->address);
    ASSERT_EQ(api.Put("/api/v1/cameras/" + cam_[0] + "/presets/9/data", R"({"zones":["gate"]})",
                      "application/json")->status, 200);
    w.Send(Topic(0, "run"), "{\"patrol\": " + named + "}");
    std::vector<json> heads;
    ASSERT_TRUE(WaitFor([&] {
        heads.clear();
        for (const auto& p : w.On(Topic(0, "head"))) {
            const json h = json::parse(p);
            if (h["state"] == "moving" || h["state"] == "settled") heads.push_back(h);
        }
        return heads.size() >= 4;
    }, 20s));
    const auto moves = sim_[0].Moves();
    ASSERT_GE(moves.size(), 2u);
    const json want[] = {{{"state", "moving"}, {"preset", 9}, {"name", "Yard"}, {"data", nullptr}},
                         {{"state", "settled"}, {"preset", 9}, {"name", "Yard"}, {"data", {{"zones", {"gate"}}}}},
                         {{"state", "moving"}, {"preset", 2}, {"name", "Door"}, {"data", nullptr}},
                         {{"state", "settled"}, {"preset", 2}, {"name", "Door"}, {"data", nullptr}}};
    for (size_t i = 0; i < 4; ++i) {
        json h = heads[i];
        EXPECT_TRUE(h["since"].is_string()) << h.dump();
        h.erase("since");
        EXPECT_EQ(h, want[i]) << i;
        EXPECT_EQ(moves[i / 2].token, std::to_string(want[i]["preset"].get<int>()));
    }
    ASSERT_TRUE(WaitFor([&] { return !w.On(Topic(0, "snapshot")).empty(); }, 10s));
    EXPECT_TRUE(IsJpeg(w.On(Topic(0, "snapshot"))[0]));
}

// Events from MQTT topics start the guard in each event mode, whatever the
// payload's spelling.
TEST_F(Mqtt, EventTopicsStartTheGuardInEachMode) {
    ASSERT_EQ(RunTool("camera set " + cam_[0] + " --event1 mqtt:yard/gate --event2 mqtt:yard/door").code, 0);
    Watcher w(broker_, {});
    auto d = Start("a");
    const int cam = std::stoi(cam_[0]);
    const std::vector<std::array<std::string, 4>> cases = {  // mode, topic, on, off
        {"first", "yard/gate", "ON", "OFF"},
        {"second", "yard/door", R"({"active": true})", R"({"active": false})"},
        {"any", "yard/gate", "1", "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        // An event counts for 1 s after it went off, not 10 (see events_test.cpp).
        const std::string entry = NewId("schedule add " + cam_[0] + " --patrol " + tour_[0] +
                                        " --mode " + c[0] + " --event-valid 1");
        ASSERT_TRUE(d->WaitCamera([&](const json& s) {
            return s["entry"].is_object() && s["entry"]["mode"] == c[0] && s["guard"] == "idle";
        }, cam));
        sim_[0].ClearMoves();
        // Sent again until the bridge, subscribed once it owns the camera, has it.
        ASSERT_TRUE(WaitFor([&] {
            w.Send(c[1], c[2]);
            return WaitFor([&] { return !sim_[0].Moves().empty(); }, 1s);
        }, 10s));
        // A run of its own, from the patrol's first preset: not the last
        // entry's run going on.
        EXPECT_EQ(sim_[0].Moves()[0].token, "9");
        w.Send(c[1], c[3]);
        ASSERT_EQ(RunTool("schedule remove " + entry).code, 0);
        ASSERT_TRUE(d->WaitCamera([](const json& s) { return s["entry"].is_null(); }, cam));
    }
}

}  // namespace


// A broker whose name never resolves (a name server that does not answer)
// holds up neither the start, nor the cameras' work, nor the stop.
TEST_F(Mqtt, ABrokerNameThatNeverResolvesHoldsNothingUp) {
    Daemon d({"--stderr", "--name", "a", "--mqtt", "mqtt://broker.hang.invalid:1883"},
             {"LD_PRELOAD=" HANG_LOOKUP_LIBRARY, "ASAN_OPTIONS=verify_asan_link_order=0"});
    ASSERT_FALSE(d.address.empty());
    ASSERT_TRUE(d.WaitCamera([](const json&) { return true; }, std::stoi(cam_[0])));
    httplib::Client api("http://" + d.address);
    const auto res = api.Post("/api/v1/cameras/" + cam_[0] + "/run", "{\"patrol\": " + tour_[0] + "}",
                              "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202) << res->body;
    EXPECT_TRUE(WaitFor([&] { return !sim_[0].Moves().empty(); }, 10s));
    d.Signal(SIGTERM);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(d.Wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}
