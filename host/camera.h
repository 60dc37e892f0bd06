// Camera services the library takes from the host: stored camera records,
// connection status, and per-vendor control objects.
#ifndef HOST_CAMERA_H
#define HOST_CAMERA_H

#include <map>
#include <string>

// Stored settings of one camera.
struct CameraSettings {
    int id = 0;
    std::string host;
    int port = 0;
    std::string username, password, vendor, model, channel, path, liveReso;
    int snapshotType = 1;  // user-defined camera: 1 single image, 2 multipart stream at path
};

// A camera's stored record. Load fills it from the camera table.
class Camera {
public:
    Camera() = default;
    ~Camera() = default;

    // Reads the record of camera `id`. `option` is reserved (callers pass 0).
    // 0: loaded; non-zero: no such camera, the query failed, or (our host
    // layer) its stored password is sealed and cannot be opened with the key
    // in force (record unchanged: no control object is made with a wrong
    // password).
    int Load(int id, int option);

    int GetId() const { return settings_.id; }
    int GetPort() const { return settings_.port; }
    std::string GetHost() const { return settings_.host; }
    std::string GetUsername() const { return settings_.username; }
    std::string GetPassword() const { return settings_.password; }
    std::string GetVendor() const { return settings_.vendor; }
    std::string GetModel() const { return settings_.model; }
    std::string GetCH() const { return settings_.channel; }
    std::string GetPath() const { return settings_.path; }
    std::string GetLiveReso() const { return settings_.liveReso; }

    const CameraSettings& Settings() const { return settings_; }
    void SetSettings(const CameraSettings& settings) { settings_ = settings; }

private:
    CameraSettings settings_;
};

// Why a CameraAPI call failed, as far as the driver can tell (LastFailure).
enum CameraFailure {
    CAMERA_FAILURE_UNKNOWN = 0,      // not said: the driver does not tell
    CAMERA_FAILURE_UNREACHABLE = 1,  // no answer: connection refused, timeout, no route
    CAMERA_FAILURE_LOGIN = 2,        // the camera refused the user name or password
    CAMERA_FAILURE_REFUSED = 3,  // it answered but refused the request (no such preset, a fault)
};

// Control object of one camera. Made by newCameraAPI or newUserDefinedAPI,
// used by one thread for one operation, then freed with releaseCameraAPI.
// Every call blocks until the camera answered or the driver's timeout passed.
class CameraAPI {
public:
    virtual ~CameraAPI() = default;
    // Picks the stream whose resolution is `reso` ("WxH") for snapshots. 0: accepted.
    virtual int SetReso(std::string reso) = 0;
    // Fills `presets` (key: preset position, value: the camera's name). 0: filled.
    virtual int GetPresetList(std::map<int, std::string>& presets) = 0;
    // Where a still image is served: request path, port (in: the configured
    // one; out: the one to use) and type (1 single image over HTTP, 2 multipart
    // stream). 0: all three set.
    virtual int GetSnapshotPath(std::string& path, int& port, int& type) = 0;
    // Sends the camera to a preset. 0: the camera accepted the move.
    virtual int GoPreset(int position, std::string name) = 0;
    // Why this object's latest call failed (CAMERA_FAILURE_*); read by the
    // executor right after a failed GoPreset, for the run's outcome
    // (PATROL_RUN_PROGRESS). Not pure: a driver that does not override it
    // says UNKNOWN, and its failed runs end as PATROL_OUTCOME_MOVE_FAILED.
    // Declared after the calls above, so a host's driver needs no change in
    // its source; being a new virtual function, it needs a rebuild against
    // this header (the library calls it through the object's table).
    virtual int LastFailure() const { return CAMERA_FAILURE_UNKNOWN; }
};

// Control object for a camera of a known vendor; null when the vendor is not
// supported.
CameraAPI* newCameraAPI(const std::string& host, int port, const std::string& username,
                        const std::string& password, const std::string& vendor,
                        const std::string& model, const std::string& channel);

// Control object for a generic HTTP camera that serves images at `path`;
// `type` is the fetch type as decimal text ("1" or "2"). With "1", a camera
// whose record (read by Camera::Load in this process) has this host, port and
// path and snapshot type 2 is read as a multipart stream.
CameraAPI* newUserDefinedAPI(const std::string& host, int port, const std::string& username,
                             const std::string& password, const std::string& path,
                             const std::string& type);

// Frees an object from either factory; never called with null.
void releaseCameraAPI(CameraAPI* api);

// Connection status of a camera. Only 1 (online) and 5 (online, with PTZ)
// let the library read presets. Our host layer sets statuses through
// hostlib/db/camera_status.h (CAM_CONN_ONLINE, CAM_CONN_ONLINE_PTZ, ...); a
// camera whose status was never set reports 1. Thread-safe.
int GetCamConnStatus(int camId);

#endif  // HOST_CAMERA_H
