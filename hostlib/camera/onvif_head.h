// The camera head beyond what CameraAPI carries: where it is, moves by
// velocity, by offset and to a position, presets made and removed, and the
// speed of a move to a preset. Used by our host layer and the service;
// the library's CameraAPI keeps its calls and their meaning.
//
// Values are in ONVIF's generic spaces: pan and tilt -1..1, zoom 0..1,
// velocities -1..1, speed 0..1. Every call is bounded by CallTimeoutMs()
// (onvif_camera.h) in all, asks the camera gate before each request, and on
// failure (-1) leaves the reason in onvif::LastDiagnosis(), as the
// CameraAPI calls of the driver do.
#ifndef HOSTLIB_ONVIF_HEAD_H
#define HOSTLIB_ONVIF_HEAD_H

#include <memory>
#include <optional>
#include <string>

namespace onvif {

// What GetStatus read.
struct HeadPosition {
    double pan = 0, tilt = 0, zoom = 0;
    // MoveStatus as the camera tells it (true: MOVING for pan/tilt or zoom);
    // not to be trusted alone: some cameras say MOVING for ever or IDLE at once.
    bool moving = false;
};

// What the camera's PTZ node says it can do (read once, kept with the rest
// of what is discovered about the camera).
struct HeadAbilities {
    bool relative = false;    // RelativeMove in the generic space
    bool absolute = false;    // AbsoluteMove in the generic space
    bool continuous = false;  // ContinuousMove
    bool speed = false;       // a speed may go with GotoPreset and the moves
};

// The longest ContinuousMove Timeout sent (longer ones are cut to it), and
// the shortest: a camera stops by itself at the latest this long after a
// continuous move when no Stop comes.
constexpr int kMaxMoveTimeoutMs = 10000;
constexpr int kMinMoveTimeoutMs = 100;

class Head {
public:
    virtual ~Head() = default;
    virtual int GetStatus(HeadPosition* out) = 0;
    virtual int Abilities(HeadAbilities* out) = 0;
    // GotoPreset; `speed` < 0: no speed sent (the camera's default).
    virtual int GotoPreset(int position, double speed) = 0;
    // ContinuousMove at the given velocities; the camera stops by itself
    // after `timeoutMs` (sent as the request's Timeout, within
    // kMinMoveTimeoutMs..kMaxMoveTimeoutMs) even if no Stop comes.
    virtual int ContinuousMove(double pan, double tilt, double zoom, int timeoutMs) = 0;
    virtual int Stop() = 0;
    // `speed` < 0: no speed sent. -1 with kRefused when the node lacks the mode.
    virtual int RelativeMove(double pan, double tilt, double zoom, double speed) = 0;
    virtual int AbsoluteMove(double pan, double tilt, double zoom, double speed) = 0;
    // Stores the current position in a preset named `name`: a new one when
    // `position` is 0 (its position, as GetPresetList numbers it, in *made),
    // else overwrites that preset (its name becomes `name`).
    virtual int SetPreset(const std::string& name, int position, int* made) = 0;
    virtual int RemovePreset(int position) = 0;
    // Where the camera says preset `position` lies (its PTZPosition in the
    // preset list), nullopt in *out when it does not say. Read from the
    // latest preset list of this camera in the process (the one the patrol's
    // GetPresetList fetched), a fresh one when `fresh` or when none was read
    // since the camera was discovered or its presets were changed through
    // this head.
    virtual int PresetPlace(int position, bool fresh, std::optional<HeadPosition>* out) {
        (void)position;
        (void)fresh;
        out->reset();
        return 0;
    }
};

// The head of an ONVIF camera, addressed as NewOnvifCamera addresses it.
std::unique_ptr<Head> NewHead(const std::string& host, int port, const std::string& username,
                              const std::string& password, const std::string& channel);

}  // namespace onvif

#endif  // HOSTLIB_ONVIF_HEAD_H
