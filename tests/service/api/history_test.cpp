// Who did what: named tokens, the audit trail of a scripted day read back
// through GET /api/v1/history, the tool's requests under its Unix user, and
// pruning on a clock the test moves, against the throwaway cluster.
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/pg_test_util.h"
#include "protocol/audit.h"
#include "service/core/history_pruner.h"
#include "service/core/metrics.h"
#include "support/camsim.h"
#include "tool_util.h"

namespace {

using namespace tooltest;

const std::string kAlice(40, 'a'), kBob(40, 'b');

// One client acting under one token.
struct As {
    httplib::Client& client;
    std::string token;
    httplib::Result Send(const std::string& method, const std::string& path,
                         const std::string& body = "") {
        httplib::Headers h = {{"Authorization", "Bearer " + token}};
        if (method == "GET") return client.Get(path, h);
        if (method == "PUT") return client.Put(path, h, body, "application/json");
        return client.Post(path, h, body, "application/json");
    }
    json Json(const std::string& method, const std::string& path, const std::string& body,
              int status) {
        const auto res = Send(method, path, body);
        EXPECT_TRUE(res && res->status == status)
            << method << " " << path << ": " << (res ? res->body : "no reply");
        return res ? json::parse(res->body, nullptr, false) : json();
    }
};

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        pgtest::ResetTables();
        ASSERT_TRUE(ptzd::EnsureAuditSchema());
        pgtest::Exec("TRUNCATE audit_log RESTART IDENTITY;");
    }
};

