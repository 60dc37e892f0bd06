// Patrol storage, preset storage, synchronisation and listings against the
// fake host: exact statements, log lines, call order and result balance.
#include <gtest/gtest.h>

#include "fake/fake_host.h"
#include "patrol/patrol.h"

namespace {

using Texts = std::vector<std::string>;
using Ints = std::vector<int>;

fake::Row PatrolRow(int id, const std::string& name) {
    return {{"id", std::to_string(id)}, {"camId", "3"}, {"name", name}, {"stayTime", "4"}};
}
std::string Select(int id) { return "SELECT * FROM patrol WHERE id = " + std::to_string(id) + ";"; }
std::string Presets(int id) {
    return "SELECT * FROM patrol_preset WHERE patrolId = " + std::to_string(id) +
           " ORDER BY sequence ASC;";
}
// The batch that rewrites the presets of patrol `id`, after `head` (the row's
// lock, or its update): one statement per line, run as one transaction.
std::string Rewrite(int id, const std::vector<PRESET_INFO>& presets, std::string head = "") {
    const std::string ids = std::to_string(id);
    if (head.empty()) head = "SELECT id FROM patrol WHERE id = " + ids + " FOR UPDATE;";
    head += "\nDELETE FROM patrol_preset WHERE patrolId = " + ids + ";";
    for (size_t i = 0; i < presets.size(); ++i) {
        head +=
            "\nINSERT INTO patrol_preset (id, camId, patrolId, position, name, sequence ) VALUES "
            "(DEFAULT, 3, " +
            ids + ", " + std::to_string(presets[i].position) + ", '" + presets[i].name + "', " +
            std::to_string(i) + ");";
    }
    return head;
}
// The statements from the `from`-th on.
Texts SqlFrom(size_t from) {
    const Texts sql = fake::Sql();
    return Texts(sql.begin() + std::min(from, sql.size()), sql.end());
}
// Log texts without the "patrol.cpp:<line>:" prefix (any other prefix stays).
Texts Messages() {
    Texts out;
    for (const auto& line : fake::Logs())
        out.push_back(line.substr(line.rfind("patrol.cpp:", 0) ? 0 : line.find(':', 11) + 1));
    return out;
}
Ints Positions(const Patrol& p) {
    Ints out;
    PRESET_INFO info;
    for (int i = 0; p.GetPresetFromList(i, &info) == 0; ++i) out.push_back(info.position);
    return out;
}

class PatrolStore : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        fake::Cam& cam = fake::Camera(3);
        cam.settings = {3, "cam3", 8080, "u", "p", "onvif", "m", "1", "", ""};
        cam.presets = {{1, "a"}, {2, "b"}, {3, "c"}, {7, "g"}};
    }
    void TearDown() override { EXPECT_EQ(fake::Outstanding(), 0); }
    // Patrol 12 of camera 3 with stored presets at `positions`, named "n<position>".
    static void StorePatrol(const Ints& positions) {
        fake::OnSql(Select(12), {0, {PatrolRow(12, "gate")}});
        fake::Answer presets;
        for (int p : positions)
            presets.rows.push_back(
                {{"position", std::to_string(p)}, {"name", "n" + std::to_string(p)}});
        fake::OnSql(Presets(12), presets);
    }
};

