// The patrol store and the database layer against a real PostgreSQL server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/pg_test_util.h"
#include "host/camera.h"
#include "hostlib/db/camera_status.h"
#include "hostlib/db/database_config.h"
#include "patrol/patrol.h"
#include "support/process.h"

namespace {

using ::testing::ElementsAre;
using Presets = std::vector<std::pair<int, std::string>>;

Presets Read(const Patrol& p) {
    Presets out;
    PRESET_INFO info;
    for (int i = 0; p.GetPresetFromList(i, &info) == 0; ++i)
        out.emplace_back(info.position, info.name);
    return out;
}

void Fill(Patrol& p, const Presets& presets) {
    p.DelAllPreset();
    for (const auto& [position, name] : presets) p.AddPresetToList({position, name});
}

// SELECT `what` `rest`: the values of `what`, row by row.
std::vector<std::string> Query(const std::string& what, const std::string& rest) {
    return pgtest::Column("SELECT " + what + " AS v " + rest + ";", "v");
}

// Every stored preset row, row ids included: equal dumps mean nothing was rewritten.
std::vector<std::string> PresetRows() {
    return Query("concat_ws('|', id, patrolId, position, name, sequence)",
                 "FROM patrol_preset ORDER BY id");
}

// Cameras without a record: the preset sync stops at the record and leaves
// the stored presets alone.
class PatrolDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        pgtest::Exec("DROP TRIGGER IF EXISTS ptz_slow ON patrol_preset;");
        pgtest::ResetTables();
        HostResetCamConnStatus();
    }
};

// A patrol loads back as it was saved: its camera, stay time, presets in
// order, and its name as given, awkward ones included, or cut to 256 bytes
// (where to cut: the unit tests). Updates, listings and deletes run the
// statements the unit tests pin, here in the other tests and tests/tool.
TEST_F(PatrolDatabase, SavedPatrolsLoadBackWholeWithAwkwardNames) {
    // clang-format off
    const std::string names[] = {"front gate", "it's", "back\\slash\\", "100% %s %d", "two\nlines", "",
        "caf\xC3\xA9 \xE6\x97\xA5", "'; DROP TABLE patrol; --", "\\'\\''", std::string(300, 'a')};
    // clang-format on
    for (const std::string& name : names) {
        Patrol p(4, name, 7), loaded;
        Fill(p, {{5, name}, {2, "yard"}, {9, "street"}});
        ASSERT_EQ(p.Save(), 0) << name;
        ASSERT_EQ(loaded.Load(p.GetId()), 0);
        EXPECT_EQ(
            itos(loaded.GetCamId()) + " " + loaded.GetName() + " " + itos(loaded.GetStayTime()),
            "4 " + name.substr(0, 256) + " 7");
        EXPECT_EQ(Read(loaded), Read(p));
    }
}

// Escaped text means itself where the role's strings are not
// standard-conforming, escaped with a connection or without one.
TEST_F(PatrolDatabase, EscapedTextHoldsWhateverTheServersStringSetting) {
    pgtest::Exec("ALTER ROLE CURRENT_USER SET standard_conforming_strings = off;");
    HostDBCloseIdle();
    const std::string text = "a\\'; SELECT 1; --\\", asked = OvDBEscapeString(text);
    HostDBSetConnInfo("host=/nonexistent");  // no connection to ask
    const std::string alone = OvDBEscapeString(text);
    HostDBSetConnInfo("");
    for (const std::string& escaped : {asked, alone})
        EXPECT_THAT(Query("'" + escaped + "'::text", ""), ElementsAre(text)) << escaped;
    pgtest::Exec("ALTER ROLE CURRENT_USER RESET standard_conforming_strings;");
}

