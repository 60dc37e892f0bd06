// camsim: the ONVIF device and media services (SOAP 1.2), and the requests
// to all services: parsing, authentication, dispatch (PTZ: camsim_ptz.cpp).
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <cstdlib>
#include <pugixml.hpp>
#include <sstream>

#include "camsim.h"
#include "camsim_events.h"
#include "camsim_soap.h"

namespace camsim {
namespace {

// Every reply body and fault is wrapped between this opening and kEnvelopeClose by Envelope, so
// the tt, tds, trt, tptz and ter prefixes used in the handlers below resolve through the namespace
// declarations made here.
const char* kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\""
    " xmlns:ter=\"http://www.onvif.org/ver10/error\">"
    "<env:Body>";
const char* kEnvelopeClose = "</env:Body></env:Envelope>\n";

// Profile::source indexes this array: source 0 is VS_1 at 1920x1080 and source 1 is VS_2 at
// 1280x720.
const VideoSource kSources[] = {{"VS_1", 1920, 1080}, {"VS_2", 1280, 720}};
// The PTZ unit sits on the main profiles; the sub stream of channel 1 has none.
const Profile kProfiles[] = {
    {"Profile_1_main", "mainStream", 0, "VEC_1_main", 1920, 1080, true, 640, 360},
    {"Profile_1_sub", "subStream", 0, "VEC_1_sub", 640, 360, false, 320, 180},
    {"Profile_2_main", "secondStream", 1, "VEC_2_main", 1280, 720, true, 640, 360},
};

// The alt_paths fault changes both the address advertised in GetCapabilities and GetServices and
// the path that ServiceOfPath accepts, so the two stay consistent; while it is "1", requests to
// /onvif/media_service no longer map to the media service.
std::string MediaPath(State& state) {
    return state.Fault("alt_paths") == "1" ? "/onvif/Media" : "/onvif/media_service";
}
std::string PtzPath(State& state) {
    return state.Fault("alt_paths") == "1" ? "/onvif/PTZ" : "/onvif/ptz_service";
}

// Reads only the first six numeric fields and ignores any zone suffix after the seconds.
// Fractional seconds are truncated, so 56.789 becomes 56, and timegm treats the fields as UTC.
bool ParseCreated(const std::string& text, time_t* out) {
    struct tm tm = {};
    int y, mo, d, h, mi;
    double s;
    if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &s) != 6) return false;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = static_cast<int>(s);
    *out = timegm(&tm);
    return true;
}

// The simulated clock is the host clock shifted by the clock_skew_s fault; atol gives 0 for text
// with no leading number, which means no skew.
time_t CameraTime(State& state) {
    return time(nullptr) + atol(state.Fault("clock_skew_s").c_str());
}

// WS-Security UsernameToken check. 1: valid, 0: absent, -1: present but wrong.
int CheckUsernameToken(State& state, pugi::xml_node header) {
    // If there is no Header or no Security element, each Child call returns a null node, so this
    // case counts as an absent token (0), not a wrong one.
    pugi::xml_node token = Child(Child(header, "Security"), "UsernameToken");
    if (!token) return 0;
    std::string user, password;
    {
        // The credentials are copied under state.mu so the comparisons and the SHA-1 below run
        // without holding the lock.
        std::lock_guard<std::mutex> lock(state.mu);
        user = state.user;
        password = state.password;
    }
    pugi::xml_node pw = Child(token, "Password");
    // A wrong username is rejected before the password type is looked at.
    if (ChildText(token, "Username") != user) return -1;
    std::string type = pw.attribute("Type").as_string();
    // A Type containing PasswordText is compared as plain text; any other Type, or none, is
    // checked as a digest: Base64(SHA1(decoded Nonce + Created text + password)).
    if (type.find("PasswordText") != std::string::npos)
        return pw.text().as_string() == password ? 1 : -1;
    std::string nonce = Base64Decode(ChildText(token, "Nonce"));
    std::string created = ChildText(token, "Created");
    // The digest is checked before freshness, so a correct digest with a stale or unparsable
    // Created still gives -1.
    if (Base64Encode(Sha1(nonce + created + password)) != pw.text().as_string()) return -1;
    // A token created more than five minutes away from the camera's clock is stale.
    time_t when;
    if (!ParseCreated(created, &when)) return -1;
    // The window is inclusive: a token created 300 s ahead of CameraTime passes, while one 301 s
    // ahead fails. Clock skew moves the reference, so clients must use the time from
    // GetSystemDateAndTime.
    long diff = static_cast<long>(when - CameraTime(state));
    return (diff > 300 || diff < -300) ? -1 : 1;
}

