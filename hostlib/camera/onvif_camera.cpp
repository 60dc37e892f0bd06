// ONVIF camera driver (see onvif_camera.h): the operations of CameraAPI and
// the discovery of the camera's services and profiles. The requests
// themselves are made by CameraSession (onvif_camera_session.cpp).
#include "hostlib/camera/onvif_camera.h"

#include <stdlib.h>
#include <time.h>

#include <map>
#include <vector>

#include "hostlib/camera/onvif_camera_session.h"

namespace onvif {
namespace {

using driver::CameraSession;
using driver::Clock;
using driver::Discovery;
using driver::Outcome;
using driver::gCallTimeoutMs;

thread_local Diagnosis tLastDiagnosis;

class OnvifCamera : public CameraAPI, private CameraSession {
public:
    OnvifCamera(const std::string& host, int port, const std::string& user,
                const std::string& password, const std::string& channel)
        : CameraSession(host, port, user, password) {
        long ch = strtol(channel.c_str(), nullptr, 10);
        channel_ = ch > 0 && ch < 1000 ? static_cast<int>(ch) : 1;
    }

    int SetReso(std::string reso) override {
        reso_ = reso;
        return 0;
    }

    int GetPresetList(std::map<int, std::string>& presets) override {
        return Run([&](Discovery& d) {
            std::vector<Reply::Preset> list;
            Outcome o = FetchPresets(d, list);
            if (o != Outcome::kOk) return o;
            presets.clear();
            for (const auto& e : MapPresets(list)) {
                for (const auto& p : list)
                    if (p.token == e.second) {
                        presets[e.first] = p.name;
                        break;
                    }
            }
            return Outcome::kOk;
        });
    }

    int GetSnapshotPath(std::string& path, int& port, int& type) override {
        return Run([&](Discovery& d) {
            const Reply::Profile* profile = SnapshotProfile(d);
            if (!profile)
                return Fail(Failure::kRefused,
                            "no media profile on channel " + std::to_string(channel_));
            std::string uri;
            auto cached = d.snapshot.find(profile->token);
            if (cached != d.snapshot.end()) {
                uri = cached->second;
            } else {
                Reply reply;
                Outcome o = Call(d.mediaPath, GetSnapshotUriBody(profile->token), true,
                                 d.clockOffset, reply);
                if (o != Outcome::kOk) return o;
                uri = reply.SnapshotUri();
                d.snapshot[profile->token] = uri;
                Store(d);
            }
            auto u = ParseUrl(uri);
            // Fetched over the camera's own link (camera_link.h), whatever
            // scheme the camera names.
            if (!u || (u->scheme != "http" && u->scheme != "https"))
                return Fail(Failure::kRefused, "snapshot URI is not http(s): " + uri);
            path = u->path;
            port = (u->host == d.internalHost && u->port == d.internalPort) ? port_ : u->port;
            auto known = d.snapshotType.find(profile->token);
            if (known != d.snapshotType.end()) {
                type = known->second;
            } else {
                type = ProbeSnapshotType(port, path);
                if (problem_.heldBack) return Outcome::kTransport;
                if (type > 0) {
                    d.snapshotType[profile->token] = type;
                    Store(d);
                }
                if (type < 0) type = 1;  // not known: the fetch itself will tell
            }
            return Outcome::kOk;
        });
    }

    int GoPreset(int position, std::string /*name*/) override {
        return Run([&](Discovery& d) {
            std::string token = PresetToken(position);
            if (token.empty()) {
                auto it = d.textTokens.find(position);
                if (it == d.textTokens.end()) {
                    std::vector<Reply::Preset> list;
                    Outcome o = FetchPresets(d, list);
                    if (o != Outcome::kOk) return o;
                    it = d.textTokens.find(position);
                    if (it == d.textTokens.end()) return Absent(position);
                }
                token = it->second;
            }
            const Reply::Profile* profile = PtzProfile(d);
            if (!profile || d.ptzPath.empty()) return NoPtz();
            Reply reply;
            return Call(d.ptzPath, GotoPresetBody(profile->token, token), true, d.clockOffset,
                        reply);
        });
    }

    // From the diagnosis of the latest call (LastDiagnosis names it for messages).
    int LastFailure() const override {
        switch (problem_.failure) {
            case Failure::kUnreachable:
                return CAMERA_FAILURE_UNREACHABLE;
            case Failure::kUnauthorized:
                return CAMERA_FAILURE_LOGIN;
            case Failure::kRefused:
            case Failure::kNoSuchPreset:
                return CAMERA_FAILURE_REFUSED;
            case Failure::kNone:
                break;
        }
        return CAMERA_FAILURE_UNKNOWN;
    }

private:
    // Runs one operation within the call's time bound: with what is known
    // about the camera, discovering it first when nothing is; on a failure
    // with kept knowledge, forgets it, discovers afresh and tries once more.
    template <class Op>
    int Run(Op op) {
        problem_ = Diagnosis();
        const int rc = RunOnce(op);
        if (rc == 0) {
            tLastDiagnosis = Diagnosis();
        } else {
            if (problem_.failure == Failure::kNone)
                problem_ = {Failure::kRefused, "unexpected reply"};
            tLastDiagnosis = problem_;
        }
        return rc;
    }

