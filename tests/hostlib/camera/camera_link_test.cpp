// How the driver and the host's HTTP client reach the simulator (which records
// what each request carried): Digest, Basic where allowed, HTTPS, pins.
#include "hostlib/http/camera_link.h"

#include <gtest/gtest.h>

#include <memory>

#include "host/camera.h"
#include "host/http.h"
#include "hostlib/camera/onvif_camera.h"
#include "support/camsim.h"
#include "support/process.h"

namespace {

const char* const kHost = "127.0.0.1";

bool PresetsRead(int port) {
    std::unique_ptr<CameraAPI, decltype(&releaseCameraAPI)> api(
        newCameraAPI(kHost, port, "admin", "secret", "onvif", "", ""), releaseCameraAPI);
    std::map<int, std::string> presets;
    return api->GetPresetList(presets) == 0 && !presets.empty();
}

int SnapshotStatus(int port) {
    OvHttpClient client(kHost, port, "/snapshot.jpg", "admin", "secret", 3);
    int status = 0;
    if (client.SendRequest(OV_HTTP_GET) != 0 || client.CheckResponse(status) != 0) return -1;
    return status;
}

// What a shell command prints, its line end dropped.
std::string Shell(const std::string& command) {
    Process shell({"sh", "-c", command + " | tr -d '\\n'"}, Process::kOut);
    return shell.Wait(std::chrono::seconds(20)) == 0 ? shell.Out() : "";
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class CameraLinks : public ::testing::Test {
protected:
    void SetUp() override { onvif::SetCallTimeoutMs(3000); }
    void TearDown() override {
        HostCameraLinksClear();
        HostCameraCaFileSet("", nullptr);
        onvif::ForgetCameras();
        Shell("rm -rf " + dir_);
    }
    // A self-signed certificate for 127.0.0.1 (dir_/NAME.pem, .key); its
    // SHA-256 as openssl prints it, lower case without colons.
    std::string MakeCert(const std::string& name) {
        const std::string base = dir_ + "/" + name;
        Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=camsim -addext "
              "subjectAltName=IP:127.0.0.1 -keyout " + base + ".key -out " + base + ".pem 2>/dev/null");
        std::string hex;
        for (char c : Shell("openssl x509 -noout -fingerprint -sha256 -in " + base + ".pem | cut -d= -f2"))
            if (c != ':') hex += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return hex;
    }
    CamSim::Options Tls(const std::string& name, int port = 0) {
        CamSim::Options o;
        o.tlsCert = dir_ + "/" + name + ".pem", o.tlsKey = dir_ + "/" + name + ".key", o.port = port;
        return o;
    }
    std::string dir_ = Shell("mktemp -d");
};

TEST_F(CameraLinks, DigestByDefaultBasicOnlyWhereAllowed) {
    CamSim digest;
    digest.SetFault("http_auth_only", "1");  // HTTP credentials needed on every call
    EXPECT_TRUE(PresetsRead(digest.Port()));
    EXPECT_EQ(SnapshotStatus(digest.Port()), 200);
    EXPECT_TRUE(Has(digest.Auth(), "Digest\nclear 0"));  // WS-Security sends a digest too

    CamSim::Options o;
    o.basicOnly = true;
    CamSim basic(o);
    basic.SetFault("http_auth_only", "1");
    const auto refused = [&] {
        return !PresetsRead(basic.Port()) &&
               onvif::LastDiagnosis().failure == onvif::Failure::kUnauthorized &&
               SnapshotStatus(basic.Port()) == 401 && !Has(basic.Auth(), "Basic") &&
               Has(basic.Auth(), "clear 0");
    };
    EXPECT_TRUE(refused());
    CameraLink allow;
    allow.allowBasic = true;
    HostCameraLinkNote(1, kHost, digest.Port(), allow);  // another port of the host
    EXPECT_TRUE(refused());

    HostCameraLinkNote(2, kHost, basic.Port(), allow);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(PresetsRead(basic.Port()));
    EXPECT_EQ(SnapshotStatus(basic.Port()), 200);
    onvif::ForgetCameras();  // new connections: challenged again
    EXPECT_TRUE(PresetsRead(basic.Port()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Has(basic.Auth(), "Basic"));
    // Said once for the camera, never with the password.
    EXPECT_EQ(log.find("HTTP Basic"), log.rfind("HTTP Basic")) << log;
    EXPECT_TRUE(Has(log, "127.0.0.1:" + std::to_string(basic.Port()))) << log;
    EXPECT_FALSE(Has(log, "secret"));
    HostCameraLinkNote(3, kHost, basic.Port(), CameraLink());  // a stricter record wins
    EXPECT_FALSE(PresetsRead(basic.Port()));
}

TEST_F(CameraLinks, HttpsTrustedByCaPinnedAndChangedRefused) {
    const std::string first = MakeCert("first"), second = MakeCert("second");
    auto sim = std::make_unique<CamSim>(Tls("first"));
    const int port = sim->Port();
    CameraLink link;
    link.https = true;
    HostCameraLinkNote(1, kHost, port, link);

    // Not verifiable: refused before any request, the fingerprint shown.
    EXPECT_FALSE(PresetsRead(port));
    EXPECT_TRUE(Has(onvif::LastDiagnosis().detail, "certificate not verified (SHA-256 " + first));
    EXPECT_EQ(sim->Auth(), "clear 0\n");

    ASSERT_EQ(HostCameraCaFileSet(dir_ + "/first.pem", nullptr), 0);
    EXPECT_TRUE(PresetsRead(port));
    EXPECT_EQ(SnapshotStatus(port), 200);
    ASSERT_EQ(HostCameraCaFileSet("", nullptr), 0);

    ASSERT_EQ(HostCameraFetchCertSha256(kHost, port, 3000, &link.certSha256, nullptr), 0);
    EXPECT_EQ(link.certSha256, first);
    HostCameraLinkNote(1, kHost, port, link);
    onvif::ForgetCameras();
    EXPECT_TRUE(PresetsRead(port));
    EXPECT_EQ(SnapshotStatus(port), 200);

    // The camera comes back with another certificate: nothing is sent to it.
    sim.reset();
    onvif::ForgetCameras();
    sim = std::make_unique<CamSim>(Tls("second", port));
    EXPECT_FALSE(PresetsRead(port));
    EXPECT_TRUE(Has(onvif::LastDiagnosis().detail,
                    "certificate changed: pinned " + first + ", presented " + second));
    EXPECT_EQ(sim->Auth(), "clear 0\n");
}

}  // namespace
