// The ptzpatrol tool as a user runs it: argument and error handling (exit
// code and one line on stderr), then a whole session against the camera
// simulator and the throwaway cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/pg_test_util.h"
#include "support/camsim.h"

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A running ptzpatrol with its output on pipes.
struct Tool : Process {
    explicit Tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
        : Process(Argv(args), kOut | kErr, env) {}
    static std::vector<std::string> Argv(std::vector<std::string> args) {
        args.insert(args.begin(), PTZPATROL_BINARY);
        return args;
    }
    std::string ReadLine() { return Process::ReadLine(std::chrono::seconds(10)); }
    int Wait() { return Process::Wait(std::chrono::seconds(30)); }
};

struct Result {
    int code;
    std::string out, err;
};

Result RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    Tool tool(args, env);
    const int code = tool.Wait();
    return {code, tool.Out(), tool.Err()};
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool IsJpeg(const std::string& bytes) {
    return bytes.size() > 100 && bytes.compare(0, 2, "\xff\xd8") == 0 &&
           bytes.compare(bytes.size() - 2, 2, "\xff\xd9") == 0;
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pgtest::ResetTables();
        port_ = std::to_string(sim_.Port());
    }
    // Adds an ONVIF camera of the simulator; its id.
    std::string AddCamera(const std::string& password = "secret", const std::string& port = "") {
        Result r = RunTool({"--json", "camera", "add", "--host", "127.0.0.1", "--port",
                            port.empty() ? port_ : port, "--user", "admin"},
                           {"PTZ_CAMERA_PASSWORD=" + password});
        EXPECT_EQ(r.code, 0) << r.err;
        return std::to_string(json::parse(r.out).value("id", 0));
    }
    CamSim sim_;
    std::string port_;
};

