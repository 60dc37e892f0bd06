// CamSim: one camera simulator process (camsim) for a test.
//
// The constructor starts the simulator on a free 127.0.0.1 port, gives it the
// presets of the options and waits until it answers; the destructor stops it
// (it also exits by itself when the test process dies). Several may run at
// once. The binary is the one built with the tests. Failures to start, and
// settings the simulator does not accept, throw std::runtime_error. Each
// control call is bounded by a 5 s timeout.
//
// The simulator's camera: ONVIF device service at /onvif/device_service
// (media, PTZ services at the addresses GetServices reports), HTTP Digest or
// WS-Security credentials on everything but /control/*. Profiles
// Profile_1_main (1920x1080, PTZ), Profile_1_sub (640x360, no PTZ) on video
// source 1 and Profile_2_main (1280x720, PTZ) on video source 2. Snapshots and
// stream frames are JPEGs of what the camera sees, 640x360 from the main
// profiles and 320x180 from the sub stream: a drawn yard where the head is
// (it travels at a speed to where it is sent; each preset token its own pan,
// tilt and zoom; the home position before the first move), with the time and
// the name of the preset it rests at burnt in. Without the time (Options::clock false), the same position gives the
// same bytes.
#ifndef TESTS_SUPPORT_CAMSIM_H
#define TESTS_SUPPORT_CAMSIM_H

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

class CamSim {
public:
    struct Options {  // the simulator's credentials are admin, secret
        // token, name
        std::vector<std::pair<std::string, std::string>> presets = {
            {"1", "Home"}, {"2", "Door"}, {"5", "Gate"}, {"9", "Yard"}};
        int port = 0;       // 0: a free one
        int threads = 0;    // connections served at once; 0: the simulator's default (32)
        bool clock = true;  // the time burnt into the images
        bool basicOnly = false;       // HTTP Basic instead of Digest
        std::string tlsCert, tlsKey;  // PEM files: HTTPS (control calls too, unverified)
        // The head's speeds (0: the simulator's, 90 and 60 degrees a second,
        // 1 s across the zoom range); tests that do not time travel go faster.
        double panSpeed = 0, tiltSpeed = 0, zoomSeconds = 0;
    };

    CamSim();
    explicit CamSim(Options options);

    int Port() const;

    // Replaces the camera's preset list (tokens and names without tabs or newlines).
    void SetPresets(const std::vector<std::pair<std::string, std::string>>& presets);

    // Accepted GotoPreset requests in the order received; seconds on the
    // simulator's monotonic clock since it started.
    struct Move {
        std::string token;
        double seconds;
        double monotonic;  // the same moment on CLOCK_MONOTONIC, in seconds
    };
    std::vector<Move> Moves();
    void ClearMoves();
    long Requests();  // requests received, control endpoints aside
    long Snapshots();  // images asked for at /snapshot.jpg (with valid credentials)
    struct Streams {
        int open = 0, most = 0;  // /mjpeg streams that sent 3 frames: now, most at once
        long opened = 0;
    };
    Streams MjpegStreams();
    double Now();     // the simulator's clock, same scale as Move::seconds
    // The Authorization scheme of each request ("none", "Digest", "Basic"),
    // then "clear N": requests that carried the password in clear.
    std::string Auth();

    // Where the head is: pan, tilt, zoom, whether it travels, the token
    // of the preset it rests at ("" none), and when it came to rest
    // (milliseconds on CLOCK_MONOTONIC; NAN while it travels).
    struct Head {
        double pan = 0, tilt = 0, zoom = 0;
        bool moving = false;
        std::string preset;
        double restedAtMs = NAN;
    };
    Head GetHead();
    // Steers the head as a person at the camera's page does ("pan=X&tilt=Y&zoom=Z").
    void Steer(const std::string& where);

    // Fault injection; an empty value clears one fault. Names:
    //   "delay_ms"           every reply (not /control/*) waits that long
    //   "status"             every reply has that HTTP status and no content
    //   "refuse"             GotoPreset to this token answers a SOAP fault
    //   "snapshot_delivery"  "length" (default) | "chunked" | "close" (no length, then close)
    //   "drop_mid_body"="1"  half the body, then the connection is closed (MJPEG: in frame 2)
    //   "lie_length"="1"     Content-Length twice the body; body sent whole, then close
    //   "garbage"="1"        SOAP replies that are not XML
    //   "fault_http_status"  HTTP status of every SOAP fault (default 400/500)
    //   "http_auth_only"="1" WS-Security ignored: HTTP Digest required (401 challenge)
    //   "time_auth"="1"      GetSystemDateAndTime needs credentials
    //   "time_no_utc"="1"    GetSystemDateAndTime gives local time only
    //   "clock_skew_s"=N     the camera's clock runs N s ahead, behind when negative
    //                        (WS-Security Created must be within 300 s of it)
    //   "no_get_services"="1", "no_get_capabilities"="1"  the action answers a fault
    //   "alt_paths"="1"      media and PTZ services at /onvif/Media and /onvif/PTZ
    //   "internal_address"="host:port"  reported in service, snapshot and event addresses
    //   "trickle_ms"=N       the image (MJPEG: frame "trickle_frame", default 0) declares
    //                        a Content-Length of 100000, then sends one byte every N ms
    //   "snapshot_stream"="1" GetSnapshotUri gives the MJPEG stream (20 frames)
    //   "head"               "always-moving" | "idle-at-once" (MoveStatus lies) |
    //                        "stop-short" | "ignore-moves"
    //   "ptz_spaces"         the node's only spaces, from "absolute,relative,continuous,speed"
    //   events (camsim/camsim_events.h): "event_slots"=N (default 4),
    //   "event_grant_s"=N, "pull_fault"=N (the next N pulls), "event_soap11"="1",
    //   "event_prefixes"="1", "event_cell_motion"="1", "event_ref_params"="1"
    void SetFault(const std::string& name, const std::string& value);
    // Clears the faults, then sets those of "name=value&name=value..." ("" none).
    void SetFaults(const std::string& faults);

    // Raises (1) or clears (0) the motion alarm and the digital input:
    // "motion=1", "input=0", several joined by '&' (applied in order).
    void SetEvents(const std::string& states);
    // Event subscriptions: live now, and created, renewed, unsubscribed and
    // pulled since the start.
    struct EventStats {
        int live = 0, created = 0, renewed = 0, unsubscribed = 0, pulls = 0;
    };
    EventStats Events();
    void DropSubscriptions();  // the camera forgets them all, as after a reboot

private:
    std::string Control(const char* method, const std::string& path, const std::string& body);

    std::unique_ptr<Process> process_;
    int port_ = 0;
    bool tls_ = false;
};

#endif  // TESTS_SUPPORT_CAMSIM_H
