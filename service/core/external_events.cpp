// Events from outside the camera (see external_events.h).
#include "external_events.h"

#include <nlohmann/json.hpp>

namespace ptzd {

void ExternalEvents::Set(int camId, int event, bool active, int64_t wallUs) {
    if (event != 1 && event != 2) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        Event& e = events_[{camId, event}];
        if (e.changedUs != 0 && e.active == active) return;
        e.active = active;
        e.changedUs = wallUs;
        if (active) ++e.alarms;
        if (!active) e.lastTrueUs = wallUs;
        ++changes_;
    }
    if (wake_) wake_();
}

ExternalEvents::Event ExternalEvents::Get(int camId, int event) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = events_.find({camId, event});
    return it == events_.end() ? Event{} : it->second;
}

void ExternalEvents::Forget(int camId) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.erase({camId, 1});
    events_.erase({camId, 2});
}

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
    const std::string topic = source.substr(5);
    if (topic.empty() || topic.size() > 256) return "an MQTT topic has 1 to 256 characters";
    if (topic.find_first_of("+#") != std::string::npos || topic.find('\0') != std::string::npos)
        return "an event's MQTT topic names one topic: no + or # in it";
    return "";
}

std::optional<bool> EventPayload(const std::string& payload) {
    if (payload == "ON" || payload == "on" || payload == "true" || payload == "1") return true;
    if (payload == "OFF" || payload == "off" || payload == "false" || payload == "0") return false;
    const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_object() && j.contains("active") && j["active"].is_boolean())
        return j["active"].get<bool>();
    return std::nullopt;
}

}  // namespace ptzd
