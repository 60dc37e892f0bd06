// Patrol storage, preset storage, synchronisation and listings against the
// fake host: exact statements, log lines, call order and result balance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "fake/fake_host.h"
#include "patrol/patrol.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Texts = std::vector<std::string>;

fake::Row PatrolRow(int id, int camId, const std::string& name, int stay) {
    return {{"id", std::to_string(id)},
            {"camId", std::to_string(camId)},
            {"name", name},
            {"stayTime", std::to_string(stay)}};
}
std::string PatrolSelect(int id) {
    return "SELECT * FROM patrol WHERE id = " + std::to_string(id) + ";";
}
std::string PresetSelect(int id) {
    return "SELECT * FROM patrol_preset WHERE patrolId = " + std::to_string(id) +
           " ORDER BY sequence ASC;";
}
std::string PresetDelete(int id) {
    return "DELETE FROM patrol_preset WHERE patrolId = " + std::to_string(id) + ";";
}
std::string PatrolLock(int id) {
    return "SELECT id FROM patrol WHERE id = " + std::to_string(id) + " FOR UPDATE;";
}
std::string PresetInsert(int camId, int id, int pos, const std::string& name, int seq) {
    return "INSERT INTO patrol_preset (id, camId, patrolId, position, name, sequence ) VALUES "
           "(DEFAULT, " +
           std::to_string(camId) + ", " + std::to_string(id) + ", " + std::to_string(pos) + ", '" +
           name + "', " + std::to_string(seq) + ");";
}
// Statements handed over as one transaction: one per line.
std::string Batch(const Texts& statements) {
    std::string out;
    for (const auto& s : statements) out += (out.empty() ? "" : "\n") + s;
    return out;
}
// The statements since the first `from`.
Texts SqlFrom(size_t from) {
    const Texts sql = fake::Sql();
    return Texts(sql.begin() + std::min(from, sql.size()), sql.end());
}

// Log texts without the "patrol.cpp:<line>:" prefix (any other prefix stays).
Texts Messages() {
    Texts out;
    for (const auto& line : fake::Logs()) {
        const size_t func = line.rfind("patrol.cpp:", 0) == 0 ? line.find(':', 11) + 1 : 0;
        out.push_back(line.substr(func));
    }
    return out;
}

std::vector<int> Positions(const Patrol& p) {
    std::vector<int> out;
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
    void TearDown() override {
        EXPECT_EQ(fake::ResultsOutstanding(), 0);
        EXPECT_EQ(fake::ApisOutstanding(), 0);
    }
    // Patrol 12 of camera 3 with stored presets at `positions`, named "n<position>".
    static void StorePatrol(const std::vector<int>& positions) {
        fake::OnSql(PatrolSelect(12), {0, {PatrolRow(12, 3, "gate", 4)}});
        fake::Answer presets;
        for (int p : positions)
            presets.rows.push_back(
                {{"position", std::to_string(p)}, {"name", "n" + std::to_string(p)}});
        fake::OnSql(PresetSelect(12), presets);
    }
};

TEST_F(PatrolStore, PresetListIndexesAndRefusesBadOnesWithoutWriting) {
    Patrol p;
    EXPECT_EQ(p.GetId() + p.GetCamId() + p.GetStayTime() + p.GetPresetListNum(), 0);
    EXPECT_EQ(p.AddPresetToList({3, "door"}), 0);
    EXPECT_EQ(p.AddPresetToList({8, "yard"}), 1);
    PRESET_INFO out{-1, "untouched"};
    for (int bad : {2, -1}) EXPECT_EQ(p.GetPresetFromList(bad, &out), -1);
    EXPECT_EQ(p.GetPresetFromList(0, nullptr), -1);
    EXPECT_EQ(out.name, "untouched");
    EXPECT_EQ(p.GetPresetFromList(1, &out), 0);
    EXPECT_EQ(std::to_string(out.position) + out.name, "8yard");
    Patrol never(-4);  // ids below 1 are not loaded
    EXPECT_THAT(fake::Sql(), IsEmpty());
}