// Every failure: its exit code, one line on stderr naming the cause, nothing on stdout.
TEST_F(ToolTest, FailuresGiveTheirExitCodeAndOneLine) {
    const std::string wrong = AddCamera("wrong");
    const std::string silent = AddCamera("secret", "1");  // nothing listens on port 1
    const std::string cam = AddCamera();
    pgtest::Exec("INSERT INTO patrol (id, camId, name, stayTime) VALUES (50, " + silent +
                 ", 's', 1), (51, " + wrong + ", 'w', 1);");
    struct Case {
        std::vector<std::string> args, env;
        int code;
        std::string says;
    } cases[] = {
        {{}, {}, 64, "subcommand is required"},
        {{"run"}, {}, 64, "ID is required"},
        {{"run", "abc"}, {}, 64, "abc"},
        {{"run", "1", "--frobnicate"}, {}, 64, "frobnicate"},
        {{"patrol", "create", cam, "n", "--stay", "3000", "1"}, {}, 64, "--stay"},
        {{"patrol", "create", cam, "n", "--stay", "1", "one"}, {}, 64, "POSITION"},
        {{"guard", "1", "--mode", "sometimes"}, {}, 64, "--mode"},
        {{"camera", "add", "--host", "h", "--vendor", "userdefined"}, {}, 64, "--path"},
        {{"camera", "add", "--host", "h", "--id", cam}, {}, 64, "exists"},
        {{"camera", "add", "--host", "h", "--password-file", "/nonexistent/pw"},
         {},
         66,
         "/nonexistent/pw"},
        {{"patrol", "list", cam},
         {"PGHOST=/nonexistent-dir"},
         69,
         "socket /nonexistent-dir/.s.PGSQL.5432"},
        {{"camera", "list"}, {"PGHOST=127.0.0.1", "PGPORT=1"}, 69, "host 127.0.0.1 port 1"},
        {{"camera", "list"}, {"PGDATABASE=postgres"}, 78, "init-db"},
        {{"run", "99"}, {}, 65, "no patrol 99"},
        {{"patrol", "show", "99"}, {}, 65, "no patrol 99"},
        {{"patrol", "delete", "99"}, {}, 65, "no patrol 99"},
        {{"patrol", "list", "99"}, {}, 65, "no camera 99"},
        {{"presets", "99"}, {}, 65, "no camera 99"},
        {{"snapshot", "99"}, {}, 65, "no camera 99"},
        {{"camera", "remove", "99"}, {}, 65, "no camera 99"},
        {{"patrol", "create", cam, "n", "--stay", "1", "7"}, {}, 65, "no preset 7"},
        {{"presets", wrong}, {}, 77, "password refused"},
        {{"snapshot", wrong}, {}, 77, "password refused"},
        {{"presets", silent}, {}, 68, "no answer"},
        {{"run", "50"}, {}, 68, "no answer"},
        {{"guard", "51", "--mode", "any"}, {}, 77, "password refused"},
        {{"patrol", "create", silent, "n", "--stay", "1", "1"}, {}, 68, "no answer"},
        {{"snapshot", cam, "-o", "/nonexistent/x.jpg"}, {}, 73, "/nonexistent/x.jpg"},
        {{"schedule", "add", cam, "--patrol", "50", "--mode", "often"}, {}, 64, "--mode"},
        {{"schedule", "add", cam, "--patrol", "50", "--mode", "any", "--to", "24:00"},
         {},
         64,
         "--to"},
        {{"schedule", "add", cam, "--patrol", "50", "--mode", "any", "--days", "mon,fun"},
         {},
         64,
         "--days"},
        {{"schedule", "add", "99", "--patrol", "50", "--mode", "any"}, {}, 65, "no camera 99"},
        {{"schedule", "add", cam, "--patrol", "50", "--mode", "any"},
         {},
         65,
         "of camera " + silent},
        {{"schedule", "remove", "99"}, {}, 65, "no schedule entry 99"},
        {{"status", "--daemon", "localhost"}, {}, 64, "--daemon"},
        {{"status", "--daemon", "127.0.0.1:1"}, {}, 69, "ptzpatrold at 127.0.0.1:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result r = RunTool(c.args, c.env);
        EXPECT_EQ(r.code, c.code);
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// init-db, a camera, a patrol, a preset gone from the camera, a run whose
// moves the tool prints as the simulator receives them, snapshots, Ctrl-C.
TEST_F(ToolTest, SessionAgainstTheSimulator) {
    ASSERT_EQ(RunTool({"init-db"}).code, 0);
    ASSERT_EQ(RunTool({"init-db"}).code, 0);  // again: nothing to do
    const std::string cam = AddCamera();
    Result r =
        RunTool({"--json", "patrol", "create", cam, "Tour", "--stay", "0", "5:Gate", "2", "9"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string id = std::to_string(json::parse(r.out).value("id", 0));
    EXPECT_THAT(RunTool({"patrol", "list", cam}).out, HasSubstr(id + "\tTour"));

    sim_.SetPresets({{"1", "Home"}, {"2", "Door"}, {"5", "Gate"}});
    r = RunTool({"patrol", "show", id});
    EXPECT_THAT(r.out, HasSubstr("dropped: position 9 (Yard)"));
    EXPECT_THAT(RunTool({"patrol", "show", id}).out, ::testing::Not(HasSubstr("dropped")));

    sim_.ClearMoves();
    r = RunTool({"--json", "run", id});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<int> printed;
    std::vector<double> printedAt;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const json event = json::parse(line);
        if (event["event"] != "move") continue;
        printed.push_back(event["position"]);
        printedAt.push_back(event["mono"]);
        EXPECT_EQ(event["closing"], printed.size() == 3);
    }
    EXPECT_THAT(printed, ElementsAre(5, 2, 5));
    const auto moves = sim_.Moves();
    ASSERT_EQ(moves.size(), 3u);
    for (size_t i = 0; i < moves.size(); ++i) {
        EXPECT_EQ(moves[i].token, std::to_string(printed[i]));
        // Printed after the camera received it (the printing delay itself is benchmarked).
        EXPECT_GE(printedAt[i] + 0.001, moves[i].monotonic);
    }

    const std::string file = ::testing::TempDir() + "/tool_snapshot.jpg";
    r = RunTool({"snapshot", cam, "-o", file});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("single image"));
    EXPECT_TRUE(IsJpeg(FileBytes(file)));
    // A user-defined camera reading the simulator's MJPEG stream, into its /tmp file.
    r = RunTool(
        {"camera", "add", "--id", "4242", "--host", "127.0.0.1", "--port", port_, "--user", "admin",
         "--vendor", "userdefined", "--path", "/mjpeg?frames=3", "--fetch", "stream"},
        {"PTZ_CAMERA_PASSWORD=secret"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = RunTool({"snapshot", "4242"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("MJPEG"));
    EXPECT_TRUE(IsJpeg(FileBytes("/tmp/ov_snapshot_id_4242.jpg")));
    EXPECT_EQ(RunTool({"camera", "remove", "4242"}).code, 0);
    EXPECT_NE(access("/tmp/ov_snapshot_id_4242.jpg", F_OK), 0);

    // Ctrl-C during a stay: exit 130 and no move after it.
    RunTool({"patrol", "delete", id});
    r = RunTool({"--json", "patrol", "create", cam, "Slow", "--stay", "30", "1", "2"});
    const std::string slow = std::to_string(json::parse(r.out).value("id", 0));
    sim_.ClearMoves();
    Tool run({"run", slow});
    while (true) {
        const std::string line = run.ReadLine();
        ASSERT_NE(line, "") << run.Err();
        if (line.find("position 1") != std::string::npos) break;
    }
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 130);
    EXPECT_EQ(sim_.Moves().size(), 1u);
}

}  // namespace
