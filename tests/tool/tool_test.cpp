// The ptzpatrol tool as a user runs it: argument and error handling (exit
// code and one line on stderr), then a whole session against the camera
// simulator and the throwaway cluster. Then the ptzpatrold service, its
// schedule managed and its status read with the tool: an event starts the
// guard's runs, a schedule change is followed without a restart, SIGTERM
// stops it within a second even while the database stalls.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/pg_test_util.h"
#include "support/camsim.h"
#include "tool_util.h"

namespace {

using namespace tooltest;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The arguments and the environment, split at spaces.
struct Case {
    std::string args, env;
    int code;
    std::string says;
    const char* binary = PTZPATROL_BINARY;
};

// The failing commands, with the ids of a camera whose password is wrong, of
// one nothing answers for, and of a good one on the simulator at `port`.
std::vector<Case> FailureCases(const std::string& cam, const std::string& wrong,
                               const std::string& silent, const std::string& port) {
    return {
        {"", "", 64, "a command is required: init-db, camera,"},
        {"bogus", "", 64, R"(unknown command "bogus"; the commands are: init-db, camera,)"},
        {"stauts", "", 64, R"(ptzpatrol: unknown command "stauts"; did you mean "status"?)"},
        {"--jsn camera list", "", 64, "ptzpatrol: unknown option --jsn; did you mean --json?"},
        {"camera", "", 64,
         "ptzpatrol camera: a command is required: add, list, password, remove, set, trust, rekey"},
        {"--json camera frobnicate", "", 64, R"(ptzpatrol camera: unknown command "frobnicate")"},
        {"run", "", 64, "PATROL is required"},
        {"run abc", "", 64, R"(ptzpatrol run: PATROL must be a number (a patrol id), got "abc")"},
        {"run 1 --frobnicate", "", 64, "ptzpatrol run: unknown option --frobnicate (see"},
        {"patrol create " + cam + " n --stay 3000 1", "", 64, "--stay"},
        {"patrol create " + cam + " n --stay 1 one", "", 64, "POSITION"},
        {"guard 1 --mode sometimes", "", 64, "--mode"},
        {"camera add --host h --vendor userdefined", "", 64, "--path"},
        {"camera add --host h --id " + cam, "", 64, "exists"},
        {"camera add --host h --password-file /nonexistent/pw", "", 66, "/nonexistent/pw"},
        {"patrol list " + cam, "PGHOST=/nonexistent-dir", 69,
         "socket /nonexistent-dir/.s.PGSQL.5432"},
        {"camera list", "PGHOST=127.0.0.1 PGPORT=1", 69, "host 127.0.0.1 port 1"},
        {"camera list", "PGDATABASE=postgres", 78, "init-db"},
        {"run 99", "", 65, "no patrol 99"},
        {"patrol show 99", "", 65, "no patrol 99"},
        {"patrol delete 99", "", 65, "no patrol 99"},
        {"patrol list 99", "", 65, "no camera 99"},
        {"presets 99", "", 65, "no camera 99"},
        {"presets", "", 64, "presets takes CAMID"},
        {"move " + cam, "", 64, "move takes one of"},
        {"move " + cam + " --pan 0.5 --stop", "", 64, "move takes one of"},
        {"move " + cam + " --to 1,2", "", 64, "--to takes PAN,TILT,ZOOM"},
        {"move " + cam + " --by 0,2,0", "", 64, "tilt must be -1 to 1"},
        {"move 99 --stop", "", 65, "no camera 99"},
        {"presets remove 99 3", "", 65, "no camera 99"},
        {"camera set " + cam + " --park 3 --no-park", "", 64, "exclude each other"},
        {"camera set " + cam + " --arrival-limit 500", "", 64, "arrival limit must be 1 to 120"},
        {"camera set 99 --manual-hold 5", "", 65, "no camera 99"},
        {"snapshot 99", "", 65, "no camera 99"},
        {"camera remove 99", "", 65, "no camera 99"},
        {"patrol create " + cam + " n --stay 1 7", "", 65, "no preset 7"},
        {"presets " + wrong, "", 77, "password refused"},
        {"snapshot " + wrong, "", 77, "password refused"},
        {"presets " + silent, "", 68, "no answer"},
        {"run 50", "", 68, "no answer"},
        {"guard 51 --mode any", "", 77, "password refused"},
        {"patrol create " + silent + " n --stay 1 1", "", 68, "no answer"},
        {"snapshot " + cam + " -o /nonexistent/x.jpg", "", 73, "/nonexistent/x.jpg"},
        {"schedule add " + cam + " --patrol 50 --mode often", "", 64, "--mode"},
        {"schedule add " + cam + " --patrol 50 --mode any --to 24:00", "", 64, "--to"},
        {"schedule add " + cam + " --patrol 50 --mode any --days mon,fun", "", 64,
         R"(--days: "fun" is not a day (mon ... sun, all, or ranges like mon-fri))"},
        {"schedule add 99 --patrol 50 --mode any", "", 65, "no camera 99"},
        {"schedule add " + cam + " --patrol 50 --mode any", "", 65, "of camera " + silent},
        {"schedule remove 99", "", 65, "no schedule entry 99"},
        {"status --daemon localhost", "", 64, "--daemon"},
        {"status --daemon 127.0.0.1:1", "", 75, "ptzpatrold at 127.0.0.1:1"},
        // Requests for a camera go to its ptzpatrold: checked first, nothing queued.
        {"hold " + cam + " --for 0", "", 64, "--for must be 1 to 86400 seconds, got 0"},
        {"hold " + cam + " --for 86401", "", 64, "--for"},
        {"stop 99", "", 65, "no camera 99"},
        {"release " + cam, "", 75, "no ptzpatrold serves this database"},
        {"status", "", 75, "no ptzpatrold serves this database"},
        {"status --daemon 127.0.0.1:" + port, "", 79, "without its status"},
        {"--key-file /nonexistent/k camera list", "", 80, "key file /nonexistent/k"},
        {"camera rekey", "", 80, "needs the key"},
        // Beyond loopback the service needs a token file it can trust.
        {"--listen 0.0.0.0:7478", "", 77, "needs --token-file", PTZPATROLD_BINARY},
        {"--listen [::]:7478 --token-file /nonexistent/t", "", 77, "token file /nonexistent/t",
         PTZPATROLD_BINARY},
        {"--listen localhost", "", 64, "not 'localhost'", PTZPATROLD_BINARY},
        {"--listen 127.0.0.1:x", "", 64, "not '127.0.0.1:x'", PTZPATROLD_BINARY},
        {"--listen 127.0.0.1:0 --tls-cert /nonexistent/c", "", 64, "--tls-key", PTZPATROLD_BINARY},
        {"--frobnicate", "", 64, "ptzpatrold: The following argument was not expected: --frob",
         PTZPATROLD_BINARY},
        {"--key-file /nonexistent/k", "", 80, "ptzpatrold: key file /nonexistent/k",
         PTZPATROLD_BINARY},
        {"--camera-ca-file /nonexistent/ca", "", 64, "ptzpatrold: --camera-ca-file /nonexistent/ca",
         PTZPATROLD_BINARY},
        {"--old-key-file /nonexistent/o", "", 80, "(/nonexistent/o) needs the key: --key-file",
         PTZPATROLD_BINARY},
    };
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pgtest::ResetTables();
        port_ = std::to_string(sim_.Port());
    }
    // Adds an ONVIF camera of the simulator; its id.
    std::string AddCamera(const std::string& password = "secret", const std::string& port = "") {
        return NewId(
            "camera add --host 127.0.0.1 --user admin --port " + (port.empty() ? port_ : port),
            "PTZ_CAMERA_PASSWORD=" + password);
    }
    // The steps of the session against the simulator and the service.
    void RunPrintsEachMove(const std::string& cam, std::string& id);
    void Snapshots(const std::string& cam);
    void InterruptedAndRefusedRuns(const std::string& cam, const std::string& id);
    void SealBoundToTheEndpoint(const std::string& plain, const std::string& sealed,
                                const std::string& a, const std::string& b);
    void ServiceGuardsTheCamera(const std::string& cam);
    void SigtermWhileTheDatabaseStalls(Daemon& daemon);