// The tag is written twice, once in the opening element and once in the closing one. The 400-byte
// buffer fits both tag names used here; snprintf would truncate anything longer.
std::string DateTimeXml(const char* tag, const struct tm& tm) {
    char buf[400];
    snprintf(buf, sizeof buf,
             "<tt:%s><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d"
             "</tt:Second></tt:Time><tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month>"
             "<tt:Day>%d</tt:Day></tt:Date></tt:%s>",
             tag, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tag);
    return buf;
}

// Reports CameraTime, so clock_skew_s shows up here. LocalDateTime is the same UTC time because TZ
// is UTC0. The time_no_utc fault leaves out UTCDateTime and keeps only LocalDateTime.
SoapReply GetSystemDateAndTime(State& state) {
    time_t now = CameraTime(state);
    struct tm utc;
    gmtime_r(&now, &utc);
    std::string inner =
        "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
        "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
        "<tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>";
    if (state.Fault("time_no_utc") != "1") inner += DateTimeXml("UTCDateTime", utc);
    inner += DateTimeXml("LocalDateTime", utc);
    inner += "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>";
    return Envelope(inner);
}

// Every XAddr starts with BaseAddress, so the internal_address fault rewrites all of them at once.
// The media and PTZ paths also follow alt_paths, and the events path is kEventServicePath.
SoapReply GetCapabilities(State& state) {
    if (state.Fault("no_get_capabilities") == "1")
        return Fault(state, 500, "env:Receiver", "ter:ActionNotSupported", "Not supported");
    std::string base = BaseAddress(state);
    return Envelope(
        "<tds:GetCapabilitiesResponse><tds:Capabilities>"
        "<tt:Device><tt:XAddr>" +
        base +
        "/onvif/device_service</tt:XAddr>"
        "<tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false"
        "</tt:ZeroConfiguration><tt:IPVersion6>false</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS>"
        "</tt:Network><tt:System><tt:DiscoveryResolve>false</tt:DiscoveryResolve>"
        "<tt:DiscoveryBye>false</tt:DiscoveryBye><tt:RemoteDiscovery>false</tt:RemoteDiscovery>"
        "<tt:SystemBackup>false</tt:SystemBackup><tt:SystemLogging>false</tt:SystemLogging>"
        "<tt:FirmwareUpgrade>false</tt:FirmwareUpgrade><tt:SupportedVersions><tt:Major>2"
        "</tt:Major><tt:Minor>40</tt:Minor></tt:SupportedVersions></tt:System>"
        "<tt:Security><tt:TLS1.1>false</tt:TLS1.1><tt:TLS1.2>false</tt:TLS1.2>"
        "<tt:OnboardKeyGeneration>false</tt:OnboardKeyGeneration><tt:AccessPolicyConfig>false"
        "</tt:AccessPolicyConfig><tt:X.509Token>false</tt:X.509Token><tt:SAMLToken>false"
        "</tt:SAMLToken><tt:KerberosToken>false</tt:KerberosToken><tt:RELToken>false"
        "</tt:RELToken></tt:Security></tt:Device>"
        "<tt:Events><tt:XAddr>" +
        base + kEventServicePath +
        "</tt:XAddr><tt:WSSubscriptionPolicySupport>false</tt:WSSubscriptionPolicySupport>"
        "<tt:WSPullPointSupport>true</tt:WSPullPointSupport>"
        "<tt:WSPausableSubscriptionManagerInterfaceSupport>false"
        "</tt:WSPausableSubscriptionManagerInterfaceSupport></tt:Events>"
        "<tt:Media><tt:XAddr>" +
        base + MediaPath(state) +
        "</tt:XAddr>"
        "<tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true"
        "</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities>"
        "</tt:Media>"
        "<tt:PTZ><tt:XAddr>" +
        base + PtzPath(state) +
        "</tt:XAddr></tt:PTZ>"
        "</tds:Capabilities></tds:GetCapabilitiesResponse>");
}

// Builds one tds:Service entry: the namespace, its address and its version as Major/Minor.
std::string ServiceXml(const std::string& ns, const std::string& xaddr, int major, int minor) {
    return "<tds:Service><tds:Namespace>" + ns + "</tds:Namespace><tds:XAddr>" + xaddr +
           "</tds:XAddr><tds:Version><tt:Major>" + std::to_string(major) + "</tt:Major><tt:Minor>" +
           std::to_string(minor) + "</tt:Minor></tds:Version></tds:Service>";
}

