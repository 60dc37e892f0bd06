// Closed-loop moves through the tool's in-process run against the moving
// simulator; per-step values round-tripped; a database made before versions
// were kept, upgraded in place by init-db and refused by ptzpatrold until then.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "common/pg_test_util.h"
#include "support/camsim.h"
#include "tool_util.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class ArrivalTest : public ::testing::Test {
protected:
    void SetUp() override {
        pgtest::ResetTables();
        cam_ = NewId("camera add --host 127.0.0.1 --user admin --port " + std::to_string(sim_.Port()),
                     "PTZ_CAMERA_PASSWORD=secret");
    }
    // Runs patrol `id` in this process; each move's JSON with where the
    // simulator's head was when the tool reported it.
    std::vector<std::pair<json, CamSim::Head>> Run(const std::string& id, int* code) {
        Process tool({PTZPATROL_BINARY, "--json", "run", id}, Process::kOut | Process::kErr);
        std::vector<std::pair<json, CamSim::Head>> moves;
        for (std::string line; !(line = tool.ReadLine(30s)).empty();) {
            const json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", "") == "move") moves.push_back({j, sim_.GetHead()});
        }
        *code = tool.Wait(30s);
        return moves;
    }
    CamSim sim_;
    std::string cam_;
};

// The stay begins on arrival: each move is reported with the head at rest at
// its preset. A head that ignores moves does not stop the patrol.
TEST_F(ArrivalTest, MovesEndAtRestOrStuckAndThePatrolGoesOn) {
    const std::string id = NewId("patrol create " + cam_ + " swing --stay 1 1 9:1:1 5");
    int code = -1;
    auto moves = Run(id, &code);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(moves.size(), 4u);  // 1, 9, 5 and back to 1
    for (const auto& m : moves) {
        SCOPED_TRACE(m.first.dump());
        EXPECT_EQ(m.first.value("head", ""), "settled");
        EXPECT_FALSE(m.second.moving);
        EXPECT_EQ(m.second.preset, std::to_string(m.first.value("position", 0)));
    }
    // Each run is a process of its own, so every visit is a first one: the
    // positions the camera states for its presets tell a head that stops
    // short or ignores the move as stuck.
    pgtest::Exec("UPDATE camera SET arrivalLimit = 1;");
    for (const char* fault : {"stop-short", "ignore-moves"}) {
        SCOPED_TRACE(fault);
        sim_.SetFault("head", "");
        sim_.Steer("pan=0.5&tilt=0&zoom=0");  // away from every preset, still
        ASSERT_TRUE(WaitFor([&] { return !sim_.GetHead().moving; }, 10s));
        sim_.SetFault("head", fault);
        const auto start = Clock::now();
        moves = Run(id, &code);
        EXPECT_EQ(code, 0);
        ASSERT_EQ(moves.size(), 4u);
        for (const auto& m : moves) EXPECT_EQ(m.first.value("head", ""), "stuck") << m.first.dump();
        EXPECT_GE(Clock::now() - start, 4s);
    }
}

// SIGTERM while the run waits for the head ends it within a second.
TEST_F(ArrivalTest, SigtermWhileTravellingEndsWithinASecond) {
    sim_.SetFault("head", "ignore-moves");  // the wait goes on until its limit
    pgtest::Exec("UPDATE camera SET arrivalLimit = 60;");
    const std::string id = NewId("patrol create " + cam_ + " far --stay 0 1 9");
    Process tool({PTZPATROL_BINARY, "run", id}, Process::kOut | Process::kErr);
    ASSERT_TRUE(WaitFor([&] { return sim_.Moves().size() >= 1; }, 10s));
    tool.Signal(SIGTERM);
    const auto asked = Clock::now();
    EXPECT_NE(tool.Wait(2s), -1);
    EXPECT_LT(Clock::now() - asked, 1s);
}

