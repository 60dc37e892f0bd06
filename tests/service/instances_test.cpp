// Several ptzpatrold instances on one database, deployed as users deploy
// them: each camera has one owner, every request reaches it through the
// database, and no camera is ever driven twice while owners are killed
// (-9), frozen (SIGSTOP) beyond their lease, and the database restarts; the
// key of sealed passwords changes under them as README.md tells.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "common/pg_test_util.h"
#include "support/camsim.h"
#include "tool_util.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The installation as `ptzpatrol status` reads it from the database (`env`: another one).
json Installation(const std::string& env = "") {
    const Result r = RunTool("--json status", env);
    return r.code == 0 ? json::parse(r.out, nullptr, false) : json();
}

// The live instance that owns camera `cam`; 0 none.
int64_t OwnerOf(const json& status, int cam) {
    if (!status.is_object()) return 0;
    for (const json& c : status["cameras"])
        if (c["camera"] == cam && c["owner"].is_object()) {
            for (const json& i : status["instances"])
                if (i["id"] == c["owner"]["id"] && i["live"] == true) return i["id"];
        }
    return 0;
}

// A move is never within 0.8 s of the one before unless it starts a run
// (the first preset of a patrol: a run may begin as soon as one ends, and a
// direct request takes over at the executor's next pass). Two drivers of one
// camera break this at once.
void ExpectOneDriver(const std::vector<CamSim::Move>& moves, const std::set<std::string>& starts) {
    std::string all;
    for (const auto& m : moves) all += m.token + "@" + std::to_string(m.seconds) + " ";
    SCOPED_TRACE(all);
    for (size_t i = 1; i < moves.size(); ++i) {
        if (moves[i].seconds - moves[i - 1].seconds >= 0.8) continue;
        EXPECT_EQ(starts.count(moves[i].token), 1u)
            << "move " << i << " to " << moves[i].token << " " << moves[i].seconds - moves[i - 1].seconds
            << " s after the one to " << moves[i - 1].token;
    }
}

class Instances : public ::testing::Test {
protected:
    void SetUp() override {
        pgtest::ResetTables();
        ASSERT_EQ(RunTool("init-db").code, 0);
        const std::string env = "PTZ_CAMERA_PASSWORD=secret";
        cam1_ = NewId("camera add --host 127.0.0.1 --user admin --port " + std::to_string(sim1_.Port()), env);
        cam2_ = NewId("camera add --host 127.0.0.1 --user admin --port " + std::to_string(sim2_.Port()), env);
        guard1_ = NewId("patrol create " + cam1_ + " Round --stay 1 1 5 2");
        direct1_ = NewId("patrol create " + cam1_ + " Look --stay 1 9 2");
        guard2_ = NewId("patrol create " + cam2_ + " Gate --stay 1 1 2");
        NewId("schedule add " + cam1_ + " --patrol " + guard1_ + " --mode continuous --repeat 0");
        entry2_ = NewId("schedule add " + cam2_ + " --patrol " + guard2_ + " --mode first --repeat 0");
    }
    // The tables are polled once an hour: the tool's changes reach the
    // instances by notification alone.
    void Start(std::unique_ptr<Daemon>& d) {
        d = std::make_unique<Daemon>(std::vector<std::string>{"--stderr", "--poll", "3600"});
    }
    // Waits until every camera is owned by a live instance and `ok` holds.
    json Settled(const std::function<bool(const json&)>& ok, std::chrono::milliseconds bound = 10s) {
        json s;
        WaitFor(
            [&] {
                s = Installation();
                return OwnerOf(s, 1) != 0 && OwnerOf(s, 2) != 0 && ok(s);
            },
            bound);
        return s;
    }
    Daemon* OwnerProcess(int64_t id, std::unique_ptr<Daemon>* d, size_t n) {
        const json s = Installation();
        for (size_t i = 0; i < n; ++i)
            if (d[i] && d[i]->Running())
                for (const json& inst : s["instances"])
                    if (inst["id"] == id && inst["name"].get<std::string>().find(":" + std::to_string(d[i]->Pid())) !=
                                                std::string::npos)
                        return d[i].get();
        return nullptr;
    }

