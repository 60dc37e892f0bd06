// ONVIF SOAP 1.2 messages of the head (see onvif_soap.h): status, node
// spaces, moves, presets made and removed.
#include <stdio.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <pugixml.hpp>

#include "hostlib/camera/onvif_head.h"
#include "hostlib/camera/onvif_soap.h"
#include "hostlib/camera/onvif_xml.h"

namespace onvif {
namespace {

using xml::Escape;
using xml::Namespaces;
using xml::Text;

// Prefix of the generic space URIs; NodeAbilities appends a PanTiltSpaces/... path to it and
// compares the whole URI exactly.
const char* const kGenericSpace = "http://www.onvif.org/ver10/tptz/";

// Wraps inner in the tptz request element and declares both tptz and tt on it, so the tt:PanTilt
// and tt:Zoom children that Vector builds resolve without further declarations. The result is the
// one request element that Envelope expects as its body.
std::string Request(const char* name, const std::string& inner) {
    return std::string("<tptz:") + name + " xmlns:tptz=\"" + kNsPtz + "\" xmlns:tt=\"" +
           kNsSchema + "\">" + inner + "</tptz:" + name + ">";
}

std::string Profile(const std::string& profile) {
    return "<tptz:ProfileToken>" + Escape(profile) + "</tptz:ProfileToken>";
}

// Non-finite input (NaN, infinity) becomes 0 before clamping, so the camera gets a number and
// never nan or inf text. For example, Clamp(NaN, -1, 1) is 0 and Clamp(1.7, -1, 1) is 1.
double Clamp(double v, double low, double high) {
    if (!std::isfinite(v)) return 0;
    return std::max(low, std::min(high, v));
}

// <tptz:NAME><tt:PanTilt x y/><tt:Zoom x/></tptz:NAME>, pan and tilt within
// `low`..1, zoom within `zoomLow`..1.
std::string Vector(const char* name, double pan, double tilt, double zoom, double low,
                   double zoomLow) {
    // With six decimals, each clamped value is at most nine characters (-1.000000), so with the
    // short element names used here the text stays well within the buffer.
    char xml[240];
    snprintf(xml, sizeof xml,
             "<tptz:%s><tt:PanTilt x=\"%.6f\" y=\"%.6f\"/><tt:Zoom x=\"%.6f\"/></tptz:%s>", name,
             Clamp(pan, low, 1), Clamp(tilt, low, 1), Clamp(zoom, zoomLow, 1), name);
    return xml;
}

// One speed fills pan, tilt and zoom alike, clamped to 0..1. A negative speed yields no Speed
// element at all, which leaves the camera's default.
std::string Speed(double speed) {
    return speed < 0 ? std::string() : Vector("Speed", speed, speed, speed, 0, 0);
}

}  // namespace

std::string GotoPresetBody(const std::string& profile, const std::string& presetToken,
                           double speed) {
    return Request("GotoPreset", Profile(profile) + "<tptz:PresetToken>" + Escape(presetToken) +
                                     "</tptz:PresetToken>" + Speed(speed));
}
std::string GetStatusBody(const std::string& profile) {
    return Request("GetStatus", Profile(profile));
}
std::string GetNodesBody() { return Request("GetNodes", ""); }
std::string ContinuousMoveBody(const std::string& profile, double pan, double tilt, double zoom,
                               int timeoutMs) {
    // The timeout is held within kMinMoveTimeoutMs..kMaxMoveTimeoutMs and then written as seconds
    // and milliseconds. 1500 gives PT1.500S; 50 becomes 100 and gives PT0.100S; 20000 becomes
    // 10000 and gives PT10.000S.
    const int ms = std::max(kMinMoveTimeoutMs, std::min(timeoutMs, kMaxMoveTimeoutMs));
    char timeout[64];
    snprintf(timeout, sizeof timeout, "<tptz:Timeout>PT%d.%03dS</tptz:Timeout>", ms / 1000,
             ms % 1000);
    // The velocity of every axis, zoom included, is clamped to -1..1.
    return Request("ContinuousMove",
                   Profile(profile) + Vector("Velocity", pan, tilt, zoom, -1, -1) + timeout);
}
std::string StopBody(const std::string& profile) {
    // Both PanTilt and Zoom are set true, so one Stop halts every axis.
    return Request("Stop", Profile(profile) +
                               "<tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>true</tptz:Zoom>");
}
std::string RelativeMoveBody(const std::string& profile, double pan, double tilt, double zoom,
                             double speed) {
    // A translation may span the whole range either way: -2..2 for pan and
    // tilt, -1..1 for zoom; sent within those.
    char xml[240];
    // A pan of 3 is sent as 2.000000 and a non-finite one as 0.
    snprintf(xml, sizeof xml,
             "<tptz:Translation><tt:PanTilt x=\"%.6f\" y=\"%.6f\"/><tt:Zoom x=\"%.6f\"/>"
             "</tptz:Translation>",
             Clamp(pan, -2, 2), Clamp(tilt, -2, 2), Clamp(zoom, -1, 1));
    return Request("RelativeMove", Profile(profile) + xml + Speed(speed));
}
std::string AbsoluteMoveBody(const std::string& profile, double pan, double tilt, double zoom,
                             double speed) {
    // Pan and tilt are held within -1..1 and zoom within 0..1, the bounds of the generic position
    // space.
    return Request("AbsoluteMove",
                   Profile(profile) + Vector("Position", pan, tilt, zoom, -1, 0) + Speed(speed));
}
std::string SetPresetBody(const std::string& profile, const std::string& name,
                          const std::string& presetToken) {
    std::string inner = Profile(profile) + "<tptz:PresetName>" + Escape(name) + "</tptz:PresetName>";
    // An empty token sends no PresetToken, which asks the camera for a new preset. The camera
    // returns that preset's token, and PresetTokenMade reads it.
    if (!presetToken.empty())
        inner += "<tptz:PresetToken>" + Escape(presetToken) + "</tptz:PresetToken>";
    return Request("SetPreset", inner);
}
std::string RemovePresetBody(const std::string& profile, const std::string& presetToken) {
    return Request("RemovePreset",
                   Profile(profile) + "<tptz:PresetToken>" + Escape(presetToken) +
                       "</tptz:PresetToken>");
}

std::optional<HeadPosition> Reply::Status() const {
    const Namespaces& names = impl_->names;
    // A fault or any other response reads nullopt, as does a position that ReadPosition rejects.
    if (!Is(kNsPtz, "GetStatusResponse")) return std::nullopt;
    pugi::xml_node status = names.Child(impl_->body, kNsPtz, "PTZStatus");
    std::optional<HeadPosition> out =
        xml::ReadPosition(names, names.Child(status, kNsSchema, "Position"));
    if (!out) return std::nullopt;
    pugi::xml_node move = names.Child(status, kNsSchema, "MoveStatus");
    // Either axis reporting MOVING, compared without regard to case, sets moving. A MoveStatus
    // that is absent or says anything else leaves it false.
    for (const char* axis : {"PanTilt", "Zoom"})
        if (strcasecmp(Text(names.Child(move, kNsSchema, axis)).c_str(), "MOVING") == 0)
            out->moving = true;
    return out;
}

HeadAbilities Reply::NodeAbilities() const {
    const Namespaces& names = impl_->names;
    HeadAbilities out;
    // On a fault or any other response, every ability stays false.
    if (!Is(kNsPtz, "GetNodesResponse")) return out;
    // Only the first PTZNode's supported spaces are read.
    pugi::xml_node spaces = names.Child(names.Child(impl_->body, kNsPtz, "PTZNode"), kNsSchema,
                                        "SupportedPTZSpaces");
    // Whether the node lists the space `element` with the generic URI `uri`.
    const auto has = [&](const char* element, const char* uri) {
        for (pugi::xml_node s : names.Children(spaces, kNsSchema, element))
            if (Text(names.Child(s, kNsSchema, "URI")) == std::string(kGenericSpace) + uri)
                return true;
        return false;
    };
    // Only the pan/tilt spaces decide the abilities; the zoom spaces are not consulted.
    out.absolute = has("AbsolutePanTiltPositionSpace", "PanTiltSpaces/PositionGenericSpace");
    out.relative = has("RelativePanTiltTranslationSpace", "PanTiltSpaces/TranslationGenericSpace");
    out.continuous = has("ContinuousPanTiltVelocitySpace", "PanTiltSpaces/VelocityGenericSpace");
    out.speed = has("PanTiltSpeedSpace", "PanTiltSpaces/GenericSpeedSpace");
    return out;
}

std::string Reply::PresetTokenMade() const {
    const Namespaces& names = impl_->names;
    if (!Is(kNsPtz, "SetPresetResponse")) return "";
    std::string token = Text(names.Child(impl_->body, kNsPtz, "PresetToken"));
    // Tokens over 64 characters read as empty, which matches the limit Presets applies to the
    // tokens of a preset list.
    return token.size() > 64 ? std::string() : token;
}

}  // namespace onvif