// Lines of a token file, and the refusals at start.
TEST_F(HistoryTest, TokenFileWithNames) {
    for (const std::string& bad : {"alice:" + kAlice + "\ncarol:\n", "alice:" + kAlice + "\nbob:" + kAlice + "\n",
                                   "alice:" + kAlice + "\nalice:" + kBob + "\n", std::string("# none\n")}) {
        const Result r = RunTool("--listen 127.0.0.1:0 --token-file " + KeyFile("bad", bad), "",
                                 PTZPATROLD_BINARY);
        EXPECT_EQ(r.code, 77) << bad;
        EXPECT_EQ(r.err.find(kAlice), std::string::npos) << r.err;  // never a token's text
        if (bad.find("carol") != std::string::npos) {
            EXPECT_NE(r.err.find("line 2: a name without a token"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(RunTool("--history-days 0", "", PTZPATROLD_BINARY).code, 64);
}

// A day of requests by alice and bob, and the tool's, read back with filters and pages.
TEST_F(HistoryTest, AScriptedDayReadBack) {
    CamSim sim;
    for (int i = 0; i < 2; ++i)
        NewId("camera add --host 127.0.0.1 --user admin --port " + std::to_string(sim.Port()),
              "PTZ_CAMERA_PASSWORD=secret");
    pgtest::Exec("TRUNCATE audit_log RESTART IDENTITY;");  // the day begins after them
    const std::string tokens =
        KeyFile("named", "# who may\n\nalice:" + kAlice + "\n\nbob:" + kBob + "\n");
    Daemon daemon({"--history-days", "30", "--token-file", tokens});
    httplib::Client client("127.0.0.1", std::stoi(daemon.address.substr(daemon.address.rfind(':') + 1)));
    client.set_read_timeout(20, 0);
    As alice{client, kAlice}, bob{client, kBob};
    ASSERT_TRUE(WaitFor([&] { return client.Get("/healthz")->status == 200; }, 10s));
    EXPECT_EQ(RunTool("status --daemon " + daemon.address + " --token-file " + tokens).code, 0);

    const json patrol = alice.Json("POST", "/api/v1/cameras/1/patrols",
                                   R"({"name":"Gate","stay":0,"presets":[{"position":1}]})", 201);
    const std::string id = patrol["id"].dump();
    alice.Json("POST", "/api/v1/cameras/1/schedule", R"({"patrol":)" + id + R"(,"mode":"off"})", 201);
    alice.Json("POST", "/api/v1/cameras/1/run", R"({"patrol":)" + id + "}", 202);
    bob.Json("PUT", "/api/v1/patrols/" + id, R"({"name":"Yard","stay":0,"presets":[{"position":2}]})", 200);
    bob.Json("POST", "/api/v1/cameras/1/hold", R"({"seconds":0})", 422);
    bob.Json("POST", "/api/v1/cameras/1/hold", R"({"seconds":60})", 200);
    EXPECT_EQ(bob.Json("GET", "/api/v1/cameras/1", "", 200)["hold"]["by"], "bob");
    bob.Json("POST", "/api/v1/cameras/1/release", "", 200);
    // The tool acts as its Unix user, its hold too (once the API's records are in).
    ASSERT_TRUE(WaitFor([&] { return alice.Json("GET", "/api/v1/history", "", 200)["entries"].size() == 7; }, 10s));
    const Result held = RunTool("hold 2 --for 30");
    EXPECT_EQ(held.code, 0) << held.err;
    const std::string me = ptzd::UnixUserName();
    EXPECT_EQ(alice.Json("GET", "/api/v1/cameras/2", "", 200)["hold"]["by"], me);

    // Newest first, each as who did it and how it ended (records are written
    // apart from the requests: wait for the last).
    json all;
    ASSERT_TRUE(WaitFor([&] {
        all = alice.Json("GET", "/api/v1/history", "", 200)["entries"];
        return all.size() == 8;
    }, 10s)) << all.dump();
    std::vector<std::string> seen;
    for (const json& e : all)
        seen.push_back(e["actor"].get<std::string>() + " " + e["action"].get<std::string>() + " " +
                       e["camera"].dump() + " " + e["outcome"].get<std::string>());
    EXPECT_EQ(seen, std::vector<std::string>({me + " hold 2 accepted", "bob release 1 accepted",
                                              "bob hold 1 accepted", "bob hold 1 refused",
                                              "bob patrol-change 1 accepted", "alice run 1 accepted",
                                              "alice schedule-add 1 accepted",
                                              "alice patrol-create 1 accepted"}));
    EXPECT_NE(all[3]["reason"].get<std::string>().find("seconds"), std::string::npos);
    EXPECT_EQ(all[5]["detail"], "patrol " + id);
    EXPECT_EQ(all[0]["at"].get<std::string>().size(), 25u);  // with the zone's offset

    // Filters and pages: camera 1 in pages of 3, then a window of time.
    json page = alice.Json("GET", "/api/v1/history?camera=1&limit=3", "", 200);
    std::vector<int64_t> ids;
    for (int pages = 0; pages < 5; ++pages) {
        for (const json& e : page["entries"]) ids.push_back(e["id"].get<int64_t>());
        if (page["older"].is_null()) break;
        page = alice.Json("GET", "/api/v1/history?camera=1&limit=3&before=" + page["older"].dump(), "", 200);
    }
    EXPECT_EQ(ids, std::vector<int64_t>({7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(alice.Json("GET", "/api/v1/history?from=2999-01-01", "", 200)["entries"].size(), 0u);
    EXPECT_EQ(alice.Json("GET", "/api/v1/history?to=2999-01-01T00:00:00Z", "", 200)["entries"].size(), 8u);
    alice.Json("GET", "/api/v1/history?from=yesterday", "", 400);
    alice.Json("GET", "/api/v1/history?limit=501", "", 400);
}

// The test's clocks.
struct Clock : ptzd::CoreClock {
    int64_t boot = 1, wall = 0;
    int64_t BootUs() const override { return boot; }
    int64_t WallUs() const override { return wall; }
};

// Records older than the days kept go, in batches, once an hour; younger ones stay.
TEST_F(HistoryTest, PruningOnAFakeClock) {
    const int64_t now = 1800000000;  // the wall clock the pruner reads, in seconds
    const auto record = [&](double daysAgo, int count) {
        pgtest::Exec("INSERT INTO audit_log (actor, action, outcome, at) SELECT 'x', 'run', 'accepted', "
                     "to_timestamp(" + std::to_string(now - daysAgo * 86400) + ") FROM generate_series(1, " +
                     std::to_string(count) + ");");
    };
    const auto left = [] { return std::stoi(pgtest::Column("SELECT count(*) AS n FROM audit_log;", "n")[0]); };
    record(91, ptzd::HistoryPruner::kBatch + 5);  // more than one batch
    record(90.01, 1);
    record(89.99, 3);
    record(1, 2);
    Clock clock;
    clock.wall = now * 1000000;
    ptzd::HistoryPruner pruner(90, clock);
    EXPECT_EQ(pruner.Turn(), ptzd::HistoryPruner::kBatch + 6);
    EXPECT_EQ(left(), 5);
    record(200, 1);  // not before the next hour
    clock.boot += ptzd::HistoryPruner::kEveryUs - 1;
    EXPECT_EQ(pruner.Turn(), 0);
    clock.boot += 1;
    clock.wall += int64_t{86400} * 1000000;  // a day on: the 89.99-day-old go too
    EXPECT_EQ(pruner.Turn(), 4);
    EXPECT_EQ(left(), 2);
    EXPECT_NE(ptzd::TheMetrics().Text(0).find("\nptzpatrold_history_pruned_total 1010\n"),
              std::string::npos);
}

}  // namespace
