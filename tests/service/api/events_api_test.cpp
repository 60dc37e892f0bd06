// Events from outside the camera, event actions and preset data through the
// HTTP API: each route's refusals in words, the webhook through the owner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_client.h"

namespace apitest {

using ::testing::HasSubstr;

// The steps share camera 1's state and must run in order. Event 1 is switched to the webhook
// before it is posted, and its single action must exist before the duplicate is refused.
void EventRoutes(Api& api) {
    const std::string cam = "/api/v1/cameras/1";
    // Event 1 still comes from onvif here, so a post to it is 409 rather than taken.
    EXPECT_THAT(api.Json("POST", cam + "/events/1", R"({"active":true})", 409).value("error", ""),
                HasSubstr("event 1 of camera 1 comes from onvif, not the webhook"));
    // There is no event 3 on the camera: it is 404 here, and 422 in an action.
    api.Json("POST", cam + "/events/3", R"({"active":true})", 404);
    // A topic with an MQTT wildcard is refused as 422.
    EXPECT_THAT(api.Json("PATCH", cam, R"({"event1":"mqtt:gate/#"})", 422).value("error", ""),
                HasSubstr("no + or #"));
    api.Json("PATCH", cam, R"({"event2":"serial"})", 422);
    EXPECT_EQ(api.Json("PATCH", cam, R"({"event1":"webhook"})", 200)["id"], 1);
    const json on = api.Json("POST", cam + "/events/1", R"({"active":true})", 200);
    EXPECT_EQ(on["kind"], "event");
    EXPECT_EQ(on["result"], "event 1 on");
    EXPECT_EQ(api.Json("POST", cam + "/events/1", R"({"active":false})", 200)["result"], "event 1 off");

    // Position 4 is not a preset of camera 1, while 5 is.
    EXPECT_THAT(api.Json("POST", cam + "/actions", R"({"event":1,"position":4})", 422).value("error", ""),
                HasSubstr("camera 1 has no preset 4"));
    api.Json("POST", cam + "/actions", R"({"event":3,"position":5})", 422);
    const json action = api.Json("POST", cam + "/actions", R"({"event":1,"position":5,"seconds":30})", 201);
    EXPECT_EQ(action["seconds"], 30);
    // A second action for the same event is 409 even with another position.
    EXPECT_THAT(api.Json("POST", cam + "/actions", R"({"event":1,"position":9})", 409).value("error", ""),
                HasSubstr("has an action for event 1 already"));
    EXPECT_EQ(api.Json("GET", cam + "/actions", "", 200)["actions"], json::array({action}));
    const std::string one = cam + "/actions/" + action["id"].dump();
    EXPECT_EQ(api.Call("DELETE", one).status, 204);
    EXPECT_EQ(api.Call("DELETE", one).status, 404);
    EXPECT_EQ(api.Call("DELETE", "/api/v1/cameras/2/actions/" + action["id"].dump()).status, 404);

    const std::string data = cam + "/presets/5/data";
    api.Json("GET", data, "", 404);
    const json zones = json::parse(R"({"zones":[{"name":"gate","points":[[0,0],[1,1]]}]})");
    EXPECT_EQ(api.Json("PUT", data, zones.dump(), 200), zones);
    EXPECT_EQ(api.Json("GET", data, "", 200), zones);
    // A body that is not an object may be refused as either 400 or 422.
    const int notObject = api.Call("PUT", data, "[1]").status;
    EXPECT_TRUE(notObject == 400 || notObject == 422) << notObject;
    // A 4096-character label is over the size limit, and the check after it shows the stored zones
    // unchanged.
    api.Json("PUT", data, R"({"label":")" + std::string(4096, 'x') + "\"}", 413);
    EXPECT_EQ(api.Json("GET", data, "", 200), zones);  // kept
    // Event 1 goes back to onvif, the source it had at the first post.
    api.Json("PATCH", cam, R"({"event1":"onvif"})", 200);
}

}  // namespace apitest