    // A direct run through the service takes precedence over the guard,
    // which resumes after it; the tool prints the moves as in-process.
    void DirectRunBeforeTheGuard() {
        Result r = RunTool("--json run " + direct1_);
        ASSERT_EQ(r.code, 0) << r.err << r.out;
        std::vector<int> printed;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const json e = json::parse(line);
            if (e["event"] == "move") printed.push_back(e["position"]);
        }
        EXPECT_EQ(printed, (std::vector<int>{9, 2, 9}));
        {
            // Its moves came one after the other, and then the guard's run began again.
            std::vector<std::string> tokens, direct = {"9", "2", "9", "1"};
            ASSERT_TRUE(WaitFor(
                [&] {
                    tokens.clear();
                    for (const auto& move : sim1_.Moves()) tokens.push_back(move.token);
                    return std::search(tokens.begin(), tokens.end(), direct.begin(), direct.end()) !=
                           tokens.end();
                },
                4s))
                << ::testing::PrintToString(tokens);
        }
    }

    // The in-process guard keeps off a camera a live instance drives; a stop
    // with no direct run says so.
    void GuardAndStopThroughTheOwner() {
        Result r = RunTool("guard " + guard1_ + " --mode continuous");
        EXPECT_EQ(r.code, 82);
        EXPECT_THAT(r.err, HasSubstr("driven by ptzpatrold instance"));
        r = RunTool("stop " + cam1_);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("no direct run to stop"));
    }

    // Hold: nothing moves the camera; a run is refused; release: the guard at once.
    void HoldKeepsEveryMoveOff() {
        Result r = RunTool("hold " + cam1_ + " --for 60");
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("held until"));
        std::this_thread::sleep_for(300ms);  // a move already on the wire
        size_t at = sim1_.Moves().size();
        EXPECT_EQ(RunTool("run " + direct1_).code, 82);
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(MovesSince(sim1_, at), 0u);
        const json s = Installation();
        EXPECT_TRUE(s["cameras"][0]["hold"].is_object()) << s.dump();
        const auto released = Clock::now();
        ASSERT_EQ(RunTool("release " + cam1_).code, 0);
        ASSERT_TRUE(WaitFor([&] { return MovesSince(sim1_, at) >= 1; }, 3s));
        EXPECT_LT(Clock::now() - released, 2s);
    }

    // kill -9 of camera 1's owner: the other takes it within 5 s and drives it.
    void KilledOwnerReplaced(std::unique_ptr<Daemon>* d) {
        Daemon* owner = OwnerProcess(OwnerOf(Installation(), 1), d, 2);
        ASSERT_NE(owner, nullptr);
        owner->Signal(SIGKILL);
        const auto killed = Clock::now();
        const json s = Settled([&](const json& st) { return st["instances"].size() == 1; }, 6s);
        EXPECT_LT(Clock::now() - killed, 5s) << s.dump();
        const size_t at = sim1_.Moves().size();
        ASSERT_TRUE(WaitFor([&] { return MovesSince(sim1_, at) >= 2; }, 5s));
        EXPECT_EQ(sim2_.Events().live, 1);
    }

    // A third instance joins and gets a share (the idle camera: the busy one
    // keeps its owner); then camera 1's owner is frozen beyond its lease: the
    // others take over, and once continued it sends no move of its own before
    // joining anew.
    void JoinAndFreeze(std::unique_ptr<Daemon>* d, int64_t busyOwner) {
        Start(d[2]);
        json s = Settled([&](const json& st) {
            int live = 0;
            for (const json& i : st["instances"]) live += i["live"] == true;
            return live == 2 && OwnerOf(st, 1) != OwnerOf(st, 2);
        });
        EXPECT_EQ(OwnerOf(s, 1), busyOwner);
        const int64_t frozen = OwnerOf(s, 1);
        Daemon* owner = OwnerProcess(frozen, d, 3);
        ASSERT_NE(owner, nullptr) << s.dump();
        owner->Signal(SIGSTOP);
        s = Settled([&](const json& st) { return OwnerOf(st, 1) != 0 && OwnerOf(st, 1) != frozen; }, 8s);
        ASSERT_NE(OwnerOf(s, 1), frozen) << s.dump();
        std::this_thread::sleep_for(1s);
        owner->Signal(SIGCONT);
        s = Settled([&](const json& st) {
            int live = 0;
            for (const json& i : st["instances"]) live += i["live"] == true;
            return live == 3;
        });
    }

    // A schedule changed with the tool reaches camera 2's owner at once; the
    // database restarts under them: every camera owned again, driven once.
    void ScheduleAndDatabaseRestart() {
        ASSERT_EQ(RunTool("schedule remove " + entry2_).code, 0);
        NewId("schedule add " + cam2_ + " --patrol " + guard2_ + " --mode continuous --repeat 0");
        ASSERT_TRUE(WaitFor([&] { return !sim2_.Moves().empty(); }, 2s));

        ASSERT_EQ(pgtest::Cluster("restart"), 0);
        const json s = Settled([](const json&) { return true; }, 15s);
        ASSERT_NE(OwnerOf(s, 1), 0) << s.dump();
        const size_t at = sim1_.Moves().size();
        ASSERT_TRUE(WaitFor([&] { return MovesSince(sim1_, at) >= 2; }, 8s));
        EXPECT_TRUE(WaitFor([&] { return sim2_.Events().live == 1; }, 10s));
    }

    size_t MovesSince(CamSim& sim, size_t from) { return sim.Moves().size() - from; }

    CamSim sim1_, sim2_;
    std::string cam1_, cam2_, guard1_, direct1_, guard2_, entry2_;
};

