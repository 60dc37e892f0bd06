// Where a camera's two events come from, as the camera table spells it
// (event1Source, event2Source), and what an MQTT event topic may carry:
// shared by the tool, the API and the service.
#ifndef PROTOCOL_EVENT_SOURCE_H
#define PROTOCOL_EVENT_SOURCE_H

#include <optional>
#include <string>

namespace ptzd {

// Where a camera's event comes from, as the camera table spells it
// (event1Source, event2Source).
enum class EventSourceKind { kOnvif, kMqtt, kWebhook, kNone };
// The kind of `source`; none for a spelling not known ("" included).
std::optional<EventSourceKind> ParseEventSource(const std::string& source);
// What is wrong with `source` for the table ("" nothing): onvif, webhook,
// none, or mqtt:TOPIC with a topic of 1 to 256 characters without wildcards.
std::string EventSourceProblem(const std::string& source);
// The payloads an MQTT event topic may carry: ON/OFF, true/false, 1/0, or a
// JSON object with a boolean "active". None: not one of these.
std::optional<bool> EventPayload(const std::string& payload);

}  // namespace ptzd

#endif  // PROTOCOL_EVENT_SOURCE_H
