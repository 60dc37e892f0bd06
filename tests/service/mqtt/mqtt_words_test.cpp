// What ptzpatrold reads from MQTT (broker URLs, event payloads, commands) and
// the discovery configs it announces, against Home Assistant's documented keys.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <set>

#include "service/mqtt/mqtt_bridge.h"
#include "service/mqtt/mqtt_discovery.h"
#include "service/mqtt/mqtt_words.h"

namespace {

using namespace ptzd::mqtt;
using nlohmann::json;

// A bracketed IPv6 host comes back without brackets, and mqtts sets tls; with no port given, 1883
// is used. The rejected URLs have a foreign scheme, an empty host, a port outside 1..65535, an
// empty or non-numeric port, or user info.
TEST(MqttWords, BrokerUrlsEventPayloadsAndCommands) {
    BrokerUrl u;
    std::string error;
    ASSERT_TRUE(ParseBrokerUrl("mqtts://[::1]:8884", &u, &error)) << error;
    EXPECT_TRUE(u.tls && u.host == "::1" && u.port == 8884);
    ASSERT_TRUE(ParseBrokerUrl("mqtt://broker.lan", &u, &error));
    EXPECT_TRUE(!u.tls && u.host == "broker.lan" && u.port == 1883);
    for (const char* bad : {"http://h:1", "mqtt://:1883", "mqtt://h:0", "mqtt://h:65536", "mqtt://h:",
                            "mqtt://u@h", "mqtt://h:12x"})
        EXPECT_FALSE(ParseBrokerUrl(bad, &u, &error)) << bad;

    // Case is ignored and surrounding whitespace trimmed. A JSON object is read by its boolean
    // active key alone, and other keys are ignored. Empty text, other words or numbers, a numeric
    // active and non-object JSON give no value.
    for (const char* on : {"ON", " true\n", "1", "{\"active\": true}"}) EXPECT_EQ(ParseEventPayload(on), true) << on;
    for (const char* off : {"off", "False", "0", "{\"active\":false,\"x\":1}"})
        EXPECT_EQ(ParseEventPayload(off), false) << off;
    for (const char* neither : {"", "2", "yes", "{\"active\": 1}", "[true]", "onn"})
        EXPECT_FALSE(ParseEventPayload(neither).has_value()) << neither;

    // Topics are <prefix>/camera/<id>/<verb>, and the payload becomes the JSON body.
    auto c = ParseCommand("p/q", "p/q/camera/12/run", "{\"patrol\": 3}");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->camId == 12 && c->kind == ptzd::RequestKind::kRun && c->body["patrol"] == 3);
    // A payload that is not JSON still yields a command, with error set, rather than none.
    c = ParseCommand("p/q", "p/q/camera/12/hold", "{seconds");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->error.empty());
    // ON on the held topic becomes a hold request lasting kSwitchHoldSeconds.
    c = ParseCommand("p/q", "p/q/camera/4/held", "ON");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->kind == ptzd::RequestKind::kHold && c->body["seconds"] == kSwitchHoldSeconds);
    // stop ignores its payload: the body is an empty object and no error is set.
    c = ParseCommand("p/q", "p/q/camera/4/stop", "anything");
    ASSERT_TRUE(c && c->error.empty() && c->body == json::object());
    // No command for a verb such as state, an id with a leading zero or not a number, a foreign
    // prefix, or an extra or missing segment.
    for (const char* other : {"p/q/camera/12/state", "p/q/camera/012/run", "p/q/camera/x/run",
                              "p/camera/1/run", "p/q/camera/1/run/x", "p/q/camera/1"})
        EXPECT_FALSE(ParseCommand("p/q", other, "{}")) << other;
}

// The keys Home Assistant's MQTT discovery documents for each component we
// announce (besides name, unique_id, default_entity_id and device), and those it requires.
// A move over between two reads of the head still shows as moving, then settled.
TEST(MqttWords, HeadStepsTellAMissedMove) {
    const json settled = HeadJson("settled", 9, "", "t"), moving = HeadJson("moving", 9, "", "t");
    // Settled with true after a settled read, or after none, gives moving then settled. After a
    // moving read, or with false, it gives settled alone.
    EXPECT_EQ(HeadSteps(settled, true, HeadJson("settled", 2, "", "s")), (std::vector<json>{moving, settled}));
    EXPECT_EQ(HeadSteps(settled, true, nullptr), (std::vector<json>{moving, settled}));
    EXPECT_EQ(HeadSteps(settled, true, moving), std::vector<json>{settled});  // its moving was seen
    EXPECT_EQ(HeadSteps(settled, false, HeadJson("settled", 2, "", "s")), std::vector<json>{settled});
    EXPECT_EQ(HeadSteps(HeadJson("unknown", 0, "", ""), true, settled).size(), 1u);
}

