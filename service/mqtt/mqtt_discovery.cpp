// Home Assistant's MQTT discovery (see mqtt_discovery.h).
#include "mqtt_discovery.h"

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "mqtt_words.h"

namespace ptzd {
namespace mqtt {

using nlohmann::json;

namespace {

// Makes the topic prefix fit in one discovery topic level: each byte that is not an ASCII letter
// or digit becomes '_', so "ptz/home" gives "ptz_home". The cast to unsigned char keeps isalnum
// defined for bytes above 127.
std::string Node(const std::string& prefix) {
    std::string node = prefix;
    for (char& c : node)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return node;
}

// What every entity of the camera shares: its device, and names.
struct Entities {
    // disc is the discovery prefix, node the prefix as Node made it, and prefix the raw one used
    // for the camera's own topics. out maps each config topic to its JSON payload.
    std::string disc, node, prefix;
    int camId;
    json device;
    std::map<std::string, std::string> out;

    // For camera 7 and what "stop", the object is "camera7_stop", the unique_id is
    // "<node>_camera7_stop" and the topic is "<disc>/button/<node>/camera7_stop/config". The node
    // in both keeps ids from bridges with other prefixes apart.
    void Add(const char* component, const std::string& what, const std::string& name, json config) {
        const std::string object = "camera" + std::to_string(camId) + "_" + what;
        config["name"] = name;
        config["unique_id"] = node + "_" + object;
        // The entity's id to be (Home Assistant reads "object_id" no more).
        config["default_entity_id"] = std::string(component) + "." + node + "_" + object;
        config["device"] = device;
        out[disc + "/" + component + "/" + node + "/" + object + "/config"] = config.dump();
    }
    std::string Topic(const char* leaf) const { return CameraTopic(prefix, camId, leaf); }
};

}  // namespace

std::map<std::string, std::string> DiscoveryConfigs(const std::string& discoveryPrefix,
                                                    const std::string& prefix,
                                                    const DiscoveryCamera& camera, bool image) {
    // The device stays an empty object until the next statement fills it, so that statement must
    // come before any Add copies it into a config.
    Entities e{discoveryPrefix, Node(prefix), prefix, camera.camId, json::object(), {}};
    const std::string id = std::to_string(camera.camId);
    // The one identifier shared by every entity groups them under a single device. An empty camera
    // name becomes "Camera <id>".
    e.device = {{"identifiers", json::array({e.node + "_camera" + id})},
                {"name", camera.name.empty() ? "Camera " + id : camera.name},
                {"manufacturer", "ptzpatrol"},
                {"model", "PTZ camera"}};
    const std::string state = e.Topic("state"), head = e.Topic("head");
    // Patrol names to ids for the select's command, and back for its state.
    json ids = json::object(), names = json::object(), options = json::array();
    for (const auto& p : camera.patrols) {
        const std::string label = p.second.empty() ? "Patrol " + std::to_string(p.first) : p.second;
        // The later patrol of a repeated label gets no option, no mapping and no Run button.
        if (ids.contains(label)) continue;  // two of one name: the first
        ids[label] = p.first;
        names[std::to_string(p.first)] = label;
        options.push_back(label);
        // Presses send the same body the select's template builds, e.g. {"patrol":12}.
        e.Add("button", "run" + std::to_string(p.first), "Run " + label,
              {{"command_topic", e.Topic("run")},
               {"payload_press", json{{"patrol", p.first}}.dump()}});
    }
    // A camera without patrols gets no select. Choosing "Night" when ids holds {"Night":12} sends
    // {"patrol": 12}. The state's run.patrol id maps back to its label, or to "" if unknown.
    if (!options.empty())
        e.Add("select", "patrol", "Patrol",
              {{"command_topic", e.Topic("run")},
               {"command_template", "{% set ids = " + ids.dump() + " %}{\"patrol\": {{ ids[value] }}}"},
               {"options", options},
               {"state_topic", state},
               {"value_template", "{% set names = " + names.dump() +
                                      " %}{{ names.get(value_json.run.patrol | string, \"\") }}"}});
    e.Add("button", "stop", "Stop", {{"command_topic", e.Topic("stop")}, {"payload_press", "{}"}});
    // The switch sends bare ON or OFF to the held topic. Its state is whether the state topic's
    // hold field is true.
    e.Add("switch", "hold", "Hold",
          {{"command_topic", e.Topic("held")},
           {"payload_on", "ON"},
           {"payload_off", "OFF"},
           {"state_topic", state},
           {"value_template", "{{ 'ON' if value_json.hold else 'OFF' }}"}});
    e.Add("sensor", "guard", "Guard", {{"state_topic", state}, {"value_template", "{{ value_json.guard }}"}});
    // Shows the head's preset name when present, else the preset number, else nothing.
    e.Add("sensor", "preset", "Preset",
          {{"state_topic", head},
           {"value_template", "{{ value_json.name if value_json.name else (value_json.preset or '') }}"}});
    e.Add("binary_sensor", "moving", "Moving",
          {{"state_topic", head},
           {"device_class", "moving"},
           {"value_template", "{{ 'ON' if value_json.state == 'moving' else 'OFF' }}"}});
    const char* which[2] = {"first", "second"};
    for (int i = 0; i < 2; ++i)
        e.Add("binary_sensor", "event" + std::to_string(i + 1), "Event " + std::to_string(i + 1),
              {{"state_topic", state},
               {"value_template",
                std::string("{{ 'ON' if value_json.events.") + which[i] + ".present else 'OFF' }}"}});
    // The image topic carries the JPEG bytes themselves, not a URL.
    if (image)
        e.Add("image", "snapshot", "Snapshot",
              {{"image_topic", e.Topic("snapshot")}, {"content_type", "image/jpeg"}});
    return e.out;
}

std::string DiscoveryFilter(const std::string& discoveryPrefix, const std::string& prefix) {
    // For example "homeassistant/+/ptz_home/+/config" matches every component and object under
    // this node.
    return discoveryPrefix + "/+/" + Node(prefix) + "/+/config";
}

// "ha/button/ptz/camera12_stop/config" gives 12: the discovery prefix is checked, the component
// level skipped, "/<node>/camera" required, and atoi stops at '_'. Any mismatch, or no digits,
// gives 0.
int DiscoveryCameraOf(const std::string& discoveryPrefix, const std::string& prefix,
                      const std::string& topic) {
    const std::string head = discoveryPrefix + "/";
    if (topic.rfind(head, 0) != 0) return 0;
    const size_t slash = topic.find('/', head.size());
    if (slash == std::string::npos) return 0;
    const std::string mid = "/" + Node(prefix) + "/camera";
    if (topic.compare(slash, mid.size(), mid) != 0) return 0;
    return atoi(topic.c_str() + slash + mid.size());
}

}  // namespace mqtt
}  // namespace ptzd
