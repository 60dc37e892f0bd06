// camsim: internal interfaces between the HTTP server, the SOAP services and
// the image generator.
#ifndef CAMSIM_CAMSIM_H
#define CAMSIM_CAMSIM_H

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace camsim {

struct Preset {
    std::string token, name;
};

// Where the camera looks, in ONVIF's generic spaces: pan -1..1 is -180 to 180
// degrees, tilt -1..1 is -45 (down) to 45 degrees, zoom 0..1 is a view 60 to
// 6 degrees across.
struct Position {
    double pan = 0, tilt = -0.1, zoom = 0;  // the camera's home
};

struct Move {
    std::string token;
    double seconds;  // on the simulator's monotonic clock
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
    std::string current;  // token of the preset we are at ("" none yet)
    Position position;    // where the camera looks
    bool clock = true;    // the time is burnt into the images (set before serving)
    long requests = 0;    // requests received, control endpoints aside
    // The last scenes drawn, each after its position and size (View in
    // camsim.cpp): a frame then costs the burnt-in text and the compression.
    std::vector<std::pair<std::string, std::shared_ptr<const std::vector<unsigned char>>>> scenes;
    long snapshots = 0;   // images asked for at /snapshot.jpg with valid credentials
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

// Registers the control endpoints (/control/...; camsim_control.cpp).
void ServeControls(State& state, httplib::Server& svr);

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

// The position of a preset: from a hash of its token, somewhere around, 1.4 to
// 12 degrees down, 60 to 11 degrees across.
Position PresetPosition(const std::string& token);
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
