// What ptzpatrold says and hears on MQTT (see mqtt_words.h).
#include "mqtt_words.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace ptzd {
namespace mqtt {

using nlohmann::json;

namespace {

std::string Lower(std::string s) {
    // Going through unsigned char keeps bytes above 127 from reaching tolower as negative values.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    // An all-blank string gives "".
    return s.substr(b, e - b);
}

// The positive id `text` spells (digits only, no leading zero); 0 none.
int IdOf(const std::string& text) {
    // Nine digits at most keep atoi within int; a leading '0' refuses both "0" and "05", so 0 can
    // mean none; "12" gives 12, "12a" gives 0.
    if (text.empty() || text.size() > 9 || text[0] == '0') return 0;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return 0;
    return atoi(text.c_str());
}

}  // namespace

bool ParseBrokerUrl(const std::string& url, BrokerUrl* out, std::string* error) {
    // Built in a local and copied to *out only at the end, so *out is untouched on every failure.
    BrokerUrl u;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        u.tls = true;
    } else {
        *error = "the broker's URL must begin with mqtt:// or mqtts:// (not \"" + url + "\")";
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string port;
    // Bracketed IPv6: "[::1]:1884" gives host "::1" and port "1884"; anything after ']' but
    // ":PORT" is refused.
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            *error = "the broker's URL has an IPv6 address without its ']'";
            return false;
        }
        u.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                *error = "the broker's URL has something after its host that is no :PORT";
                return false;
            }
            port = rest.substr(close + 2);
        }
    } else {
        const size_t colon = rest.find(':');
        u.host = rest.substr(0, colon);
        // Without a colon the whole rest is the host and port stays "".
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (u.host.empty() || u.host.find_first_of("/@?#") != std::string::npos) {
        *error = "the broker's URL needs a host (mqtt://HOST:PORT), and nothing else";
        return false;
    }
    u.port = u.tls ? 8883 : 1883;
    if (!port.empty() || rest.back() == ':') {
        u.port = IdOf(port);
        if (u.port < 1 || u.port > 65535) {
            *error = "the broker's port must be a number from 1 to 65535 (not \"" + port + "\")";
            return false;
        }
    }
    *out = u;
    return true;
}

bool ValidPrefix(const std::string& prefix) {
    // No '#' or '+', no '/' at either end and no "//", so the prefix adds neither a wildcard nor
    // an empty level to the topics built on it.
    return !prefix.empty() && prefix.find_first_of("#+") == std::string::npos &&
           prefix.front() != '/' && prefix.back() != '/' && prefix.find("//") == std::string::npos;
}

std::string CameraTopic(const std::string& prefix, int camId, const char* leaf) {
    // Prefix "ptzpatrol", camera 3, leaf "state" gives "ptzpatrol/camera/3/state".
    return prefix + "/camera/" + std::to_string(camId) + "/" + leaf;
}

std::string InstanceTopic(const std::string& prefix, const std::string& name) {
    // A name's own '/', '+' and '#' would make another topic, or a filter.
    std::string safe = name;
    // "a/b+c" becomes "a_b_c"; names differing only in these characters then share a topic.
    std::replace_if(safe.begin(), safe.end(), [](char c) { return c == '/' || c == '+' || c == '#'; },
                    '_');
    return prefix + "/instance/" + safe + "/status";
}

std::optional<bool> ParseEventPayload(const std::string& payload) {
    // Words first: " On\n" is true, "0" false.
    const std::string word = Lower(Trim(payload));
    if (word == "on" || word == "true" || word == "1") return true;
    if (word == "off" || word == "false" || word == "0") return false;
    // Otherwise JSON, parsed without exceptions; bad text yields a discarded value, no object, so
    // none; {"active":"yes"} is none too.
    const json j = json::parse(payload, nullptr, false);
    if (j.is_object() && j.contains("active") && j["active"].is_boolean())
        return j["active"].get<bool>();
    return std::nullopt;
}