    CamSim sim_;
    std::string port_;
};

// Every failure (of the tool, and of the service's arguments): its exit code,
// one line on stderr naming the cause, nothing on stdout.
TEST_F(ToolTest, FailuresGiveTheirExitCodeAndOneLine) {
    const std::string wrong = AddCamera("wrong");
    const std::string silent = AddCamera("secret", "1");  // nothing listens on port 1
    const std::string cam = AddCamera();
    pgtest::Exec("INSERT INTO patrol (id, camId, name, stayTime) VALUES (50, " + silent +
                 ", 's', 1), (51, " + wrong + ", 'w', 1);");
    for (const Case& c : FailureCases(cam, wrong, silent, port_)) {
        SCOPED_TRACE(c.args);
        const Result r = RunTool(c.args, c.env, c.binary);
        EXPECT_EQ(r.code, c.code);
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(pgtest::Column("SELECT count(*) AS n FROM camera_request;", "n"),
              std::vector<std::string>{"0"});
    // A service that cannot reach PostgreSQL says so; its status is shown,
    // with PostgreSQL's exit code.
    Daemon noDatabase({}, {"PGHOST=/nonexistent-dir"});
    ASSERT_TRUE(WaitFor(
        [&] {
            const json s = noDatabase.Status();
            return s.contains("schedule") && s["schedule"]["error"].is_string();
        },
        10s));
    const Result r = RunTool("status --daemon " + noDatabase.address);
    EXPECT_EQ(r.code, 69);
    EXPECT_THAT(r.err, HasSubstr("cannot reach PostgreSQL at socket /nonexistent-dir"));
    EXPECT_THAT(r.out, HasSubstr("ptzpatrold at " + noDatabase.address));
}

// A patrol listed and shown (a preset gone from the camera dropped), then
// run: the moves the tool prints as the simulator receives them. `id`: the patrol.
void ToolTest::RunPrintsEachMove(const std::string& cam, std::string& id) {
    id = NewId("patrol create " + cam + " Tour --stay 0 5:Gate 2 9");
    EXPECT_THAT(RunTool("patrol list " + cam).out, HasSubstr(id + "\tTour"));

    sim_.SetPresets({{"1", "Home"}, {"2", "Door"}, {"5", "Gate"}});
    EXPECT_THAT(RunTool("patrol show " + id).out, HasSubstr("dropped: position 9 (Yard)"));
    EXPECT_THAT(RunTool("patrol show " + id).out, ::testing::Not(HasSubstr("dropped")));

    sim_.ClearMoves();
    Result r = RunTool("--json run " + id);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto moves = sim_.Moves();
    ASSERT_EQ(moves.size(), 3u);
    std::vector<int> printed;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const json event = json::parse(line);
        if (event["event"] != "move") continue;
        printed.push_back(event["position"]);
        EXPECT_EQ(event["closing"], printed.size() == 3);
        EXPECT_EQ(event["text"], printed.size() == 3 ? "back to the first preset (position 5 Gate)"
                                 : printed.size() == 2 ? "preset 2 of 2: position 2 Door"
                                                       : "preset 1 of 2: position 5 Gate");
        EXPECT_THAT(event["time"].get<std::string>(), MatchesRegex(".*T[0-9:.]{12}[+-][0-9]{2}:[0-9]{2}"));
        const auto& move = moves.at(printed.size() - 1);
        EXPECT_EQ(move.token, std::to_string(printed.back()));
        // Printed after the camera received it (the printing delay itself is benchmarked).
        EXPECT_GE(event["mono"].get<double>() + 0.001, move.monotonic);
    }
    EXPECT_THAT(printed, ElementsAre(5, 2, 5));
}

