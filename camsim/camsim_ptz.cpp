// camsim: the ONVIF PTZ service (SOAP 1.2): presets, moves to them, status,
// moves by velocity, by offset and to a position, the node's spaces.
#include <stdio.h>

#include <cmath>
#include <cstdlib>
#include <pugixml.hpp>

#include "camsim.h"
#include "camsim_soap.h"

namespace camsim {
namespace {

// The PTZ requests name a profile; it must be one with the PTZ unit.
const Profile* PtzProfile(pugi::xml_node request) {
    // Null when the token names no profile or one without `ptz`.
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

// The PanTilt x, y and Zoom x of a vector element (Speed, Velocity,
// Translation, Position); each left out keeps its value in `dflt`.
Position Vector(pugi::xml_node v, Position dflt) {
    // A missing attribute yields NAN, so it and any non-finite value leave the default in place.
    const auto read = [](pugi::xml_attribute a, double& out) {
        const double x = a.as_double(NAN);
        if (a && std::isfinite(x)) out = x;
    };
    read(Child(v, "PanTilt").attribute("x"), dflt.pan);
    read(Child(v, "PanTilt").attribute("y"), dflt.tilt);
    read(Child(v, "Zoom").attribute("x"), dflt.zoom);
    return dflt;
}

// Seconds of an xs:duration "PT[nH][nM][n[.n]S]"; `dflt` when unreadable.
double Duration(const std::string& text, double dflt) {
    // Needs "PT" and at least a number and a unit, e.g. "PT5S" gives 5.
    if (text.rfind("PT", 0) != 0 || text.size() < 4) return dflt;
    double total = 0;
    const char* p = text.c_str() + 2;
    // Each number must be followed by H, M or S, in any order and repeatable: "PT1M30S" gives
    // 60+30 = 90 and "PT1.5H" gives 5400; a negative number or any other letter yields `dflt`.
    while (*p) {
        char* end = nullptr;
        const double n = strtod(p, &end);
        if (end == p || !std::isfinite(n) || n < 0) return dflt;
        if (*end == 'H') total += n * 3600;
        else if (*end == 'M') total += n * 60;
        else if (*end == 'S') total += n;
        else return dflt;
        p = end + 1;
    }
    return total;
}

SoapReply GetPresets(State& state, pugi::xml_node request) {
    if (!PtzProfile(request)) return NoPtzProfile(state);
    std::vector<Preset> presets;
    {
        std::lock_guard<std::mutex> lock(state.mu);
        // Copied under the lock, with each position worked out by PresetAt, so the XML is built
        // without holding it.
        presets = state.presets;
        for (Preset& p : presets) p.at = PresetAt(state, p.token);
    }
    std::string inner = "<tptz:GetPresetsResponse>";
    for (const Preset& p : presets) {
        const std::string pos = "<tt:PTZPosition>" + PositionXml(p.at) + "</tt:PTZPosition>";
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
    // The environment is read once, on the first call.
    static const bool quiet = getenv("CAMSIM_QUIET") != nullptr;
    if (!quiet) fprintf(stderr, "camsim: GotoPreset token=\"%s\"\n", token.c_str());
    // An empty token never matches the "refuse" fault, so it falls through to the unknown-preset
    // check.
    if (!token.empty() && token == state.Fault("refuse"))
        return Fault(state, 500, "env:Receiver", "ter:Action", "Preset refused");
    std::lock_guard<std::mutex> lock(state.mu);
    bool known = false;
    // An empty token is never known, even if a stored preset has one.
    for (const Preset& p : state.presets) known = known || (!token.empty() && p.token == token);
    // HandlePtz turns status -1 into the "No such preset" fault.
    if (!known) {
        SoapReply r;
        r.status = -1;  // built below, outside the lock
        r.body = token;
        return r;
    }
    // The move is logged with its time and the preset becomes current before the head starts.
    state.moves.push_back({token, state.Now()});
    state.current = token;
    // Each axis missing from Speed moves at 1.
    const Position speed = Vector(Child(request, "Speed"), Position{1, 1, 1});
    HeadMoveTo(state, PresetAt(state, token), speed.pan, speed.tilt, speed.zoom);
    return Envelope("<tptz:GotoPresetResponse/>");
}

SoapReply SetPreset(State& state, pugi::xml_node request) {
    if (!PtzProfile(request)) return NoPtzProfile(state);
    std::string token = ChildText(request, "PresetToken");
    std::string name = ChildText(request, "PresetName");
    std::lock_guard<std::mutex> lock(state.mu);
    // A named token that exists is updated in place: the name only if one is given, the position
    // to where the head is now. A named token that does not exist falls through and is created
    // under that token.
    if (!token.empty()) {
        for (Preset& p : state.presets)
            if (p.token == token) {
                if (!name.empty()) p.name = name;
                p.placed = true;
                p.at = HeadAt(state, state.Now());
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
    // E.g. "Preset 3".
    if (name.empty()) name = "Preset " + token;
    Preset made{token, name, true, HeadAt(state, state.Now())};
    state.presets.push_back(made);
    return Envelope("<tptz:SetPresetResponse><tptz:PresetToken>" + Escape(token) +
                    "</tptz:PresetToken></tptz:SetPresetResponse>");
}

SoapReply RemovePreset(State& state, pugi::xml_node request) {
    if (!PtzProfile(request)) return NoPtzProfile(state);
    std::string token = ChildText(request, "PresetToken");
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(state.mu);
        // Only the first preset with a matching token is removed; an empty token matches a preset
        // whose token is empty.
        for (auto it = state.presets.begin(); it != state.presets.end(); ++it)
            if (it->token == token) {
                state.presets.erase(it);
                removed = true;
                break;
            }
    }
    // The fault is built after the lock is released.
    if (!removed) return Fault(state, 400, "env:Sender", "ter:InvalidArgVal", "No such preset");
    return Envelope("<tptz:RemovePresetResponse/>");
}

// The spaces the node supports: all, or those the "ptz_spaces" fault names
// ("absolute,relative,continuous,speed", any of them).
bool Supports(State& state, const char* space) {
    const std::string only = state.Fault("ptz_spaces");
    // Wrapping both sides in commas matches whole names only, e.g. "absolute,speed" becomes
    // ",absolute,speed," and ",relative," is not found in it. An empty fault means every space.
    return only.empty() || ("," + only + ",").find(std::string(",") + space + ",") !=
                               std::string::npos;
}

std::string Space(const char* element, const char* uri, bool zoom) {
    // Zoom spaces have a single X axis from 0 to 1; pan-tilt spaces have X and Y from -1 to 1.
    const std::string range = zoom ? "<tt:XRange><tt:Min>0</tt:Min><tt:Max>1</tt:Max></tt:XRange>"
                                   : "<tt:XRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:XRange>"
                                     "<tt:YRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:YRange>";
    return std::string("<tt:") + element + "><tt:URI>http://www.onvif.org/ver10/tptz/" + uri +
           "</tt:URI>" + range + "</tt:" + element + ">";
}

SoapReply GetNodes(State& state) {
    std::string spaces;
    if (Supports(state, "absolute"))
        spaces += Space("AbsolutePanTiltPositionSpace", "PanTiltSpaces/PositionGenericSpace", false) +
                  Space("AbsoluteZoomPositionSpace", "ZoomSpaces/PositionGenericSpace", true);
    if (Supports(state, "relative"))
        spaces +=
            Space("RelativePanTiltTranslationSpace", "PanTiltSpaces/TranslationGenericSpace", false) +
            Space("RelativeZoomTranslationSpace", "ZoomSpaces/TranslationGenericSpace", true);
    if (Supports(state, "continuous"))
        spaces +=
            Space("ContinuousPanTiltVelocitySpace", "PanTiltSpaces/VelocityGenericSpace", false) +
            Space("ContinuousZoomVelocitySpace", "ZoomSpaces/VelocityGenericSpace", true);
    if (Supports(state, "speed"))
        spaces += Space("PanTiltSpeedSpace", "PanTiltSpaces/GenericSpeedSpace", true) +
                  Space("ZoomSpeedSpace", "ZoomSpaces/ZoomGenericSpeedSpace", true);
    return Envelope(
        "<tptz:GetNodesResponse><tptz:PTZNode token=\"PTZNode_1\" FixedHomePosition=\"false\">"
        "<tt:Name>PTZ</tt:Name><tt:SupportedPTZSpaces>" + spaces + "</tt:SupportedPTZSpaces>"
        "<tt:MaximumNumberOfPresets>255</tt:MaximumNumberOfPresets><tt:HomeSupported>false"
        "</tt:HomeSupported></tptz:PTZNode></tptz:GetNodesResponse>");
}

// MoveStatus as the camera tells it: the truth, unless the head fault says
// "always-moving" or "idle-at-once".
const char* MoveStatus(State& state, bool moving) {
    const std::string fault = state.Fault("head");
    if (fault == "always-moving") return "MOVING";
    if (fault == "idle-at-once") return "IDLE";
    return moving ? "MOVING" : "IDLE";
}

SoapReply GetStatus(State& state, pugi::xml_node request) {
    if (!PtzProfile(request)) return NoPtzProfile(state);
    Position at;
    bool moving;
    {
        std::lock_guard<std::mutex> lock(state.mu);
        // One `now` serves both calls, so position and moving flag describe the same instant.
        const double now = state.Now();
        at = HeadAt(state, now);
        moving = HeadMoving(state, now);
    }
    // The same status is given for PanTilt and Zoom.
    const std::string status = MoveStatus(state, moving);
    return Envelope("<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position>" + PositionXml(at) +
                    "</tt:Position><tt:MoveStatus><tt:PanTilt>" + status + "</tt:PanTilt><tt:Zoom>" +
                    status + "</tt:Zoom></tt:MoveStatus></tptz:PTZStatus></tptz:GetStatusResponse>");
}

SoapReply NoSpace(State& state) {
    return Fault(state, 400, "env:Sender", "ter:InvalidArgVal", "Space not supported");
}

// ContinuousMove, RelativeMove, AbsoluteMove and Stop; any move clears the
// preset the head was sent to.
SoapReply MoveHead(State& state, const std::string& action, pugi::xml_node request) {
    if (!PtzProfile(request)) return NoPtzProfile(state);
    // Stop maps to "", so it is never refused by the space check.
    const char* space = action == "ContinuousMove" ? "continuous"
                        : action == "RelativeMove" ? "relative"
                        : action == "AbsoluteMove" ? "absolute" : "";
    if (*space && !Supports(state, space)) return NoSpace(state);
    const Position speed = Vector(Child(request, "Speed"), Position{1, 1, 1});
    std::lock_guard<std::mutex> lock(state.mu);
    // The current preset is cleared even when the head is only stopped.
    state.current.clear();
    if (action == "Stop") {
        HeadStop(state);
        return Envelope("<tptz:StopResponse/>");
    }
    if (action == "ContinuousMove") {
        const Position v = Vector(Child(request, "Velocity"), Position{0, 0, 0});
        // No or unreadable Timeout gives 5 s; longer ones are capped, e.g. "PT2H" (7200) becomes
        // 3600.
        HeadMoveAt(state, v.pan, v.tilt, v.zoom,
                   std::min(Duration(ChildText(request, "Timeout"), 5), 3600.0));
        return Envelope("<tptz:ContinuousMoveResponse/>");
    }
    // Relative and absolute moves both start from where the head is now.
    Position to = HeadAt(state, state.Now());
    if (action == "RelativeMove") {
        const Position by = Vector(Child(request, "Translation"), Position{0, 0, 0});
        // Offsets are summed onto the current position; an axis left out adds 0.
        to = {to.pan + by.pan, to.tilt + by.tilt, to.zoom + by.zoom};
    } else {
        // Any axis left out of Position keeps its current value.
        to = Vector(Child(request, "Position"), to);
    }
    HeadMoveTo(state, to, speed.pan, speed.tilt, speed.zoom);
    // The response element is named after the action, e.g. RelativeMoveResponse.
    return Envelope("<tptz:" + action + "Response/>");
}

}  // namespace

SoapReply HandlePtz(State& state, const std::string& action, pugi::xml_node request) {
    if (action == "GetPresets") return GetPresets(state, request);
    if (action == "GotoPreset") {
        SoapReply r = GotoPreset(state, request);
        // Status -1 is GotoPreset's mark for an unknown token; the fault is built here, after its
        // lock has been released.
        if (r.status == -1)
            return Fault(state, 400, "env:Sender", "ter:InvalidArgVal", "No such preset");
        return r;
    }
    if (action == "SetPreset") return SetPreset(state, request);
    if (action == "RemovePreset") return RemovePreset(state, request);
    if (action == "GetNodes") return GetNodes(state);
    if (action == "GetStatus") return GetStatus(state, request);
    if (action == "ContinuousMove" || action == "RelativeMove" || action == "AbsoluteMove" ||
        action == "Stop")
        return MoveHead(state, action, request);
    // Any other action gets a receiver fault with status 500.
    return Fault(state, 500, "env:Receiver", "ter:ActionNotSupported", "Action not supported");
}

}  // namespace camsim
