// The tool over TLS: status --daemon over HTTPS with a token, and cameras
// reached over HTTPS (trusted, pinned) or with Basic only where allowed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/pg_test_util.h"
#include "support/camsim.h"
#include "tool_util.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One row of the status table below: the arguments for RunTool, the exit code expected and a
// fragment that stderr must contain; an empty fragment matches any stderr.
struct Case {
    std::string args, env;
    int code;
    std::string says;
};

// Each test starts from empty tables, so camera ids and the rows read back from the camera table
// come only from what the test itself adds.
class ToolTls : public ::testing::Test {
protected:
    void SetUp() override { pgtest::ResetTables(); }
    // Adds a plain-HTTP camera that points at the simulator sim_, with its password given through
    // the environment, and returns the id that NewId yields.
    std::string AddCamera() {
        return NewId("camera add --host 127.0.0.1 --user admin --port " +
                         std::to_string(sim_.Port()),
                     "PTZ_CAMERA_PASSWORD=secret");
    }
    CamSim sim_;
};

// status --daemon over HTTPS with a certificate made here and a token;
// refused unverified, without the token, with a short token, and in clear
// off loopback; the token never printed.
TEST_F(ToolTls, StatusOverHttpsWithTheToken) {
    // The key path comes from KeyFile with empty contents, and openssl writes the key into it; the
    // certificate goes into the test's temp directory.
    const std::string crt = ::testing::TempDir() + "/tool_tls.crt", key = KeyFile("tls", "");
    // A self-signed certificate for one day whose subjectAltName is the IP the tool dials, so a
    // tool given this same file as --ca-file can verify the daemon.
    Process openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                     "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                     "-keyout", key, "-out", crt},
                    Process::kOut | Process::kErr);
    // openssl's stderr is shown if it fails, since every later step needs the certificate.
    ASSERT_EQ(openssl.Wait(30s), 0) << openssl.Err();
    // The token is longer than 32 characters; the check at the end of the loop looks for its tail
    // in every output.
    const std::string token = "tool-test-token-0123456789abcdefghij";
    const std::string file = KeyFile("daemon_token", token + "\n");
    // Listening on port 0 lets the kernel choose a free port; the daemon's first output line names
    // the address it got.
    Process daemon({PTZPATROLD_BINARY, "--listen", "127.0.0.1:0", "--tls-cert", crt, "--tls-key",
                    key, "--token-file", file},
                   Process::kOut);
    const std::string line = daemon.ReadLine(10s);
    const std::string https = "status --daemon https://127.0.0.1:" +
                              std::to_string(std::stoi(line.substr(line.rfind(':') + 1)));
    // In order: verified with the token succeeds; no --ca-file fails on the certificate; no token
    // fails naming --token-file; a 16-character token is refused; a plain connection off loopback
    // is refused.
    for (const Case& c : std::vector<Case>{
             {https + " --ca-file " + crt + " --token-file " + file, "", 0, ""},
             {https + " --token-file " + file, "", 75, "certificate"},
             {https + " --ca-file " + crt, "", 79, "--token-file"},
             {https + " --ca-file " + crt + " --token-file " + KeyFile("short", "0123456789abcdef"),
              "", 66, "at least 32 characters"},
             {"status --daemon 0.0.0.0:1 --token-file " + file, "", 64, "in clear to 0.0.0.0"}}) {
        const Result r = RunTool(c.args);
        EXPECT_EQ(r.code, c.code) << c.args;
        EXPECT_THAT(r.err, HasSubstr(c.says));
        // The short token's contents lack the tail searched for, so this checks only that the
        // daemon token never reaches stdout or stderr.
        EXPECT_THAT(r.err + r.out, ::testing::Not(HasSubstr("0123456789abcdefghij")));
    }
}

// An HTTPS camera refused until 'camera trust --yes' pins its certificate;
// --allow-basic noted in the record (what it does: tests/hostlib/camera).
TEST_F(ToolTls, HttpsCamerasTrustedAndBasicOnlyWhereAllowed) {
    // The process id in the name keeps parallel test runs from sharing the key and certificate
    // files.
    const std::string dir = testing::TempDir() + "camtls" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
                      "-subj /CN=cam -keyout " + dir + "/c.key -out " + dir + "/c.pem 2>/dev/null").c_str()),
              0);
    CamSim::Options o;
    o.tlsCert = dir + "/c.pem", o.tlsKey = dir + "/c.key";
    // A second simulator that serves HTTPS with that key pair; sim_ from the fixture stays plain
    // HTTP.
    CamSim tls(o);
    const std::string cam = NewId("camera add --https --host 127.0.0.1 --user admin --port " +
                                  std::to_string(tls.Port()), "PTZ_CAMERA_PASSWORD=secret");
    // Before any pin, fetching presets fails and the message shows the fingerprint the camera
    // presented.
    EXPECT_THAT(RunTool("presets " + cam).err, HasSubstr("certificate not verified (SHA-256 "));
    // Without --yes, trust only reports and writes nothing, so presets still fails afterwards.
    Result r = RunTool("camera trust " + cam);
    EXPECT_THAT(r.out, HasSubstr("none pinned); run again with --yes"));
    EXPECT_EQ(RunTool("presets " + cam).code, 76);
    r = RunTool("camera trust " + cam + " --yes");
    // The stored fingerprint must be 64 characters long, the length of a SHA-256 digest in hex,
    // and it must be the one the tool printed.
    const auto pinned = pgtest::Column("SELECT certSha256 FROM camera;", "certsha256");
    EXPECT_THAT(r.out, HasSubstr("pinned to SHA-256 " + pinned.at(0)));
    EXPECT_EQ(pinned[0].size(), 64u);
    EXPECT_EQ(RunTool("presets " + cam).code, 0);
    // The plain camera added here becomes the second row of the camera table.
    EXPECT_EQ(RunTool("camera trust " + AddCamera()).code, 64);  // plain HTTP: nothing to pin
    // A --camera-ca-file that cannot be read makes even the pinned camera fail.
    EXPECT_EQ(RunTool("--camera-ca-file /nonexistent/ca presets " + cam).code, 66);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    NewId("camera add --allow-basic --host 127.0.0.1 --port 1");
    // In id order the rows are: the HTTPS camera, the plain one from AddCamera and the
    // --allow-basic one. Only the last has allowBasic set.
    EXPECT_EQ(pgtest::Column("SELECT allowBasic::int FROM camera ORDER BY id;", "allowbasic"),
              (std::vector<std::string>{"0", "0", "1"}));
}

}  // namespace