// Dwell and speed per step: shown as created, without stale rows once gone.
TEST_F(ArrivalTest, StepValuesRoundTrip) {
    const std::string id = NewId("patrol create " + cam_ + " steps --stay 4 1:30:0.25 5::0.5 9:Yard 2:7");
    const json shown = json::parse(RunTool("--json patrol show " + id).out);
    EXPECT_EQ(shown["presets"].dump(),
              R"([{"dwell":30,"name":"Home","position":1,"speed":0.25},)"
              R"({"name":"Gate","position":5,"speed":0.5},{"name":"Yard","position":9},)"
              R"({"dwell":7,"name":"Door","position":2}])");
    EXPECT_THAT(RunTool("patrol show " + id).out, HasSubstr("Home, dwell 30 s, speed 0.25"));
    for (const char* bad : {"1:2148", "1:5:1.5", "1:30:"})
        EXPECT_EQ(RunTool("patrol create " + cam_ + " bad --stay 1 " + bad).code, 64) << bad;
    EXPECT_EQ(RunTool("patrol delete " + id).code, 0);
    EXPECT_EQ(pgtest::Column("SELECT count(*) AS n FROM patrol_step;", "n")[0], "0");
    // A removed camera's patrols take their step values with them.
    NewId("patrol create " + cam_ + " again --stay 4 1:30");
    EXPECT_EQ(RunTool("camera remove " + cam_).code, 0);
    EXPECT_EQ(pgtest::Column("SELECT count(*) AS n FROM patrol_step;", "n")[0], "0");
}

// A database made before versions were kept, a row in every table: refused
// by the tool and the service, upgraded by init-db with every row kept.
TEST_F(ArrivalTest, InitDbUpgradesADatabaseMadeBeforeVersions) {
    const std::string db = "PGDATABASE=ptz_upgrade";
    const std::string psql = "psql -X -q -v ON_ERROR_STOP=1 -d ptz_upgrade ";
    OvDBExecute("DROP DATABASE IF EXISTS ptz_upgrade;");
    pgtest::Exec("CREATE DATABASE ptz_upgrade;");
    ASSERT_EQ(std::system((psql + "-f " PTZ_TEST_SOURCE_DIR "/tests/tool/schema_before_versions.sql").c_str()), 0);
    const std::string rows =
        "INSERT INTO camera (id, host, port) VALUES (3, 'cam', 80);"
        "INSERT INTO patrol (camId, name, stayTime) VALUES (3, 'p', 5);"
        "INSERT INTO patrol_preset (camId, patrolId, position, name, sequence) VALUES (3, 1, 7, 'x', 0);"
        "INSERT INTO guard_schedule (camId, patrolId, mode) VALUES (3, 1, 1);"
        "INSERT INTO ptz_instance (name, leaseMs) VALUES ('old', 2400);"
        "INSERT INTO camera_owner (camId, instance) VALUES (3, 1);"
        "INSERT INTO camera_hold (camId, until) VALUES (3, now());"
        "INSERT INTO camera_request (camId, kind) VALUES (3, 'hold');"
        "INSERT INTO camera_state (camId, instance, status) VALUES (3, 1, '{}');";
    ASSERT_EQ(std::system((psql + "-c \"" + rows + "\"").c_str()), 0);
    Result r = RunTool("camera list", db);
    EXPECT_EQ(r.code, 78);
    EXPECT_THAT(r.err, HasSubstr("version 1, this ptzpatrol needs 2: run 'ptzpatrol init-db'"));
    Process daemon({PTZPATROLD_BINARY, "--listen", "127.0.0.1:0"}, Process::kOut | Process::kErr, {db});
    EXPECT_EQ(daemon.Wait(10s), 78);
    EXPECT_THAT(daemon.Err(), HasSubstr("run 'ptzpatrol init-db'"));
    r = RunTool("--json init-db", db);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out).value("from", 0), 1);
    const std::string counts =
        "SELECT concat((SELECT count(*) FROM camera), (SELECT count(*) FROM patrol), (SELECT count(*) "
        "FROM patrol_preset), (SELECT count(*) FROM guard_schedule), (SELECT count(*) FROM ptz_instance), "
        "(SELECT count(*) FROM camera_owner), (SELECT count(*) FROM camera_hold), (SELECT count(*) FROM "
        "camera_request), (SELECT count(*) FROM camera_state), ':', (SELECT string_agg(version::text, "
        "',') FROM ptz_schema), ':', (SELECT arrivalLimit FROM camera)) AS n";
    Process check({"psql", "-X", "-At", "-d", "ptz_upgrade", "-c", counts}, Process::kOut);
    EXPECT_EQ(check.ReadLine(10s), "111111111:2:10");
    EXPECT_EQ(RunTool("camera list", db).code, 0);
}

}  // namespace
