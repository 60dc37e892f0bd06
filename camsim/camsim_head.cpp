// camsim: the head's travel. Pan, tilt and zoom each move towards where they
// were sent at their speed (State::speeds scaled by the speed asked for), so
// a swing between presets takes a second or two, and what the camera sees
// follows it. Positions are worked out from the time when asked, so a still
// head costs nothing.
#include <httplib.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "camsim.h"

namespace camsim {
namespace {

double Get(const Position& p, int axis) { return axis == 0 ? p.pan : axis == 1 ? p.tilt : p.zoom; }
void Put(Position& p, int axis, double v) { (axis == 0 ? p.pan : axis == 1 ? p.tilt : p.zoom) = v; }

// Each axis within its range: pan and tilt -1..1, zoom 0..1.
Position Clamp(Position p) {
    p.pan = std::max(-1.0, std::min(1.0, p.pan));
    p.tilt = std::max(-1.0, std::min(1.0, p.tilt));
    p.zoom = std::max(0.0, std::min(1.0, p.zoom));
    return p;
}

double Fraction(double speed) { return std::max(0.05, std::min(1.0, speed)); }

std::string HeadFault(const State& state) {
    auto it = state.faults.find("head");
    return it == state.faults.end() ? std::string() : it->second;
}

// Starts a move from where the head is now towards `to` at `rate` a second
// per axis, ending at `stopAt` at the latest.
void Start(State& state, const Position& to, const double rate[3], double stopAt) {
    const double now = state.Now();
    Motion m;
    m.from = HeadAt(state, now);
    m.to = Clamp(to);
    m.t0 = now;
    for (int a = 0; a < 3; ++a) m.rate[a] = rate[a];
    m.stopAt = stopAt;
    state.motion = m;
}

// "pan=X&tilt=Y&zoom=Z" into `p` (values left out keep theirs); false when
// a value is not a number.
bool ParseSteer(const std::string& body, Position& p) {
    size_t at = 0;
    while (at < body.size()) {
        size_t amp = body.find('&', at);
        std::string pair = body.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        at = amp == std::string::npos ? body.size() : amp + 1;
        while (!pair.empty() && (pair.back() == '\n' || pair.back() == '\r')) pair.pop_back();
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        if (eq == std::string::npos) return false;
        const std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
        char* end = nullptr;
        const double v = strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !std::isfinite(v)) return false;
        if (name == "pan") p.pan = v;
        else if (name == "tilt") p.tilt = v;
        else if (name == "zoom") p.zoom = v;
        else return false;
    }
    return true;
}

}  // namespace

Position HeadAt(const State& state, double now) {
    const Motion& m = state.motion;
    const double t = std::max(0.0, std::min(now, m.stopAt) - m.t0);
    Position p = m.from;
    for (int a = 0; a < 3; ++a) {
        const double d = Get(m.to, a) - Get(m.from, a);
        const double travelled = m.rate[a] * t;
        // There exactly once the way is done (from + (to - from) may not be to).
        Put(p, a, travelled >= std::fabs(d) ? Get(m.to, a)
                                             : Get(m.from, a) + (d < 0 ? -travelled : travelled));
    }
    return p;
}

bool HeadMoving(const State& state, double now) {
    const Motion& m = state.motion;
    if (now >= m.stopAt) return false;
    const Position p = HeadAt(state, now);
    for (int a = 0; a < 3; ++a)
        if (Get(p, a) != Get(m.to, a) && m.rate[a] > 0) return true;
    return false;
}

double HeadRestsAt(const State& state) {
    const Motion& m = state.motion;
    double end = m.t0;
    for (int a = 0; a < 3; ++a) {
        const double d = std::fabs(Get(m.to, a) - Get(m.from, a));
        if (d > 0 && m.rate[a] > 0) end = std::max(end, m.t0 + d / m.rate[a]);
    }
    return std::min(end, m.stopAt);
}

