// How cameras are reached, against the simulator: Digest by default and the
// password never in clear (the simulator records what it received), Basic
// only where the record allows it; HTTPS verified against a CA file, or a
// pinned certificate, and a changed certificate refused before anything is
// sent, naming both fingerprints. The ONVIF driver and the host's HTTP
// client (snapshots) alike.
#include "hostlib/http/camera_link.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "host/camera.h"
#include "host/http.h"
#include "hostlib/camera/onvif_camera.h"
#include "support/camsim.h"

namespace {

using Api = std::unique_ptr<CameraAPI, decltype(&releaseCameraAPI)>;

const char* const kHost = "127.0.0.1";

Api Onvif(int port) {
    return Api(newCameraAPI(kHost, port, "admin", "secret", "onvif", "", ""), releaseCameraAPI);
}

bool PresetsRead(int port) {
    std::map<int, std::string> presets;
    return Onvif(port)->GetPresetList(presets) == 0 && !presets.empty();
}

int SnapshotStatus(int port) {
    OvHttpClient client(kHost, port, "/snapshot.jpg", "admin", "secret", 3);
    int status = 0;
    if (client.SendRequest(OV_HTTP_GET) != 0 || client.CheckResponse(status) != 0) return -1;
    return status;
}

// The output of a shell command, its last line end dropped.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class CameraLinks : public ::testing::Test {
protected:
    void SetUp() override {
        onvif::ForgetCameras();
        onvif::SetCallTimeoutMs(3000);
        HostCameraLinksClear();
        ASSERT_EQ(HostCameraCaFileSet("", nullptr), 0);
        char dir[] = "/tmp/camlinkXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        HostCameraLinksClear();
        HostCameraCaFileSet("", nullptr);
        Shell("rm -rf " + dir_);
    }
    // A self-signed certificate for 127.0.0.1 (and its key) named `name`;
    // its SHA-256 fingerprint as openssl prints it, lower case, no colons.
    std::string MakeCert(const std::string& name) {
        const std::string base = dir_ + "/" + name;
        Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=camsim -addext "
            "subjectAltName=IP:127.0.0.1 -keyout " + base + ".key -out " + base +
            ".pem 2>/dev/null");
        std::string fp = Shell("openssl x509 -noout -fingerprint -sha256 -in " + base + ".pem");
        std::string hex;
        for (char c : fp.substr(fp.find('=') + 1))
            if (c != ':') hex += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return hex;
    }
    CamSim::Options Tls(const std::string& name, int port = 0) {
        CamSim::Options o;
        o.tlsCert = dir_ + "/" + name + ".pem";
        o.tlsKey = dir_ + "/" + name + ".key";
        o.port = port;
        return o;
    }
    std::string dir_;
};

TEST_F(CameraLinks, DigestByDefaultBasicOnlyWhereAllowed) {
    CamSim digest;
    digest.SetFault("http_auth_only", "1");  // HTTP credentials needed on every call
    EXPECT_TRUE(PresetsRead(digest.Port()));
    EXPECT_EQ(SnapshotStatus(digest.Port()), 200);
    const std::string seen = digest.Auth();
    EXPECT_NE(seen.find("Digest"), std::string::npos);
    EXPECT_EQ(seen.find("Basic"), std::string::npos);
    EXPECT_NE(seen.find("clear 0"), std::string::npos) << seen;  // WS-Security: digest too

    CamSim::Options o;
    o.basicOnly = true;
    CamSim basic(o);
    basic.SetFault("http_auth_only", "1");
    EXPECT_FALSE(PresetsRead(basic.Port()));
    EXPECT_EQ(onvif::LastDiagnosis().failure, onvif::Failure::kUnauthorized);
    EXPECT_EQ(SnapshotStatus(basic.Port()), 401);
    EXPECT_EQ(basic.Auth().find("Basic"), std::string::npos) << basic.Auth();
    EXPECT_NE(basic.Auth().find("clear 0"), std::string::npos);

    // A record at another port of the host allows nothing at this one.
    CameraLink allow;
    allow.allowBasic = true;
    HostCameraLinkNote(1, kHost, digest.Port(), allow);
    EXPECT_FALSE(PresetsRead(basic.Port()));
    HostCameraLinkNote(2, kHost, basic.Port(), allow);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(PresetsRead(basic.Port()));
    EXPECT_EQ(SnapshotStatus(basic.Port()), 200);
    onvif::ForgetCameras();  // new connections: challenged again
    EXPECT_TRUE(PresetsRead(basic.Port()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(basic.Auth().find("Basic"), std::string::npos);
    // Said once for the camera, and never with the password.
    EXPECT_EQ(log.find("HTTP Basic"), log.rfind("HTTP Basic")) << log;
    EXPECT_NE(log.find("127.0.0.1:" + std::to_string(basic.Port())), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos);
    // A second record of the same camera that does not allow it wins.
    HostCameraLinkNote(3, kHost, basic.Port(), CameraLink());
    EXPECT_FALSE(PresetsRead(basic.Port()));
}

TEST_F(CameraLinks, HttpsTrustedByCaPinnedAndChangedRefused) {
    const std::string first = MakeCert("first"), second = MakeCert("second");
    ASSERT_EQ(first.size(), 64u);
    ASSERT_NE(first, second);
    auto sim = std::make_unique<CamSim>(Tls("first"));
    const int port = sim->Port();
    CameraLink link;
    link.https = true;
    HostCameraLinkNote(1, kHost, port, link);

    // Not verifiable: refused before any request, the fingerprint shown.
    EXPECT_FALSE(PresetsRead(port));
    EXPECT_NE(onvif::LastDiagnosis().detail.find("certificate not verified (SHA-256 " + first),
              std::string::npos)
        << onvif::LastDiagnosis().detail;
    EXPECT_EQ(SnapshotStatus(port), -1);
    EXPECT_EQ(sim->Auth(), "clear 0\n");

    ASSERT_EQ(HostCameraCaFileSet(dir_ + "/first.pem", nullptr), 0);
    EXPECT_TRUE(PresetsRead(port));
    EXPECT_EQ(SnapshotStatus(port), 200);
    ASSERT_EQ(HostCameraCaFileSet("", nullptr), 0);

    std::string fetched;
    ASSERT_EQ(HostCameraFetchCertSha256(kHost, port, 3000, &fetched, nullptr), 0);
    EXPECT_EQ(fetched, first);
    link.certSha256 = fetched;
    HostCameraLinkNote(1, kHost, port, link);
    onvif::ForgetCameras();
    EXPECT_TRUE(PresetsRead(port));
    EXPECT_EQ(SnapshotStatus(port), 200);

    // The camera comes back with another certificate: nothing is sent to it.
    sim.reset();
    onvif::ForgetCameras();
    sim = std::make_unique<CamSim>(Tls("second", port));
    EXPECT_FALSE(PresetsRead(port));
    EXPECT_NE(onvif::LastDiagnosis().detail.find("certificate changed: pinned " + first +
                                                 ", presented " + second),
              std::string::npos)
        << onvif::LastDiagnosis().detail;
    EXPECT_EQ(SnapshotStatus(port), -1);
    EXPECT_EQ(sim->Auth(), "clear 0\n");
}

}  // namespace