TEST(MqttDiscovery, ConfigsUseTheDocumentedKeys) {
    // Per component: the keys a config may carry, then those it must carry.
    const std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> schema = {
        {"select", {{"command_topic", "command_template", "options", "state_topic", "value_template"},
                    {"command_topic", "options"}}},
        {"button", {{"command_topic", "payload_press"}, {"command_topic"}}},
        {"switch", {{"command_topic", "payload_on", "payload_off", "state_topic", "value_template"},
                    {"command_topic"}}},
        {"sensor", {{"state_topic", "value_template"}, {"state_topic"}}},
        {"binary_sensor", {{"state_topic", "value_template", "device_class"}, {"state_topic"}}},
        {"image", {{"image_topic", "content_type"}, {"image_topic", "content_type"}}}};
    DiscoveryCamera cam{7, "Gate", {{3, "Tour"}, {5, "Night"}}};
    // true adds the snapshot image config, which the false call below leaves out.
    const auto configs = DiscoveryConfigs("ha", "ptz/site", cam, true);
    std::map<std::string, int> count;
    std::set<std::string> ids;
    for (const auto& entry : configs) {
        SCOPED_TRACE(entry.first);
        EXPECT_EQ(DiscoveryCameraOf("ha", "ptz/site", entry.first), 7);
        // The component is the segment after "ha/", e.g. select for
        // ha/select/ptz_site/camera7_patrol/config.
        const std::string component = entry.first.substr(3, entry.first.find('/', 3) - 3);
        // rfind at 0 tests the prefix: base topic ptz/site appears as node id ptz_site.
        EXPECT_EQ(entry.first.rfind("ha/" + component + "/ptz_site/camera7_", 0), 0u);
        ASSERT_EQ(schema.count(component), 1u);
        ++count[component];
        const json j = json::parse(entry.second);
        for (const auto& key : schema.at(component).second) EXPECT_TRUE(j.contains(key)) << key;
        const std::set<std::string> common = {"name", "unique_id", "default_entity_id", "device"};
        for (const auto& item : j.items())
            EXPECT_TRUE(schema.at(component).first.count(item.key()) + common.count(item.key()) > 0)
                << item.key();
        // insert returns false for a unique_id already seen, so a duplicate fails.
        EXPECT_TRUE(ids.insert(j["unique_id"].get<std::string>()).second);
        EXPECT_EQ(j["default_entity_id"], component + "." + j["unique_id"].get<std::string>());
        EXPECT_EQ(j["device"]["identifiers"], json::array({"ptz_site_camera7"}));
        EXPECT_EQ(j["device"]["name"], "Gate");
    }
    EXPECT_EQ(count, (std::map<std::string, int>{{"binary_sensor", 3}, {"button", 3}, {"image", 1},
                                                  {"select", 1}, {"sensor", 2}, {"switch", 1}}));
    const json select = json::parse(configs.at("ha/select/ptz_site/camera7_patrol/config"));
    EXPECT_EQ(select["options"], json::array({"Tour", "Night"}));
    EXPECT_EQ(select["command_topic"], "ptz/site/camera/7/run");
    EXPECT_EQ(json::parse(configs.at("ha/button/ptz_site/camera7_run5/config"))["payload_press"],
              "{\"patrol\":5}");
    // A patrol gone takes its button and its option with it.
    cam.patrols.pop_back();
    const auto fewer = DiscoveryConfigs("ha", "ptz/site", cam, false);
    EXPECT_EQ(fewer.count("ha/button/ptz_site/camera7_run5/config"), 0u);
    EXPECT_EQ(fewer.count("ha/image/ptz_site/camera7_snapshot/config"), 0u);
    // A config under another node id maps to camera 0.
    EXPECT_EQ(DiscoveryCameraOf("ha", "ptz/site", "ha/sensor/other/camera7_guard/config"), 0);
}

}  // namespace

namespace {

using ptzd::mqtt::ReadPasswordFile;

// The broker's password: the first line of a file only its owner may read.
TEST(MqttWords, PasswordFileOnlyItsOwnerMayRead) {
    const std::string path = ::testing::TempDir() + "/mqtt_words_test.pw";
    std::string password, error;
    for (mode_t mode : {0600, 0640}) {
        // The file is recreated each round, and chmod after writing sets the exact mode whatever
        // the umask; 0600 is accepted and 0640 refused.
        unlink(path.c_str());
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("s3cret\nsecond line\n", f);
        fclose(f);
        chmod(path.c_str(), mode);
        EXPECT_EQ(ReadPasswordFile(path, &password, &error), mode == 0600) << mode;
    }
    // The password is the first line, without its newline, from the 0600 round. The 0640 error
    // names the fix and does not contain the secret.
    EXPECT_EQ(password, "s3cret");
    EXPECT_NE(error.find("chmod 600"), std::string::npos);
    EXPECT_EQ(error.find("s3cret"), std::string::npos);
}

}  // namespace