// Snapshots of an ONVIF camera into a file, and of a user-defined camera
// reading the simulator's MJPEG stream.
void ToolTest::Snapshots(const std::string& cam) {
    const std::string file = ::testing::TempDir() + "/tool_snapshot.jpg";
    Result r = RunTool("snapshot " + cam + " -o " + file);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("single image"));
    EXPECT_TRUE(IsJpeg(FileContent(file)));
    // A user-defined camera reading the simulator's MJPEG stream, into its /tmp file.
    r = RunTool("camera add --id 4242 --host 127.0.0.1 --user admin --vendor userdefined --port " +
                    port_ + " --path /mjpeg?frames=3 --fetch stream",
                "PTZ_CAMERA_PASSWORD=secret");
    ASSERT_EQ(r.code, 0) << r.err;
    // A symlink planted at its path: refused, and said so.
    ASSERT_EQ(symlink("/nonexistent", "/tmp/ov_snapshot_id_4242.jpg"), 0);
    r = RunTool("snapshot 4242");
    EXPECT_EQ(r.code, 73);
    EXPECT_THAT(r.err, HasSubstr("/tmp/ov_snapshot_id_4242.jpg: it is a symbolic link"));
    unlink("/tmp/ov_snapshot_id_4242.jpg");
    r = RunTool("snapshot 4242");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("MJPEG"));
    EXPECT_TRUE(IsJpeg(FileContent("/tmp/ov_snapshot_id_4242.jpg")));
    EXPECT_EQ(RunTool("camera remove 4242").code, 0);
    EXPECT_NE(access("/tmp/ov_snapshot_id_4242.jpg", F_OK), 0);
}

