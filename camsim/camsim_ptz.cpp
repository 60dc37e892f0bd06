// camsim: the ONVIF PTZ service (SOAP 1.2): presets, moves to them, status.
#include <stdio.h>

#include <cstdlib>
#include <pugixml.hpp>

#include "camsim.h"
#include "camsim_soap.h"

namespace camsim {
namespace {

// The PTZ requests name a profile; it must be one with the PTZ unit.
const Profile* PtzProfile(pugi::xml_node request) {
    const Profile* p = FindProfile(ChildText(request, "ProfileToken"));
    return p && p->ptz ? p : nullptr;
}

SoapReply NoPtzProfile(State& state) {
    return Fault(state, 400, "env:Sender", "ter:InvalidArgVal", "Profile has no PTZ configuration");
}

// The PanTilt and Zoom elements of a position.
std::string PositionXml(const Position& at) {
    char xml[160];
    snprintf(xml, sizeof xml, "<tt:PanTilt x=\"%.4f\" y=\"%.4f\"/><tt:Zoom x=\"%.4f\"/>", at.pan,
             at.tilt, at.zoom);
    return xml;
}

SoapReply GetPresets(State& state, pugi::xml_node request) {
    if (!PtzProfile(request)) return NoPtzProfile(state);
    std::vector<Preset> presets;
    {
        std::lock_guard<std::mutex> lock(state.mu);
        presets = state.presets;
    }
    std::string inner = "<tptz:GetPresetsResponse>";
    for (const Preset& p : presets) {
        const std::string pos =
            "<tt:PTZPosition>" + PositionXml(PresetPosition(p.token)) + "</tt:PTZPosition>";
        // A preset with an empty token is listed without the attribute.
        inner += "<tptz:Preset";
        if (!p.token.empty()) inner += " token=\"" + Escape(p.token) + "\"";
        inner += "><tt:Name>" + Escape(p.name) + "</tt:Name>" + pos + "</tptz:Preset>";
    }
    return Envelope(inner + "</tptz:GetPresetsResponse>");
}

SoapReply GotoPreset(State& state, pugi::xml_node request) {
    if (!PtzProfile(request)) return NoPtzProfile(state);
    std::string token = ChildText(request, "PresetToken");
    static const bool quiet = getenv("CAMSIM_QUIET") != nullptr;
    if (!quiet) fprintf(stderr, "camsim: GotoPreset token=\"%s\"\n", token.c_str());
    if (!token.empty() && token == state.Fault("refuse"))
        return Fault(state, 500, "env:Receiver", "ter:Action", "Preset refused");
    std::lock_guard<std::mutex> lock(state.mu);
    bool known = false;
    for (const Preset& p : state.presets) known = known || (!token.empty() && p.token == token);
    if (!known) {
        SoapReply r;
        r.status = -1;  // built below, outside the lock
        r.body = token;
        return r;
    }
    state.moves.push_back({token, state.Now()});
    state.current = token;
    state.position = PresetPosition(token);
    return Envelope("<tptz:GotoPresetResponse/>");
}

SoapReply SetPreset(State& state, pugi::xml_node request) {
    if (!PtzProfile(request)) return NoPtzProfile(state);
    std::string token = ChildText(request, "PresetToken");
    std::string name = ChildText(request, "PresetName");
    std::lock_guard<std::mutex> lock(state.mu);
    if (!token.empty()) {
        for (Preset& p : state.presets)
            if (p.token == token) {
                if (!name.empty()) p.name = name;
                return Envelope("<tptz:SetPresetResponse><tptz:PresetToken>" + Escape(token) +
                                "</tptz:PresetToken></tptz:SetPresetResponse>");
            }
    } else {
        // New presets get the smallest free decimal token, as many cameras do.
        for (int n = 1;; ++n) {
            bool used = false;
            for (const Preset& p : state.presets) used = used || p.token == std::to_string(n);
            if (!used) {
                token = std::to_string(n);
                break;
            }
        }
    }
    if (name.empty()) name = "Preset " + token;
    state.presets.push_back({token, name});
    return Envelope("<tptz:SetPresetResponse><tptz:PresetToken>" + Escape(token) +
                    "</tptz:PresetToken></tptz:SetPresetResponse>");
}

SoapReply RemovePreset(State& state, pugi::xml_node request) {
    if (!PtzProfile(request)) return NoPtzProfile(state);
    std::string token = ChildText(request, "PresetToken");
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(state.mu);
        for (auto it = state.presets.begin(); it != state.presets.end(); ++it)
            if (it->token == token) {
                state.presets.erase(it);
                removed = true;
                break;
            }
    }
    if (!removed) return Fault(state, 400, "env:Sender", "ter:InvalidArgVal", "No such preset");
    return Envelope("<tptz:RemovePresetResponse/>");
}

SoapReply GetNodes() {
    return Envelope(
        "<tptz:GetNodesResponse><tptz:PTZNode token=\"PTZNode_1\" FixedHomePosition=\"false\">"
        "<tt:Name>PTZ</tt:Name><tt:SupportedPTZSpaces/><tt:MaximumNumberOfPresets>255"
        "</tt:MaximumNumberOfPresets><tt:HomeSupported>false</tt:HomeSupported>"
        "</tptz:PTZNode></tptz:GetNodesResponse>");
}

SoapReply GetStatus(State& state, pugi::xml_node request) {
    if (!PtzProfile(request)) return NoPtzProfile(state);
    Position at;
    {
        std::lock_guard<std::mutex> lock(state.mu);
        at = state.position;
    }
    return Envelope("<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position>" + PositionXml(at) +
                    "</tt:Position><tt:MoveStatus><tt:PanTilt>IDLE</tt:PanTilt><tt:Zoom>IDLE"
                    "</tt:Zoom></tt:MoveStatus></tptz:PTZStatus></tptz:GetStatusResponse>");
}

}  // namespace

SoapReply HandlePtz(State& state, const std::string& action, pugi::xml_node request) {
    if (action == "GetPresets") return GetPresets(state, request);
    if (action == "GotoPreset") {
        SoapReply r = GotoPreset(state, request);
        if (r.status == -1)
            return Fault(state, 400, "env:Sender", "ter:InvalidArgVal", "No such preset");
        return r;
    }
    if (action == "SetPreset") return SetPreset(state, request);
    if (action == "RemovePreset") return RemovePreset(state, request);
    if (action == "GetNodes") return GetNodes();
    if (action == "GetStatus") return GetStatus(state, request);
    return Fault(state, 500, "env:Receiver", "ter:ActionNotSupported", "Action not supported");
}

}  // namespace camsim