TEST_F(Instances, OneOwnerPerCameraThroughKillsFreezesAndARestart) {
    std::unique_ptr<Daemon> d[3];
    Start(d[0]);
    Start(d[1]);
    // Spread one each; only camera 2's owner subscribes to its events.
    json s = Settled([](const json& st) { return OwnerOf(st, 1) != OwnerOf(st, 2); });
    ASSERT_NE(OwnerOf(s, 1), OwnerOf(s, 2)) << s.dump();
    ASSERT_TRUE(WaitFor([&] { return sim2_.Events().live == 1; }, 10s));
    ASSERT_TRUE(WaitFor([&] { return sim1_.Moves().size() >= 3; }, 10s));  // the guard runs

    DirectRunBeforeTheGuard();
    if (HasFatalFailure()) return;
    GuardAndStopThroughTheOwner();
    HoldKeepsEveryMoveOff();
    if (HasFatalFailure()) return;
    KilledOwnerReplaced(d);
    if (HasFatalFailure()) return;
    // The survivor drives both; the busy camera keeps it when a third joins.
    const int64_t busyOwner = OwnerOf(Installation(), 1);
    JoinAndFreeze(d, busyOwner);
    if (HasFatalFailure()) return;
    ScheduleAndDatabaseRestart();
    if (HasFatalFailure()) return;

    ExpectOneDriver(sim1_.Moves(), {"1", "9"});
    for (auto& p : d)
        if (p && p->Running()) {
            p->Signal(SIGTERM);
            EXPECT_EQ(p->Wait(10s), 0);
        }
}

// The standby promoted 3 s after the primary stopped (leases lapse) under three instances: a
// run's sender hears it failed, all come back, the guard moves again, no move is doubled.
TEST(Failover, StandbyPromotedUnderThreeInstances) {
    const std::string pair = ::testing::TempDir() + "/ptzpair." + std::to_string(getpid());
    const std::string script = std::string(getenv("PTZ_SOURCE_DIR")) + "/scripts/pg_pair.sh ";
    ASSERT_EQ(std::system((script + "start " + pair).c_str()), 0);
    const std::string env = FileContent(pair + "/env");
    CamSim sim;
    const std::string cam = NewId(
        "camera add --host 127.0.0.1 --user admin --port " + std::to_string(sim.Port()),
        env + " PTZ_CAMERA_PASSWORD=secret");
    const std::string patrol = NewId("patrol create " + cam + " Round --stay 1 1 5 2", env);
    NewId("schedule add " + cam + " --patrol " + patrol + " --mode continuous --repeat 0", env);
    std::unique_ptr<Daemon> d[3];
    for (auto& p : d)
        p = std::make_unique<Daemon>(std::vector<std::string>{"--stderr"}, Words(env));
    EXPECT_TRUE(WaitFor([&] { return sim.Moves().size() >= 3; }, 10s));
    Process run({PTZPATROL_BINARY, "run", patrol}, Process::kOut | Process::kErr, Words(env));
    EXPECT_NE(run.ReadLine(10s), "");  // its first move
    EXPECT_EQ(std::system((script + "promote " + pair + " 3").c_str()), 0);
    const double promoted = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    EXPECT_EQ(run.Wait(10s), 69) << run.Err();
    // The lease (2.4 s) and a connection attempt every 0.5 s, with room for a loaded machine.
    std::vector<double> after;
    EXPECT_TRUE(WaitFor([&] {
        after.clear();
        for (const auto& m : sim.Moves())
            if (m.monotonic > promoted) after.push_back(m.monotonic);
        return after.size() >= 3;
    }, 10s));
    printf("failover: first move %.0f ms after the promotion\n", (after.at(0) - promoted) * 1e3);
    EXPECT_TRUE(WaitFor([&] {
        int live = 0;
        for (const json& i : Installation(env).value("instances", json::array()))
            live += i["live"] == true;
        return live == 3;
    }, 10s));
    ExpectOneDriver(sim.Moves(), {"1"});
    for (auto& p : d) p.reset();
    std::system((script + "stop " + pair).c_str());
}

