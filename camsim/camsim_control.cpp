// camsim: the control endpoints for tests (see camsim.cpp): the presets,
// the moves received, the clock, counters and the faults to inject. They
// need no credentials and are not counted as requests.
#include <httplib.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include "camsim.h"

namespace camsim {
namespace {

// Copies the token under the lock so the reply is built after it is released.
std::string CurrentToken(State& state) {
    std::lock_guard<std::mutex> lock(state.mu);
    return state.current;
}

// GET /control/view?preset=TOKEN&width=W&height=H: PresetView.
void ServeView(State& state, httplib::Server& svr) {
    svr.Get("/control/view", [&state](const httplib::Request& req, httplib::Response& res) {
        // atoi gives 0 for a non-numeric value, which fails the 16 minimum below and answers 400.
        const int width = req.has_param("width") ? atoi(req.get_param_value("width").c_str()) : 640;
        const int height =
            req.has_param("height") ? atoi(req.get_param_value("height").c_str()) : 360;
        if (!req.has_param("preset") || width < 16 || height < 16 || width > 1920 ||
            height > 1080) {
            res.status = 400;
            res.set_content("preset=TOKEN, width and height 16x16 to 1920x1080\n", "text/plain");
            return;
        }
        // PresetView takes state.mu itself, so it is called here without the lock.
        res.set_content(PresetView(state, req.get_param_value("preset"), width, height),
                        "image/jpeg");
    });
}

// GET /control/snapshots and /control/streams (the /mjpeg streams CountStream counts).
void ServeCounts(State& state, httplib::Server& svr) {
    svr.Get("/control/snapshots", [&state](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(state.mu);
        res.set_content(std::to_string(state.snapshots) + "\n", "text/plain");
    });
    svr.Get("/control/streams", [&state](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(state.mu);
        // Three lines: "open" is the streams whose tokens are still alive, "most" the peak,
        // "opened" the total since start.
        res.set_content("open " + std::to_string(state.streams) + "\nmost " +
                            std::to_string(state.streamsMost) + "\nopened " +
                            std::to_string(state.streamsOpened) + "\n",
                        "text/plain");
    });
}

}  // namespace

// Raises streams and lifts streamsMost to the new count: with 2 open, a third gives streams 3 and
// streamsMost 3; when one closes, streams drops to 2 and streamsMost stays 3. The returned pointer
// owns no memory; its deleter only decrements streams, so State must outlive every token.
std::shared_ptr<void> CountStream(State& state) {
    std::lock_guard<std::mutex> lock(state.mu);
    state.streamsMost = std::max(state.streamsMost, ++state.streams);
    ++state.streamsOpened;
    State* s = &state;
    // The deleter locks state.mu, which is not recursive, so a token must never be dropped while
    // that lock is held.
    return std::shared_ptr<void>(s, [](State* s) {
        std::lock_guard<std::mutex> lock(s->mu);
        --s->streams;
    });
}

// Every handler captures state by reference, so State must outlive the server.
void ServeControls(State& state, httplib::Server& svr) {
    svr.Get("/control/ping", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok\n", "text/plain");
    });
    svr.Get("/control/presets", [&state](const httplib::Request&, httplib::Response& res) {
        std::string out;
        std::lock_guard<std::mutex> lock(state.mu);
        for (const Preset& p : state.presets) out += p.token + "\t" + p.name + "\n";
        res.set_content(out, "text/plain");
    });
    // The body holds one preset per line, token then tab then name ("P1\tGate"); a line without a
    // tab gets an empty name, empty lines are skipped. The whole list is replaced, dropping any
    // positions stored by SetPreset.
    svr.Post("/control/presets", [&state](const httplib::Request& req, httplib::Response& res) {
        std::vector<Preset> presets;
        std::istringstream in(req.body);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            size_t tab = line.find('\t');
            presets.push_back({line.substr(0, tab),
                               tab == std::string::npos ? std::string() : line.substr(tab + 1)});
        }
        // The body is parsed before locking so the lock covers only the swap.
        std::lock_guard<std::mutex> lock(state.mu);
        state.presets = presets;
        res.set_content("ok\n", "text/plain");
    });
    svr.Get("/control/moves", [&state](const httplib::Request&, httplib::Response& res) {
        std::string out;
        std::lock_guard<std::mutex> lock(state.mu);
        // token, seconds since start, and the same moment on the system's
        // monotonic clock (to compare with other processes' times)
        const double origin = std::chrono::duration<double>(state.start.time_since_epoch()).count();
        for (const Move& m : state.moves) {
            char t[80];
            snprintf(t, sizeof t, "%.6f\t%.6f", m.seconds, origin + m.seconds);
            out += m.token + "\t" + t + "\n";
        }
        res.set_content(out, "text/plain");
    });
    svr.Post("/control/moves/clear", [&state](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(state.mu);
        // Only the move log is cleared; presets and the current token stay.
        state.moves.clear();
        res.set_content("ok\n", "text/plain");
    });
    svr.Get("/control/now", [&state](const httplib::Request&, httplib::Response& res) {
        char t[40];
        snprintf(t, sizeof t, "%.6f\n", state.Now());
        res.set_content(t, "text/plain");
    });
    ServeCounts(state, svr);
    svr.Get("/control/requests", [&state](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(state.mu);
        res.set_content(std::to_string(state.requests) + "\n", "text/plain");
    });
    ServeView(state, svr);
    svr.Get("/control/current", [&state](const httplib::Request&, httplib::Response& res) {
        res.set_content(CurrentToken(state) + "\n", "text/plain");
    });
    svr.Post("/control/fault", [&state](const httplib::Request& req, httplib::Response& res) {
        // A body without '=' gets 400 and an empty reply.
        size_t eq = req.body.find('=');
        if (eq == std::string::npos) {
            res.status = 400;
            return;
        }
        std::string name = req.body.substr(0, eq), value = req.body.substr(eq + 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
        std::lock_guard<std::mutex> lock(state.mu);
        if (value.empty())
            state.faults.erase(name);
        else
            state.faults[name] = value;
        res.set_content("ok\n", "text/plain");
    });
    svr.Post("/control/faults/clear", [&state](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(state.mu);
        // Removes every fault at once, unlike an empty value, which removes only one.
        state.faults.clear();
        res.set_content("ok\n", "text/plain");
    });
}

}  // namespace camsim
