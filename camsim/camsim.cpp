// camsim: a PTZ network camera on 127.0.0.1 for tests and checks.
//
//   camsim [--port N] [--user U] [--password P] [--preset TOKEN=NAME]...
//          [--snapshot-stream] [--no-clock] [--threads N] [--exit-on-stdin-eof]
//          [--basic-only] [--tls-cert FILE --tls-key FILE]
//          [--pan-speed DEG] [--tilt-speed DEG] [--zoom-seconds S]
//
// Prints "CAMSIM_PORT=<port>" on stdout once it listens (port 0, the default,
// picks a free one). Without --preset it has presets 1 Home, 2 Door, 5 Gate,
// 9 Yard. --threads: connections served at once (default 32; each keep-alive
// connection, and so each waiting event pull, holds one). Serves, with HTTP
// Digest auth (SOAP also takes WS-Security; --basic-only: Basic instead),
// over HTTPS with --tls-cert FILE --tls-key FILE:
//   POST /onvif/device_service, /onvif/media_service, /onvif/ptz_service  ONVIF
//   POST /onvif/event_service, /onvif/events/subscription/...  events (camsim_events.h)
//   GET  /snapshot.jpg?profile=P   JPEG of what the camera sees
//   GET  /mjpeg?profile=P&frames=N multipart/x-mixed-replace, 10 frames a second
// The head travels (camsim_head.cpp): pan at --pan-speed degrees a second
// (default 90), tilt at --tilt-speed (default 60), zoom across its range in
// --zoom-seconds (default 1), scaled by the speed a request asks for; each
// preset token has its own pan, tilt and zoom (reported by GetPresets), or
// where SetPreset stored it. GetStatus tells the position and MoveStatus.
// What the camera sees: a drawn yard (camsim_image.cpp) where the head is
// now, so a stream shows the swing, 640x360 from the main
// profiles and 320x180 from the sub stream, with the time on the camera's
// clock (clock_skew_s applies; --no-clock leaves it out, and then the same
// position gives the same bytes) and the name of the preset it rests at burnt in.
// and, without auth, the control endpoints for tests:
//   GET  /control/ping | presets | moves | now | current | requests (count, control aside)
//        | view?preset=TOKEN&width=W&height=H (PresetView: a preset's image, no clock)
//        | snapshots (images served at /snapshot.jpg with valid credentials)
//        | streams ("open N", "most N", "opened N": /mjpeg streams that sent 3
//          frames, open now, most at once, in all)
//        | auth (the scheme of each request's Authorization: none, Digest, Basic,
//          other; then "clear N": requests that carried the password in clear)
//        (moves: "token<TAB>seconds since start<TAB>CLOCK_MONOTONIC seconds" lines)
//        | head ({"pan","tilt","zoom","moving","preset"}: where the head is,
//          whether it travels, the token of the preset it rests at or null)
//   POST /control/presets (lines "token<TAB>name"), /control/moves/clear,
//        /control/fault ("name=value"; empty value clears), /control/faults/clear
//        /control/steer ("pan=X&tilt=Y&zoom=Z", any of them: the head goes
//          there at full speed, as when a person steers it at the camera's own
//          page; not in /control/moves)
// Faults: delay_ms, status, refuse, snapshot_delivery (length|chunked|close),
// drop_mid_body, lie_length (Content-Length twice the body, then close),
// garbage (SOAP replies that are not XML), fault_http_status (status of SOAP
// faults), http_auth_only (WS-Security ignored, HTTP Digest required),
// time_auth (GetSystemDateAndTime needs credentials), time_no_utc,
// clock_skew_s, no_get_services, no_get_capabilities, alt_paths
// (/onvif/Media, /onvif/PTZ), internal_address ("host:port" reported in
// service and snapshot addresses, as a camera behind NAT does), trickle_ms
// (the image, or stream frame trickle_frame (default 0), declares a
// Content-Length of 100000 and then sends one byte every trickle_ms ms),
// snapshot_stream (GetSnapshotUri gives the MJPEG stream, 20 frames; set from
// the start by --snapshot-stream), head (always-moving: MoveStatus says
// MOVING for ever; idle-at-once: IDLE even while the head travels;
// stop-short: moves end short of where they were sent; ignore-moves: moves
// are accepted and nothing moves), ptz_spaces (the node supports only the
// spaces named, from "absolute,relative,continuous,speed"; the moves of the
// others are refused).
// Every GotoPreset received is logged on stderr with its token (unless the
// environment has CAMSIM_QUIET).
#include "camsim.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "camsim_events.h"