// A load reads the row, then the presets, then asks the camera. A delete
// removes the row, then the presets, and keeps the object; a failed preset
// read empties the list, and the synchronisation still runs.
TEST_F(PatrolStore, LoadAndDeleteUseExactStatementsInOrder) {
    StorePatrol({2, 1});
    Patrol p(12);
    EXPECT_EQ(std::to_string(p.GetId()) + p.GetName() +
                  std::to_string(p.GetCamId() * 10 + p.GetStayTime()),
              "12gate34");
    EXPECT_EQ(Positions(p), (Ints{2, 1}));
    EXPECT_EQ(fake::Sql(), (Texts{Select(12), Presets(12)}));
    EXPECT_EQ(fake::Calls(),
              (Texts{"GetCamConnStatus 3", "Camera::Load 3", "newCameraAPI cam3 8080 u p onvif m 1",
                     "GetPresetList", "releaseCameraAPI"}));
    EXPECT_EQ(p.Delete(), 0);
    EXPECT_EQ(SqlFrom(2), (Texts{"DELETE FROM patrol WHERE id = 12;",
                                 "DELETE FROM patrol_preset WHERE patrolId = 12;"}));
    EXPECT_EQ(p.GetId() + p.GetPresetListNum(), 14);
    fake::OnSql("DELETE FROM patrol WHERE", {-1, {}}, 1);
    EXPECT_EQ(p.Delete(), -1);
    EXPECT_EQ(fake::Sql().size(), 5u);  // presets untouched
    fake::OnSql("DELETE FROM patrol_preset", {-1, {}});
    EXPECT_EQ(p.Delete(), -1);
    fake::OnSql(Presets(12), {-1, {}});
    EXPECT_EQ(p.LoadPresetInfo(), -1);
    EXPECT_EQ(p.GetPresetListNum(), 0);
    EXPECT_EQ(fake::Calls("GetPresetList").size(), 2u);
    // Numbers as strtol reads them, nulls as 0 or empty.
    fake::OnSql(
        Select(13),
        {0,
         {{{"id", "13"}, {"camId", std::nullopt}, {"name", std::nullopt}, {"stayTime", " -3x"}}}});
    fake::OnSql(Presets(13), {0,
                              {{{"position", std::nullopt}, {"name", "zero"}},
                               {{"position", "7abc"}, {"name", std::nullopt}}}});
    fake::Camera(0).presets = {{0, ""}, {7, ""}};
    ASSERT_EQ(p.Load(13), 0);
    PRESET_INFO a, b;
    ASSERT_EQ(p.GetPresetFromList(0, &a) + p.GetPresetFromList(1, &b), 0);
    EXPECT_EQ(std::to_string(p.GetCamId()) + "[" + p.GetName() + "]" +
                  std::to_string(p.GetStayTime()) + " " + std::to_string(a.position) + a.name +
                  " " + std::to_string(b.position) + b.name,
              "0[]-3 0zero 7");
    EXPECT_EQ(Messages(), (Texts{"Delete(): Failed to delete patrol 12",
                                 "DelAllPresetInfo(): Failed to delete preset data of patrol 12",
                                 "LoadPresetInfo(): Execute SQL command failed\n"}));
}

TEST_F(PatrolStore, ListBoundsAndLoadsThatFailLeaveTheObject) {
    EXPECT_EQ(Patrol().GetId() + Patrol().GetCamId() + Patrol().GetStayTime(), 0);
    Patrol p(3, "keep", 9), never(-4);  // ids below 1 are not loaded
    EXPECT_EQ(p.AddPresetToList({3, "door"}) + p.AddPresetToList({8, "yard"}), 1);
    PRESET_INFO out{-1, "untouched"};
    EXPECT_EQ(p.GetPresetFromList(2, &out) + p.GetPresetFromList(-1, &out) +
                  p.GetPresetFromList(0, nullptr),
              -3);
    EXPECT_EQ(out.name, "untouched");
    EXPECT_EQ(p.GetPresetFromList(1, &out), 0);
    EXPECT_EQ(std::to_string(out.position) + out.name, "8yard");
    fake::OnSql(Select(40), {-1, {}});
    fake::OnSql(Select(41), {0, {}});  // no row
    fake::OnSql(Select(42), {0, {PatrolRow(42, "a"), PatrolRow(42, "b")}});
    for (int id : {0, -5, 40, 41, 42}) EXPECT_EQ(p.Load(id), id <= 0 ? -2 : -1) << id;
    EXPECT_EQ(std::to_string(p.GetId()) + p.GetName() + std::to_string(p.GetPresetListNum()),
              "0keep2");
    EXPECT_TRUE(fake::Calls("KELODBFreeResult").empty());  // no result after a failed query
    // Id 0: save and delete refused, the presets of id 0 still loaded.
    Patrol zero;
    EXPECT_EQ(zero.SavePresetInfo() + zero.DelAllPresetInfo() + zero.Delete(), -6);
    EXPECT_EQ(zero.LoadPresetInfo(), 0);
    EXPECT_EQ(fake::Sql(), (Texts{Select(40), Select(41), Select(42), Presets(0)}));
    EXPECT_EQ(Messages(),
              (Texts{"Load(): Invalid patrol id", "Load(): Invalid patrol id",
                     "Load(): Execute SQL command failed\n", "SavePresetInfo(): Invalid patrol id",
                     "DelAllPresetInfo(): Invalid patrol id", "Delete(): Invalid patrol id",
                     "UpdatePresetInfo(): Get camera info. [0] failed."}));
}

