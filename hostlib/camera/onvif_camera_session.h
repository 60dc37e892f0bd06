// ONVIF camera driver, internal: what is kept per camera, and the session
// that sends one SOAP request or snapshot probe to it (credentials, the call's
// time bound, pooled curl handles, the reading of the reply). Included by the
// driver's sources only.
#ifndef HOSTLIB_CAMERA_ONVIF_CAMERA_SESSION_H
#define HOSTLIB_CAMERA_ONVIF_CAMERA_SESSION_H

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex_lock.h"
#include "hostlib/camera/onvif_camera.h"
#include "hostlib/camera/onvif_head.h"
#include "hostlib/camera/onvif_soap.h"
#include "hostlib/http/curl_handle.h"

namespace onvif {
namespace driver {

using Clock = std::chrono::steady_clock;

extern std::atomic<int> gCallTimeoutMs;

// What is known about one camera; guarded by CameraEntry::mu.
struct Discovery {
    bool valid = false;
    std::string internalHost;  // host and port the camera names itself by
    int internalPort = 0;
    std::string mediaPath, ptzPath;
    std::vector<Reply::Profile> profiles;
    long clockOffset = 0;                         // camera UTC minus local clock, seconds
    std::map<int, std::string> textTokens;        // negative position -> token
    // Where the camera says each preset lies, from the latest preset list
    // read (presetsRead); presets it states no position for are left out.
    bool presetsRead = false;
    std::map<int, HeadPosition> presetAt;
    std::map<std::string, std::string> snapshot;  // profile -> snapshot URI
    std::map<std::string, int> snapshotType;      // profile -> fetch type, once probed
    bool headKnown = false;                       // `head` read from the PTZ node
    HeadAbilities head;
};

struct CameraEntry {
    ptz::Mutex mu;
    Discovery known PTZ_GUARDED_BY(mu);
    std::vector<CurlEasy> handles PTZ_GUARDED_BY(mu);  // idle handles, each with its open connection
};

// The entry of camera `key` (host:port), made on first use.
std::shared_ptr<CameraEntry> EntryFor(const std::string& key);

// kRefused: the camera failed the request (a fault, an error status, a reply
// we cannot read), which kept knowledge may explain; kAbsent: the camera's
// own fresh answer says the thing asked for does not exist.
enum class Outcome { kOk, kTransport, kRefused, kAbsent };

// Requests to one camera on behalf of the driver, within the time bound of
// the call in progress (deadline_), noting why the call fails (problem_).
class CameraSession {
protected:
    CameraSession(const std::string& host, int port, const std::string& user,
                  const std::string& password);

    void Store(const Discovery& d);
    void Forget();

    // One SOAP request to `path` on the configured host and port.
    Outcome Call(const std::string& path, const std::string& body, bool sign, long offset,
                 Reply& reply);

    // Notes why the call fails: the latest failure explains it best, except
    // that a refused credential is not hidden by what follows from it (no
    // service address when GetServices and GetCapabilities were refused).
    Outcome Fail(Failure failure, const std::string& detail);
    // The camera gate held the request back: the call ends (kTransport ends
    // every step), keeping what is known about the camera.
    Outcome HeldBack(const std::string& what);

    // What the snapshot URI serves, from the Content-Type of its response: 2
    // for a multipart stream (some cameras give their MJPEG stream as the
    // snapshot URI), 1 for anything else; -1 when no response came (the
    // camera gate may have held it back). One GET within the call's time
    // bound, ended at the first body byte.
    int ProbeSnapshotType(int port, const std::string& path);

    std::string host_;
    int port_;
    std::string user_, password_;
    std::shared_ptr<CameraEntry> entry_;
    Clock::time_point deadline_;
    Diagnosis problem_;  // why the call in progress fails

private:
    // The request envelope of `body`, signed when `sign` and a user is set
    // (the camera's clock is `offset` seconds ahead). False when no nonce
    // could be drawn.
    bool BuildEnvelope(const std::string& body, bool sign, long offset, std::string& xml) const;
    // A kept handle of this camera (its connection still open), or a new one.
    CurlEasy TakeHandle();
    // Keeps `handle` for the next request when it ended well and the pool
    // has room; otherwise it is cleaned up outside the lock.
    void KeepHandle(CurlEasy& handle, CURLcode rc);
    // The outcome of a performed request from its curl code, HTTP status and
    // body `text` (parsed into `reply`).
    Outcome Judge(CURLcode rc, long status, const std::string& url, const std::string& body,
                  const std::string& text, Reply& reply);

    // The options every request of a call sets: its time bound (`left` ms),
    // no signals, no proxy, the camera's link at `port` (credentials,
    // HTTPS; see camera_link.h; a kept handle forgets earlier ones), and the
    // camera gate.
    void SetRequestOptions(CURL* curl, int port, long left) const;
};

}  // namespace driver
}  // namespace onvif

#endif  // HOSTLIB_CAMERA_ONVIF_CAMERA_SESSION_H
