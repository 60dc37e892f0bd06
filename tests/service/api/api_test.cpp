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
#include "tool_util.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;

// A client of one service that checks every reply against its document.
class Api {
public:
    explicit Api(const std::string& address, const std::string& token = "") {
        const size_t colon = address.rfind(':');
        client_ = std::make_unique<httplib::Client>(address.substr(0, colon),
                                                    std::stoi(address.substr(colon + 1)));
        client_->set_read_timeout(20, 0);
        if (!token.empty()) headers_ = {{"Authorization", "Bearer " + token}};
        const auto res = client_->Get("/api/v1/openapi.json", headers_);
        document_ = json::parse(res ? res->body : "", nullptr, false);
    }

    // The reply of METHOD PATH (with a body of `type`), checked.
    httplib::Response Call(const std::string& method, const std::string& path,
                           const std::string& body = "",
                           const std::string& type = "application/json",
                           httplib::Headers more = {}) {
        httplib::Request req;
        req.method = method;
        req.path = path;
        req.headers = headers_;
        req.headers.insert(more.begin(), more.end());
        if (method != "GET") {
            req.body = body;
            req.set_header("Content-Type", type);
        }
        const auto res = client_->send(req);
        EXPECT_TRUE(res) << method << " " << path;
        if (!res) return {};
        Check(method, path, *res);
        return *res;
    }
    // The JSON reply of a call that must answer `status`.
    json Json(const std::string& method, const std::string& path, const std::string& body,
              int status) {
        const httplib::Response res = Call(method, path, body);
        EXPECT_EQ(res.status, status) << method << " " << path << ": " << res.body;
        return json::parse(res.body, nullptr, false);
    }
    const json& Document() const { return document_; }
    std::set<std::string> called;  // operation ids

private:
    // The document's operation for the reply: its schema of the status (or
    // the default) must accept the body.
    void Check(const std::string& method, const std::string& path, const httplib::Response& res) {
        SCOPED_TRACE(method + " " + path + " -> " + std::to_string(res.status) + ": " +
                     res.body.substr(0, 300));
        json responses = {
            {"default",
             {{"content",
               {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Error"}}}}}}}}}};
        for (const auto& p : document_["paths"].items()) {
            const std::regex pattern(
                std::regex_replace(p.key(), std::regex("\\{[^}]+\\}"), "[^/]+"));
            std::string m = method;
            for (char& c : m) c = static_cast<char>(tolower(c));
            if (!std::regex_match(path, pattern) || !p.value().contains(m)) continue;
            responses = p.value()[m]["responses"];
            if (res.status < 400) called.insert(p.value()[m]["operationId"].get<std::string>());
        }
        const std::string status = std::to_string(res.status);
        ASSERT_TRUE(responses.contains(status) ||
                    (res.status >= 400 && responses.contains("default")));
        const json& reply = responses.contains(status) ? responses[status] : responses["default"];
        if (!reply.contains("content")) {
            EXPECT_EQ(res.body, "");
            return;
        }
        const std::string type = reply["content"].begin().key();
        EXPECT_EQ(res.get_header_value("Content-Type").rfind(type, 0), 0u) << type;
        if (type != "application/json") return;
        std::string error;
        EXPECT_TRUE(
            ptzd::SchemaAccepts(ptzd::JsonSchemaOf(document_, reply["content"][type]["schema"]),
                                json::parse(res.body, nullptr, false), &error))
            << error;
    }

    std::unique_ptr<httplib::Client> client_;
    httplib::Headers headers_;
    json document_;
};

// The event stream, read by curl; Next: the next event of `type` ("" any) that `ok` accepts.
// The data of every event read must meet the schema the document names for its type.
struct Events : Process {
    Events(const std::string& address, const json& doc, const std::string& lastId = "")
        : Process({"curl", "-sN", "-H", "Last-Event-ID: " + lastId,
                   "http://" + address + "/api/v1/events"},
                  kOut),
          document(doc) {
        EXPECT_EQ(ReadLine(5s), "retry: 1000");
    }
    void Check(const std::string& event, const json& data) {
        const json& schemas = document["paths"]["/api/v1/events"]["get"]["responses"]["200"]
                                      ["content"]["text/event-stream"]["x-events"];
        ASSERT_TRUE(schemas.contains(event)) << event;
        std::string error;
        EXPECT_TRUE(ptzd::SchemaAccepts(ptzd::JsonSchemaOf(document, schemas[event]), data, &error))
            << event << ": " << data.dump() << ": " << error;
    }
    json Next(const std::string& type, const std::function<bool(const json&)>& ok = {}) {
        std::string event;
        for (std::string line; Running() || !line.empty();) {
            line = ReadLine(10s);
            if (line.empty() && !Running()) break;
            if (line.rfind("id: ", 0) == 0) lastId = line.substr(4);
            if (line.rfind("event: ", 0) == 0) event = line.substr(7);
            if (line.rfind("data: ", 0) != 0 || (!type.empty() && event != type)) continue;
            const json data = json::parse(line.substr(6), nullptr, false);
            Check(event, data);
            if (!ok || ok(data)) return data;
        }
        ADD_FAILURE() << "no " << type << " event";
        return nullptr;
    }
    std::string lastId;
    const json document;
};

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        pgtest::ResetTables();
        for (int i = 0; i < 2; ++i)
            NewId("camera add --host 127.0.0.1 --user admin --port " + std::to_string(sim_.Port()),
                  "PTZ_CAMERA_PASSWORD=secret");
    }
    void Serve() {
        daemon_ = std::make_unique<Daemon>();
        api_ = std::make_unique<Api>(daemon_->address);
        Api& api = *api_;
        ASSERT_TRUE(api.Document().is_object());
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
        const auto asked = std::chrono::steady_clock::now();
        const httplib::Response first = api.Call("GET", "/api/v1/cameras/1/snapshot");
        const long fetched = sim_.Snapshots();
        const httplib::Response second = api.Call("GET", "/api/v1/cameras/1/snapshot");
        EXPECT_TRUE(IsJpeg(first.body));
        EXPECT_EQ(first.body, second.body);
        EXPECT_GE(fetched, 1);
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
        EXPECT_EQ(made["presets"],
                  json::parse(R"([{"position":1,"name":"Home"},{"position":5,"name":"G"}])"));
        patrol_ = "/api/v1/patrols/" + std::to_string(made["id"].get<int>());
        tour_ =
            api.Json("PUT", patrol_,
                     R"({"name":"Tour","stay":0,"presets":[{"position":9},{"position":2}]})", 200);
        EXPECT_EQ(tour_["name"], "Tour");
        EXPECT_EQ(api.Json("GET", patrol_, "", 200), tour_);
        EXPECT_EQ(api.Json("GET", "/api/v1/cameras/1/patrols", "", 200)["patrols"],
                  json::array({tour_}));
        other_ = api.Json("POST", "/api/v1/cameras/2/patrols",
                                   R"({"name":"O","stay":1,"presets":[{"position":1}]})", 201)["id"];
        entry_ =
            api.Json("POST", "/api/v1/cameras/1/schedule",
                     R"({"patrol":)" + tour_["id"].dump() +
                         R"(,"mode":"off","days":["sat","sun"],"from":"22:00","to":"06:00"})",
                     201);
        EXPECT_EQ(entry_["days"], json::array({"sat", "sun"}));
        schedule_ = api.Json("GET", "/api/v1/cameras/1/schedule", "", 200);
        EXPECT_EQ(schedule_["entries"], json::array({entry_}));
    }

    // A run: accepted, then each move on the event stream, in order.
    void RunOnTheEventStream(Events& events) {
        Api& api = *api_;
        Daemon& daemon = *daemon_;
        const json& tour = tour_;
        sim_.ClearMoves();
        const json run =
            api.Json("POST", "/api/v1/cameras/1/run", R"({"patrol":)" + tour["id"].dump() + "}", 202);
        EXPECT_EQ(run["state"], "running");
        std::vector<int> positions;
        std::string firstMoveId;
        while (positions.size() < 3) {
            const auto e = ptzd::ReadRunEvent(events.Next("run", [&](const json& d) {
                const auto r = ptzd::ReadRunEvent(d);
                return r && r->req == run["id"] && r->progress.runMoves > 0;
            }));
            if (!e) break;
            if (positions.empty()) firstMoveId = events.lastId;
            if (positions.empty() || positions.back() != e->progress.position)
                positions.push_back(e->progress.position);
        }
        EXPECT_EQ(positions, std::vector<int>({9, 2, 9}));
        const auto done = ptzd::ReadRequestEvent(events.Next("req", [&](const json& d) {
            const auto r = ptzd::ReadRequestEvent(d);
            return r && r->id == run["id"] && r->state == ptzd::RequestState::kDone;
        }));
        EXPECT_EQ(done ? done->outcome : "", "ended");
        EXPECT_EQ(sim_.Moves().size(), 3u);
        EXPECT_EQ(api.Json("GET", "/api/v1/requests/" + run["id"].dump(), "", 200)["state"], "done");
        // A client back with the id of an event it saw gets the ones after it.
        Events again(daemon.address, api.Document(), firstMoveId);
        EXPECT_FALSE(again.Next("").is_null());
        EXPECT_EQ(std::stoull(again.lastId), std::stoull(firstMoveId) + 1);
    }

    // Hold: a run is refused until the release.
    void HoldRefusesRuns(Events& events) {
        Api& api = *api_;
        const json& tour = tour_;
        EXPECT_EQ(api.Json("POST", "/api/v1/cameras/1/hold", R"({"seconds":60})", 200)["state"],
                  "done");
        const auto hold = ptzd::ReadHoldEvent(events.Next("hold"));
        EXPECT_TRUE(hold && hold->until);
        api.Json("POST", "/api/v1/cameras/1/run", R"({"patrol":)" + tour["id"].dump() + "}", 409);
        EXPECT_EQ(api.Json("POST", "/api/v1/cameras/1/release", "", 200)["result"], "released");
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
            {"POST",
             "/api/v1/cameras/1/hold",
             R"({"seconds":5})",
             403,
             "application/json",
             {{"Origin", "http://evil.example"}}},
            {"GET", "/api/v1/cameras", "", 421, "", {{"Host", "evil.example"}}},
        };
        for (const Bad& b : bad) {
            SCOPED_TRACE(b.method + " " + b.path + " " + b.body.substr(0, 80));
            EXPECT_EQ(api.Call(b.method, b.path, b.body, b.type, b.headers).status, b.status);
        }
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
        api.Call("DELETE", patrol);
        EXPECT_EQ(api.Call("GET", patrol).status, 404);
        EXPECT_EQ(api.Json("GET", "/api/v1/cameras/1/schedule", "", 200)["entries"], json::array());
        EXPECT_EQ(api.Call("DELETE", "/api/v1/schedule/" + entry["id"].dump()).status, 404);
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
        for (const char* line :
             {"ptzpatrold_cameras_owned 2\n", "ptzpatrold_runs_started_total{kind=\"direct\"} 1\n",
              "ptzpatrold_runs_ended_total{kind=\"direct\",outcome=\"ended\"} 1\n",
              "ptzpatrold_moves_total 3\n", "ptzpatrold_snapshot_fetches_total{result=\"ok\"} 1\n",
              "ptzpatrold_http_requests_total{code=\"422\"} 8\n"})
            EXPECT_THAT(metrics, HasSubstr(line));
        EXPECT_EQ(api.Json("GET", "/healthz", "", 200)["status"], "ok");
        api.Call("GET", "/api/v1/openapi.json");
        api.Call("GET", "/api/v1/history");
        api.Call("GET", "/status");
        api.called.insert("events");  // read above, by curl
        for (const auto& path : api.Document()["paths"].items())
            for (const auto& op : path.value().items())
                EXPECT_EQ(api.called.count(op.value()["operationId"].get<std::string>()), 1u)
                    << op.value()["operationId"];
    }

    // The service and a client of it (Serve), and what the steps made: the
    // patrol "Tour" of camera 1 and its path, a patrol of camera 2, camera 1's
    // schedule entry and its schedule.
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<Api> api_;
    json tour_, entry_, schedule_;
    std::string patrol_;
    int other_ = 0;
    CamSim sim_;
};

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
    slow.SetFault("delay_ms", "1000");
    const std::string third =
        NewId("camera add --host 127.0.0.1 --user admin --port " + std::to_string(slow.Port()),
              "PTZ_CAMERA_PASSWORD=secret");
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
    for (int i = 0; i < 3; ++i)
        viewers.push_back(std::make_unique<Process>(
            std::vector<std::string>{
                "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                "http://" + daemon.address + "/api/v1/cameras/" + third + "/snapshot"},
            Process::kOut));
    const auto during = std::chrono::steady_clock::now();
    EXPECT_EQ(api.Call("GET", "/api/v1/cameras/1/snapshot").status, 200);
    EXPECT_EQ(api.Call("GET", "/api/v1/cameras").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - during,
              1s);  // less than one reply of the slow camera
    for (auto& viewer : viewers) {
        EXPECT_EQ(viewer->Wait(20s), 0);
        EXPECT_EQ(viewer->Out(), "200");
    }
    EXPECT_LE(fetches() - fetchedBefore,
              2);  // at most camera 1's, and one for the slow camera's three viewers
}

// Without the database: 503, and the health check says so.
TEST_F(ApiTest, WithoutTheDatabase) {
    Daemon cut({}, {"PGHOST=/nonexistent-dir"});
    Api offline(cut.address);
    EXPECT_EQ(offline.Call("GET", "/api/v1/cameras").status, 503);
    EXPECT_EQ(offline.Json("GET", "/healthz", "", 503)["status"], "unavailable");
}

TEST_F(ApiTest, TokenAndHttps) {
    const std::string token = "0123456789abcdef0123456789abcdef0123";
    for (const std::string& file : {KeyFile("open", token, 0644), KeyFile("short", token.substr(5))})
        EXPECT_EQ(RunTool("--listen 127.0.0.1:0 --token-file " + file, "", PTZPATROLD_BINARY).code,
                  77)
            << file;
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
    EXPECT_TRUE(
        WaitFor([&] { return plain.Get("/healthz")->status == 200; }, 10s));  // once it joined
    EXPECT_EQ(Api(daemon.address, token).Call("GET", "/api/v1/cameras/1").status, 200);

    const std::string dir = ::testing::TempDir();  // HTTPS with a certificate made here
    Process openssl(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
         "/CN=127.0.0.1", "-keyout", dir + "/api_tls.key", "-out", dir + "/api_tls.crt"},
        Process::kOut | Process::kErr);
    ASSERT_EQ(openssl.Wait(30s), 0) << openssl.Err();
    const std::string key = dir + "/api_tls.key";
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
    const std::string line = tls.ReadLine(10s);
    ASSERT_THAT(line, HasSubstr(" (https)"));
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    httplib::SSLClient secure("127.0.0.1", port);
    secure.enable_server_certificate_verification(false);
    const auto health = secure.Get("/api/v1/openapi.json");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/healthz"));
    for (const char* version : {"-tls1_2", "-tls1_1"}) {  // TLS 1.2 at least
        Process client({"openssl", "s_client", version, "-connect",
                        "127.0.0.1:" + std::to_string(port)},
                       Process::kOut | Process::kErr, {"OPENSSL_CONF=" + conf});
        EXPECT_EQ(client.Wait(10s) == 0, std::string(version) == "-tls1_2") << client.Err();
    }
}

}  // namespace
