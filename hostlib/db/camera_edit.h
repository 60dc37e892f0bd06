// Cameras added to, changed in and removed from the camera table: the one
// writer the ptzpatrol tool and the ptzpatrold API share, so a camera written
// by either reads the same. Passwords are stored as HostCameraPasswordToStore
// makes them (sealed with the key set, bound to the id, host, port and user).
// No password ever appears in an error text.
// Thread-safe (each call is one statement on the host layer's pool).
#ifndef HOSTLIB_DB_CAMERA_EDIT_H
#define HOSTLIB_DB_CAMERA_EDIT_H

#include <optional>
#include <string>

#include "host/camera.h"
#include "hostlib/http/camera_link.h"

// What is wrong with a camera's settings for the camera table ("" nothing):
// vendor onvif or userdefined, a userdefined one has a path, a host, a port
// 1 to 65535, a name of 256 characters at most.
std::string HostCameraProblem(const CameraSettings& camera, const std::string& name);

// Adds `camera` (its `id`, or the next free id when 0) with `name`, `link`
// (HTTPS, Basic allowed; no pinned certificate) and `password`.
// 0: *id is the new camera's; 1: a camera of the given id exists already;
// -1: *error says why (the statement, sealing, no free id).
int HostCameraAdd(const CameraSettings& camera, const CameraLink& link, const std::string& name,
                  const std::string& password, int* id, std::string* error = nullptr);

// A change to one camera: the fields set are written, the others kept.
struct CameraEdit {
    std::optional<std::string> name, host, user, vendor, path;
    std::optional<int> port;
    std::optional<std::string> password;  // a new one; unset: keep the stored one
    std::optional<bool> https, allowBasic;
};

// Outcomes of HostCameraEdit besides 0 (written) and -1 (*error says why).
enum HostCameraEditEnd {
    kCameraEditNoCamera = 1,     // no camera of that id
    kCameraEditInvalid = 2,      // *error: what is wrong with the settings it would have
    kCameraEditNeedPassword = 3, // host, port or user change while a password is stored
    kCameraEditChanged = 4,      // the row changed meanwhile: nothing written
};
// Writes `edit` into camera `id`. A stored password is bound to the camera's
// host, port and user, so changing any of them needs the password given again
// (it never goes to an address it was not given for). *after: the settings
// written (password not filled in), when given.
int HostCameraEdit(int id, const CameraEdit& edit, std::string* error = nullptr,
                   CameraSettings* after = nullptr);

// How the owner follows a camera's head: each field set is written.
struct CameraHeadEdit {
    std::optional<int> park;  // a preset position; 0: no park
    std::optional<int> parkAfter, manualHold, arrivalLimit;  // seconds
};
// What is wrong with `edit` ("" nothing): park a position (1 or more) or 0,
// parkAfter 1 to 86400, manualHold 0 to 86400, arrivalLimit 1 to 120.
std::string HostCameraHeadProblem(const CameraHeadEdit& edit);
// Writes `edit` into camera `id`: 0, kCameraEditNoCamera, kCameraEditInvalid
// (*error says what), -1 (*error says why).
int HostCameraHeadEdit(int id, const CameraHeadEdit& edit, std::string* error = nullptr);

// Removes camera `id` with its patrols, their presets and step values and its
// schedule entries, in one statement (what else is the camera's goes by the
// tables' cascades). 0: removed (*patrols, *entries: how many went with it);
// 1: no camera of that id; -1: *error says why.
int HostCameraRemove(int id, int* patrols, int* entries, std::string* error = nullptr);

#endif  // HOSTLIB_DB_CAMERA_EDIT_H
