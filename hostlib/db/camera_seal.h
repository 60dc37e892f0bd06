// Opening stored camera passwords, for the record reader (camera_record.cpp).
#ifndef HOSTLIB_CAMERA_SEAL_H
#define HOSTLIB_CAMERA_SEAL_H

#include <string>

#include "host/camera.h"

// What the password column of `camera` (its id, host, port and user as read
// from the same row) holds, as the password: clear text as it is, sealed
// text opened with the keys set. 0: *password set; -1: *error says why it
// cannot be (without the password or a key).
int HostCameraPasswordOpen(const CameraSettings& camera, const std::string& stored,
                           std::string* password, std::string* error);

#endif  // HOSTLIB_CAMERA_SEAL_H
