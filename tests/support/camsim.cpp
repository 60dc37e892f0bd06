// CamSim: starts camsim and talks to its control endpoints with libcurl.
#include "camsim.h"

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>

#include <sstream>
#include <stdexcept>

#include "hostlib/http/curl_handle.h"

#ifndef CAMSIM_BINARY  // no simulator in this build: nothing starts one
// The fallback name has no directory, so Process's posix_spawnp looks it up in PATH.
#define CAMSIM_BINARY "camsim"
#endif

namespace {

// libcurl write callback. It appends each chunk to the std::string given as CURLOPT_WRITEDATA and
// returns size * n, telling libcurl every byte was taken; any other count would abort the
// transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

}  // namespace

CamSim::CamSim() : CamSim(Options()) {}

// A zero or empty option leaves its flag out, so the simulator's own default applies. For example,
// port 0 with threads 8 adds only "--threads 8".
CamSim::CamSim(Options options) {
    // The stdin end is the kIn pipe that Process::Stop closes first, which is what lets the
    // simulator see end of input.
    std::vector<std::string> args = {CAMSIM_BINARY, "--exit-on-stdin-eof"};
    if (options.port > 0) args.insert(args.end(), {"--port", std::to_string(options.port)});
    if (options.threads > 0)
        args.insert(args.end(), {"--threads", std::to_string(options.threads)});
    if (!options.clock) args.push_back("--no-clock");
    if (options.basicOnly) args.push_back("--basic-only");
    if (!options.tlsCert.empty())
        args.insert(args.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
    // std::to_string prints a double with six decimals, so a pan speed of 180 is passed as
    // "180.000000"; zero or negative speeds add nothing.
    const auto speed = [&args](const char* option, double value) {
        if (value > 0) args.insert(args.end(), {option, std::to_string(value)});
    };
    speed("--pan-speed", options.panSpeed);
    speed("--tilt-speed", options.tiltSpeed);
    speed("--zoom-seconds", options.zoomSeconds);
    // Control picks https from tls_, so it must be set before the ping below.
    tls_ = !options.tlsCert.empty();
    process_ = std::make_unique<Process>(args, Process::kIn | Process::kOut);
    const std::string line = process_->ReadLine(std::chrono::seconds(10));
    // rfind at position 0 is a prefix test, and 12 is the length of "CAMSIM_PORT=", so
    // "CAMSIM_PORT=40123" gives 40123. A timeout, an empty line or any other first line leaves
    // port_ at 0, and the constructor throws.
    if (line.rfind("CAMSIM_PORT=", 0) == 0) port_ = atoi(line.c_str() + 12);
    if (port_ <= 0) throw std::runtime_error("CamSim: the simulator did not report its port");
    // It listens before it prints its port; wait until it answers all the same.
    if (!WaitFor([&] { return Control("GET", "/control/ping", "") == "ok\n"; },
                 std::chrono::seconds(5)))
        throw std::runtime_error("CamSim: the simulator does not answer");
    // This runs last because it is a POST through Control, which needs port_ and tls_ and throws
    // unless the simulator answers "ok\n".
    SetPresets(options.presets);
}

int CamSim::Port() const { return port_; }

// Each call uses a fresh curl handle. The reply body is kept only for a completed transfer with
// status 200 and is "" otherwise. A POST whose reply is not exactly "ok\n" throws, so setters
// either take effect or raise.
std::string CamSim::Control(const char* method, const std::string& path, const std::string& body) {
    const CurlEasy handle(curl_easy_init());
    CURL* const curl = handle.get();
    if (!curl) return {};
    std::string url =
        std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    // With verification off, a self-signed tlsCert is accepted for the control calls.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // NOSIGNAL keeps libcurl's timeout handling from using signals, and NOPROXY "*" keeps any
    // proxy from the environment out of the way to 127.0.0.1.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    if (std::string(method) == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) reply.clear();
    if (std::string(method) == "POST" && reply != "ok\n")
        throw std::runtime_error("CamSim: " + path + " " + body + " failed");
    return reply;
}

// The JSON is searched as text rather than parsed. number() finds "key": and reads the number
// after it; the + 3 skips the two quotes and the colon, so "pan":12.5 gives 12.5, and an absent
// key gives NAN. restedAt is read only at rest, so it stays NAN while the head travels.
CamSim::Head CamSim::GetHead() {
    const std::string json = Control("GET", "/control/head", "");
    Head h;
    const auto number = [&json](const char* key) {
        size_t at = json.find(std::string("\"") + key + "\":");
        return at == std::string::npos ? NAN : atof(json.c_str() + at + strlen(key) + 3);
    };
    h.pan = number("pan");
    h.tilt = number("tilt");
    h.zoom = number("zoom");
    h.moving = json.find("\"moving\":true") != std::string::npos;
    if (!h.moving) h.restedAtMs = number("restedAt");
    size_t at = json.find("\"preset\":\"");
    if (at != std::string::npos) {
        // 10 is the length of "preset":" including its opening quote; the token runs to the next
        // quote.
        at += 10;
        h.preset = json.substr(at, json.find('"', at) - at);
    }
    return h;
}

void CamSim::Steer(const std::string& where) { Control("POST", "/control/steer", where); }

void CamSim::SetPresets(const std::vector<std::pair<std::string, std::string>>& presets) {
    std::string body;
    // One line per preset, token and name separated by a tab; an empty list sends an empty body.
    for (const auto& p : presets) body += p.first + "\t" + p.second + "\n";
    Control("POST", "/control/presets", body);
}

std::vector<CamSim::Move> CamSim::Moves() {
    std::vector<Move> moves;
    std::istringstream in(Control("GET", "/control/moves", ""));
    std::string token;
    double seconds, monotonic;
    // Each line is a token up to a tab, then two numbers, and ignore() eats the newline so the
    // next getline starts at the next token. Parsing stops at the first line that does not fit,
    // and an empty reply gives no moves.
    while (std::getline(in, token, '\t') && in >> seconds >> monotonic && in.ignore())
        moves.push_back({token, seconds, monotonic});
    return moves;
}

// atol of "" is 0, so a failed control call reads as zero.
long CamSim::Requests() { return atol(Control("GET", "/control/requests", "").c_str()); }

std::string CamSim::Auth() { return Control("GET", "/control/auth", ""); }

long CamSim::Snapshots() { return atol(Control("GET", "/control/snapshots", "").c_str()); }

CamSim::Streams CamSim::MjpegStreams() {
    Streams s;
    // sscanf fills fields in order until the text stops matching; fields it does not reach keep
    // their 0 defaults.
    sscanf(Control("GET", "/control/streams", "").c_str(), "open %d most %d opened %ld", &s.open,
           &s.most, &s.opened);
    return s;
}

void CamSim::ClearMoves() { Control("POST", "/control/moves/clear", ""); }

double CamSim::Now() { return strtod(Control("GET", "/control/now", "").c_str(), nullptr); }

void CamSim::SetFault(const std::string& name, const std::string& value) {
    Control("POST", "/control/fault", name + "=" + value);
}

void CamSim::SetFaults(const std::string& faults) {
    // Clearing first makes the result exactly the listed faults. An empty string sets none, since
    // getline finds no item in it.
    Control("POST", "/control/faults/clear", "");
    std::istringstream in(faults);
    for (std::string f; std::getline(in, f, '&');)
        SetFault(f.substr(0, f.find('=')), f.substr(f.find('=') + 1));
}

void CamSim::SetEvents(const std::string& states) { Control("POST", "/control/event", states); }

CamSim::EventStats CamSim::Events() {
    EventStats s;
    sscanf(Control("GET", "/control/events/stats", "").c_str(),
           "live=%d created=%d renewed=%d unsubscribed=%d pulls=%d", &s.live, &s.created,
           &s.renewed, &s.unsubscribed, &s.pulls);
    return s;
}

void CamSim::DropSubscriptions() { Control("POST", "/control/events/drop", ""); }
