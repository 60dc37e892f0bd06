// The head of an ONVIF camera (see onvif_head.h): its requests go to the PTZ
// service through the channel's first profile with a PTZ configuration, as
// GoPreset's do, on what is known about the camera (onvif_driver.h), each
// call within CallTimeoutMs() and through the camera gate.
#include "hostlib/camera/onvif_head.h"

#include "hostlib/camera/onvif_driver.h"

namespace onvif {
namespace {

using driver::Discovery;
using driver::Outcome;

// Each Head operation hands Run a lambda that works on the camera's Discovery and returns an
// Outcome, and Run's result is returned as the method's int. Changes to what is known about the
// camera are kept by calling Store(d) after editing d.
class OnvifHead : public Head, private driver::OnvifDriver {
public:
    OnvifHead(const std::string& host, int port, const std::string& user,
              const std::string& password, const std::string& channel)
        : OnvifDriver(host, port, user, password, channel) {}

    int GetStatus(HeadPosition* out) override {
        // *out is written only when the call succeeds and the reply carries a position; a reply
        // without one fails as kRefused.
        return Run([&](Discovery& d) {
            Reply reply;
            Outcome o = PtzCall(d, [](const std::string& p) { return GetStatusBody(p); }, reply);
            if (o != Outcome::kOk) return o;
            auto status = reply.Status();
            if (!status) return Fail(Failure::kRefused, "GetStatus: no position in the reply");
            *out = *status;
            return Outcome::kOk;
        });
    }

    int Abilities(HeadAbilities* out) override {
        return Run([&](Discovery& d) {
            // KnowAbilities returns at once once the node was read, so only the first call costs a
            // GetNodes request.
            Outcome o = KnowAbilities(d);
            if (o == Outcome::kOk) *out = d.head;
            return o;
        });
    }

    int GotoPreset(int position, double speed) override {
        return Run([&](Discovery& d) {
            std::string token;
            // The preset number is turned into the camera's token first. The body lambda captures
            // that token by reference, which holds because PtzCall runs the lambda before this
            // lambda returns.
            Outcome o = PresetTokenOf(d, position, token);
            if (o != Outcome::kOk) return o;
            Reply reply;
            return PtzCall(
                d, [&](const std::string& p) { return GotoPresetBody(p, token, speed); }, reply);
        });
    }

    int ContinuousMove(double pan, double tilt, double zoom, int timeoutMs) override {
        return Run([&](Discovery& d) {
            Reply reply;
            return PtzCall(
                d,
                [&](const std::string& p) {
                    return ContinuousMoveBody(p, pan, tilt, zoom, timeoutMs);
                },
                reply);
        });
    }

    int Stop() override {
        return Run([&](Discovery& d) {
            Reply reply;
            return PtzCall(d, [](const std::string& p) { return StopBody(p); }, reply);
        });
    }

    int RelativeMove(double pan, double tilt, double zoom, double speed) override {
        // The member pointer picks which HeadAbilities flag must be set; RelativeMove and
        // AbsoluteMove differ only in that flag, the message and the body.
        return MoveWhereAble(&HeadAbilities::relative, "relative move", [&](const std::string& p) {
            return RelativeMoveBody(p, pan, tilt, zoom, speed);
        });
    }

    int AbsoluteMove(double pan, double tilt, double zoom, double speed) override {
        return MoveWhereAble(&HeadAbilities::absolute, "absolute move", [&](const std::string& p) {
            return AbsoluteMoveBody(p, pan, tilt, zoom, speed);
        });
    }

    // position 0 asks the camera for a new preset and reports the position the camera's token maps
    // to; any other position overwrites that preset's token and reports the same number back.
    int SetPreset(const std::string& name, int position, int* made) override {
        return Run([&](Discovery& d) {
            std::string token;
            if (position != 0) {
                Outcome o = PresetTokenOf(d, position, token);
                if (o != Outcome::kOk) return o;
            }
            Reply reply;
            Outcome o = PtzCall(
                d, [&](const std::string& p) { return SetPresetBody(p, name, token); }, reply);
            if (o != Outcome::kOk) return o;
            // Clearing presetsRead and storing it makes the next PresetPlace fetch the list again
            // instead of using the kept positions.
            d.presetsRead = false;  // the stated positions may have changed
            Store(d);
            if (position != 0) {
                if (made) *made = position;
                return Outcome::kOk;
            }
            // The token comes from the reply only when a new preset was made; PositionOf maps it
            // to a number.
            const std::string got = reply.PresetTokenMade();
            if (got.empty()) return Fail(Failure::kRefused, "SetPreset: no preset token in the reply");
            return PositionOf(d, got, made);
        });
    }