// The key changed under two instances in README.md's steps, and a key file
// unusable on SIGHUP: guarding never pauses, every password opens, no key logged.
TEST_F(Instances, KeyRotationUnderRunningInstances) {
    const std::string dir = ::testing::TempDir(), keyA(64, 'a'), keyB(64, 'b');
    const std::string cur = KeyFile("rotation", keyA), old = dir + "/tool_test_rotation_old.key";
    unlink(old.c_str());
    ASSERT_EQ(RunTool("--key-file " + cur + " camera rekey").code, 0);
    const std::string logs[2] = {dir + "/rotation_0.log", dir + "/rotation_1.log"};
    std::unique_ptr<Process> d[2];
    for (int i = 0; i < 2; ++i) {
        auto argv = Daemon::Args({"--stderr", "--key-file", cur, "--old-key-file", old});
        argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" 2>" + logs[i]});
        d[i] = std::make_unique<Process>(argv, Process::kOut);
        EXPECT_EQ(d[i]->ReadLine(10s).rfind("listening on", 0), 0u);
    }
    ASSERT_TRUE(WaitFor([&] { return sim1_.Moves().size() >= 2; }, 10s));
    const auto hup = [&](const std::string& line) {  // until both logged `line`
        const size_t sizes[2] = {FileContent(logs[0]).size(), FileContent(logs[1]).size()};
        for (int i = 0; i < 2; ++i) d[i]->Signal(SIGHUP);
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(WaitFor(
                [&] { return FileContent(logs[i]).find(line, sizes[i]) != std::string::npos; },
                15s));
    };
    KeyFile("rotation_old", keyA);
    KeyFile("rotation", keyB);
    hup("keys read again");
    ASSERT_EQ(RunTool("--key-file " + cur + " camera rekey --old-key-file " + old).code, 0);
    ASSERT_EQ(unlink(old.c_str()), 0);
    hup("keys read again");
    chmod(cur.c_str(), 0644);
    hup("keys not read again, those read before stay: key file " + cur + ": group or others");
    // The rows read again with the keys kept: sealed anew by the tool.
    ASSERT_EQ(RunTool("--key-file " + KeyFile("rotation_tool", keyB) + " camera rekey").code, 0);
    const size_t at = sim1_.Moves().size();
    EXPECT_TRUE(WaitFor([&] { return sim1_.Moves().size() >= at + 4; }, 10s));
    const auto moves = sim1_.Moves();
    // Stays of 1 s: a guard that stopped would leave the camera still for the
    // rest of the test; 5 s leaves room for a beat slipping on a loaded machine.
    for (size_t i = 1; i < moves.size(); ++i)
        EXPECT_LT(moves[i].seconds - moves[i - 1].seconds, 5.0);
    for (const std::string& never :
         {std::string("camera record"), std::string("sealed"), keyA, keyB})
        for (const std::string& log : logs)
            EXPECT_EQ(FileContent(log).find(never), std::string::npos) << log;
}

}  // namespace