// Ctrl-C during a stay, and a camera that refuses the login during a run.
void ToolTest::InterruptedAndRefusedRuns(const std::string& cam, const std::string& id) {
    // Ctrl-C during a stay: exit 130 and no move after it.
    RunTool("patrol delete " + id);
    const std::string slow = NewId("patrol create " + cam + " Slow --stay 30 1 2");
    sim_.ClearMoves();
    Process run({PTZPATROL_BINARY, "run", slow}, Process::kOut | Process::kErr, {"TZ=Europe/Berlin"});
    std::string line;
    while (line.find("position 1") == std::string::npos) {
        line = run.ReadLine(10s);
        ASSERT_NE(line, "") << run.Err();
    }
    // The time of day in the local zone, named; the preset by position and name.
    EXPECT_THAT(line, MatchesRegex("[0-9:]{8} CES?T  direct  patrol [0-9]+  preset 1 of 2: position 1 Home"));
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(30s), 130);
    EXPECT_EQ(sim_.Moves().size(), 1u);

    // The camera refuses the login after the first move: the end of the run
    // says so, and the exit code is the camera's.
    const std::string shortStay = NewId("patrol create " + cam + " Short --stay 1 1 2");
    Process refused({PTZPATROL_BINARY, "--json", "run", shortStay}, Process::kOut | Process::kErr);
    for (std::string line; line.find("\"move\"") == std::string::npos;) {
        line = refused.ReadLine(10s);
        ASSERT_NE(line, "") << refused.Err();
    }
    sim_.SetFault("status", "401");
    EXPECT_EQ(refused.Wait(30s), 77);
    sim_.SetFault("status", "");
    EXPECT_THAT(refused.Out(), HasSubstr("\"outcome\":\"camera-login\""));
    EXPECT_THAT(refused.Err(), HasSubstr("stopped after preset 1 of 2: the camera refused the user"));
}

// The service on the same camera: an event starts the guard's runs, a
// schedule change is followed without a restart; then SIGTERM.
void ToolTest::ServiceGuardsTheCamera(const std::string& cam) {
    // The service guards the camera: its schedule entry is managed and its
    // status read with the tool.
    const std::string patrol = NewId("patrol create " + cam + " Guard --stay 1 1 5 2");
    sim_.ClearMoves();
    // First event, runs without end until the entry changes.
    const std::string first = NewId("schedule add " + cam + " --patrol " + patrol +
                                    " --mode first --repeat 0 --event-valid 2");
    Daemon daemon;
    // A second service on its port does not start (nor share the port).
    Process twin({PTZPATROLD_BINARY, "--listen", daemon.address}, Process::kOut | Process::kErr);
    EXPECT_EQ(twin.Wait(10s), 71);
    EXPECT_THAT(twin.Err(), HasSubstr("ptzpatrold: cannot listen on " + daemon.address));
    ASSERT_TRUE(daemon.WaitCamera([&](const json& c) {
        return c["entry"].is_object() && c["events"]["subscribed"] == true &&
               c["events"]["first"]["known"] == true;
    })) << daemon.camera.dump();
    EXPECT_EQ(daemon.camera["entry"]["id"], std::stoi(first));
    EXPECT_EQ(daemon.camera["guard"], "idle");
    EXPECT_TRUE(sim_.Moves().empty());

    // Motion: the guard runs the patrol on the camera, the status shows it.
    sim_.SetEvents("motion=1");
    ASSERT_TRUE(daemon.WaitCamera([](const json& c) {
        return c["guard"] == "running" && c["run"]["running"] == true &&
               c["run"]["type"] == "guard" && c["run"]["runMoves"] >= 1;
    })) << daemon.camera.dump();
    EXPECT_EQ(daemon.camera["run"]["patrol"], std::stoi(patrol));
    EXPECT_EQ(daemon.camera["run"]["count"], 3);
    EXPECT_EQ(daemon.camera["events"]["first"]["state"], true);
    ASSERT_FALSE(sim_.Moves().empty());
    EXPECT_EQ(sim_.Moves()[0].token, "1");

    // The entry gives way to one on the second event with another repeat
    // count: the guard is replaced, its run withdrawn, and motion alone
    // starts nothing any more.
    ASSERT_EQ(RunTool("schedule remove " + first).code, 0);
    const std::string second = NewId("schedule add " + cam + " --patrol " + patrol +
                                     " --mode second --repeat 1 --event-valid 2");
    ASSERT_TRUE(daemon.WaitCamera([&](const json& c) {
        return c["entry"].is_object() && c["entry"]["id"] == std::stoi(second) &&
               c["run"]["running"] == false && c["guard"] == "idle";
    })) << daemon.camera.dump();
    EXPECT_EQ(daemon.camera["guardInit"]["repeat"], 1);
    const size_t before = sim_.Moves().size();
    sim_.SetEvents("input=1");
    ASSERT_TRUE(daemon.WaitCamera([&](const json& c) {
        return c["guard"] == "running" && sim_.Moves().size() > before;
    })) << daemon.camera.dump();
    ASSERT_NO_FATAL_FAILURE(SigtermWhileTheDatabaseStalls(daemon));
}