    int RemovePreset(int position) override {
        return Run([&](Discovery& d) {
            std::string token;
            Outcome o = PresetTokenOf(d, position, token);
            if (o != Outcome::kOk) return o;
            Reply reply;
            o = PtzCall(d, [&](const std::string& p) { return RemovePresetBody(p, token); }, reply);
            if (o != Outcome::kOk) return o;
            d.presetsRead = false;
            Store(d);
            return Outcome::kOk;
        });
    }

    int PresetPlace(int position, bool fresh, std::optional<HeadPosition>* out) override {
        return Run([&](Discovery& d) {
            // fresh forces a new GetPresetList; otherwise the kept presetAt is used while
            // presetsRead still holds. FetchPresets is expected to refill presetAt, since its list
            // is not used here.
            if (fresh || !d.presetsRead) {
                std::vector<Reply::Preset> list;
                Outcome o = FetchPresets(d, list);
                if (o != Outcome::kOk) return o;
            }
            auto it = d.presetAt.find(position);
            // An unknown position is a success with an empty optional, not a failure; out must not
            // be null, because it is written on every success.
            if (it == d.presetAt.end()) out->reset();
            else *out = it->second;
            return Outcome::kOk;
        });
    }

private:
    // One request to the PTZ service, its body built for the PTZ profile.
    template <class Body>
    Outcome PtzCall(Discovery& d, Body body, Reply& reply) {
        const Reply::Profile* profile = PtzProfile(d);
        // Without a PTZ profile or a PTZ service path, NoPtz is returned and no request is sent;
        // the body gets the profile's token to name its target.
        if (!profile || d.ptzPath.empty()) return NoPtz();
        return Call(d.ptzPath, body(profile->token), true, d.clockOffset, reply);
    }

    // What the PTZ node supports, read once and kept with the rest.
    Outcome KnowAbilities(Discovery& d) {
        if (d.headKnown) return Outcome::kOk;
        Reply reply;
        Outcome o = PtzCall(d, [](const std::string&) { return GetNodesBody(); }, reply);
        if (o != Outcome::kOk) return o;
        // A reply of any other kind is refused, and headKnown stays false, so the next call asks
        // again.
        if (!reply.Is(kNsPtz, "GetNodesResponse"))
            return Fail(Failure::kRefused, "GetNodes: unexpected reply");
        d.head = reply.NodeAbilities();
        d.headKnown = true;
        Store(d);
        return Outcome::kOk;
    }

    // A relative or absolute move, refused without a request when the node
    // lacks the space.
    template <class Body>
    int MoveWhereAble(bool HeadAbilities::*able, const char* what, Body body) {
        return Run([&](Discovery& d) {
            Outcome o = KnowAbilities(d);
            if (o != Outcome::kOk) return o;
            // When the flag is false, the move is refused with no request to the camera.
            if (!(d.head.*able)) return Lacks(what);
            Reply reply;
            return PtzCall(d, body, reply);
        });
    }

    // Refused here: the camera's own answer says it cannot (what is known
    // holds, nothing is tried again).
    Outcome Lacks(const char* what) {
        // problem_ is set directly and kAbsent returned, unlike Fail's kRefused outcome, so the
        // caller sees the function as missing rather than the call as failed.
        problem_ = {Failure::kRefused,
                    std::string("the camera's PTZ node has no ") + what + " in the generic space"};
        return Outcome::kAbsent;
    }

    // The position of a new preset's token, as GetPresetList numbers it.
    Outcome PositionOf(Discovery& d, const std::string& token, int* made) {
        // A negative PresetPosition means the token is not numeric; the number is then taken from
        // textTokens after a fresh fetch. If the token is still not found, *made receives the
        // negative value and the call still succeeds.
        int position = PresetPosition(token);
        if (position < 0) {  // a text token: numbered with the camera's list
            std::vector<Reply::Preset> list;
            Outcome o = FetchPresets(d, list);
            if (o != Outcome::kOk) return o;
            for (const auto& e : d.textTokens)
                if (e.second == token) position = e.first;
        }
        if (made) *made = position;
        return Outcome::kOk;
    }
};

}  // namespace

std::unique_ptr<Head> NewHead(const std::string& host, int port, const std::string& username,
                              const std::string& password, const std::string& channel) {
    // The five settings go straight to OnvifDriver's constructor; callers only see the Head
    // interface.
    return std::make_unique<OnvifHead>(host, port, username, password, channel);
}

}  // namespace onvif
