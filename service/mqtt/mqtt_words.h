// What ptzpatrold says and hears on MQTT, written down once: the broker's
// URL, the topics under the prefix, the retained state and head of a camera,
// the commands in and the payloads of event topics. Pure functions; the
// bridge (mqtt_bridge.h) and the tests use them alike.
//
// Topics under PREFIX (default "ptzpatrol"):
//   PREFIX/camera/<id>/state     retained: guard, run, hold, events, head, lastError
//   PREFIX/camera/<id>/head      retained: {"state", "preset", "name", "since"}
//   PREFIX/camera/<id>/run       in: {"patrol": P}
//   PREFIX/camera/<id>/stop      in: anything (read as {})
//   PREFIX/camera/<id>/hold      in: {"seconds": S}
//   PREFIX/camera/<id>/release   in: anything (read as {})
//   PREFIX/camera/<id>/held      in: ON (hold for an hour) / OFF (release): a switch's
//   PREFIX/camera/<id>/answer    out: what became of each command
//   PREFIX/instance/<name>/status  retained: online / offline (the last will)
#ifndef SERVICE_MQTT_MQTT_WORDS_H
#define SERVICE_MQTT_MQTT_WORDS_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace ptzd {
namespace mqtt {

struct BrokerUrl {
    bool tls = false;
    std::string host;
    int port = 0;  // 1883 for mqtt://, 8883 for mqtts:// unless given
};
// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] ([IPv6] in brackets); false:
// *error says what is wrong.
bool ParseBrokerUrl(const std::string& url, BrokerUrl* out, std::string* error);

// A prefix of topics: not empty, no wildcard, no leading or trailing '/'.
bool ValidPrefix(const std::string& prefix);

std::string CameraTopic(const std::string& prefix, int camId, const char* leaf);
std::string InstanceTopic(const std::string& prefix, const std::string& name);

// Whether an event topic's payload means active: ON/OFF, true/false, 1/0
// (case and surrounding blanks ignored), or a JSON object with a boolean
// "active". None: the payload means neither.
std::optional<bool> ParseEventPayload(const std::string& payload);

// A command read from a topic under the prefix. `body` is the payload read as
// JSON ({} when empty), for the API's schema of its kind to judge.
struct Command {
    int camId = 0;
    RequestKind kind = RequestKind::kRun;
    bool switched = false;  // from the hold switch: `body` made for its kind
    nlohmann::json body;
    std::string error;  // not "": the payload cannot be read (answered so)
};
// None: `topic` is no command topic under `prefix`.
std::optional<Command> ParseCommand(const std::string& prefix, const std::string& topic,
                                    const std::string& payload);
// The hold switch's hold: an hour.
constexpr int kSwitchHoldSeconds = 3600;

// The retained state of a camera from its status as its owner publishes it:
// the parts that change with what it does, never the time it was made (so
// the same state is the same bytes, whoever publishes it).
nlohmann::json StateOf(const nlohmann::json& status, const nlohmann::json& head);

// The head as published: {"state", "preset", "name", "since"}; `names` gives
// preset names by token ("" none).
nlohmann::json HeadJson(const std::string& state, int preset, const std::string& name,
                        const std::string& since);

// What to publish for the head `head` as just read: `missed` says changes
// came and went since the last read (a move over before it was seen), `last`
// is the latest head published or queued (null none). A head at rest at a
// preset after missed changes went there: its "moving" comes first (same
// "since"), unless `last` already says so.
std::vector<nlohmann::json> HeadSteps(const nlohmann::json& head, bool missed, const nlohmann::json& last);

}  // namespace mqtt
}  // namespace ptzd

#endif  // SERVICE_MQTT_MQTT_WORDS_H
