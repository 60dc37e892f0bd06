// ptzpatrold's HTTP API against the camera simulator and the throwaway
// cluster: one walk through every operation of the OpenAPI document the
// service serves, each reply checked against the document's schema for its
// status; bad requests of each status change nothing; then the token, the
// Host check and HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "common/pg_test_util.h"
#include "protocol/events.h"
#include "protocol/installation.h"
#include "service/api/request_body.h"
#include "support/camsim.h"
#include "api_client.h"

namespace {

using namespace tooltest;
using namespace apitest;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Drives ptzpatrold's HTTP API against one camera simulator and the cleared cluster. SetUp adds
// two cameras that both point at the same simulator, and Serve starts the service and an Api
// client that checks every reply against the served document. The main test calls the step methods
// in a fixed order and passes state between them through the fields: the patrol "Tour", camera 2's
// patrol, camera 1's schedule entry and schedule. Later steps rely on counts the earlier ones
// leave behind, such as the moves, runs and 422 replies read back from the metrics. The other
// tests each start their own service for a slow camera, a missing database, and the token and
// HTTPS checks.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tables are emptied before each test; later steps address the two cameras added here
        // as 1 and 2.
        pgtest::ResetTables();
        // Both cameras use the same simulator port, so they share one head, and camera 1's tour
        // moves the head camera 2 sees.
        for (int i = 0; i < 2; ++i)
            NewId("camera add --host 127.0.0.1 --user admin --port " + std::to_string(sim_.Port()),
                  "PTZ_CAMERA_PASSWORD=secret");
    }
    void Serve() {
        // The service runs on Berlin time, which is why the hold result is matched against CET or
        // CEST and the clock must report Europe/Berlin.
        daemon_.reset(new Daemon({}, {"TZ=Europe/Berlin"}));  // the service's zone
        api_ = std::make_unique<Api>(daemon_->address);
        Api& api = *api_;
        ASSERT_TRUE(api.Document().is_object());
        // Polls for up to 10 s until the list shows both cameras and the second one carries an
        // owner object.
        ASSERT_TRUE(WaitFor(
            [&] {
                const json list = api.Json("GET", "/api/v1/cameras", "", 200);
                return list["cameras"].size() == 2 && list["cameras"][1]["owner"].is_object();
            },
            10s));
    }

    // Snapshots: one fetch serves every request within a second of it.
    void SnapshotsShareOneFetch() {
        Api& api = *api_;
        // The start is taken before the first call so the elapsed time covers both calls.
        const auto asked = std::chrono::steady_clock::now();
        const httplib::Response first = api.Call("GET", "/api/v1/cameras/1/snapshot");
        // The fetch count is read between the two calls, so the second call must not raise it.
        const long fetched = sim_.Snapshots();
        const httplib::Response second = api.Call("GET", "/api/v1/cameras/1/snapshot");
        EXPECT_TRUE(IsJpeg(first.body));
        EXPECT_EQ(first.body, second.body);
        EXPECT_GE(fetched, 1);
        // The count is checked only when both calls finished within 900 ms, which stays inside the
        // one-second sharing window; on a slow machine this check is skipped rather than failed.
        if (std::chrono::steady_clock::now() - asked < 900ms) {
            EXPECT_EQ(sim_.Snapshots(), fetched);
        }
        EXPECT_EQ(first.get_header_value("Cache-Control"), "no-store");
    }

    // Patrols and the schedule, kept for the steps after.
    void PatrolsAndSchedule() {
        Api& api = *api_;
        const json made = api.Json(
            "POST", "/api/v1/cameras/1/patrols",
            R"({"name":"Gate","stay":0,"presets":[{"position":1},{"position":5,"name":"G"}]})", 201);
        // Position 1 was sent without a name and comes back as Home, the name the camera gives
        // that preset.
        EXPECT_EQ(made["presets"],
                  json::parse(R"([{"position":1,"name":"Home"},{"position":5,"name":"G"}])"));
        patrol_ = "/api/v1/patrols/" + std::to_string(made["id"].get<int>());
        // PUT replaces the whole patrol, so afterwards camera 1's list holds only Tour with
        // positions 9 and 2.
        tour_ =
            api.Json("PUT", patrol_,
                     R"({"name":"Tour","stay":0,"presets":[{"position":9},{"position":2}]})", 200);
        EXPECT_EQ(tour_["name"], "Tour");
        EXPECT_EQ(api.Json("GET", patrol_, "", 200), tour_);
        EXPECT_EQ(api.Json("GET", "/api/v1/cameras/1/patrols", "", 200)["patrols"],
                  json::array({tour_}));
        // Camera 2's patrol is used later as a patrol that does not belong to camera 1, which must
        // answer 422, and as the patrol for a second schedule entry.
        other_ = api.Json("POST", "/api/v1/cameras/2/patrols",
                                   R"({"name":"O","stay":1,"presets":[{"position":1}]})", 201)["id"];
        // This entry runs on weekends from 22:00 to 06:00, a window that crosses midnight.
        entry_ =
            api.Json("POST", "/api/v1/cameras/1/schedule",
                     R"({"patrol":)" + tour_["id"].dump() +
                         R"(,"mode":"off","days":["sat","sun"],"from":"22:00","to":"06:00"})",
                     201);
        EXPECT_EQ(entry_["days"], json::array({"sat", "sun"}));
        schedule_ = api.Json("GET", "/api/v1/cameras/1/schedule", "", 200);
        EXPECT_EQ(schedule_["entries"], json::array({entry_}));
    }

    // A run: accepted, then each move on the event stream in order and in words; the preset named after.
    void RunOnTheEventStream(Events& events) {
        Api& api = *api_;
        Daemon& daemon = *daemon_;
        // The simulator's moves are cleared so the count of three below covers only this run.
        sim_.ClearMoves();
        const auto accepted = api.Call("POST", "/api/v1/cameras/1/run", R"({"patrol":)" + tour_["id"].dump() + "}");
        EXPECT_EQ(accepted.status, 202);
        const json run = json::parse(accepted.body, nullptr, false);
        EXPECT_EQ(run["state"], "running");
        EXPECT_EQ(run["result"], "run of patrol Tour started");
        EXPECT_EQ(accepted.get_header_value("Location"), "/api/v1/requests/" + run["id"].dump());
        std::vector<std::string> moves;  // each in words, once
        std::string firstMoveId;
        // Only this request's run events with at least one move are taken, and a text equal to the
        // last one kept is skipped. For example, two reports of "position 9 Yard" followed by one
        // of "position 2 Door" keep two entries. The loop stops early if Next fails.
        while (moves.size() < 3) {
            const json d = events.Next("run", [&](const json& d) {
                const auto r = ptzd::ReadRunEvent(d);
                return r && r->req == run["id"] && r->progress.runMoves > 0;
            });
            if (d.is_null()) break;
            // The stream id of the first move is kept for the replay at the end of this step.
            if (moves.empty()) firstMoveId = events.lastId;
            if (moves.empty() || moves.back() != d.value("text", "")) moves.push_back(d.value("text", ""));
        }
        // A two-preset tour makes three moves: each preset in turn, then back to the first. Yard
        // and Door are the names the camera gives positions 9 and 2.
        EXPECT_EQ(moves, std::vector<std::string>({"preset 1 of 2: position 9 Yard", "preset 2 of 2: "
                    "position 2 Door", "back to the first preset (position 9 Yard)"}));
        const auto done = ptzd::ReadRequestEvent(events.Next("req", [&](const json& d) {
            const auto r = ptzd::ReadRequestEvent(d);
            return r && r->id == run["id"] && r->state == ptzd::RequestState::kDone;
        }));
        // Outcome and result are joined so that one comparison checks both.
        EXPECT_EQ(done ? done->outcome + ": " + done->result : "",
                  "ended: patrol Tour finished: back at its first preset");
        EXPECT_EQ(sim_.Moves().size(), 3u);
        EXPECT_EQ(api.Json("GET", "/api/v1/requests/" + run["id"].dump(), "", 200)["state"], "done");
        json at;  // the camera's run once published after it: the preset it is at, named
        // Polled, because the camera's run view is published after the request is already done.
        EXPECT_TRUE(WaitFor([&] { at = api.Json("GET", "/api/v1/cameras/1", "", 200)["run"];
                                  return at["text"] == "at position 9 Yard" && at["presetName"] == "Yard"; }, 5s)) << at;
        // A client back with the id of an event it saw gets the ones after it.
        Events again(daemon.address, api.Document(), firstMoveId);
        EXPECT_FALSE(again.Next("").is_null());
        EXPECT_EQ(std::stoull(again.lastId), std::stoull(firstMoveId) + 1);
    }

    // Hold: a run is refused until the release.
    void HoldRefusesRuns(Events& events) {
        Api& api = *api_;
        // In the service's zone: named for a person, ISO 8601 with its offset in JSON.
        const json held = api.Json("POST", "/api/v1/cameras/1/hold", R"({"seconds":60})", 200);
        EXPECT_THAT(held["state"].get<std::string>() + ": " + held["result"].get<std::string>(),
                    MatchesRegex("done: held until [0-9:]{8} CES?T"));
        const auto hold = ptzd::ReadHoldEvent(events.Next("hold"));
        EXPECT_THAT(hold ? hold->until.value_or("") : "", MatchesRegex(".*T[0-9:]{8}\\+0[12]:00"));
        // A run on a held camera answers 409.
        api.Json("POST", "/api/v1/cameras/1/run", R"({"patrol":)" + tour_["id"].dump() + "}", 409);
        EXPECT_EQ(api.Json("POST", "/api/v1/cameras/1/release", "", 200)["result"], "released");
        // After the release, a stop is accepted and answered as a request of kind stop.
        EXPECT_EQ(api.Json("POST", "/api/v1/cameras/1/stop", "{}", 200)["kind"], "stop");
    }

    // Bad requests: each its status, and nothing changes.
    void BadRequestsChangeNothing() {
        Api& api = *api_;
        const json& tour = tour_;
        const std::string& patrol = patrol_;
        const int other = other_;
        const json& schedule = schedule_;
        const std::string p = tour["id"].dump();
        struct Bad {
            std::string method, path, body;
            int status;
            std::string type = "application/json";
            httplib::Headers headers = {};
        };
        // Each row gives a request and the status it must get. Camera 0, a string patrol id and a
        // stray field give 400; unknown ids give 404; rule breaks give 422. Then come an oversized
        // body (413), a form body (415), a foreign Origin (403) and a foreign Host (421). Exactly
        // eight rows answer 422, which is the count the metrics step expects, so adding a 422 row
        // changes that number.
        const std::vector<Bad> bad = {
            {"POST", "/api/v1/cameras/1/run", "{", 400},
            {"POST", "/api/v1/cameras/1/run", R"({"patrol":"7"})", 400},
            {"POST", "/api/v1/cameras/1/run", R"({"patrol":)" + p + R"(,"now":true})", 400},
            {"POST", "/api/v1/cameras/0/run", R"({"patrol":)" + p + "}", 400},
            {"PUT", patrol, R"({"name":"X"})", 400},
            {"POST", "/api/v1/cameras/1/run", R"({"patrol":99999})", 404},
            {"POST", "/api/v1/cameras/99/hold", R"({"seconds":5})", 404},
            {"DELETE", "/api/v1/patrols/99999", "", 404},
            {"DELETE", "/api/v1/schedule/99999", "", 404},
            {"GET", "/api/v1/requests/99999", "", 404},
            {"GET", "/api/v1/nothing", "", 404},
            {"POST", "/api/v1/cameras/1/run", R"({"patrol":)" + std::to_string(other) + "}", 422},
            {"POST", "/api/v1/cameras/1/hold", R"({"seconds":0})", 422},
            {"POST", "/api/v1/cameras/1/hold", R"({"seconds":86401})", 422},
            {"POST", "/api/v1/cameras/1/patrols", R"({"name":"X","stay":5,"presets":[{"position":3}]})",
             422},
            {"PUT", patrol, R"({"name":"X","stay":2148,"presets":[{"position":1}]})", 422},
            {"POST", "/api/v1/cameras/1/schedule",
             R"({"patrol":)" + std::to_string(other) + R"(,"mode":"any"})", 422},
            {"POST", "/api/v1/cameras/1/schedule", R"({"patrol":)" + p + R"(,"mode":"sometimes"})",
             422},
            {"POST", "/api/v1/cameras/1/schedule",
             R"({"patrol":)" + p + R"(,"mode":"any","from":"25:00"})", 422},
            {"POST", "/api/v1/cameras/1/hold",
             R"({"seconds":5,"pad":")" + std::string(70000, 'x') + "\"}", 413},
            {"POST", "/api/v1/cameras/1/hold", "seconds=5", 415, "application/x-www-form-urlencoded"},
            {"POST", "/api/v1/cameras/1/hold", R"({"seconds":5})", 403, "application/json",
             {{"Origin", "http://evil.example"}}},
            {"GET", "/api/v1/cameras", "", 421, "", {{"Host", "evil.example"}}},
        };
        for (const Bad& b : bad) {
            SCOPED_TRACE(b.method + " " + b.path + " " + b.body.substr(0, 80));
            // Call checks each error reply against the document too, using the operation's own
            // status or the Error default.
            EXPECT_EQ(api.Call(b.method, b.path, b.body, b.type, b.headers).status, b.status);
        }
        // After every bad request, the patrol, the schedule and the absence of a hold must be as
        // they were.
        EXPECT_EQ(api.Json("GET", patrol, "", 200), tour);
        EXPECT_EQ(api.Json("GET", "/api/v1/cameras/1/schedule", "", 200)["entries"],
                  schedule["entries"]);
        EXPECT_TRUE(api.Json("GET", "/api/v1/cameras/1", "", 200)["hold"].is_null());
    }

    // Deleting a patrol takes its entries along.
    void DeletingAPatrolTakesItsEntries() {
        Api& api = *api_;
        const std::string& patrol = patrol_;
        const int other = other_;
        const json& entry = entry_;
        // Deleting the patrol also removes its schedule entry, so deleting that entry afterwards
        // answers 404.
        api.Call("DELETE", patrol);
        EXPECT_EQ(api.Call("GET", patrol).status, 404);
        EXPECT_EQ(api.Json("GET", "/api/v1/cameras/1/schedule", "", 200)["entries"], json::array());
        EXPECT_EQ(api.Call("DELETE", "/api/v1/schedule/" + entry["id"].dump()).status, 404);
        // The test expects this new entry on camera 2 to take entry_'s id plus one, and deleting
        // that id answers 204.
        api.Json("POST", "/api/v1/cameras/2/schedule",
                 R"({"patrol":)" + std::to_string(other) + R"(,"mode":"off"})", 201);
        EXPECT_EQ(
            api.Call("DELETE", "/api/v1/schedule/" + std::to_string(entry["id"].get<int>() + 1)).status,
            204);
    }

    // The metrics of what the steps did, and every operation of the document called.
    void MetricsAndEveryOperation() {
        Api& api = *api_;
        const std::string metrics = api.Call("GET", "/metrics").body;
        // Each expected value follows from the earlier steps: two cameras owned, one direct run
        // that ended, three moves, one successful snapshot fetch for the two shared calls, and
        // eight 422 replies from the bad-request table.
        for (const char* line :
             {"ptzpatrold_cameras_owned 2\n", "ptzpatrold_runs_started_total{kind=\"direct\"} 1\n",
              "ptzpatrold_runs_ended_total{kind=\"direct\",outcome=\"ended\"} 1\n",
              "ptzpatrold_moves_total 3\n", "ptzpatrold_snapshot_fetches_total{result=\"ok\"} 1\n",
              "ptzpatrold_http_requests_total{code=\"422\"} 8\n"})
            EXPECT_THAT(metrics, HasSubstr(line));
        // These steps, defined elsewhere, also add their operation ids to called.
        CameraEditsWithoutAKey(api, sim_.Port());
        EventRoutes(api);
        EXPECT_EQ(api.Json("GET", "/healthz", "", 200)["status"], "ok");
        EXPECT_EQ(api.Json("GET", "/api/v1/clock", "", 200)["timeZone"], "Europe/Berlin");
        api.Call("GET", "/api/v1/openapi.json");
        api.Call("GET", "/api/v1/history");
        api.Call("GET", "/status");
        // Operations that are not reached through Call are marked by hand.
        api.called.insert("events");  // read above, by curl
        api.called.insert("getLiveView");  // live_api_test.cpp
        HeadSteps();
        // Every operation id in the document must be in called, so an operation no step visits
        // fails the test.
        for (const auto& path : api.Document()["paths"].items())
            for (const auto& op : path.value().items())
                EXPECT_EQ(api.called.count(op.value()["operationId"].get<std::string>()), 1u)
                    << op.value()["operationId"];
    }

    // Camera 2's head: a steer at the camera is a hold that ends by itself; a
    // move through the API is the operator's hold; presets made, renamed, removed.
    void HeadSteps() {
        Api& api = *api_;
        // A short manualHold is set here; the steer below then waits for its hold to clear on its
        // own.
        const json patched = api.Json("PATCH", "/api/v1/cameras/2",
                                      R"({"park":{"position":1,"after":3600},"manualHold":3})", 200);
        EXPECT_EQ(patched["park"], json({{"position", 1}, {"after", 3600}}));
        EXPECT_TRUE(api.Json("GET", "/api/v1/cameras/2/position", "", 200)["moving"].is_boolean());
        const auto holder = [&] { return api.Json("GET", "/api/v1/cameras/2", "", 200)["hold"]; };
        const auto by = [&] { const json h = holder(); return h.is_object() ? h.value("by", "") : ""; };
        // The head is shared with camera 1, so the test waits for the tour's motion to stop and
        // leaves the steer below as the only movement.
        ASSERT_TRUE(WaitFor([&] { return !sim_.GetHead().moving; }, 10s));  // camera 1's tour, same head
        // Looked at once the park is known: where it was left.
        EXPECT_TRUE(WaitFor([&] { return api.Json("GET", "/api/v1/cameras/2", "", 200)["head"]["pan"].is_number(); }, 10s));
        // The simulator is steered directly, past the service, which must report a hold by "moved
        // outside ptzpatrol".
        sim_.Steer("pan=-0.5&tilt=0&zoom=0");
        EXPECT_TRUE(WaitFor([&] { return by() == "moved outside ptzpatrol"; }, 15s));
        EXPECT_TRUE(WaitFor([&] { return holder().is_null(); }, 15s));  // resumes by itself
        // A move through the API is held by "local" at once, with no wait.
        api.Json("POST", "/api/v1/cameras/2/move", R"({"mode":"absolute","pan":0.25,"tilt":0,"zoom":0})", 200);
        EXPECT_EQ(by(), "local");
        // The test waits for the head to reach pan 0.25 so the preset saved next stores that
        // place.
        ASSERT_TRUE(WaitFor([&] { return std::abs(sim_.GetHead().pan - 0.25) < 0.01; }, 10s));
        const json saved = api.Json("POST", "/api/v1/cameras/2/presets", R"({"name":"Porch"})", 201);
        // The service picks the preset's position, so the path is built from the reply.
        const std::string preset = "/api/v1/cameras/2/presets/" + std::to_string(saved["position"].get<int>());
        EXPECT_THAT(api.Call("GET", "/api/v1/cameras/2/presets").body, HasSubstr("\"Porch\""));
        api.Json("PUT", preset, R"({"name":"Stoop","here":true})", 200);
        EXPECT_THAT(api.Call("GET", "/api/v1/cameras/2/presets").body, HasSubstr("\"Stoop\""));
        EXPECT_EQ(api.Call("DELETE", preset).status, 204);
        EXPECT_THAT(api.Call("GET", "/api/v1/cameras/2/presets").body, ::testing::Not(HasSubstr("Stoop")));
        // An unknown move mode answers 422; this call comes after the metrics step, so it leaves
        // the count of eight there untouched.
        EXPECT_EQ(api.Call("POST", "/api/v1/cameras/2/move", R"({"mode":"spin"})").status, 422);
    }

    // The service and a client of it (Serve), and what the steps made: the
    // patrol "Tour" of camera 1 and its path, a patrol of camera 2, camera 1's
    // schedule entry and its schedule.
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<Api> api_;
    json tour_, entry_, schedule_;
    std::string patrol_;
    int other_ = 0;
    // One simulator serves both cameras; it is built with the fixture, so its port is known in
    // SetUp.
    CamSim sim_;
};

