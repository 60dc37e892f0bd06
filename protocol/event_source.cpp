// Event sources and MQTT event payloads (see event_source.h).
#include "event_source.h"

#include <nlohmann/json.hpp>

namespace ptzd {

// Matching is exact and case-sensitive. Any text that starts with "mqtt:" parses as kMqtt, "mqtt:"
// alone included; EventSourceProblem then rejects the empty topic.
std::optional<EventSourceKind> ParseEventSource(const std::string& source) {
    if (source == "onvif") return EventSourceKind::kOnvif;
    if (source == "webhook") return EventSourceKind::kWebhook;
    if (source == "none") return EventSourceKind::kNone;
    if (source.rfind("mqtt:", 0) == 0) return EventSourceKind::kMqtt;
    return std::nullopt;
}

std::string EventSourceProblem(const std::string& source) {
    const auto kind = ParseEventSource(source);
    if (!kind)
        return "'" + source.substr(0, 64) +
               "' is not an event source (onvif, mqtt:TOPIC, webhook or none)";
    if (*kind != EventSourceKind::kMqtt) return "";
    // Drops the 5-byte "mqtt:" prefix; the 256 limit counts bytes.
    const std::string topic = source.substr(5);
    if (topic.empty() || topic.size() > 256) return "an MQTT topic has 1 to 256 characters";
    if (topic.find_first_of("+#") != std::string::npos || topic.find('\0') != std::string::npos)
        return "an event's MQTT topic names one topic: no + or # in it";
    return "";
}

// Only these exact spellings count, so "On" or "TRUE" fall through to JSON. Text that is not JSON
// parses without an exception to a discarded value, which is not an object, so it gives nullopt,
// as does a non-boolean "active".
std::optional<bool> EventPayload(const std::string& payload) {
    if (payload == "ON" || payload == "on" || payload == "true" || payload == "1") return true;
    if (payload == "OFF" || payload == "off" || payload == "false" || payload == "0") return false;
    const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_object() && j.contains("active") && j["active"].is_boolean())
        return j["active"].get<bool>();
    return std::nullopt;
}

}  // namespace ptzd
