// ONVIF camera driver, internal: what the control objects of one camera
// share (the CameraAPI object of onvif_camera.cpp and the head of
// onvif_head.cpp): running one call within its time bound on what is known
// about the camera, discovering it when nothing is, the channel's profiles,
// the preset list and the tokens of text presets. Included by the driver's
// sources only.
#ifndef HOSTLIB_CAMERA_ONVIF_DRIVER_H
#define HOSTLIB_CAMERA_ONVIF_DRIVER_H

#include <string>
#include <vector>

#include "hostlib/camera/onvif_camera_session.h"

namespace onvif {
namespace driver {

// Keeps the diagnosis of the call just ended for LastDiagnosis() (per thread).
void SetLastDiagnosis(const Diagnosis& d);

class OnvifDriver : protected CameraSession {
protected:
    OnvifDriver(const std::string& host, int port, const std::string& user,
                const std::string& password, const std::string& channel);

    // Runs one operation within the call's time bound: with what is known
    // about the camera, discovering it first when nothing is; on a failure
    // with kept knowledge, forgets it, discovers afresh and tries once more.
    template <class Op>
    int Run(Op op) {
        problem_ = Diagnosis();
        const int rc = RunOnce(op);
        if (rc == 0) {
            SetLastDiagnosis(Diagnosis());
        } else {
            if (problem_.failure == Failure::kNone)
                problem_ = {Failure::kRefused, "unexpected reply"};
            SetLastDiagnosis(problem_);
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

    Outcome Discover(Discovery& d);
    // The profiles of our channel, in the camera's order.
    std::vector<const Reply::Profile*> ChannelProfiles(const Discovery& d) const;
    // The channel's first profile with a PTZ configuration; null for none.
    const Reply::Profile* PtzProfile(const Discovery& d) const;
    // The camera's preset list; keeps the tokens of its text presets.
    Outcome FetchPresets(Discovery& d, std::vector<Reply::Preset>& list);
    // The token of preset `position` (a text token from the kept ones, else
    // from a fresh preset list); kAbsent when the camera has none.
    Outcome PresetTokenOf(Discovery& d, int position, std::string& token);
    Outcome NoPtz();
    Outcome Absent(int position);

    int channel_ = 1;
};

}  // namespace driver
}  // namespace onvif

#endif  // HOSTLIB_CAMERA_ONVIF_DRIVER_H