void HeadMoveTo(State& state, const Position& to, double panSpeed, double tiltSpeed,
                double zoomSpeed) {
    const std::string fault = HeadFault(state);
    if (fault == "ignore-moves") return;
    Position target = Clamp(to);
    if (fault == "stop-short") {
        // Each axis ends half its way short, and at least 0.1 (18 degrees of
        // pan) short where the way is longer.
        const Position from = HeadAt(state, state.Now());
        for (int a = 0; a < 3; ++a) {
            const double d = Get(target, a) - Get(from, a);
            const double shortBy = std::min(std::fabs(d), std::max(0.5 * std::fabs(d), 0.1));
            Put(target, a, Get(target, a) - (d < 0 ? -shortBy : shortBy));
        }
    }
    const double rate[3] = {state.speeds.pan * Fraction(panSpeed),
                            state.speeds.tilt * Fraction(tiltSpeed),
                            state.speeds.zoom * Fraction(zoomSpeed)};
    Start(state, target, rate, 1e300);
}

void HeadMoveAt(State& state, double pan, double tilt, double zoom, double seconds) {
    if (HeadFault(state) == "ignore-moves") return;
    const double v[3] = {pan, tilt, zoom};
    const double full[3] = {state.speeds.pan, state.speeds.tilt, state.speeds.zoom};
    const double low[3] = {-1, -1, 0};
    Position to;
    double rate[3];
    for (int a = 0; a < 3; ++a) {
        const double f = std::max(-1.0, std::min(1.0, v[a]));
        Put(to, a, f > 0 ? 1.0 : f < 0 ? low[a] : Get(HeadAt(state, state.Now()), a));
        rate[a] = full[a] * std::fabs(f);
    }
    Start(state, to, rate, state.Now() + std::max(0.0, seconds));
}

void HeadStop(State& state) {
    const double now = state.Now();
    Motion m;
    m.from = m.to = HeadAt(state, now);
    m.t0 = now;
    state.motion = m;
}

Position PresetAt(const State& state, const std::string& token) {
    for (const Preset& p : state.presets)
        if (p.token == token && p.placed) return p.at;
    return PresetPosition(token);
}

std::string HeadPreset(const State& state, double now) {
    if (state.current.empty() || HeadMoving(state, now)) return "";
    const Position at = HeadAt(state, now), preset = PresetAt(state, state.current);
    for (int a = 0; a < 3; ++a)
        if (std::fabs(Get(at, a) - Get(preset, a)) > 1e-9) return "";
    return state.current;
}

void ServeHeadControls(State& state, httplib::Server& svr) {
    svr.Get("/control/head", [&state](const httplib::Request&, httplib::Response& res) {
        Position at;
        bool moving;
        std::string preset;
        double restedAt;
        {
            std::lock_guard<std::mutex> lock(state.mu);
            const double now = state.Now();
            at = HeadAt(state, now);
            moving = HeadMoving(state, now);
            preset = HeadPreset(state, now);
            restedAt = HeadRestsAt(state);
        }
        // "restedAt": when the head came to rest, in milliseconds on the
        // system's monotonic clock (to compare with other processes' times);
        // null while it travels.
        const double origin = std::chrono::duration<double>(state.start.time_since_epoch()).count();
        char rested[40] = "null";
        if (!moving) snprintf(rested, sizeof rested, "%.3f", 1000 * (origin + restedAt));
        char json[260];
        snprintf(json, sizeof json,
                 "{\"pan\":%.6f,\"tilt\":%.6f,\"zoom\":%.6f,\"moving\":%s,\"restedAt\":%s,", at.pan,
                 at.tilt, at.zoom, moving ? "true" : "false", rested);
        // Tokens are ours or the tests' (no quotes or backslashes).
        res.set_content(std::string(json) + "\"preset\":" +
                            (preset.empty() ? "null" : "\"" + preset + "\"") + "}\n",
                        "application/json");
    });
    // A person at the camera's own page steers it: the head goes there at
    // full speed; no preset, and nothing in /control/moves.
    svr.Post("/control/steer", [&state](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(state.mu);
        Position to = HeadAt(state, state.Now());
        if (!ParseSteer(req.body, to)) {
            res.status = 400;
            res.set_content("pan=X&tilt=Y&zoom=Z (numbers)\n", "text/plain");
            return;
        }
        const double rate[3] = {state.speeds.pan, state.speeds.tilt, state.speeds.zoom};
        Start(state, to, rate, 1e300);
        state.current.clear();
        res.set_content("ok\n", "text/plain");
    });
}

}  // namespace camsim