std::optional<Command> ParseCommand(const std::string& prefix, const std::string& topic,
                                    const std::string& payload) {
    const std::string head = prefix + "/camera/";
    if (topic.rfind(head, 0) != 0) return std::nullopt;
    // The leaf is all after the id's slash, so ".../3/run/x" gives leaf "run/x".
    const std::string rest = topic.substr(head.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    Command c;
    c.camId = IdOf(rest.substr(0, slash));
    const std::string leaf = rest.substr(slash + 1);
    // A missing, zero or non-numeric id means no command, whatever the leaf.
    if (c.camId == 0) return std::nullopt;
    // The switch always yields a command: ON holds for kSwitchHoldSeconds, OFF releases, anything
    // else sets error with body {} and kind left at its default.
    if (leaf == "held") {
        const std::optional<bool> on = ParseEventPayload(payload);
        c.switched = true;
        if (!on) {
            c.error = "the hold switch takes ON or OFF";
            c.body = json::object();
        } else {
            c.kind = *on ? RequestKind::kHold : RequestKind::kRelease;
            c.body = *on ? json{{"seconds", kSwitchHoldSeconds}} : json::object();
        }
        return c;
    }
    const std::optional<RequestKind> kind = ParseRequestKind(leaf);
    // Which leaves name a kind is ParseRequestKind's; others are no command.
    if (!kind) return std::nullopt;
    c.kind = *kind;
    // Stop and release carry nothing: whatever came is read as {}.
    if (c.kind == RequestKind::kStop || c.kind == RequestKind::kRelease || Trim(payload).empty()) {
        c.body = json::object();
        return c;
    }
    // Any JSON value is kept, a number or array too, for the kind's schema to judge; only
    // unparsable text sets error, with body {}.
    c.body = json::parse(payload, nullptr, false);
    if (c.body.is_discarded()) {
        c.body = json::object();
        c.error = "the payload is not JSON";
    }
    return c;
}

json StateOf(const json& status, const json& head) {
    // Missing keys take the defaults below, so a sparse status still gives the full shape; outcome
    // shrinks to its name, or null without an outcome object.
    const json run = status.value("run", json::object());
    json r = {{"running", run.value("running", false)},
              {"patrol", run.value("patrol", 0)},
              {"type", run.value("type", "none")},
              {"index", run.value("index", 0)},
              {"count", run.value("count", 0)},
              {"position", run.value("position", 0)},
              {"outcome", run.contains("outcome") && run["outcome"].is_object()
                              ? json(run["outcome"].value("name", ""))
                              : json(nullptr)}};
    json events = json::object();
    const json ev = status.value("events", json::object());
    // Both slots are always present, with state null and present false when missing.
    for (const char* which : {"first", "second"}) {
        const json e = ev.value(which, json::object());
        events[which] = {{"state", e.contains("state") ? e["state"] : json(nullptr)},
                         {"present", e.value("present", false)}};
    }
    // Only these keys are copied, so nothing else in status reaches the retained bytes.
    return {{"camera", status.value("camera", 0)},
            {"guard", status.value("guard", "none")},
            {"run", r},
            {"hold", status.value("hold", json(nullptr))},
            {"events", events},
            {"head", head},
            {"lastError", status.value("lastError", json(nullptr))}};
}

json HeadJson(const std::string& state, int preset, const std::string& name,
              const std::string& since) {
    // A preset of 0 or less, and an empty name or since, become null.
    return {{"state", state},
            {"preset", preset > 0 ? json(preset) : json(nullptr)},
            {"name", name.empty() ? json(nullptr) : json(name)},
            {"since", since.empty() ? json(nullptr) : json(since)}};
}

std::vector<json> HeadSteps(const json& head, bool missed, const json& last) {
    const std::string state = head.value("state", "");
    const json& preset = head["preset"];
    // told: last already said "moving" toward this same preset.
    const bool told = last.is_object() && last.value("state", "") == "moving" && last["preset"] == preset;
    // Only head alone unless changes were missed, head rests ("settled" or "stuck") at an integer
    // preset, and last has not said moving there.
    if (!missed || (state != "settled" && state != "stuck") || !preset.is_number_integer() || told)
        return {head};
    // The copy keeps preset, name and since; missed with head settled at 4 and last settled at 2
    // gives moving 4, then settled 4.
    json moving = head;
    moving["state"] = "moving";
    return {moving, head};
}

}  // namespace mqtt
}  // namespace ptzd
