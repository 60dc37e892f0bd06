// camsim: internal interfaces between the HTTP server, the SOAP services and
// the image generator.
#ifndef CAMSIM_CAMSIM_H
#define CAMSIM_CAMSIM_H

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace camsim {

// Where the camera looks, in ONVIF's generic spaces: pan -1..1 is -180 to 180
// degrees, tilt -1..1 is -45 (down) to 45 degrees, zoom 0..1 is a view 60 to
// 6 degrees across.
struct Position {
    double pan = 0, tilt = -0.1, zoom = 0;  // the camera's home
};

struct Preset {
    Preset(std::string t, std::string n, bool p = false, Position a = Position())
        : token(std::move(t)), name(std::move(n)), placed(p), at(a) {}
    std::string token, name;
    bool placed;  // stored by SetPreset at `at`; else at PresetPosition(token)
    Position at;
};

struct Move {
    std::string token;
    double seconds;  // on the simulator's monotonic clock
};

// The head's travel (camsim_head.cpp): from `from` at `t0` towards `to`, each
// axis at its own rate (generic units a second) until it gets there or
// `stopAt` comes (a continuous move's timeout, or a Stop).
struct Motion {
    Position from, to;
    double t0 = 0;
    double rate[3] = {0, 0, 0};  // pan, tilt, zoom
    double stopAt = 1e300;
};

// The head's full speeds in generic units a second (the pan range is 360
// degrees, the tilt range 90, the zoom range 0..1).
struct HeadSpeeds {
    double pan = 90.0 / 180, tilt = 60.0 / 45, zoom = 1.0;
};

// Everything the simulator knows. Every field is guarded by `mu`; handlers
// take copies under the lock and never call out while holding it.
struct State {
    std::mutex mu;
    std::string user = "admin", password = "secret";
    int port = 0;                 // the port we listen on
    std::vector<Preset> presets;  // in the order the camera lists them
    std::vector<Move> moves;      // accepted GotoPreset requests
    std::map<std::string, std::string> faults;
    std::string current;  // token of the preset last gone to ("" none, or moved since)
    Motion motion;        // where the head is, and where it goes (HeadAt)
    HeadSpeeds speeds;    // set before serving
    bool clock = true;    // the time is burnt into the images (set before serving)
    long requests = 0;    // requests received, control endpoints aside
    // The last scenes drawn, each after its position and size (View in
    // camsim.cpp): a frame then costs the burnt-in text and the compression.
    std::vector<std::pair<std::string, std::shared_ptr<const std::vector<unsigned char>>>> scenes;
    long snapshots = 0;   // images asked for at /snapshot.jpg with valid credentials
    int streams = 0, streamsMost = 0;  // /mjpeg streams that sent 3 frames, most at once
    long streamsOpened = 0;
    bool basicOnly = false;           // HTTP Basic instead of Digest (set before serving)
    std::vector<std::string> auths;   // the Authorization scheme of each request, the first 1000
    long clearPasswords = 0;          // requests that carried the password in clear
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    std::string Fault(const std::string& name);  // "" when not set
    double Now() const;                          // seconds since start
};

// Whether the request carries valid HTTP credentials (Digest, or with
// basicOnly Basic), noting what it carried (auths, clearPasswords).
bool Authorized(State& state, const httplib::Request& req);
// Answers 401 with a challenge: Digest, or with basicOnly Basic.
void Challenge(State& state, httplib::Response& res);

// Registers GET /control/auth: what Authorized noted.
void ServeAuthControl(State& state, httplib::Server& svr);

// Counts an /mjpeg stream open (State::streams) until the token is dropped.
std::shared_ptr<void> CountStream(State& state);

// Registers the control endpoints (/control/...; camsim_control.cpp).
void ServeControls(State& state, httplib::Server& svr);
// Registers GET /control/head and POST /control/steer (camsim_head.cpp).
void ServeHeadControls(State& state, httplib::Server& svr);

// The head (camsim_head.cpp); all with state.mu held. Speeds are the
// fractions of the full speeds asked for (0.05..1). With the head fault
// "ignore-moves" the moves are accepted and nothing moves; with "stop-short"
// a move to a position ends short of it.
Position HeadAt(const State& state, double now);
bool HeadMoving(const State& state, double now);
// When the latest motion ends (ended), seconds on the simulator's clock.
double HeadRestsAt(const State& state);
void HeadMoveTo(State& state, const Position& to, double panSpeed, double tiltSpeed,
                double zoomSpeed);
// Moves at the velocities (-1..1) for `seconds`, until a limit of the range.
void HeadMoveAt(State& state, double pan, double tilt, double zoom, double seconds);
void HeadStop(State& state);
// The token of the preset the head rests at, or "" (moving, or moved elsewhere).
std::string HeadPreset(const State& state, double now);

// One SOAP reply.
struct SoapReply {
    int status = 200;
    std::string body;
    bool challenge = false;  // answer 401 with a digest challenge instead
};

// "http://host:port" that the camera advertises in its addresses (the
// internal_address fault, else where it listens).
std::string BaseAddress(State& state);

// Which service an endpoint path serves ("device", "media", "ptz", "events",
// "events:<path>" for an event subscription), or "".
std::string ServiceOfPath(State& state, const std::string& path);

// The size of the JPEGs and stream frames of a profile token (the first
// profile's for an unknown one).
void SnapshotSize(const std::string& profile, int& width, int& height);

// Handles one SOAP request to `service`. `httpAuthorized`: the request carried
// valid HTTP credentials (Authorized).
SoapReply HandleSoap(State& state, const std::string& service, const std::string& body,
                     bool httpAuthorized);

// The position of a preset: from a hash of its token, 90 degrees either side
// of the home, 1.4 to 12 degrees down, 60 to 11 degrees across (so a swing
// between two takes up to two seconds at full speed).
Position PresetPosition(const std::string& token);
// Where preset `token` is: where SetPreset stored it, else PresetPosition.
// With state.mu held.
Position PresetAt(const State& state, const std::string& token);
// What the camera sees at `at`: a yard with buildings, a fence, a gate and
// trees, a city skyline beyond (camsim_image.cpp), as `width` x `height` RGB
// pixels. Same arguments, same pixels.
std::vector<unsigned char> Scene(const Position& at, int width, int height);
// `rgb` (`width` x `height`) with `topLeft` and `bottomLeft` burnt in ("":
// none), as a JPEG ("" when the sizes disagree).
std::string Jpeg(std::vector<unsigned char> rgb, int width, int height, const std::string& topLeft,
                 const std::string& bottomLeft);
// The rows of a character in the 5x7 font (letters in capitals; '?' for those
// it lacks), null for a space.
const unsigned char* Glyph(char c);

// The JPEG the camera serves at preset `token` (its position, its name burnt
// in; the token for a preset it does not list), `width` x `height`, without
// the clock: what a picture taken there shows, the clock's rows aside.
std::string PresetView(State& state, const std::string& token, int width, int height);

// Base64 and digests (OpenSSL).
std::string Base64Encode(const std::string& bytes);
std::string Base64Decode(const std::string& text);
std::string Sha1(const std::string& bytes);    // raw 20 bytes
std::string Md5Hex(const std::string& bytes);  // lowercase hex

}  // namespace camsim

#endif  // CAMSIM_CAMSIM_H
