// Closed-loop moves to presets: newCameraAPI wraps the ONVIF driver of a
// camera whose record was read in this process (so its id is known) in an
// object whose GoPreset sends GotoPreset with the step's speed
// (HeadBoard::TakeNextSpeed) and returns once the head has arrived, is stuck
// or the wait was cancelled (head_arrival.h). A stuck arrival still counts as
// an accepted move (0): the patrol goes on.
#ifndef HOSTLIB_ARRIVING_CAMERA_H
#define HOSTLIB_ARRIVING_CAMERA_H

#include <string>

#include "host/camera.h"

namespace onvif {

// Remembers that camera `camId` is reached at host:port, channel. Camera
// records note themselves as they are read. Thread-safe.
void NoteCameraId(const std::string& host, int port, const std::string& channel, int camId);

// `inner` (owned) itself when no camera id is noted for host:port:channel,
// else the closed-loop wrapper around it.
CameraAPI* WrapArrival(CameraAPI* inner, const std::string& host, int port,
                       const std::string& username, const std::string& password,
                       const std::string& channel);

}  // namespace onvif

#endif  // HOSTLIB_ARRIVING_CAMERA_H
