// Snapshots from the camera simulator: every delivery of the image and the
// stream, Digest auth, faults, and the snapshot file through the camera layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include "camsim.h"
#include "host/http.h"
#include "hostlib/camera/onvif_camera.h"
#include "static_api.h"

namespace {

using Faults = std::vector<std::pair<std::string, std::string>>;

TEST(SnapshotCamSim, DeliveriesGiveTheSameImageAndFaultsFail) {
    CamSim sim;
    const auto fetch = [&](int type, const Faults& faults, const std::string& password) {
        sim.ClearFaults();
        for (const auto& f : faults) sim.SetFault(f.first, f.second);
        return FetchSnapshot(sim.Port(), type == 1 ? sim.SnapshotPath() : sim.MjpegPath(), type,
                             "admin", password);
    };
    const std::string reference = fetch(1, {}, "secret");
    ASSERT_GT(reference.size(), 100u);
    ASSERT_EQ(reference.substr(0, 2) + reference.substr(reference.size() - 2), "\xff\xd8\xff\xd9");
    struct Case {
        int type;
        Faults faults;
        bool ok;
        const char* password;
    } cases[] = {
        {1, {{"snapshot_delivery", "chunked"}}, true, "secret"},
        {1, {{"snapshot_delivery", "close"}}, true, "secret"},
        {2, {}, true, "secret"},                        // the stream's first frame
        {2, {{"drop_mid_body", "1"}}, true, "secret"},  // cut in frame 2: frame 1 is whole
        {1, {}, false, "wrong"},
        {2, {}, false, "wrong"},
        {1, {{"status", "404"}}, false, "secret"},
        {2, {{"status", "503"}}, false, "secret"},
        {1, {{"drop_mid_body", "1"}}, false, "secret"},
        {1, {{"drop_mid_body", "1"}, {"snapshot_delivery", "chunked"}}, false, "secret"},
        {1, {{"lie_length", "1"}}, false, "secret"},  // the body ends before its length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.faults) + " type " + std::to_string(c.type) + " " +
                     c.password);
        EXPECT_TRUE(fetch(c.type, c.faults, c.password) == (c.ok ? reference : "FAILED"));
    }
    // The stream's parts alternate with and without their own Content-Length.
    sim.ClearFaults();
    MultipartFetch reader("127.0.0.1", sim.Port(), sim.MjpegPath().c_str(), "admin", "secret", 10);
    for (int i = 0; i < 4; ++i) {
        unsigned int length = 0;
        char info[100];
        ASSERT_EQ(reader.NextPartInfo(length, info, sizeof info), 0);
        EXPECT_EQ(std::string(info).find("Content-Length") != std::string::npos, i % 2 == 0) << i;
        std::string part(length, '\0');
        ASSERT_EQ(reader.FetchContent(reinterpret_cast<unsigned char*>(&part[0]), length), 0);
        EXPECT_EQ(part.substr(0, 2) + part.substr(length - 2), "\xff\xd8\xff\xd9") << i;
    }
    // The snapshot file, through the camera layer's own control object; then
    // from a camera whose snapshot URI is its MJPEG stream (type 2: the file
    // holds the stream's first frame).
    const int id = 800000000 + getpid() % 100000;
    const std::string file = "/tmp/ov_snapshot_id_" + std::to_string(id) + ".jpg";
    Camera camera;
    camera.SetSettings(
        {id, "127.0.0.1", sim.Port(), "admin", "secret", "onvif", "", "1", "", "1920x1080"});
    for (const char* stream : {"", "1"}) {
        sim.SetFault("snapshot_stream", stream);
        onvif::ForgetCameras();
        ASSERT_EQ(SnapshotFileGet(&camera), 0);
        EXPECT_TRUE(FileContent(file) == reference) << stream;
    }
    EXPECT_EQ(SnapshotFileDelete(id), 0);
}

}  // namespace