namespace camsim {

std::string State::Fault(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = faults.find(name);
    return it == faults.end() ? std::string() : it->second;
}

double State::Now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

namespace {

const char* kBoundary = "camsimframe";
const size_t kTrickleBytes = 100000;

// Milliseconds between the bytes of a trickled body; 0 when not trickling.
long TrickleMs(State& state) {
    return std::max(0L, std::min(atol(state.Fault("trickle_ms").c_str()), 10000L));
}

// Sends `count` bytes one at a time, `ms` apart; false once the client is gone.
bool Trickle(httplib::DataSink& sink, size_t count, long ms) {
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        char byte = static_cast<char>(i & 0xff);
        if (!sink.is_writable() || !sink.write(&byte, 1)) return false;
    }
    return true;
}

int gThreads = 32;

bool IsControl(const std::string& path) { return path.rfind("/control/", 0) == 0; }

// Sends `body` the way the faults and `delivery` say.
void SendBody(State& state, httplib::Response& res, int status, const std::string& body,
              const std::string& type, const std::string& delivery) {
    res.status = status;
    bool drop = state.Fault("drop_mid_body") == "1";
    bool lie = state.Fault("lie_length") == "1";
    auto data = std::make_shared<std::string>(body);
    size_t sent = drop ? data->size() / 2 : data->size();
    if (delivery == "chunked" || delivery == "close") {
        bool chunked = delivery == "chunked";
        auto provider = [data, sent, drop, chunked](size_t, httplib::DataSink& sink) {
            for (size_t off = 0; off < sent; off += 1024)
                if (!sink.write(data->data() + off, std::min<size_t>(1024, sent - off)))
                    return false;
            if (drop) return false;
            // Without a length the end of the body is the close; the server
            // library would keep the connection open after done(), so the
            // provider reports an error to make it close.
            if (!chunked) return false;
            sink.done();
            return true;
        };
        if (delivery == "chunked") {
            res.set_chunked_content_provider(type, provider);
        } else {
            res.set_header("Connection", "close");
            res.set_content_provider(type, provider);
        }
        return;
    }
    if (!drop && !lie) {
        res.set_content(body, type);
        return;
    }
    size_t declared = lie ? data->size() * 2 : data->size();
    res.set_content_provider(declared, type,
                             [data, sent](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0 && !sink.write(data->data(), sent)) return false;
                                 return false;  // what is left is never sent: close
                             });
}

// The scene at `at`, `width` x `height`, with `time` and `name` burnt in, as a
// JPEG. Scenes are drawn once for a position and size (a few are kept), so a
// frame costs the text and the compression.
std::string Render(State& state, const Position& at, int width, int height, const char* time,
                   const std::string& name) {
    std::shared_ptr<const std::vector<unsigned char>> scene;
    char key[120];
    snprintf(key, sizeof key, "%.17g %.17g %.17g %dx%d", at.pan, at.tilt, at.zoom, width, height);
    {
        std::lock_guard<std::mutex> lock(state.mu);
        for (const auto& drawn : state.scenes)
            if (drawn.first == key) scene = drawn.second;
    }
    if (!scene) {
        scene = std::make_shared<const std::vector<unsigned char>>(Scene(at, width, height));
        std::lock_guard<std::mutex> lock(state.mu);
        if (state.scenes.size() >= 4) state.scenes.erase(state.scenes.begin());
        state.scenes.emplace_back(key, scene);
    }
    return Jpeg(*scene, width, height, time, name);
}