void ToolTest::SigtermWhileTheDatabaseStalls(Daemon& daemon) {
    // A database that stops answering (its statements wait out their
    // timeout) does not hold up SIGTERM: the service leaves within a second
    // all the same, its subscription given back. Polling, the reader is
    // waiting for the database once its last read is 2 s old (the guard's
    // moves wait too: they read the camera record).
    ASSERT_EQ(pgtest::Cluster("stall"), 0);
    struct Resume {
        ~Resume() { pgtest::Cluster("resume"); }
    } resume;
    std::string readAt;
    auto unchanged = Clock::now();
    for (const auto deadline = Clock::now() + 10s; Clock::now() - unchanged < 2s;
         std::this_thread::sleep_for(100ms)) {
        ASSERT_LT(Clock::now(), deadline);
        const json s = daemon.Status();
        ASSERT_TRUE(s.contains("cameras"));
        if (s["schedule"]["readAt"].dump() != readAt) {
            readAt = s["schedule"]["readAt"].dump();
            unchanged = Clock::now();
        }
    }
    const auto sent = Clock::now();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0);
    EXPECT_LT(Clock::now() - sent, 1s);
    EXPECT_EQ(sim_.Events().live, 0);
}

// init-db, a camera, a patrol, a preset gone from the camera, a run whose
// moves the tool prints as the simulator receives them, snapshots, Ctrl-C.
// Then the service on the same camera: an event starts the guard's runs, a
// schedule change is followed without a restart, SIGTERM stops it within a
// second even while the database stalls.
TEST_F(ToolTest, SessionAgainstTheSimulatorThenTheService) {
    ASSERT_EQ(RunTool("init-db").code, 0);
    ASSERT_EQ(RunTool("init-db").code, 0);  // again: nothing to do
    const std::string cam = AddCamera();
    std::string id;
    ASSERT_NO_FATAL_FAILURE(RunPrintsEachMove(cam, id));
    ASSERT_NO_FATAL_FAILURE(Snapshots(cam));
    ASSERT_NO_FATAL_FAILURE(InterruptedAndRefusedRuns(cam, id));
    ASSERT_NO_FATAL_FAILURE(ServiceGuardsTheCamera(cam));
}