// The host layer: column names, rows, failed statements, and the connection
// statuses it keeps for the preset sync (online unless told otherwise).
TEST_F(PatrolDatabase, LayerFoldsColumnNamesAndWalksRowsInOrder) {
    DBResult_tag* r = nullptr;
    ASSERT_EQ(OvDBExecute("SELECT 7 AS camId, NULL::text AS name, 'x' AS \"Quoted\" "
                          "UNION ALL SELECT 8, 'b', 'y' ORDER BY 1;",
                          &r),
              0);
    EXPECT_EQ(KELODBNumRows(r), 2);
    unsigned int row = 99;
    ASSERT_EQ(KELODBFetchRow(r, &row), 0);
    EXPECT_EQ(row, 0u);
    EXPECT_STREQ(KELODBFetchField(r, row, "camId"), "7");
    EXPECT_STREQ(KELODBFetchField(r, row, "name"), "");  // SQL NULL reads as empty text
    EXPECT_STREQ(KELODBFetchField(r, row, "\"Quoted\""), "x");
    EXPECT_EQ(KELODBFetchField(r, row, "missing"), nullptr);
    EXPECT_EQ(KELODBFetchField(r, 5, "camId"), nullptr);
    ASSERT_EQ(KELODBFetchRow(r, &row), 0);
    EXPECT_EQ(row, 1u);
    EXPECT_NE(KELODBFetchRow(r, &row), 0);
    KELODBFreeResult(r);
    KELODBFreeResult(nullptr);
    DBResult_tag* untouched = nullptr;
    EXPECT_NE(OvDBExecute("SELECT * FROM no_such_table;", &untouched), 0);
    EXPECT_EQ(untouched, nullptr);
    EXPECT_NE(OvDBExecute("this is not sql"), 0);
    EXPECT_EQ(OvDBExecute("SELECT 1;"), 0);  // the connection survived the errors
    // A statement given up at its timeout leaves its connection busy: not reused.
    HostDBSetStatementTimeoutMs(200);
    EXPECT_NE(OvDBExecute("SELECT pg_sleep(5);"), 0);
    HostDBSetStatementTimeoutMs(15000);
    EXPECT_EQ(OvDBExecute("SELECT 1;"), 0);
    HostSetCamConnStatus(3, CAM_CONN_OFFLINE);
    EXPECT_EQ(std::to_string(GetCamConnStatus(3)) + std::to_string(GetCamConnStatus(4)),
              std::to_string(CAM_CONN_OFFLINE) + std::to_string(CAM_CONN_ONLINE));
}

// A save that fails leaves the stored rows as they were: the server refuses a
// value (one that cannot fit the statement: the unit tests), or it stops while
// the statements run (a trigger holds the insert of a preset named "slow"
// until a fast shutdown ends the session). A restart, an outage and a stall
// are survived.
TEST_F(PatrolDatabase, FailedSavesCommitNothingAndServerTroubleIsSurvived) {
    Patrol p(2, "before", 3), back;
    Fill(p, {{1, "one"}, {2, "two"}});
    ASSERT_EQ(p.Save(), 0);
    const auto before = PresetRows();
    Patrol edit;
    ASSERT_EQ(edit.Load(p.GetId()), 0);
    Fill(edit, {{1, "one"}, {2, "bad \xC3\x28 name"}});
    edit.SetName("renamed");
    EXPECT_EQ(edit.Save(), -1);
    EXPECT_EQ(edit.SavePresetInfo(), -1);
    EXPECT_EQ(PresetRows(), before);
    EXPECT_THAT(Query("name", "FROM patrol"), ElementsAre("before"));
    ASSERT_EQ(pgtest::Cluster("restart"), 0);
    EXPECT_EQ(back.Load(p.GetId()), 0);  // the pooled connection is reset before use
    EXPECT_EQ(back.GetName(), "before");
    pgtest::Exec(
        "CREATE OR REPLACE FUNCTION ptz_slow() RETURNS trigger AS $$ BEGIN "
        "IF NEW.name = 'slow' THEN PERFORM pg_sleep(60); END IF; RETURN NEW; END $$ "
        "LANGUAGE plpgsql; "
        "CREATE TRIGGER ptz_slow BEFORE INSERT ON patrol_preset FOR EACH ROW "
        "EXECUTE FUNCTION ptz_slow();");
    Fill(p, {{2, "two"}, {3, "slow"}});
    int rc = 0;
    std::thread saver([&] { rc = p.Save(); });
    const std::string sleeping = "FROM pg_stat_activity WHERE wait_event = 'PgSleep'";
    EXPECT_TRUE(WaitFor([&] { return Query("1", sleeping).size() == 1; }, milliseconds(10000)));
    EXPECT_EQ(pgtest::Cluster("down"), 0);
    saver.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(p.Save(), -1);  // while the server is down
    EXPECT_EQ(back.Load(p.GetId()), -1);
    EXPECT_EQ(pgtest::Cluster("up"), 0);
    EXPECT_EQ(PresetRows(), before);
    pgtest::Exec("DROP TRIGGER ptz_slow ON patrol_preset;");
    // A stalled server: every statement fails at the timeout, with its
    // connection or with a new one, instead of waiting for the server.
    HostDBSetStatementTimeoutMs(300);
    HostDBSetPoolSize(1);
    ASSERT_EQ(pgtest::Cluster("stall"), 0);
    const auto start = std::chrono::steady_clock::now();
    p.SetName("stalled");
    EXPECT_EQ(p.Save(), -1);              // times out; its connection is closed
    EXPECT_EQ(back.Load(p.GetId()), -1);  // a new connection cannot be made either
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(pgtest::Cluster("resume"), 0);
    HostDBSetStatementTimeoutMs(15000);
    HostDBSetPoolSize(8);
    EXPECT_LT(took, std::chrono::seconds(3));
    p.SetName("resumed");
    EXPECT_EQ(p.Save(), 0);
    EXPECT_EQ(back.Load(p.GetId()), 0);
    EXPECT_EQ(back.GetName(), "resumed");
}

}  // namespace