// Lists the device, media, PTZ and events services, each at version 2.40, with addresses built the
// same way as in GetCapabilities.
SoapReply GetServices(State& state) {
    if (state.Fault("no_get_services") == "1")
        return Fault(state, 500, "env:Receiver", "ter:ActionNotSupported", "Not supported");
    std::string base = BaseAddress(state);
    return Envelope(
        "<tds:GetServicesResponse>" +
        ServiceXml("http://www.onvif.org/ver10/device/wsdl", base + "/onvif/device_service", 2,
                   40) +
        ServiceXml("http://www.onvif.org/ver10/media/wsdl", base + MediaPath(state), 2, 40) +
        ServiceXml("http://www.onvif.org/ver20/ptz/wsdl", base + PtzPath(state), 2, 40) +
        ServiceXml("http://www.onvif.org/ver10/events/wsdl", base + kEventServicePath, 2, 40) +
        "</tds:GetServicesResponse>");
}

// The serial number is built from the listening port, read under state.mu; for example, port 8080
// gives CS-8080, so simulators on different ports report different serials.
SoapReply GetDeviceInformation(State& state) {
    int port;
    {
        std::lock_guard<std::mutex> lock(state.mu);
        port = state.port;
    }
    return Envelope(
        "<tds:GetDeviceInformationResponse><tds:Manufacturer>CamSim</tds:Manufacturer>"
        "<tds:Model>CamSim PTZ</tds:Model><tds:FirmwareVersion>1.0</tds:FirmwareVersion>"
        "<tds:SerialNumber>CS-" +
        std::to_string(port) +
        "</tds:SerialNumber>"
        "<tds:HardwareId>camsim</tds:HardwareId></tds:GetDeviceInformationResponse>");
}

SoapReply GetScopes() {
    return Envelope(
        "<tds:GetScopesResponse><tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>"
        "onvif://www.onvif.org/type/ptz</tt:ScopeItem></tds:Scopes><tds:Scopes><tt:ScopeDef>"
        "Fixed</tt:ScopeDef><tt:ScopeItem>onvif://www.onvif.org/name/CamSim</tt:ScopeItem>"
        "</tds:Scopes></tds:GetScopesResponse>");
}

// Every profile with ptz set embeds this same block under token PTZC_1. A UseCount of 2 matches
// the two ptz profiles in kProfiles, and the limits are -1..1 for pan/tilt and 0..1 for zoom.
std::string PtzConfigurationXml() {
    return "<tt:Name>PTZ</tt:Name><tt:UseCount>2</tt:UseCount><tt:NodeToken>PTZNode_1"
           "</tt:NodeToken>"
           "<tt:DefaultAbsolutePantTiltPositionSpace>http://www.onvif.org/ver10/tptz/"
           "PanTiltSpaces/PositionGenericSpace</tt:DefaultAbsolutePantTiltPositionSpace>"
           "<tt:DefaultAbsoluteZoomPositionSpace>http://www.onvif.org/ver10/tptz/ZoomSpaces/"
           "PositionGenericSpace</tt:DefaultAbsoluteZoomPositionSpace>"
           "<tt:DefaultRelativePanTiltTranslationSpace>http://www.onvif.org/ver10/tptz/"
           "PanTiltSpaces/TranslationGenericSpace</tt:DefaultRelativePanTiltTranslationSpace>"
           "<tt:DefaultRelativeZoomTranslationSpace>http://www.onvif.org/ver10/tptz/ZoomSpaces/"
           "TranslationGenericSpace</tt:DefaultRelativeZoomTranslationSpace>"
           "<tt:DefaultContinuousPanTiltVelocitySpace>http://www.onvif.org/ver10/tptz/"
           "PanTiltSpaces/VelocityGenericSpace</tt:DefaultContinuousPanTiltVelocitySpace>"
           "<tt:DefaultContinuousZoomVelocitySpace>http://www.onvif.org/ver10/tptz/ZoomSpaces/"
           "VelocityGenericSpace</tt:DefaultContinuousZoomVelocitySpace>"
           "<tt:DefaultPTZSpeed><tt:PanTilt x=\"1\" y=\"1\" space=\"http://www.onvif.org/ver10/"
           "tptz/PanTiltSpaces/GenericSpeedSpace\"/><tt:Zoom x=\"1\" space=\"http://www.onvif.org/"
           "ver10/tptz/ZoomSpaces/ZoomGenericSpeedSpace\"/></tt:DefaultPTZSpeed>"
           "<tt:DefaultPTZTimeout>PT5S</tt:DefaultPTZTimeout>"
           "<tt:PanTiltLimits><tt:Range><tt:URI>http://www.onvif.org/ver10/tptz/PanTiltSpaces/"
           "PositionGenericSpace</tt:URI><tt:XRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max>"
           "</tt:XRange><tt:YRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:YRange></tt:Range>"
           "</tt:PanTiltLimits><tt:ZoomLimits><tt:Range><tt:URI>http://www.onvif.org/ver10/tptz/"
           "ZoomSpaces/PositionGenericSpace</tt:URI><tt:XRange><tt:Min>0</tt:Min><tt:Max>1"
           "</tt:Max></tt:XRange></tt:Range></tt:ZoomLimits>";
}