// The steps run in this order and share the fixture's fields; a fatal failure in Serve or
// PatrolsAndSchedule ends the test, because later steps use what those two made.
TEST_F(ApiTest, EveryOperationAgainstTheSimulatorAndTheDocument) {
    Serve();
    if (HasFatalFailure()) return;
    EXPECT_EQ(api_->Json("GET", "/api/v1/cameras/2", "", 200)["port"], sim_.Port());
    EXPECT_EQ(api_->Json("GET", "/api/v1/cameras/1/presets", "", 200)["presets"][0],
              json({{"position", 1}, {"name", "Home"}}));
    SnapshotsShareOneFetch();
    PatrolsAndSchedule();
    if (HasFatalFailure()) return;
    // Each move of a run on the event stream, and the hold's report after them.
    Events events(daemon_->address, api_->Document());
    RunOnTheEventStream(events);
    HoldRefusesRuns(events);
    BadRequestsChangeNothing();
    DeletingAPatrolTakesItsEntries();
    MetricsAndEveryOperation();
}

// A slow camera holds up no other request, and its viewers share one fetch.
TEST_F(ApiTest, ASlowCameraHoldsUpNoOtherRequest) {
    Serve();
    if (HasFatalFailure()) return;
    Api& api = *api_;
    Daemon& daemon = *daemon_;
    CamSim slow;
    // Every reply from this second simulator is delayed by 1000 ms.
    slow.SetFault("delay_ms", "1000");
    const std::string third =
        NewId("camera add --host 127.0.0.1 --user admin --port " + std::to_string(slow.Port()),
              "PTZ_CAMERA_PASSWORD=secret");
    // Sums the ok and failed snapshot-fetch counters from the metrics text; atol reads the number
    // that follows each label, and a missing label adds nothing.
    const auto fetches = [&] {  // the service's fetches from cameras so far
        const std::string text = api.Call("GET", "/metrics").body;
        long n = 0;
        for (const char* result : {"ok", "failed"}) {
            const std::string line =
                std::string("ptzpatrold_snapshot_fetches_total{result=\"") + result + "\"} ";
            if (text.find(line) != std::string::npos)
                n += atol(text.c_str() + text.find(line) + line.size());
        }
        return n;
    };
    const long fetchedBefore = fetches();
    std::vector<std::unique_ptr<Process>> viewers;
    // Three curl viewers ask for the slow camera's snapshot at the same time.
    for (int i = 0; i < 3; ++i)
        viewers.push_back(std::make_unique<Process>(
            std::vector<std::string>{
                "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                "http://" + daemon.address + "/api/v1/cameras/" + third + "/snapshot"},
            Process::kOut));
    const auto during = std::chrono::steady_clock::now();
    EXPECT_EQ(api.Call("GET", "/api/v1/cameras/1/snapshot").status, 200);
    EXPECT_EQ(api.Call("GET", "/api/v1/cameras").status, 200);
    // The two calls made while the viewers wait must finish in under a second, less than one slow
    // reply takes.
    EXPECT_LT(std::chrono::steady_clock::now() - during, 1s);  // less than one slow reply
    for (auto& viewer : viewers) {
        EXPECT_EQ(viewer->Wait(20s), 0);
        EXPECT_EQ(viewer->Out(), "200");
    }
    // Example: camera 1 may need one fresh fetch, and the three viewers share one fetch from the
    // slow camera, so the rise is at most 2.
    EXPECT_LE(fetches() - fetchedBefore,
              2);  // at most camera 1's, and one for the slow camera's three viewers
}

// Without the database: 503, and the health check says so.
TEST_F(ApiTest, WithoutTheDatabase) {
    // PGHOST points at a directory that does not exist, so the service cannot reach the database.
    Daemon cut({}, {"PGHOST=/nonexistent-dir"});
    Api offline(cut.address);
    EXPECT_EQ(offline.Call("GET", "/api/v1/cameras").status, 503);
    EXPECT_EQ(offline.Json("GET", "/healthz", "", 503)["status"], "unavailable");
}

TEST_F(ApiTest, TokenAndHttps) {
    const std::string token = "0123456789abcdef0123456789abcdef0123";
    // A token file others may read (0644) and a token five characters shorter are each refused at
    // startup with exit code 77.
    for (const std::string& file : {KeyFile("open", token, 0644), KeyFile("short", token.substr(5))})
        EXPECT_EQ(RunTool("--listen 127.0.0.1:0 --token-file " + file, "", PTZPATROLD_BINARY).code,
                  77)
            << file;
    // The file's trailing newline is accepted as part of a valid token file.
    Daemon daemon({"--token-file", KeyFile("token", token + "\n")});
    httplib::Client plain("127.0.0.1",
                          std::stoi(daemon.address.substr(daemon.address.rfind(':') + 1)));
    const auto none = plain.Get("/api/v1/cameras");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    EXPECT_EQ(none->get_header_value("WWW-Authenticate"), "Bearer");
    // A wrong token bars the address for a while, the right one too (429), then it passes.
    EXPECT_EQ(plain.Get("/metrics", {{"Authorization", "Bearer " + token + "x"}})->status, 401);
    const auto barred = plain.Get("/metrics", {{"Authorization", "Bearer " + token + "y"}});
    EXPECT_EQ(barred->status, 429);
    EXPECT_EQ(barred->get_header_value("Retry-After"), "1");
    const httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
    EXPECT_TRUE(WaitFor([&] { return plain.Get("/api/v1/cameras", bearer)->status == 200; }, 5s));
    EXPECT_TRUE(WaitFor([&] { return plain.Get("/healthz")->status == 200; }, 10s));  // joined
    // An Api with the token can fetch the document and pass a checked call.
    EXPECT_EQ(Api(daemon.address, token).Call("GET", "/api/v1/cameras/1").status, 200);

    const std::string dir = ::testing::TempDir();  // HTTPS with a certificate made here
    Process openssl(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
         "/CN=127.0.0.1", "-keyout", dir + "/api_tls.key", "-out", dir + "/api_tls.crt"},
        Process::kOut | Process::kErr);
    ASSERT_EQ(openssl.Wait(30s), 0) << openssl.Err();
    const std::string key = dir + "/api_tls.key";
    // With mode 0600 the key is given as the certificate, making a bad pair; with 0640 the pair is
    // right but the key is group-readable. Both must exit with 76.
    for (const mode_t mode : {0600, 0640}) {  // a key group may read is refused as a bad pair is
        chmod(key.c_str(), mode);
        EXPECT_EQ(RunTool("--tls-cert " + (mode == 0600 ? key : dir + "/api_tls.crt") +
                              " --tls-key " + key, "", PTZPATROLD_BINARY)
                      .code,
                  76);
    }
    chmod(key.c_str(), 0600);  // OpenSSL's configuration lax: only the service's floor refuses 1.1
    const std::string conf = KeyFile("openssl.cnf",
                                     "openssl_conf = c\n[c]\nssl_conf = s\n[s]\nsystem_default = d\n"
                                     "[d]\nCipherString = DEFAULT@SECLEVEL=0\nMinProtocol = TLSv1\n");
    Process tls({PTZPATROLD_BINARY, "--listen", "127.0.0.1:0", "--tls-cert", dir + "/api_tls.crt",
                 "--tls-key", dir + "/api_tls.key"},
                Process::kOut, {"OPENSSL_CONF=" + conf});
    // The service prints its listen line marked " (https)", and the port follows the last colon.
    const std::string line = tls.ReadLine(10s);
    ASSERT_THAT(line, HasSubstr(" (https)"));
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    httplib::SSLClient secure("127.0.0.1", port);
    secure.enable_server_certificate_verification(false);
    const auto health = secure.Get("/api/v1/openapi.json");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // A plain HTTP request to the HTTPS port gets no response.
    EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/healthz"));
    for (const char* version : {"-tls1_2", "-tls1_1"}) {  // TLS 1.2 at least
        Process client({"openssl", "s_client", version, "-connect",
                        "127.0.0.1:" + std::to_string(port)},
                       Process::kOut | Process::kErr, {"OPENSSL_CONF=" + conf});
        // s_client must exit 0 for TLS 1.2 and fail for TLS 1.1.
        EXPECT_EQ(client.Wait(10s) == 0, std::string(version) == "-tls1_2") << client.Err();
    }
}

}  // namespace