TEST_F(PatrolStore, LoadReadsRowThenPresetsThenAsksTheCamera) {
    StorePatrol({2, 1});
    Patrol p(12);
    EXPECT_EQ(std::to_string(p.GetId()) + " " + std::to_string(p.GetCamId()) + " " + p.GetName() +
                  " " + std::to_string(p.GetStayTime()),
              "12 3 gate 4");
    EXPECT_THAT(Positions(p), ElementsAre(2, 1));
    EXPECT_THAT(fake::Sql(), ElementsAre(PatrolSelect(12), PresetSelect(12)));
    EXPECT_THAT(fake::Calls(), ElementsAre("GetCamConnStatus 3", "Camera::Load 3",
                                           "newCameraAPI cam3 8080 u p onvif m 1", "GetPresetList",
                                           "releaseCameraAPI"));
    EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(PatrolStore, LoadRefusesBadIdsAndLeavesTheObjectOnFailures) {
    Patrol p(3, "keep", 9);
    p.AddPresetToList({1, "x"});
    EXPECT_EQ(p.Load(0), -2);
    EXPECT_EQ(p.Load(-5), -2);
    EXPECT_THAT(fake::Sql(), IsEmpty());
    fake::OnSql(PatrolSelect(40), {-1, {}});
    fake::OnSql(PatrolSelect(41), {0, {}});  // no row
    fake::OnSql(PatrolSelect(42), {0, {PatrolRow(42, 3, "a", 1), PatrolRow(42, 3, "b", 1)}});
    for (int id : {40, 41, 42}) EXPECT_EQ(p.Load(id), -1) << id;
    EXPECT_EQ(p.GetId(), 0);
    EXPECT_EQ(p.GetName(), "keep");
    EXPECT_EQ(p.GetPresetListNum(), 1);
    EXPECT_THAT(Messages(), ElementsAre("Load(): Invalid patrol id", "Load(): Invalid patrol id",
                                        "Load(): Execute SQL command failed\n"));
    EXPECT_THAT(fake::Calls("KELODBFreeResult"), IsEmpty());  // no result after a failed query
}

TEST_F(PatrolStore, FieldsConvertLikeStrtolAndNullsReadAsZeroOrEmpty) {
    fake::OnSql(
        PatrolSelect(12),
        {0,
         {{{"id", "12"}, {"camId", std::nullopt}, {"name", std::nullopt}, {"stayTime", " -3x"}}}});
    fake::OnSql(PresetSelect(12), {0,
                                   {{{"position", std::nullopt}, {"name", "zero"}},
                                    {{"position", "7abc"}, {"name", std::nullopt}}}});
    fake::Camera(0).presets = {{0, ""}, {7, ""}};
    Patrol p;
    EXPECT_EQ(p.Load(12), 0);
    EXPECT_EQ(
        std::to_string(p.GetCamId()) + "[" + p.GetName() + "]" + std::to_string(p.GetStayTime()),
        "0[]-3");
    PRESET_INFO a, b;
    ASSERT_EQ(p.GetPresetFromList(0, &a) + p.GetPresetFromList(1, &b), 0);
    EXPECT_EQ(std::to_string(a.position) + a.name + "," + std::to_string(b.position) + b.name,
              "0zero,7");
}

TEST_F(PatrolStore, SaveInsertsTakesTheNewIdThenRewritesPresetsInOneBatch) {
    Patrol p(3, "it's", 5);
    p.AddPresetToList({7, "o'clock"});
    p.AddPresetToList({1, "100%"});
    fake::OnSql("INSERT INTO patrol ", {0, {{{"id", "31"}}}});
    EXPECT_EQ(p.Save(), 0);
    EXPECT_EQ(p.GetId(), 31);
    const std::string presets = Batch({PresetDelete(31), PresetInsert(3, 31, 7, "o''clock", 0),
                                       PresetInsert(3, 31, 1, "100%", 1)});
    EXPECT_THAT(
        fake::Sql(),
        ElementsAre(
            "INSERT INTO patrol (id, camId, name, stayTime ) VALUES (DEFAULT, 3, 'it''s', 5) "
            "RETURNING id;",
            Batch({PatrolLock(31), presets})));
    // Now an update of the same row, in the same transaction as its presets;
    // the update takes the row's lock first.
    EXPECT_EQ(p.Save(), 0);
    EXPECT_THAT(SqlFrom(2),
                ElementsAre(Batch(
                    {"UPDATE patrol SET camId = 3, name = 'it''s', stayTime = 5 WHERE id = 31;",
                     presets})));
}

TEST_F(PatrolStore, SaveFailuresKeepIdZeroAndWriteNoPresets) {
    Patrol p(3, "x", 1);
    p.AddPresetToList({1, "a"});
    fake::OnSql("INSERT INTO patrol ", {-1, {}}, 1);
    EXPECT_EQ(p.Save(), -1);
    EXPECT_EQ(fake::Calls("KELODBFreeResult(null)").size(),
              1u);  // the untouched handle is released
    fake::OnSql("INSERT INTO patrol ", {0, {}}, 1);
    EXPECT_EQ(p.Save(), -1);
    fake::OnSql("INSERT INTO patrol ", {0, {{{"id", "5"}}, {{"id", "6"}}}}, 1);
    EXPECT_EQ(p.Save(), -1);
    EXPECT_EQ(p.GetId(), 0);
    EXPECT_EQ(fake::Sql().size(), 3u);
    EXPECT_THAT(Messages(),
                ElementsAre("Save(): Failed to execute SQL command", "Save(): Failed to get result",
                            "Save(): Failed to get result"));
    // A negative id cannot be set from outside; a row read with one gives it.
    Patrol bad;
    fake::OnSql(PatrolSelect(77), {0, {PatrolRow(-3, 3, std::string(300, 'n'), 1)}});
    bad.Load(77);
    ASSERT_EQ(bad.GetId(), -3);
    const size_t before = fake::Sql().size();
    EXPECT_EQ(bad.Save(), -2);
    EXPECT_EQ(bad.GetName().size(), 300u);  // not cut
    EXPECT_EQ(fake::Sql().size(), before);
}

TEST_F(PatrolStore, SaveCutsNamesAt256BytesWithoutSplittingUtf8) {
    fake::OnSql("INSERT INTO patrol ", {0, {{{"id", "1"}}}});
    const std::string a254(254, 'a'), a255(255, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {std::string(300, 'a'), std::string(256, 'a')},
        {a255 + "\xE2\x82\xAC" + "tail", a255},           // a 3-byte character across byte 256
        {a254 + "\xC3\xA9" + "more", a254 + "\xC3\xA9"},  // a 2-byte character ending at 256
        {a255 + "\x80\x80\x80", a255 + "\x80"},           // not UTF-8: cut at 256 exactly
        {a254 + "\xE2\x82" + "x", a254 + "\xE2\x82"},     // a truncated sequence
        {std::string(253, 'a') + "\xF0\x9F\x98\x80" + "x", std::string(253, 'a')},
    };
    for (const auto& [name, saved] : cases) {
        Patrol p(3, name, 1);
        p.Save();
        EXPECT_EQ(p.GetName(), saved) << name;
    }
}

TEST_F(PatrolStore, APresetRewriteIsAllOrNothing) {
    StorePatrol({});
    Patrol p(12);
    p.AddPresetToList({1, "a"});
    p.AddPresetToList({2, "b"});
    const size_t loaded = fake::Sql().size();
    // The server refuses the batch: nothing else is tried.
    fake::OnSql(PresetInsert(3, 12, 2, "b", 1), {-1, {}}, 2);
    EXPECT_EQ(p.SavePresetInfo(), -1);
    EXPECT_EQ(p.Save(), -1);
    const std::string presets =
        Batch({PresetDelete(12), PresetInsert(3, 12, 1, "a", 0), PresetInsert(3, 12, 2, "b", 1)});
    EXPECT_THAT(
        SqlFrom(loaded),
        ElementsAre(
            Batch({PatrolLock(12), presets}),
            Batch({"UPDATE patrol SET camId = 3, name = 'gate', stayTime = 4 WHERE id = 12;",
                   presets})));
    // An insert that cannot fit the 16384-byte statement buffer (its
    // terminator included) fails the save before anything runs, the
    // patrol's update included; one byte shorter, it runs whole.
    const size_t room = 16383 - PresetInsert(3, 12, 3, "", 2).size();
    p.AddPresetToList({3, std::string(room + 1, 'z')});
    EXPECT_EQ(p.SavePresetInfo(), -1);
    EXPECT_EQ(p.Save(), -1);
    EXPECT_EQ(fake::Sql().size(), loaded + 2);
    EXPECT_THAT(
        Messages(),
        ElementsAre("SavePresetInfo(): Failed to execute SQL command to save presets of patrol 12.",
                    "Save(): Failed to execute SQL command to save patrol 12.",
                    "SavePresetInfo(): Failed to execute SQL command to save preset#2.",
                    "Save(): Failed to execute SQL command to save preset#2."));
    p.DelAllPreset();
    p.AddPresetToList({3, std::string(room, 'z')});
    EXPECT_EQ(p.SavePresetInfo(), 0);
    EXPECT_EQ(fake::Sql().back(), Batch({PatrolLock(12), PresetDelete(12),
                                         PresetInsert(3, 12, 3, std::string(room, 'z'), 0)}));
    // An empty list: the lock and the delete, still as one batch.
    p.DelAllPreset();
    EXPECT_EQ(p.SavePresetInfo(), 0);
    EXPECT_EQ(fake::Sql().back(), Batch({PatrolLock(12), PresetDelete(12)}));
}

TEST_F(PatrolStore, IdZeroIsRefusedForSaveAndDeleteButLoadsPresets) {
    Patrol p;
    EXPECT_EQ(p.SavePresetInfo(), -2);
    EXPECT_EQ(p.DelAllPresetInfo(), -2);
    EXPECT_EQ(p.Delete(), -2);
    EXPECT_THAT(fake::Sql(), IsEmpty());
    EXPECT_EQ(p.LoadPresetInfo(), 0);
    EXPECT_THAT(fake::Sql(), ElementsAre(PresetSelect(0)));
    EXPECT_THAT(Messages(),
                ElementsAre("SavePresetInfo(): Invalid patrol id",
                            "DelAllPresetInfo(): Invalid patrol id", "Delete(): Invalid patrol id",
                            "UpdatePresetInfo(): Get camera info. [0] failed."));
}

TEST_F(PatrolStore, LoadPresetInfoFailureEmptiesTheListAndStillSynchronises) {
    StorePatrol({1, 2});
    Patrol p(12);
    fake::OnSql(PresetSelect(12), {-1, {}});
    EXPECT_EQ(p.LoadPresetInfo(), -1);
    EXPECT_EQ(p.GetPresetListNum(), 0);
    EXPECT_EQ(fake::Calls("GetPresetList").size(), 2u);  // synchronisation ran
    EXPECT_THAT(Messages(), ElementsAre("LoadPresetInfo(): Execute SQL command failed\n"));
}

TEST_F(PatrolStore, DeleteRemovesRowThenPresetsAndKeepsFields) {
    StorePatrol({1});
    Patrol p(12);
    EXPECT_EQ(p.Delete(), 0);
    EXPECT_THAT(SqlFrom(2), ElementsAre("DELETE FROM patrol WHERE id = 12;", PresetDelete(12)));
    EXPECT_EQ(p.GetId(), 12);
    EXPECT_EQ(p.GetPresetListNum(), 1);
    fake::OnSql("DELETE FROM patrol WHERE", {-1, {}});
    EXPECT_EQ(p.Delete(), -1);
    EXPECT_EQ(fake::Sql().size(), 5u);  // presets untouched
    fake::OnSql("DELETE FROM patrol WHERE", {0, {}});
    fake::OnSql("DELETE FROM patrol_preset", {-1, {}});
    EXPECT_EQ(p.Delete(), -1);
    EXPECT_THAT(Messages(),
                ElementsAre("Delete(): Failed to delete patrol 12",
                            "DelAllPresetInfo(): Failed to delete preset data of patrol 12"));
}

// Patrol 12 holds 1, 2, 3, 1, 5 ("n<position>"); the camera as each case says.
TEST_F(PatrolStore, SynchronisationWithTheCamera) {
    struct Case {
        const char* name;
        std::function<void(fake::Cam&)> camera;
        int rc;
        std::vector<int> kept;
        Texts written = {}, calls = {}, messages = {};
    } cases[] = {
        {"drops what the camera lacks; order, stored names and repeats stay",
         [](fake::Cam& c) {
             c.presets = {{1, "camera name"}, {3, "c"}, {7, "g"}};
         },
         0,
         {1, 3, 1},
         {Batch({PatrolLock(12), PresetDelete(12), PresetInsert(3, 12, 1, "n1", 0),
                 PresetInsert(3, 12, 3, "n3", 1), PresetInsert(3, 12, 1, "n1", 2)})}},
        {"nothing dropped, nothing written; presets of the camera only are not added",
         [](fake::Cam& c) {
             c.presets = {{1, ""}, {2, ""}, {3, ""}, {5, ""}, {7, ""}};
         },
         0,
         {1, 2, 3, 1, 5}},
        {"an empty camera empties the patrol",
         [](fake::Cam& c) { c.presets.clear(); },
         0,
         {},
         {Batch({PatrolLock(12), PresetDelete(12)})}},
        {"a camera in status 5 is asked",
         [](fake::Cam& c) { c.connStatus = 5; },
         0,
         {1, 2, 3, 1},
         {Batch({PatrolLock(12), PresetDelete(12), PresetInsert(3, 12, 1, "n1", 0),
                 PresetInsert(3, 12, 2, "n2", 1), PresetInsert(3, 12, 3, "n3", 2),
                 PresetInsert(3, 12, 1, "n1", 3)})}},
        {"another status: not contacted",
         [](fake::Cam& c) { c.connStatus = 2; },
         -1,
         {1, 2, 3, 1, 5},
         {},
         {"GetCamConnStatus 3"}},
        {"no record",
         [](fake::Cam& c) { c.loadFails = true; },
         -1,
         {1, 2, 3, 1, 5},
         {},
         {"GetCamConnStatus 3", "Camera::Load 3"},
         {"UpdatePresetInfo(): Get camera info. [3] failed."}},
        {"no control object",
         [](fake::Cam& c) { c.apiNull = true; },
         -1,
         {1, 2, 3, 1, 5},
         {},
         {},
         {"UpdatePresetInfo(): Get camera API failed."}},
        {"no preset list",
         [](fake::Cam& c) { c.presetListRc = -1; },
         -1,
         {1, 2, 3, 1, 5},
         {},
         {},
         {"UpdatePresetInfo(): Get camera preset list failed."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        StorePatrol({1, 2, 3, 1, 5});
        fake::Camera(3).connStatus = 0;
        Patrol p;
        EXPECT_EQ(p.Load(12), 0);  // the load's own result: the camera is not asked
        fake::Cam& camera = fake::Camera(3);
        camera.connStatus = 1;
        c.camera(camera);
        const size_t calls = fake::Calls().size();
        EXPECT_EQ(p.UpdatePresetInfo(), c.rc);
        EXPECT_EQ(Positions(p), c.kept);
        EXPECT_EQ(SqlFrom(2), c.written);
        const Texts all = fake::Calls();
        EXPECT_TRUE(c.calls.empty() || Texts(all.begin() + calls, all.end()) == c.calls);
        EXPECT_EQ(Messages(), c.messages);
        EXPECT_EQ(fake::ApisOutstanding(), 0);
    }
}

TEST_F(PatrolStore, ListingsUseExactStatementsAndRefuseNegativeCameras) {
    EXPECT_THAT(PatrolGetAll(-1), IsEmpty());
    EXPECT_THAT(PatrolPartialGetAll(-1), IsEmpty());
    EXPECT_THAT(fake::Sql(), IsEmpty());
    fake::OnSql("SELECT id", {-1, {}});
    EXPECT_THAT(PatrolGetAll(0), IsEmpty());
    EXPECT_THAT(PatrolPartialGetAll(0), IsEmpty());
    EXPECT_THAT(fake::Sql(),
                ElementsAre("SELECT id FROM patrol WHERE camId = 0  ORDER BY id;",
                            "SELECT id,name FROM patrol WHERE camId = 0  ORDER BY id;"));
    EXPECT_THAT(Messages(), ElementsAre("PatrolGetAll(): Invalid camera id -1.",
                                        "PatrolPartialGetAll(): Invalid camera id -1.",
                                        "PatrolGetAll(): Failed to execute sql command.",
                                        "PatrolPartialGetAll(): Failed to execute sql command."));
    EXPECT_THAT(fake::Calls("KELODBFreeResult"), IsEmpty());
}

TEST_F(PatrolStore, ListingsSkipRowsWhosePatrolCannotBeRead) {
    fake::OnSql("SELECT id FROM",
                {0, {{{"id", "3"}}, {{"id", std::nullopt}}, {{"id", "4"}}, {{"id", "5"}}}});
    fake::OnSql(PatrolSelect(3), {0, {PatrolRow(3, 3, "three", 1)}});
    fake::OnSql(PatrolSelect(4), {0, {}});  // deleted after the listing
    fake::OnSql(PatrolSelect(5), {0, {PatrolRow(5, 3, "five", 1)}});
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