// What the camera sees now, as a JPEG of the size of `profile`: the time on
// the camera's clock (unless --no-clock) and the name of the preset it is at
// burnt in.
std::string View(State& state, const std::string& profile) {
    char time[40] = "";
    if (state.clock) {  // set before the server starts
        const time_t now = ::time(nullptr) + atol(state.Fault("clock_skew_s").c_str());
        struct tm tm;
        if (localtime_r(&now, &tm) == nullptr ||
            strftime(time, sizeof time, "%Y-%m-%d %H:%M:%S", &tm) == 0)
            time[0] = '\0';
    }
    int width = 0, height = 0;
    SnapshotSize(profile, width, height);
    Position at;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(state.mu);
        const double now = state.Now();
        at = HeadAt(state, now);
        const std::string resting = HeadPreset(state, now);
        for (const Preset& p : state.presets)
            if (!resting.empty() && p.token == resting) name = p.name.empty() ? p.token : p.name;
    }
    return Render(state, at, width, height, time, name);
}

// The frames of one /mjpeg stream: `frames` parts 100 ms apart, then the
// closing delimiter; `drop` cuts the second part short, and frame
// `trickleFrame` trickles when `trickleMs` is set. Always false: the
// connection closes, as the stream has no length.
bool StreamFrames(State& state, const std::string& profile, int frames, bool drop,
                  long trickleMs, int trickleFrame, httplib::DataSink& sink) {
    std::shared_ptr<void> open;  // counted once 3 frames went out: a probe of the headers is not
    for (int i = 0; i < frames; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (trickleMs > 0 && i == trickleFrame) {
            std::string head = std::string("--") + kBoundary +
                               "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                               std::to_string(kTrickleBytes) + "\r\n\r\n";
            if (!sink.write(head.data(), head.size())) return false;
            if (!Trickle(sink, kTrickleBytes, trickleMs)) return false;
            continue;
        }
        std::string jpeg = View(state, profile);
        // Even frames carry a Content-Length, odd ones only the boundary.
        std::string part =
            std::string("--") + kBoundary + "\r\nContent-Type: image/jpeg\r\n";
        if (i % 2 == 0)
            part += "Content-Length: " + std::to_string(jpeg.size()) + "\r\n";
        part += "\r\n" + jpeg + "\r\n";
        size_t n = (drop && i == 1) ? part.size() / 2 : part.size();
        if (!sink.is_writable() || !sink.write(part.data(), n)) return false;
        if (drop && i == 1) return false;
        if (i == 2) open = CountStream(state);
    }
    std::string end = std::string("--") + kBoundary + "--\r\n";
    sink.write(end.data(), end.size());
    return false;  // close the connection: the stream has no length
}