    template <class Op>
    int RunOnce(Op op) {
        deadline_ = Clock::now() + std::chrono::milliseconds(gCallTimeoutMs.load());
        Discovery d;
        {
            ptz::MutexLock lock(entry_->mu);
            d = entry_->known;
        }
        bool fresh = false;
        if (!d.valid) {
            if (Discover(d) != Outcome::kOk) return -1;
            fresh = true;
        }
        Outcome o = op(d);
        if (o == Outcome::kOk) return 0;
        if (o == Outcome::kAbsent || problem_.heldBack) return -1;  // what is known holds
        Forget();
        if (fresh || o == Outcome::kTransport) return -1;
        d = Discovery();
        if (Discover(d) != Outcome::kOk) return -1;
        return op(d) == Outcome::kOk ? 0 : -1;
    }

    Outcome Discover(Discovery& d) {
        const std::string device = "/onvif/device_service";
        Reply reply;
        // The camera's clock: asked unsigned first (many cameras answer only
        // that way), signed by the local clock when refused.
        d.clockOffset = 0;
        Outcome o = Call(device, GetSystemDateAndTimeBody(), false, 0, reply);
        if (o == Outcome::kTransport) return o;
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
        if (a.media.empty() || a.ptz.empty()) {
            Outcome c = Call(device, GetCapabilitiesBody(), true, d.clockOffset, reply);
            if (c == Outcome::kTransport) return c;
            if (c == Outcome::kOk) {
                Reply::Addresses b = reply.Capabilities();
                if (a.media.empty()) a.media = b.media;
                if (a.ptz.empty()) a.ptz = b.ptz;
            }
        }
        auto media = ParseUrl(a.media);
        if (!media) return Fail(Failure::kRefused, "no media service reported");
        d.mediaPath = media->path;
        d.internalHost = media->host;
        d.internalPort = media->port;
        auto ptz = ParseUrl(a.ptz);
        d.ptzPath = ptz ? ptz->path : std::string();

        o = Call(d.mediaPath, GetProfilesBody(), true, d.clockOffset, reply);
        if (o != Outcome::kOk) return o;
        d.profiles = reply.Profiles();
        if (d.profiles.empty()) return Fail(Failure::kRefused, "no media profile");
        d.valid = true;
        Store(d);
        return Outcome::kOk;
    }

    // The profiles of our channel, in the camera's order.
    std::vector<const Reply::Profile*> ChannelProfiles(const Discovery& d) const {
        std::vector<std::string> sources;
        for (const auto& p : d.profiles) {
            bool seen = false;
            for (const auto& s : sources) seen = seen || s == p.sourceToken;
            if (!seen) sources.push_back(p.sourceToken);
        }
        std::vector<const Reply::Profile*> out;
        if (channel_ > static_cast<int>(sources.size())) return out;
        for (const auto& p : d.profiles)
            if (p.sourceToken == sources[channel_ - 1]) out.push_back(&p);
        return out;
    }

    const Reply::Profile* PtzProfile(const Discovery& d) const {
        for (const Reply::Profile* p : ChannelProfiles(d))
            if (p->ptz) return p;
        return nullptr;
    }

    const Reply::Profile* SnapshotProfile(const Discovery& d) const {
        auto profiles = ChannelProfiles(d);
        if (profiles.empty()) return nullptr;
        int w = 0, h = 0;
        char x = 0;
        if (sscanf(reso_.c_str(), "%d%c%d", &w, &x, &h) == 3 && (x == 'x' || x == 'X'))
            for (const Reply::Profile* p : profiles)
                if (p->width == w && p->height == h) return p;
        return profiles[0];
    }

    Outcome FetchPresets(Discovery& d, std::vector<Reply::Preset>& list) {
        const Reply::Profile* profile = PtzProfile(d);
        if (!profile || d.ptzPath.empty()) return NoPtz();
        Reply reply;
        Outcome o = Call(d.ptzPath, GetPresetsBody(profile->token), true, d.clockOffset, reply);
        if (o != Outcome::kOk) return o;
        if (!reply.Is(kNsPtz, "GetPresetsResponse"))
            return Fail(Failure::kRefused, "GetPresets: unexpected reply");
        list = reply.Presets();
        d.textTokens.clear();
        for (const auto& e : MapPresets(list))
            if (e.first < 0) d.textTokens.insert(e);
        Store(d);
        return Outcome::kOk;
    }

    Outcome NoPtz() {
        return Fail(Failure::kRefused, "no PTZ unit on channel " + std::to_string(channel_));
    }
    Outcome Absent(int position) {
        problem_ = {Failure::kNoSuchPreset, "the camera has no preset " + std::to_string(position)};
        return Outcome::kAbsent;
    }

    int channel_ = 1;
    std::string reso_;
};

}  // namespace

CameraAPI* NewOnvifCamera(const std::string& host, int port, const std::string& username,
                          const std::string& password, const std::string& channel) {
    return new OnvifCamera(host, port, username, password, channel);
}

Diagnosis LastDiagnosis() { return tLastDiagnosis; }

}  // namespace onvif