// Only the name, width and height come from the profile; the codec, rate control, GOP and
// multicast values are fixed.
std::string EncoderXml(const Profile& p) {
    return std::string("<tt:Name>") + p.encoder +
           "</tt:Name><tt:UseCount>1</tt:UseCount>"
           "<tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>" +
           std::to_string(p.width) + "</tt:Width><tt:Height>" + std::to_string(p.height) +
           "</tt:Height></tt:Resolution>"
           "<tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>25</tt:FrameRateLimit>"
           "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>4096</tt:BitrateLimit>"
           "</tt:RateControl><tt:H264><tt:GovLength>50</tt:GovLength><tt:H264Profile>Main"
           "</tt:H264Profile></tt:H264><tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type>"
           "<tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address><tt:Port>0</tt:Port><tt:TTL>1"
           "</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast><tt:SessionTimeout>PT60S"
           "</tt:SessionTimeout>";
}

// `element` lets GetProfiles (trt:Profiles) and GetProfile (trt:Profile) share this code. The
// configuration token is built from source+1, so source 1 gives VSC_2. Bounds come from the
// source, not the encoder: Profile_1_sub still reports 1920x1080 bounds with a 640x360 encoder.
// The PTZ block appears only when p.ptz is set.
std::string ProfileXml(const char* element, const Profile& p) {
    const VideoSource& vs = kSources[p.source];
    std::string vsc = std::string("VSC_") + std::to_string(p.source + 1);
    std::string out =
        std::string("<") + element + " token=\"" + p.token + "\" fixed=\"true\">" + "<tt:Name>" +
        p.name + "</tt:Name>" + "<tt:VideoSourceConfiguration token=\"" + vsc + "\"><tt:Name>" +
        vsc + "</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>" + vs.token +
        "</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"" + std::to_string(vs.width) +
        "\" height=\"" + std::to_string(vs.height) + "\"/></tt:VideoSourceConfiguration>" +
        "<tt:VideoEncoderConfiguration token=\"" + p.encoder + "\">" + EncoderXml(p) +
        "</tt:VideoEncoderConfiguration>";
    if (p.ptz)
        out += "<tt:PTZConfiguration token=\"PTZC_1\">" + PtzConfigurationXml() +
               "</tt:PTZConfiguration>";
    out += std::string("</") + element + ">";
    return out;
}

// Profiles are emitted in kProfiles order, so Profile_1_main comes first.
SoapReply GetProfiles() {
    std::string inner = "<trt:GetProfilesResponse>";
    for (const Profile& p : kProfiles) inner += ProfileXml("trt:Profiles", p);
    return Envelope(inner + "</trt:GetProfilesResponse>");
}

// A missing ProfileToken element reads as empty text, which matches no token in kProfiles, so it
// gets the same 400 InvalidArgVal fault as an unknown token.
SoapReply GetProfile(State& state, pugi::xml_node request) {
    const Profile* p = FindProfile(ChildText(request, "ProfileToken"));
    if (!p) return Fault(state, 400, "env:Sender", "ter:InvalidArgVal", "No such profile");
    return Envelope("<trt:GetProfileResponse>" + ProfileXml("trt:Profile", *p) +
                    "</trt:GetProfileResponse>");
}

SoapReply GetVideoSources() {
    std::string inner = "<trt:GetVideoSourcesResponse>";
    for (const VideoSource& vs : kSources)
        inner += std::string("<trt:VideoSources token=\"") + vs.token +
                 "\"><tt:Framerate>25</tt:Framerate><tt:Resolution><tt:Width>" +
                 std::to_string(vs.width) + "</tt:Width><tt:Height>" + std::to_string(vs.height) +
                 "</tt:Height></tt:Resolution></trt:VideoSources>";
    return Envelope(inner + "</trt:GetVideoSourcesResponse>");
}

