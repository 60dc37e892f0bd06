// The patrol store and the database layer against a real PostgreSQL server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/pg_test_util.h"
#include "hostlib/db/camera_status.h"
#include "hostlib/db/database_config.h"
#include "patrol/patrol.h"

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

TEST_F(PatrolDatabase, SaveLoadUpdateListDeleteRoundTripAndAwkwardNames) {
    Patrol p(4, "front gate", 7), loaded;
    Fill(p, {{5, "door"}, {2, "yard"}, {9, "street"}});
    ASSERT_EQ(p.Save(), 0);
    ASSERT_EQ(loaded.Load(p.GetId()), 0);
    EXPECT_EQ(
        std::to_string(loaded.GetCamId()) + loaded.GetName() + std::to_string(loaded.GetStayTime()),
        "4front gate7");
    EXPECT_EQ(Read(loaded), Read(p));
    // Updated in place, renamed, the middle preset removed: sequences close up.
    Fill(loaded, {{5, "door"}, {9, "street"}});
    loaded.SetName("renamed");
    ASSERT_EQ(loaded.Save(), 0);
    EXPECT_THAT(Query("string_agg(position || ':' || sequence, ' ' ORDER BY sequence) || ' ' || "
                      "(SELECT string_agg(id || name, ' ') FROM patrol)",
                      "FROM patrol_preset"),
                ElementsAre("5:0 9:1 " + itos(p.GetId()) + "renamed"));
    const auto partial = PatrolPartialGetAll(4);
    const auto all = PatrolGetAll(4);
    ASSERT_EQ(partial.size() + all.size(), 2u);
    EXPECT_EQ(
        std::to_string(partial[0].id) + partial[0].name + std::to_string(all[0].GetPresetListNum()),
        std::to_string(p.GetId()) + "renamed2");
    EXPECT_EQ(loaded.Delete(), 0);
    EXPECT_TRUE(PatrolGetAll(4).empty());
    EXPECT_EQ(Patrol().Load(p.GetId()), -1);
    // Saving the deleted object again updates no row but writes its presets back.
    EXPECT_EQ(loaded.Save(), 0);
    EXPECT_THAT(Query("(SELECT count(*) FROM patrol) || ' ' || count(*)", "FROM patrol_preset"),
                ElementsAre("0 2"));
    // Awkward names are stored as they are, or cut to 256 bytes (where to cut:
    // the unit tests).
    const std::pair<std::string, std::string> names[] = {
        // clang-format off
        {"it's", ""}, {"back\\slash\\", ""}, {"100% %s %d", ""}, {"two\nlines", ""}, {"", ""},
        {"caf\xC3\xA9 \xE6\x97\xA5", ""}, {"'; DROP TABLE patrol; --", ""}, {"\\'\\''", ""},
        {std::string(300, 'a'), std::string(256, 'a')},
        // clang-format on
    };
    for (const auto& [name, stored] : names) {
        Patrol p(1, name, 1);
        p.AddPresetToList({1, name});
        ASSERT_EQ(p.Save(), 0) << name;
        ASSERT_EQ(loaded.Load(p.GetId()), 0);
        EXPECT_EQ(loaded.GetName(), stored.empty() ? name : stored);
        EXPECT_EQ(Read(loaded), (Presets{{1, name}}));
    }
}

// Threads load one shared patrol, check that the list they read is one
// writer's whole list, and save their own list over it (by Save and
// SavePresetInfo in turn), while they also save and load patrols of their
// own: every load sees a whole list and the table ends with one.
TEST_F(PatrolDatabase, ThreadsSavingAndLoadingNeverSeeAMix) {
    const auto list = [](int writer) {
        Presets out;
        for (int i = 1; i <= 8; ++i)
            out.emplace_back(writer ? 9 - i : i, std::to_string(writer) + "-" + std::to_string(i));
        return out;
    };
    Patrol shared(1, "shared", 1);
    Fill(shared, list(0));
    ASSERT_EQ(shared.Save(), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            Patrol own(100 + t, "thread " + std::to_string(t), static_cast<unsigned>(t));
            for (int round = 0; round < 30; ++round) {
                Patrol p;
                failures +=
                    p.Load(shared.GetId()) != 0 || (Read(p) != list(0) && Read(p) != list(1));
                Fill(p, list(t % 2));
                failures += (round % 2 ? p.SavePresetInfo() : p.Save()) != 0;
                const Presets mine = list(t % 2);
                Fill(own, Presets(mine.begin(), mine.begin() + round % 5));
                Patrol back;
                failures += own.Save() != 0 || back.Load(own.GetId()) != 0 ||
                            back.GetCamId() != 100 + t || Read(back) != Read(own);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_THAT(Query("count(*)", "FROM patrol"), ElementsAre("7"));
    EXPECT_THAT(Query("string_agg(sequence::text, ',' ORDER BY sequence)",
                      "FROM patrol_preset WHERE patrolId = " + itos(shared.GetId())),
                ElementsAre("0,1,2,3,4,5,6,7"));
}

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
}

// A save that fails leaves the stored rows as they were: the server refuses a
// value (one that cannot fit the statement: the unit tests), or it stops while the statements run
// (a trigger holds the insert of a preset named "slow" until a fast shutdown
// ends the session). A new patrol whose presets failed keeps its row, without
// presets, and its id in the object, so a retry updates that row. A restart,
// an outage and a stall are survived.
TEST_F(PatrolDatabase, FailedSavesCommitNothingAndServerTroubleIsSurvived) {
    Patrol p(2, "before", 3), back, fresh(1, "fresh", 1);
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
    Fill(fresh, {{4, "slow"}});
    for (Patrol* s : {&p, &fresh}) {
        int rc = 0;
        std::thread saver([&] { rc = s->Save(); });
        bool sleeping = false;
        for (int i = 0; i < 1000 && !sleeping; ++i) {  // up to 10 s
            sleeping =
                Query("count(*)", "FROM pg_stat_activity WHERE wait_event = 'PgSleep'")[0] == "1";
            if (!sleeping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(sleeping);
        EXPECT_EQ(pgtest::Cluster("down"), 0);
        saver.join();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(s->Save(), -1);  // while the server is down
        EXPECT_EQ(back.Load(p.GetId()), -1);
        EXPECT_EQ(pgtest::Cluster("up"), 0);
        EXPECT_EQ(PresetRows(), before);
    }
    pgtest::Exec("DROP TRIGGER ptz_slow ON patrol_preset;");
    EXPECT_EQ(fresh.Save(), 0);  // the retry updates the row the first attempt made
    EXPECT_THAT(Query("count(*)", "FROM patrol"), ElementsAre("2"));
    EXPECT_THAT(Query("name", "FROM patrol_preset WHERE patrolId = " + itos(fresh.GetId())),
                ElementsAre("slow"));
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
