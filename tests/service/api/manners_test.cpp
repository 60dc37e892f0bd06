// The API's HTTP manners: a wrong method on a known path (405 with Allow),
// a POST without a body or Content-Length (an empty body).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/pg_test_util.h"
#include "tool_util.h"

namespace {

using namespace tooltest;

TEST(HttpManners, WrongMethodAndBodilessPost) {
    pgtest::ResetTables();
    Daemon daemon;
    const size_t colon = daemon.address.rfind(':');
    httplib::Client client(daemon.address.substr(0, colon), std::stoi(daemon.address.substr(colon + 1)));
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* allow;
    };
    for (const Case& c : {Case{"PATCH", "/api/v1/patrols/5", 405, "GET, HEAD, PUT, DELETE"},
                          Case{"GET", "/api/v1/cameras/1/run", 405, "POST"},
                          Case{"DELETE", "/api/v1/cameras/1/schedule", 405, "GET, HEAD, POST"},
                          Case{"GET", "/api/v1/nothing", 404, ""}}) {
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        const auto res = client.send(req);
        ASSERT_TRUE(res) << c.method << " " << c.path;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(res->get_header_value("Allow"), c.allow) << c.method << " " << c.path;
        EXPECT_EQ(json::parse(res->body, nullptr, false).contains("error"), true) << res->body;
    }
    // curl -X POST sends neither a body nor Content-Length: read as empty, the
    // request goes on to its handler (no such camera), not 400 after a wait.
    Process bare({"curl", "-s", "-X", "POST", "-w", " %{http_code}",
                  "http://" + daemon.address + "/api/v1/cameras/99/stop"},
                 Process::kOut);
    EXPECT_EQ(bare.Wait(20s), 0);
    EXPECT_EQ(bare.Out(), R"({"error":"no camera 99"} 404)");
}

}  // namespace