// Escaping matters for the snapshot_stream URI: its "&frames=20" must appear as "&amp;frames=20"
// for the reply to stay well-formed XML.
std::string MediaUri(const std::string& uri) {
    return "<trt:MediaUri><tt:Uri>" + Escape(uri) +
           "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>"
           "false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>";
}

// The URI is BaseAddress plus a path; for Profile_1_sub it ends in
// /snapshot.jpg?profile=Profile_1_sub. With snapshot_stream it is a 20-frame MJPEG stream instead.
SoapReply GetSnapshotUri(State& state, pugi::xml_node request) {
    const Profile* p = FindProfile(ChildText(request, "ProfileToken"));
    if (!p) return Fault(state, 400, "env:Sender", "ter:InvalidArgVal", "No such profile");
    // A camera whose snapshot URI is its MJPEG stream (a short one).
    const std::string uri = state.Fault("snapshot_stream") == "1"
                                ? "/mjpeg?profile=" + std::string(p->token) + "&frames=20"
                                : "/snapshot.jpg?profile=" + std::string(p->token);
    return Envelope("<trt:GetSnapshotUriResponse>" + MediaUri(BaseAddress(state) + uri) +
                    "</trt:GetSnapshotUriResponse>");
}

SoapReply GetStreamUri(State& state, pugi::xml_node request) {
    const Profile* p = FindProfile(ChildText(request, "ProfileToken"));
    if (!p) return Fault(state, 400, "env:Sender", "ter:InvalidArgVal", "No such profile");
    return Envelope("<trt:GetStreamUriResponse>" +
                    MediaUri("rtsp://127.0.0.1:554/" + std::string(p->token)) +
                    "</trt:GetStreamUriResponse>");
}

}  // namespace

// Replaces all five characters that XML predefines as entities, so the result can go inside
// element text or a quoted attribute.
std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Splits at the first colon only. A name with no prefix is returned unchanged, and the result
// points into `name`, so it lives only as long as that string.
const char* LocalName(const char* name) {
    const char* colon = strchr(name, ':');
    return colon ? colon + 1 : name;
}

// Matches on local name only; the namespace URI is not checked, and text or comment children are
// skipped. A null `node` has no children, so the result is null too.
pugi::xml_node Child(pugi::xml_node node, const char* local) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && strcmp(LocalName(c.name()), local) == 0) return c;
    return {};
}

// Returns empty text when the child is absent, so callers cannot tell a missing element from an
// empty one.
std::string ChildText(pugi::xml_node node, const char* local) {
    return Child(node, local).text().as_string();
}

// Only the body is set; the status, and any other fields, keep SoapReply's defaults.
SoapReply Envelope(const std::string& inner) {
    SoapReply r;
    r.body = std::string(kEnvelopeOpen) + inner + kEnvelopeClose;
    return r;
}

// The code, subcode and reason are inserted as given, without passing them through Escape.
SoapReply Fault(State& state, int status, const char* code, const char* subcode,
                const char* reason) {
    SoapReply r = Envelope(std::string("<env:Fault><env:Code><env:Value>") + code +
                           "</env:Value><env:Subcode><env:Value>" + subcode +
                           "</env:Value></env:Subcode></env:Code><env:Reason><env:Text "
                           "xml:lang=\"en\">" +
                           reason + "</env:Text></env:Reason></env:Fault>");
    // A set fault_http_status replaces the status of every fault; for example, "200" makes faults
    // arrive with HTTP 200. atoi turns text with no leading number into 0.
    std::string forced = state.Fault("fault_http_status");
    r.status = forced.empty() ? status : atoi(forced.c_str());
    return r;
}

// The result points into the static kProfiles array, so callers may keep it indefinitely.
const Profile* FindProfile(const std::string& token) {
    for (const Profile& p : kProfiles)
        if (token == p.token) return &p;
    return nullptr;
}

// An unknown profile falls back to kProfiles[0], so its size is 640x360.
void SnapshotSize(const std::string& profile, int& width, int& height) {
    const Profile* p = FindProfile(profile);
    if (p == nullptr) p = &kProfiles[0];
    width = p->snapshotWidth;
    height = p->snapshotHeight;
}