// Passwords sealed at rest: a camera added with a key has no password in its
// row and logs in; rows from before keep working. Without the key, with
// another, or with a key file others may read, the tool fails with its own
// code, naming the camera but never the password, and nothing reaches the
// camera nor the rows. Rekey seals every row anew (a wrong key changes none);
// a sealed value moved to another camera's row does not open. The service
// tells such a camera's error and does not try to log in.
TEST_F(ToolTest, SealedPasswordsRoundTripRekeyAndFailCleanly) {
    const std::string a = KeyFile("a", std::string(32, '\x5a'));
    const std::string b = KeyFile("b", std::string(64, 'c') + "\n");  // hexadecimal
    const std::string open = KeyFile("open", std::string(32, '\x01'), 0644);
    const std::string plain = AddCamera();
    const std::string sealed =
        NewId("--key-file " + a + " camera add --host 127.0.0.1 --user admin --port " + port_,
              "PTZ_CAMERA_PASSWORD=secret");
    const auto stored = [] {
        return pgtest::Column("SELECT password FROM camera ORDER BY id;", "password");
    };
    const std::vector<std::string> before = stored();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0], "secret");
    EXPECT_EQ(before[1].rfind("sealed:v2:", 0), 0u) << before[1];
    EXPECT_EQ(before[1].find("secret"), std::string::npos);
    for (const std::string& id : {plain, sealed}) {
        const Result r = RunTool("presets " + id, "PTZPATROL_KEY_FILE=" + a);
        EXPECT_EQ(r.code, 0) << r.err;
    }
    EXPECT_THAT(RunTool("--key-file " + a + " camera list").out, HasSubstr("password sealed"));

    const long requests = sim_.Requests();
    const std::string name = "camera " + sealed + " (127.0.0.1:" + port_ + "): ";
    const struct {
        std::string args;
        int code;
        std::string says;
    } cases[] = {
        {"presets " + sealed, 81, name + "its password is sealed and no key is set"},
        {"--key-file " + b + " snapshot " + sealed, 81, name + "its sealed password does not open"},
        {"--key-file " + b + " camera rekey", 81, name + "its sealed password does not open"},
        {"--key-file " + open + " presets " + sealed, 80, "chmod 600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = RunTool(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos);
    }
    EXPECT_EQ(sim_.Requests(), requests);
    EXPECT_EQ(stored(), before);

    const Result rekey = RunTool("--key-file " + b + " camera rekey --old-key-file " + a);
    EXPECT_EQ(rekey.code, 0) << rekey.err;
    EXPECT_THAT(rekey.out,
                HasSubstr("2 camera password(s) sealed with the key (1 were in clear text)"));
    const std::vector<std::string> after = stored();
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].rfind("sealed:v2:", 0), 0u) << after[i];
        EXPECT_NE(after[i], before[i]);
    }
    for (const std::string& id : {plain, sealed}) {
        EXPECT_EQ(RunTool("--key-file " + b + " presets " + id).code, 0);
        EXPECT_EQ(RunTool("--key-file " + a + " presets " + id).code, 81);
    }
    pgtest::Exec("UPDATE camera SET password = (SELECT password FROM camera WHERE id = " + sealed +
                 ") WHERE id = " + plain + ";");
    EXPECT_EQ(RunTool("--key-file " + b + " presets " + plain).code, 81);

    const std::string patrol =
        NewId("--key-file " + b + " patrol create " + sealed + " P --stay 1 1 2");
    NewId("schedule add " + sealed + " --patrol " + patrol + " --mode first");
    const long quiet = sim_.Requests();
    Daemon daemon;  // without the key
    ASSERT_TRUE(daemon.WaitCamera([](const json& c) {
        return c["lastError"].is_string() && c["lastError"].get<std::string>().find(
                                                 "sealed and no key is set") != std::string::npos;
    }, std::stoi(sealed))) << daemon.camera.dump();
    EXPECT_EQ(daemon.camera["events"]["source"], "none");
    EXPECT_EQ(sim_.Requests(), quiet);
    ASSERT_NO_FATAL_FAILURE(SealBoundToTheEndpoint(plain, sealed, a, b));
}

// A seal opens only for its host, port and user: a changed host needs the
// password again. An old-format seal opens; rekey writes the current format.
void ToolTest::SealBoundToTheEndpoint(const std::string& plain, const std::string& sealed,
                                      const std::string& a, const std::string& b) {
    ASSERT_EQ(plain, "1");  // the old-format seal below is camera 1's "secret", key a
    const long requests = sim_.Requests();
    pgtest::Exec("UPDATE camera SET host = 'localhost' WHERE id = " + sealed + ";");
    const Result r = RunTool("--key-file " + b + " presets " + sealed);
    EXPECT_EQ(r.code, 81);
    EXPECT_THAT(r.err, HasSubstr("camera " + sealed + " (localhost:" + port_ +
                                 "): its password was sealed for another host"));
    EXPECT_EQ(sim_.Requests(), requests);
    EXPECT_EQ(
        RunTool("--key-file " + b + " camera password " + sealed, "PTZ_CAMERA_PASSWORD=secret")
            .code,
        0);
    EXPECT_EQ(RunTool("--key-file " + b + " presets " + sealed).code, 0);
    pgtest::Exec(
        "UPDATE camera SET password = "
        "'sealed:v1:C0U0dhtZofkJPZXWVhDg6Wzv6sM+RAFELxSqcFh7UYEbZg==' WHERE id = 1;");
    EXPECT_EQ(RunTool("--key-file " + b + " camera rekey --old-key-file " + a).code, 0);
    EXPECT_EQ(
        pgtest::Column("SELECT id FROM camera WHERE password LIKE 'sealed:v2:%';", "id").size(),
        2u);
    EXPECT_EQ(RunTool("--key-file " + b + " presets 1").code, 0);
}

}  // namespace