// Before any route but the control endpoints: counts the request and
// applies the delay_ms and status faults.
httplib::Server::HandlerResponse PreRoute(State& state, const httplib::Request& req,
                                          httplib::Response& res) {
    if (IsControl(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    {
        std::lock_guard<std::mutex> lock(state.mu);
        ++state.requests;
    }
    long delay = atol(state.Fault("delay_ms").c_str());
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(delay, 60000L)));
    int status = atoi(state.Fault("status").c_str());
    if (status > 0) {
        res.status = status;
        res.set_content("camsim: injected status\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

void Serve(State& state, httplib::Server& svr) {
    svr.new_task_queue = [] { return new httplib::ThreadPool(gThreads); };
    // Headers and body go out in separate writes; without this, Nagle and the
    // client's delayed ACK add ~40 ms to every reply.
    svr.set_tcp_nodelay(true);

    svr.set_pre_routing_handler([&state](const httplib::Request& req, httplib::Response& res) {
        return PreRoute(state, req, res);
    });

    svr.Post(R"(/onvif/.*)", [&state](const httplib::Request& req, httplib::Response& res) {
        std::string service = ServiceOfPath(state, req.path);
        if (service.empty()) {
            res.status = 404;
            return;
        }
        SoapReply reply = HandleSoap(state, service, req.body, Authorized(state, req));
        if (reply.challenge) return Challenge(state, res);
        SendBody(state, res, reply.status, reply.body, "application/soap+xml; charset=utf-8",
                 "length");
    });

    svr.Get("/snapshot.jpg", [&state](const httplib::Request& req, httplib::Response& res) {
        if (!Authorized(state, req)) return Challenge(state, res);
        {
            std::lock_guard<std::mutex> lock(state.mu);
            ++state.snapshots;
        }
        if (long ms = TrickleMs(state)) {
            res.set_content_provider(kTrickleBytes, "image/jpeg",
                                     [ms](size_t offset, size_t length, httplib::DataSink& sink) {
                                         return offset == 0 && Trickle(sink, length, ms);
                                     });
            return;
        }
        std::string delivery = state.Fault("snapshot_delivery");
        SendBody(state, res, 200, View(state, req.get_param_value("profile")), "image/jpeg",
                 delivery.empty() ? "length" : delivery);
    });

    svr.Get("/mjpeg", [&state](const httplib::Request& req, httplib::Response& res) {
        if (!Authorized(state, req)) return Challenge(state, res);
        int frames = req.has_param("frames") ? atoi(req.get_param_value("frames").c_str()) : 50;
        frames = std::max(1, std::min(frames, 600));
        bool drop = state.Fault("drop_mid_body") == "1";
        long trickleMs = TrickleMs(state);
        int trickleFrame = atoi(state.Fault("trickle_frame").c_str());
        State* s = &state;
        const std::string profile = req.get_param_value("profile");
        res.set_header("Connection", "close");
        res.set_content_provider(
            std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
            [s, profile, frames, drop, trickleMs, trickleFrame](size_t, httplib::DataSink& sink) {
                return StreamFrames(*s, profile, frames, drop, trickleMs, trickleFrame, sink);
            });
    });

    ServeControls(state, svr);
    ServeHeadControls(state, svr);
    ServeAuthControl(state, svr);
    ServeEventControls(state, svr);
}

// The server library listens with a backlog of 5: many clients connecting
// at once (the event tests and benchmark) would see their SYNs dropped and
// retried a second later. listen() again on the bound socket raises it.
void RaiseBacklog(int port) {
    for (int fd = 3; fd < 1024; ++fd) {
        struct sockaddr_in a;
        socklen_t len = sizeof a;
        int listening = 0;
        socklen_t optlen = sizeof listening;
        if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0 ||
            a.sin_family != AF_INET || ntohs(a.sin_port) != port ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening)
            continue;
        listen(fd, 1024);
    }
}

void Usage() {
    fprintf(stderr,
            "usage: camsim [--port N] [--user U] [--password P] [--preset TOKEN=NAME]... "
            "[--snapshot-stream] [--no-clock] [--threads N] [--exit-on-stdin-eof] [--basic-only] "
            "[--tls-cert FILE --tls-key FILE] [--pan-speed DEG] [--tilt-speed DEG] "
            "[--zoom-seconds S]\n");
    exit(2);
}

// The command line; any other argument ends the process with the usage.
struct Options {
    int port = 0;
    std::string tlsCert, tlsKey;  // both: serve HTTPS
    bool exitOnEof = false;
};

Options ParseArgs(int argc, char** argv, State& state) {
    Options o;
    bool presetsGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        if (a == "--port") {
            o.port = atoi(next().c_str());
        } else if (a == "--user") {
            state.user = next();
        } else if (a == "--password") {
            state.password = next();
        } else if (a == "--preset") {
            std::string p = next();
            size_t eq = p.find('=');
            state.presets.push_back(
                {p.substr(0, eq), eq == std::string::npos ? std::string() : p.substr(eq + 1)});
            presetsGiven = true;
        } else if (a == "--snapshot-stream") {
            state.faults["snapshot_stream"] = "1";
        } else if (a == "--threads") {
            gThreads = std::max(1, std::min(atoi(next().c_str()), 4096));
        } else if (a == "--no-clock") {
            state.clock = false;
        } else if (a == "--basic-only") {
            state.basicOnly = true;
        } else if (a == "--tls-cert") {
            o.tlsCert = next();
        } else if (a == "--tls-key") {
            o.tlsKey = next();
        } else if (a == "--pan-speed" || a == "--tilt-speed" || a == "--zoom-seconds") {
            const double v = atof(next().c_str());
            if (!(v > 0 && v <= 1e9)) Usage();
            if (a == "--pan-speed") state.speeds.pan = v / 180;  // the pan range is 360 degrees
            if (a == "--tilt-speed") state.speeds.tilt = v / 45;  // the tilt range is 90
            if (a == "--zoom-seconds") state.speeds.zoom = 1 / v;
        } else if (a == "--exit-on-stdin-eof") {
            o.exitOnEof = true;
        } else {
            Usage();
        }
    }
    if (!presetsGiven) state.presets = {{"1", "Home"}, {"2", "Door"}, {"5", "Gate"}, {"9", "Yard"}};
    return o;
}

// Ends the process when SIGTERM or SIGINT comes, and with `exitOnEof` when
// stdin ends.
void StartExitThreads(bool exitOnEof) {
    // SIGTERM and SIGINT end the process at once from a thread of ours; the
    // server keeps no state worth saving.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::thread([set]() {
        int sig = 0;
        sigwait(&set, &sig);
        fflush(stderr);
        _exit(0);
    }).detach();
    if (exitOnEof)
        std::thread([]() {
            char buf[64];
            while (true) {
                ssize_t n = read(0, buf, sizeof buf);
                if (n == 0 || (n < 0 && errno != EINTR)) break;
            }
            fflush(stderr);
            _exit(0);
        }).detach();
}

}  // namespace
std::string PresetView(State& state, const std::string& token, int width, int height) {
    std::string name = token;
    Position at;
    {
        std::lock_guard<std::mutex> lock(state.mu);
        for (const Preset& p : state.presets)
            if (p.token == token && !p.name.empty()) name = p.name;
        at = PresetAt(state, token);
    }
    return Render(state, at, width, height, "", name);
}

}  // namespace camsim

