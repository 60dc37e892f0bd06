// The library end to end: patrols stored in PostgreSQL, their camera a
// simulator reached through the ONVIF driver. The simulator records preset
// tokens only (GotoPreset carries no name); the names sent are checked by the
// unit tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/pg_test_util.h"
#include "executor/guardExecutor.h"
#include "executor/patrolExecutor.h"
#include "hostlib/camera/onvif_camera.h"
#include "hostlib/camera/onvif_soap.h"
#include "hostlib/db/camera_status.h"
#include "patrol/patrol.h"
#include "support/camsim.h"

namespace {

class OnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        pgtest::ResetTables();
        HostResetCamConnStatus();
        onvif::ForgetCameras();
        pgtest::Exec(
            std::string("INSERT INTO camera (id, host, port, username, password, vendor) ") +
            "VALUES (3, '127.0.0.1', " + itos(sim.Port()) + ", 'admin', 'secret', 'onvif');");
    }
    static int StorePatrol(int stayTime, const std::vector<int>& positions) {
        Patrol p(3, "tour", stayTime);
        for (int position : positions) p.AddPresetToList({position, "p" + itos(position)});
        EXPECT_EQ(p.Save(), 0);
        return p.GetId();
    }
    CamSim sim;  // presets 1, 2, 5, 9
};

// A guard runs its patrol twice around a direct request of the host, which
// displaces the guard run; the guard patrol then starts again from its first
// preset, its moves one stay apart, and the guard pauses after its two runs.
TEST_F(OnSimulator, ExecutorGuardRunsTwiceAroundADirectRequest) {
    const int guarded = StorePatrol(1, {1, 2}), direct = StorePatrol(0, {9});
    PatrolExecutor executor;
    GuardExecutor guard(1);
    ASSERT_EQ(guard.Init(&executor, 2, 1, 10), 0);
    guard.AnalyzeSchedule({}, {}, {guarded, GUARD_MODE_CONTINUOUS});
    const auto tokens = [&](size_t n) {
        WaitFor([&] { return sim.Moves().size() >= n; }, std::chrono::seconds(15));
        std::vector<std::string> out;
        for (const auto& m : sim.Moves()) out.push_back(m.token);
        return out;
    };
    ASSERT_EQ(tokens(1).size(), 1u);
    executor.Execute(direct, PATROL_EXEC_DIRECT);
    EXPECT_THAT(tokens(9), ::testing::ElementsAre("1", "9", "9", "1", "2", "1", "1", "2", "1"));
    const auto moves = sim.Moves();
    for (size_t i : {4, 5, 7, 8}) {  // one stay, at most one pass more, and the camera call
        EXPECT_GE(moves[i].seconds - moves[i - 1].seconds, 1.0) << "move " << i;
        EXPECT_LE(moves[i].seconds - moves[i - 1].seconds, 1.0 + 0.25 + 0.5) << "move " << i;
    }
    EXPECT_TRUE(
        WaitFor([&] { return guard.GetState() == GUARD_STATE_INTERVAL; }, std::chrono::seconds(3)));
    EXPECT_EQ(sim.Moves().size(), 9u);
    EXPECT_EQ(guard.Terminate(), 0);
}

// Patrol::Load drops what the camera no longer has, only when the camera's
// status lets it be asked.
TEST_F(OnSimulator, PresetSyncDropsWhatTheCameraNoLongerHasOnlyWhenOnline) {
    const std::string a = itos(onvif::PresetPosition("Attic_A"));
    const int id = StorePatrol(5, {5, 1, std::stoi(a), 2});
    const auto load = [id] {
        Patrol p;
        EXPECT_EQ(p.Load(id), 0);
        std::string loaded;
        PRESET_INFO info;
        for (int i = 0; p.GetPresetFromList(i, &info) == 0; ++i) {
            EXPECT_EQ(info.name, "p" + itos(info.position));
            loaded += itos(info.position) + " ";
        }
        return loaded;
    };
    sim.SetPresets({{"2", "Door"}, {"5", "Gate"}, {"Attic_A", "Attic"}, {"9", "Yard"}});
    const long before = sim.Requests();
    HostSetCamConnStatus(3, CAM_CONN_OFFLINE);
    EXPECT_EQ(load(), "5 1 " + a + " 2 ");
    EXPECT_EQ(sim.Requests(), before);  // not contacted
    HostSetCamConnStatus(3, CAM_CONN_ONLINE);
    EXPECT_EQ(load(), "5 " + a + " 2 ");
    // A camera with no presets left empties the patrol (one that fails to
    // answer is no empty list: the driver's and the store's tests).
    sim.SetPresets({});
    EXPECT_EQ(load(), "");
}

}  // namespace