// Failed inserts keep id 0 and write no presets; then an insert takes the new
// id, kept when its presets fail, and an update of the same row goes in one
// transaction with its presets.
// A batch the server refuses is not followed by anything else. Names are cut
// to fit their column.
TEST_F(PatrolStore, SaveInsertsTakesTheNewIdRewritesPresetsInOneBatchCutsNames) {
    Patrol p(3, "it's", 5);
    const std::vector<PRESET_INFO> escaped = {{7, "o''clock"}, {1, "100%"}};
    p.AddPresetToList({7, "o'clock"});
    p.AddPresetToList({1, "100%"});
    for (const fake::Answer& a : {fake::Answer{-1, {}}, fake::Answer{0, {}},
                                  fake::Answer{0, {{{"id", "5"}}, {{"id", "6"}}}}}) {
        fake::OnSql("INSERT INTO patrol ", a, 1);
        EXPECT_EQ(p.Save(), -1);
    }
    EXPECT_EQ(p.GetId(), 0);
    EXPECT_EQ(fake::Calls("KELODBFreeResult(null)").size(), 1u);  // the untouched handle
    fake::OnSql("INSERT INTO patrol ", {0, {{{"id", "31"}}}});
    fake::OnSql("VALUES (DEFAULT, 3, 31, 1, '100%', 1);", {-1, {}}, 1);  // the presets refused
    EXPECT_EQ(p.Save(), -1);
    EXPECT_EQ(p.GetId(), 31);  // the row stays: the next save updates it
    EXPECT_EQ(p.Save(), 0);
    fake::OnSql("VALUES (DEFAULT, 3, 31, 1, '100%', 1);", {-1, {}}, 2);  // refused
    EXPECT_EQ(p.SavePresetInfo() + p.Save(), -2);
    const std::string insert =
        "INSERT INTO patrol (id, camId, name, stayTime ) VALUES (DEFAULT, 3, 'it''s', 5) "
        "RETURNING id;";
    const std::string update =
        "UPDATE patrol SET camId = 3, name = 'it''s', stayTime = 5 WHERE id = 31;";
    EXPECT_EQ(fake::Sql(), (Texts{insert, insert, insert, insert, Rewrite(31, escaped),
                                  Rewrite(31, escaped, update), Rewrite(31, escaped),
                                  Rewrite(31, escaped, update)}));
    // An insert that cannot fit the 16384-byte statement buffer (its
    // terminator included) fails the save before anything runs, the
    // patrol's update included; one byte shorter, it runs whole.
    const size_t room = 16383 - (Rewrite(31, {{3, ""}}).size() - Rewrite(31, {}).size() - 1);
    p.AddPresetToList({3, std::string(room + 1, 'z')});
    EXPECT_EQ(p.SavePresetInfo() + p.Save(), -2);
    EXPECT_EQ(fake::Sql().size(), 8u);
    p.DelAllPreset();
    p.AddPresetToList({3, std::string(room, 'z')});
    EXPECT_EQ(p.SavePresetInfo(), 0);
    EXPECT_EQ(fake::Sql().back(), Rewrite(31, {{3, std::string(room, 'z')}}));
    // An empty list: the lock and the delete, still as one batch.
    p.DelAllPreset();
    EXPECT_EQ(p.SavePresetInfo(), 0);
    EXPECT_EQ(fake::Sql().back(), Rewrite(31, {}));
    EXPECT_EQ(
        Messages(),
        (Texts{"Save(): Failed to execute SQL command", "Save(): Failed to get result",
               "Save(): Failed to get result",
               "SavePresetInfo(): Failed to execute SQL command to save presets of patrol 31.",
               "SavePresetInfo(): Failed to execute SQL command to save presets of patrol 31.",
               "Save(): Failed to execute SQL command to save patrol 31.",
               "SavePresetInfo(): Failed to execute SQL command to save preset#2.",
               "Save(): Failed to execute SQL command to save preset#2."}));
    // Names are cut at 256 bytes without splitting a UTF-8 character.
    const std::string a253(253, 'a'), a254(254, 'a'), a255(255, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {std::string(300, 'a'), std::string(256, 'a')},
        {a255 + "\xE2\x82\xAC" + "tail", a255},           // a 3-byte character across byte 256
        {a254 + "\xC3\xA9" + "more", a254 + "\xC3\xA9"},  // a 2-byte character ending at 256
        {a255 + "\x80\x80\x80", a255 + "\x80"},           // not UTF-8: cut at 256 exactly
        {a254 + "\xE2\x82" + "x", a254 + "\xE2\x82"},     // a truncated sequence
        {a253 + "\xF0\x9F\x98\x80" + "x", a253},          // a 4-byte character across byte 256
    };
    for (const auto& [name, saved] : cases) {
        Patrol named(3, name, 1);
        named.Save();
        EXPECT_EQ(named.GetName(), saved) << name;
    }
    // A negative id cannot be set from outside; a row read with one gives it.
    fake::OnSql(Select(77), {0, {PatrolRow(-3, std::string(300, 'n'))}});
    p.Load(77);
    ASSERT_EQ(p.GetId(), -3);
    EXPECT_EQ(p.Save(), -2);
    EXPECT_EQ(p.GetName().size(), 300u);  // not cut
    EXPECT_EQ(fake::Sql().size(), 23u);   // the load only
}