std::string BaseAddress(State& state) {
    std::string internal = state.Fault("internal_address");
    if (!internal.empty()) return "http://" + internal;
    std::lock_guard<std::mutex> lock(state.mu);
    return "http://127.0.0.1:" + std::to_string(state.port);
}

// The device path is fixed, while the media and PTZ paths depend on alt_paths. Any other path goes
// to EventServiceOfPath, which decides whether it belongs to the event service.
std::string ServiceOfPath(State& state, const std::string& path) {
    if (path == "/onvif/device_service") return "device";
    if (path == MediaPath(state)) return "media";
    if (path == PtzPath(state)) return "ptz";
    return EventServiceOfPath(path);
}

// Works in order: the garbage fault, parsing, the Envelope check, picking the first Body element
// as the action, authentication, and then dispatch by service and action.
SoapReply HandleSoap(State& state, const std::string& service, const std::string& body,
                     bool httpAuthorized) {
    // The garbage fault skips parsing and authentication and returns non-XML with the default
    // status.
    if (state.Fault("garbage") == "1") {
        SoapReply r;
        r.body = "<<<this is not a SOAP reply";
        return r;
    }
    pugi::xml_document doc;
    // Without HTTP authorization, any body that fails to parse gets a challenge rather than a
    // fault, including non-empty malformed ones.
    if (!doc.load_string(body.c_str())) {
        // Digest clients send their first POST without a body; ask for credentials.
        if (!httpAuthorized) {
            SoapReply r;
            r.challenge = true;
            return r;
        }
        return Fault(state, 400, "env:Sender", "ter:WellFormed", "Not well formed");
    }
    pugi::xml_node envelope = doc.document_element();
    // Only the local name of the root is checked, so an Envelope under any prefix or namespace is
    // accepted.
    if (strcmp(LocalName(envelope.name()), "Envelope") != 0)
        return Fault(state, 400, "env:Sender", "ter:WellFormed", "No envelope");
    pugi::xml_node request;
    // Only the first element inside Body is taken as the request. A missing Body gives a null
    // node, the loop does not run, and the reply is the Empty body fault.
    for (pugi::xml_node c = Child(envelope, "Body").first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) {
            request = c;
            break;
        }
    if (!request) return Fault(state, 400, "env:Sender", "ter:WellFormed", "Empty body");
    std::string action = LocalName(request.name());

    // GetSystemDateAndTime on the device service is allowed without credentials, unless time_auth
    // is set, so a client can read the camera clock before it builds a digest.
    bool open =
        service == "device" && action == "GetSystemDateAndTime" && state.Fault("time_auth") != "1";
    // With http_auth_only set, WS-Security tokens are ignored and every unauthorized request gets
    // an HTTP challenge.
    if (!open && !httpAuthorized) {
        if (state.Fault("http_auth_only") == "1") {
            SoapReply r;
            r.challenge = true;
            return r;
        }
        // A wrong token (-1) gets a 400 NotAuthorized fault, and no token (0) gets a challenge;
        // only 1 falls through to dispatch.
        int token = CheckUsernameToken(state, Child(envelope, "Header"));
        if (token < 0)
            return Fault(state, 400, "env:Sender", "ter:NotAuthorized", "Sender not Authorized");
        if (token == 0) {
            SoapReply r;
            r.challenge = true;
            return r;
        }
    }

    // rfind with position 0 is a prefix test, so any service name starting with "events" goes to
    // HandleEvents before the other services are checked.
    if (service.rfind("events", 0) == 0) return HandleEvents(state, service, envelope, request);
    if (service == "device") {
        if (action == "GetSystemDateAndTime") return GetSystemDateAndTime(state);
        if (action == "GetCapabilities") return GetCapabilities(state);
        if (action == "GetServices") return GetServices(state);
        if (action == "GetDeviceInformation") return GetDeviceInformation(state);
        if (action == "GetScopes") return GetScopes();
    } else if (service == "media") {
        if (action == "GetProfiles") return GetProfiles();
        if (action == "GetProfile") return GetProfile(state, request);
        if (action == "GetVideoSources") return GetVideoSources();
        if (action == "GetSnapshotUri") return GetSnapshotUri(state, request);
        if (action == "GetStreamUri") return GetStreamUri(state, request);
    } else if (service == "ptz") {
        // Every PTZ action, known or not, goes to HandlePtz, which produces its own reply.
        return HandlePtz(state, action, request);
    }
    // Reached by an unknown action on the device or media service, or by an unknown service name.
    return Fault(state, 500, "env:Receiver", "ter:ActionNotSupported", "Action not supported");
}

}  // namespace camsim
