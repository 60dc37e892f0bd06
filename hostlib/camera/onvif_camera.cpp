// ONVIF camera driver (see onvif_camera.h): the operations of CameraAPI. The
// discovery of the camera's services and profiles is OnvifDriver's
// (onvif_driver.cpp), the requests themselves CameraSession's
// (onvif_camera_session.cpp).
#include "hostlib/camera/onvif_camera.h"

#include <stdlib.h>
#include <time.h>

#include <map>
#include <vector>

#include "hostlib/camera/onvif_driver.h"

namespace onvif {
namespace {

using driver::Clock;
using driver::Discovery;
using driver::Outcome;

// Each CameraAPI operation hands a lambda to the privately inherited driver's Run; the lambda gets
// the Discovery record and returns an Outcome, which Run turns into the method's int result.
class OnvifCamera : public CameraAPI, private driver::OnvifDriver {
public:
    OnvifCamera(const std::string& host, int port, const std::string& user,
                const std::string& password, const std::string& channel)
        : OnvifDriver(host, port, user, password, channel) {}

    // Only stored: the next GetSnapshotPath picks the profile of this WxH size, and any string is
    // accepted.
    int SetReso(std::string reso) override {
        reso_ = reso;
        return 0;
    }

    int GetPresetList(std::map<int, std::string>& presets) override {
        return Run([&](Discovery& d) {
            std::vector<Reply::Preset> list;
            Outcome o = FetchPresets(d, list);
            if (o != Outcome::kOk) return o;
            // Cleared only once the fetch has succeeded, so a failed call leaves the caller's map
            // as it was.
            presets.clear();
            // MapPresets pairs numbers with tokens; each number gets the name of the listed preset
            // with its token, and one whose token is not listed gets no entry.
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
            // The URI is asked for once per profile token and kept in the Discovery record, stored
            // with Store, so later calls send no GetSnapshotUri.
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
                // Probed only while unknown; a held-back probe fails the whole call, a positive
                // type is cached, and a negative one is reported as 1 without caching so the next
                // call probes again.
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
            std::string token;
            // The token lookup comes first: its failure ends the call before the PTZ profile and
            // service path are checked; missing either gives NoPtz.
            Outcome o = PresetTokenOf(d, position, token);
            if (o != Outcome::kOk) return o;
            const Reply::Profile* profile = PtzProfile(d);
            if (!profile || d.ptzPath.empty()) return NoPtz();
            Reply reply;
            return Call(d.ptzPath, GotoPresetBody(profile->token, token), true, d.clockOffset,
                        reply);
        });
    }

    // From the diagnosis of the latest call (LastDiagnosis names it for messages).
    int LastFailure() const override {
        // kNoSuchPreset counts as a refusal, and kNone, a call that did not fail, reads as
        // unknown.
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
    // Picks among the channel's profiles: reso_ "1280x720" (or "1280X720") selects the first
    // profile of exactly 1280 by 720; no match, no parse or another separator such as "1280*720"
    // gives the first profile.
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

    std::string reso_;
};

}  // namespace

CameraAPI* NewOnvifCamera(const std::string& host, int port, const std::string& username,
                          const std::string& password, const std::string& channel) {
    return new OnvifCamera(host, port, username, password, channel);
}

}  // namespace onvif