// Patrol 12 holds 1, 2, 3, 1, 5 ("n<position>"); the camera as each case says,
// its calls starting with `fails` failing. What is kept is written back when
// it differs.
TEST_F(PatrolStore, SynchronisationWithTheCamera) {
    const std::map<int, std::string> all = {{1, ""}, {2, ""}, {3, ""}, {5, ""}, {7, ""}};
    const Ints stored = {1, 2, 3, 1, 5};
    struct Case {
        int status;
        const char* fails;
        std::map<int, std::string> presets;
        int rc;
        Ints kept;
        size_t calls;
        std::string message;
    } cases[] = {
        // Dropped what the camera lacks; order, stored names and repeats stay.
        {1, "", {{1, "camera name"}, {3, ""}, {7, ""}}, 0, {1, 3, 1}, 5, ""},
        {5, "", {{1, ""}, {2, ""}, {3, ""}}, 0, {1, 2, 3, 1}, 5, ""},
        {1, "", {}, 0, {}, 5, ""},  // an empty camera empties the patrol
        // Nothing dropped, nothing written; presets of the camera alone are not added.
        {1, "", all, 0, stored, 5, ""},
        {2, "", {}, -1, stored, 1, ""},  // not contacted
        {1, "Camera::Load", {}, -1, stored, 2, "Get camera info. [3] failed."},
        {1, "newCameraAPI", {}, -1, stored, 3, "Get camera API failed."},
        {1, "GetPresetList", {}, -1, stored, 5, "Get camera preset list failed."},
    };
    for (const Case& c : cases) {
        SetUp();
        StorePatrol(stored);
        fake::Camera(3).connStatus = 0;
        Patrol p;
        EXPECT_EQ(p.Load(12), 0);  // the load's own result: the camera is not asked
        fake::Camera(3).connStatus = c.status;
        fake::Camera(3).presets = c.presets;
        if (*c.fails) fake::Fail(c.fails);
        const size_t before = fake::Calls().size();
        EXPECT_EQ(p.UpdatePresetInfo(), c.rc) << c.status << c.message;
        EXPECT_EQ(Positions(p), c.kept) << c.status << c.message;
        std::vector<PRESET_INFO> kept;
        for (int k : c.kept) kept.push_back({k, "n" + std::to_string(k)});
        EXPECT_EQ(SqlFrom(2), c.kept != stored ? Texts{Rewrite(12, kept)} : Texts{});
        EXPECT_EQ(fake::Calls().size() - before, c.calls);
        EXPECT_EQ(Messages(),
                  c.message.empty() ? Texts{} : Texts{"UpdatePresetInfo(): " + c.message});
        EXPECT_EQ(fake::Outstanding(), 0);
    }
}

TEST_F(PatrolStore, ListingsUseExactStatementsAndSkipRowsWhosePatrolCannotBeRead) {
    EXPECT_TRUE(PatrolGetAll(-1).empty() && PatrolPartialGetAll(-1).empty() && fake::Sql().empty());
    fake::OnSql("SELECT id", {-1, {}});
    EXPECT_TRUE(PatrolGetAll(0).empty() && PatrolPartialGetAll(0).empty());
    EXPECT_EQ(fake::Sql(), (Texts{"SELECT id FROM patrol WHERE camId = 0  ORDER BY id;",
                                  "SELECT id,name FROM patrol WHERE camId = 0  ORDER BY id;"}));
    EXPECT_EQ(Messages(), (Texts{"PatrolGetAll(): Invalid camera id -1.",
                                 "PatrolPartialGetAll(): Invalid camera id -1.",
                                 "PatrolGetAll(): Failed to execute sql command.",
                                 "PatrolPartialGetAll(): Failed to execute sql command."}));
    EXPECT_TRUE(fake::Calls("KELODBFreeResult").empty());
    fake::OnSql("SELECT id FROM",
                {0, {{{"id", "3"}}, {{"id", std::nullopt}}, {{"id", "4"}}, {{"id", "5"}}}});
    fake::OnSql(Select(3), {0, {PatrolRow(3, "three")}});
    fake::OnSql(Select(4), {0, {}});  // deleted after the listing
    fake::OnSql(Select(5), {0, {PatrolRow(5, "five")}});
    const auto all = PatrolGetAll(3);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].GetName() + all[1].GetName(), "threefive");
    fake::OnSql(
        "SELECT id,name",
        {0, {{{"id", "3"}, {"name", "three"}}, {{"id", std::nullopt}, {"name", std::nullopt}}}});
    const auto partial = PatrolPartialGetAll(3);
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_EQ(std::to_string(partial[0].id) + partial[0].name + std::to_string(partial[1].id) +
                  partial[1].name,
              "3three0");
}

}  // namespace
