// Snapshots from the camera simulator: deliveries of the image and the stream
// (whose parts alternate with and without their own Content-Length), Digest
// auth, faults, and the snapshot file through the camera layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include "camsim.h"
#include "hostlib/camera/onvif_camera.h"
#include "static_api.h"

namespace {

TEST(SnapshotCamSim, DeliveriesGiveTheSameImageAndFaultsFail) {
    CamSim sim;
    const auto fetch = [&](int type, const std::string& fault,
                           const std::string& password = "secret") {
        sim.SetFaults(fault);
        return FetchSnapshot(sim.Port(), type == 1 ? sim.SnapshotPath() : sim.MjpegPath(), type,
                             "admin", password);
    };
    const std::string image = fetch(1, "");
    ASSERT_EQ(image.substr(0, 2) + image.substr(image.size() - 2), "\xff\xd8\xff\xd9");
    // clang-format off
    for (const auto& [type, fault] : std::vector<std::pair<int, std::string>>{
             {1, "snapshot_delivery=chunked"}, {1, "snapshot_delivery=close"}, {2, ""},
             {2, "drop_mid_body=1"}}) {  // cut in frame 2: frame 1 is whole
        EXPECT_TRUE(fetch(type, fault) == image) << type << " " << fault;
    }
    for (const auto& [type, fault] : std::vector<std::pair<int, std::string>>{
             {1, "status=404"}, {2, "status=503"}, {1, "drop_mid_body=1"}, {1, "lie_length=1"}}) {
        EXPECT_EQ(fetch(type, fault), "FAILED") << type << " " << fault;
    }
    // clang-format on
    EXPECT_EQ(fetch(1, "", "wrong") + fetch(2, "", "wrong"), "FAILEDFAILED");
    // The snapshot file, through the camera layer's own control object; then
    // from a camera whose snapshot URI is its MJPEG stream (type 2: the file
    // holds the stream's first frame).
    const int id = 800000000 + getpid() % 100000;
    Camera camera;
    camera.SetSettings(
        {id, "127.0.0.1", sim.Port(), "admin", "secret", "onvif", "", "1", "", "1920x1080"});
    for (const char* stream : {"", "1"}) {
        sim.SetFault("snapshot_stream", stream);
        onvif::ForgetCameras();
        ASSERT_EQ(SnapshotFileGet(&camera), 0);
        EXPECT_TRUE(FileContent("/tmp/ov_snapshot_id_" + std::to_string(id) + ".jpg") == image)
            << stream;
    }
    EXPECT_EQ(SnapshotFileDelete(id), 0);
}

}  // namespace