// In a ThreadSanitizer build the simulator would sleep a second at exit (the
// sanitizer's default, to catch races at exit), and every test that stops one
// would wait for it.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }

int main(int argc, char** argv) {
    camsim::State state;
    const camsim::Options options = camsim::ParseArgs(argc, argv, state);
    int port = options.port;
    camsim::StartExitThreads(options.exitOnEof);

    std::unique_ptr<httplib::Server> server;
    if (options.tlsCert.empty() != options.tlsKey.empty()) camsim::Usage();
    if (!options.tlsCert.empty()) {
        auto tls = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(),
                                                        options.tlsKey.c_str());
        if (!tls->is_valid()) {
            fprintf(stderr, "camsim: cannot use the certificate and key given\n");
            return 1;
        }
        server = std::move(tls);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    httplib::Server& svr = *server;
    camsim::Serve(state, svr);
    if (port == 0) {
        port = svr.bind_to_any_port("127.0.0.1");
    } else if (!svr.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        fprintf(stderr, "camsim: cannot listen on 127.0.0.1\n");
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(state.mu);
        state.port = port;
    }
    camsim::RaiseBacklog(port);
    printf("CAMSIM_PORT=%d\n", port);
    fflush(stdout);
    svr.listen_after_bind();
    fflush(stderr);
    _exit(0);
}
