// Preset synchronisation end to end: a patrol stored in PostgreSQL, its
// camera a simulator reached through the ONVIF driver, Patrol::Load dropping
// what the camera no longer has.
#include <gtest/gtest.h>

#include "common/pg_test_util.h"
#include "hostlib/camera/onvif_camera.h"
#include "hostlib/camera/onvif_soap.h"
#include "hostlib/db/camera_status.h"
#include "patrol/patrol.h"
#include "support/camsim.h"

namespace {

// "sequence:position" of the patrol's stored presets after Patrol::Load,
// which must be the loaded patrol's presets too, names kept.
std::string Load(int id) {
    Patrol p;
    EXPECT_EQ(p.Load(id), 0);
    std::string loaded;
    PRESET_INFO info;
    for (int i = 0; p.GetPresetFromList(i, &info) == 0; ++i) {
        EXPECT_EQ(info.name, "p" + itos(info.position));
        loaded += itos(i) + ":" + itos(info.position) + " ";
    }
    EXPECT_EQ(
        pgtest::Column(
            "SELECT string_agg(sequence || ':' || position || ' ', '' ORDER BY sequence) AS s "
            "FROM patrol_preset WHERE patrolId = " +
                itos(id) + ";",
            "s")[0],
        loaded);
    return loaded;
}

TEST(PresetSync, LoadDropsPresetsTheCameraNoLongerHasOnlyWhenOnline) {
    pgtest::ResetTables();
    HostResetCamConnStatus();
    onvif::ForgetCameras();
    CamSim sim;
    pgtest::Exec(
        "INSERT INTO camera (id, host, port, username, password, vendor) VALUES (7, '127.0.0.1', " +
        itos(sim.Port()) + ", 'admin', 'secret', 'onvif');");
    const std::string a = itos(onvif::PresetPosition("Attic_A"));
    Patrol patrol(7, "tour", 5);
    for (int position : {5, 1, std::stoi(a), 2})
        patrol.AddPresetToList({position, "p" + itos(position)});
    ASSERT_EQ(patrol.Save(), 0);
    const int id = patrol.GetId();
    sim.SetPresets({{"2", "Door"}, {"5", "Gate"}, {"Attic_A", "Attic"}, {"9", "Yard"}});
    const long before = sim.Requests();
    HostSetCamConnStatus(7, CAM_CONN_OFFLINE);
    EXPECT_EQ(Load(id), "0:5 1:1 2:" + a + " 3:2 ");
    EXPECT_EQ(sim.Requests(), before);             // not contacted
    HostSetCamConnStatus(7, CAM_CONN_ONLINE_PTZ);  // 5 lets presets be read, as 1 does
    EXPECT_EQ(Load(id), "0:5 1:" + a + " 2:2 ");
    // A camera that cannot be reached is no empty list: the patrol stays.
    HostSetCamConnStatus(7, CAM_CONN_ONLINE);
    sim.SetFault("status", "500");
    EXPECT_EQ(Load(id), "0:5 1:" + a + " 2:2 ");
    // A camera with no presets left empties the patrol.
    sim.ClearFaults();
    sim.SetPresets({});
    EXPECT_EQ(Load(id), "");
}

}  // namespace
