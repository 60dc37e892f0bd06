// ONVIF camera driver (see onvif_driver.h): discovery of a camera's services
// and profiles, its channel's profiles and its preset list.
#include "hostlib/camera/onvif_driver.h"

#include <stdlib.h>
#include <time.h>

namespace onvif {
namespace {

// Per thread, so each thread sees only the outcome of its own latest call.
thread_local Diagnosis tLastDiagnosis;

}  // namespace

Diagnosis LastDiagnosis() { return tLastDiagnosis; }

namespace driver {

void SetLastDiagnosis(const Diagnosis& d) { tLastDiagnosis = d; }

OnvifDriver::OnvifDriver(const std::string& host, int port, const std::string& user,
                         const std::string& password, const std::string& channel)
    : CameraSession(host, port, user, password) {
    // strtol reads leading digits: "2" gives 2, "3x" gives 3, and "", "abc", "0", negatives and
    // 1000 or more all give channel 1.
    long ch = strtol(channel.c_str(), nullptr, 10);
    channel_ = ch > 0 && ch < 1000 ? static_cast<int>(ch) : 1;
}

// The entry is stored only once profiles are read, so a failure halfway publishes nothing.
Outcome OnvifDriver::Discover(Discovery& d) {
    const std::string device = "/onvif/device_service";
    Reply reply;
    // The camera's clock: asked unsigned first (many cameras answer only
    // that way), signed by the local clock when refused.
    d.clockOffset = 0;
    Outcome o = Call(device, GetSystemDateAndTimeBody(), false, 0, reply);
    if (o == Outcome::kTransport) return o;
    // Retried signed only when refused; a transport failure has already ended discovery.
    if (o != Outcome::kOk) o = Call(device, GetSystemDateAndTimeBody(), true, 0, reply);
    if (o == Outcome::kTransport) return o;
    if (o == Outcome::kOk) {
        if (auto utc = reply.SystemDateAndTimeUtc())
            d.clockOffset = static_cast<long>(*utc - time(nullptr));
    }

    Reply::Addresses a;
    o = Call(device, GetServicesBody(), true, d.clockOffset, reply);
    if (o == Outcome::kTransport) return o;
    if (o == Outcome::kOk) a = reply.Services();
    // GetCapabilities fills only the addresses GetServices left empty, including a missing PTZ
    // address.
    if (a.media.empty() || a.ptz.empty()) {
        Outcome c = Call(device, GetCapabilitiesBody(), true, d.clockOffset, reply);
        if (c == Outcome::kTransport) return c;
        if (c == Outcome::kOk) {
            Reply::Addresses b = reply.Capabilities();
            if (a.media.empty()) a.media = b.media;
            if (a.ptz.empty()) a.ptz = b.ptz;
        }
    }
    // Only the path is used for requests; the reported host and port are kept to recognise
    // snapshot URIs that name them.
    auto media = ParseUrl(a.media);
    if (!media) return Fail(Failure::kRefused, "no media service reported");
    d.mediaPath = media->path;
    d.internalHost = media->host;
    d.internalPort = media->port;
    auto ptz = ParseUrl(a.ptz);
    // A camera without PTZ is still valid; preset calls then end in NoPtz.
    d.ptzPath = ptz ? ptz->path : std::string();

    o = Call(d.mediaPath, GetProfilesBody(), true, d.clockOffset, reply);
    if (o != Outcome::kOk) return o;
    d.profiles = reply.Profiles();
    if (d.profiles.empty()) return Fail(Failure::kRefused, "no media profile");
    d.valid = true;
    Store(d);
    return Outcome::kOk;
}

std::vector<const Reply::Profile*> OnvifDriver::ChannelProfiles(const Discovery& d) const {
    std::vector<std::string> sources;
    // Video sources are listed in order of first appearance: profiles with sources A, A, B give
    // channel 2 the B profiles, and channel 3 none.
    for (const auto& p : d.profiles) {
        bool seen = false;
        for (const auto& s : sources) seen = seen || s == p.sourceToken;
        if (!seen) sources.push_back(p.sourceToken);
    }
    std::vector<const Reply::Profile*> out;
    // The constructor keeps channel_ at 1 or more, so channel_ - 1 is a valid index here.
    if (channel_ > static_cast<int>(sources.size())) return out;
    for (const auto& p : d.profiles)
        if (p.sourceToken == sources[channel_ - 1]) out.push_back(&p);
    return out;
}

const Reply::Profile* OnvifDriver::PtzProfile(const Discovery& d) const {
    for (const Reply::Profile* p : ChannelProfiles(d))
        if (p->ptz) return p;
    return nullptr;
}

Outcome OnvifDriver::FetchPresets(Discovery& d, std::vector<Reply::Preset>& list) {
    const Reply::Profile* profile = PtzProfile(d);
    if (!profile || d.ptzPath.empty()) return NoPtz();
    Reply reply;
    Outcome o = Call(d.ptzPath, GetPresetsBody(profile->token), true, d.clockOffset, reply);
    if (o != Outcome::kOk) return o;
    // Any other body, even one that is not a fault, is a refusal.
    if (!reply.Is(kNsPtz, "GetPresetsResponse"))
        return Fail(Failure::kRefused, "GetPresets: unexpected reply");
    list = reply.Presets();
    // Both maps are rebuilt from this list, so presets the camera has dropped vanish.
    d.textTokens.clear();
    d.presetAt.clear();
    for (const auto& e : MapPresets(list)) {
        if (e.first < 0) d.textTokens.insert(e);
        // Each position's token is matched back to its preset; presets with no stated position get
        // no presetAt entry.
        for (const Reply::Preset& p : list)
            if (p.token == e.second && p.at) d.presetAt[e.first] = *p.at;
    }
    d.presetsRead = true;
    Store(d);
    return Outcome::kOk;
}

Outcome OnvifDriver::NoPtz() {
    // As kRefused, this lets RunOnce rediscover once, unless discovery was fresh.
    return Fail(Failure::kRefused, "no PTZ unit on channel " + std::to_string(channel_));
}
Outcome OnvifDriver::Absent(int position) {
    // Set directly rather than through Fail, so it replaces even kUnauthorized; kAbsent keeps what
    // is known.
    problem_ = {Failure::kNoSuchPreset, "the camera has no preset " + std::to_string(position)};
    return Outcome::kAbsent;
}

Outcome OnvifDriver::PresetTokenOf(Discovery& d, int position, std::string& token) {
    // A non-empty token from PresetToken is used as is; an empty one sends the lookup to the kept
    // text tokens.
    token = PresetToken(position);
    if (!token.empty()) return Outcome::kOk;
    auto it = d.textTokens.find(position);
    // A fresh preset list is read only when the kept tokens lack the position.
    if (it == d.textTokens.end()) {
        std::vector<Reply::Preset> list;
        Outcome o = FetchPresets(d, list);
        if (o != Outcome::kOk) return o;
        it = d.textTokens.find(position);
        if (it == d.textTokens.end()) return Absent(position);
    }
    token = it->second;
    return Outcome::kOk;
}

}  // namespace driver
}  // namespace onvif
