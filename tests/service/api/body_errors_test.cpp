// The API's refusals of a body in words a person acts on: the field, what
// was given and what is allowed, read from the OpenAPI document's schemas.
#include <gtest/gtest.h>

#include "service/api/request_body.h"

namespace {

// Each case goes through bodies.Read with the JSON content type, and both the status and the exact
// error text must match. 400 marks a body of the wrong shape or type: an unknown or missing field,
// not an object, or not JSON. 422 marks a well-formed value outside what is allowed.
TEST(BodyErrors, EachRefusalSaysFieldGivenAndAllowed) {
    // One reader serves every case below, and each Read names the schema its body is checked
    // against.
    const ptzd::RequestBodies bodies(ptzd::OpenApiDocument());
    // A case holds the schema's name, the raw body text, the expected status and the expected
    // error text.
    struct Case {
        const char* schema;
        const char* body;
        int status;
        const char* error;
    };
    // {"seconds":1.5} is refused as 400 for not being a whole number, not as 422 for the 1 to
    // 86400 range. "12:00:00:00" is 11 characters, over the 8 of HH:MM:SS, so the length rule
    // reports it rather than the time-of-day rule.
    const Case cases[] = {
        {"HoldBody", R"({"seconds":0})", 422, "seconds must be 1 to 86400, got 0"},
        {"HoldBody", R"({"seconds":1.5})", 400, "seconds must be a whole number, got 1.5"},
        {"HoldBody", R"({})", 400, R"(missing field "seconds" (a number, 1 to 86400))"},
        {"PatrolBody", R"({"name":"A","stay":5,"presets":[]})", 422,
         "presets: a patrol needs at least one preset"},
        {"PatrolBody", R"({"name":"A","stay":99999,"presets":[{"position":1}]})", 422,
         "stay must be 0 to 2147 seconds, got 99999"},
        {"PatrolBody", R"({"name":"","stay":1,"presets":[{"position":1}]})", 422,
         "name must not be empty"},
        {"PatrolBody", R"({"name":"A","stay":1,"presets":[{"position":1,"x":2}]})", 400,
         R"(presets[0]: unknown field "x" (allowed: dwell, name, position, speed))"},
        {"RunBody", R"({"patrol":"6"})", 400, R"(patrol must be a number (a patrol id), got "6")"},
        {"RunBody", R"([6])", 400, "the body must be a JSON object, got [6]"},
        {"RunBody", R"({"patrol":6,"foo":1})", 400, R"(unknown field "foo" (allowed: patrol))"},
        {"EmptyBody", R"({"now":true})", 400, R"(unknown field "now" (it takes none))"},
        {"EntryBody", R"({"patrol":1,"mode":"any","from":"25:00"})", 422,
         "from: 25:00 is not a time of day (HH:MM or HH:MM:SS)"},
        {"EntryBody", R"({"patrol":1,"mode":"x"})", 422,
         R"(mode must be one of continuous, first, second, any, off, got "x")"},
        {"EntryBody", R"({"patrol":1,"mode":"any","days":["mon","xyz"]})", 422,
         R"(days: "xyz" is not a day (mon, tue, wed, thu, fri, sat or sun))"},
        {"EntryBody", R"({"patrol":1,"mode":"any","days":["mon","mon"]})", 422,
         R"(days: "mon" is given twice)"},
        {"EntryBody", R"({"patrol":1,"mode":"any","pause":36})", 422,
         "pause must be 0 to 35 minutes, got 36"},
        {"EntryBody", R"({"patrol":1,"mode":"any","days":"all"})", 400,
         R"(days must be a list, got "all")"},
        {"EntryBody", R"({"patrol":1,"mode":"any","to":"12:00:00:00"})", 422,
         "to must be at most 8 characters, got 11"},
        {"RunBody", R"({"patrol":)", 400, "the body is not JSON (at byte 11)"},
        {"RunBody", R"({"patrol":1e400})", 400, "the body is not JSON (a number out of range)"},
    };
    // A value nested deep is named, not written out (a worker's stack is 1 MiB).
    const std::string deep = R"({"patrol":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
    // The 30000 nested brackets are the value of patrol, and the expected error calls them "a
    // list" rather than echoing them back.
    const auto nested = bodies.Read("RunBody", deep, "application/json");
    EXPECT_EQ(nested.error, "patrol must be a number (a patrol id), got a list");
    // A mismatch prints the schema and body, so the failing case can be found among the others.
    for (const Case& c : cases) {
        const auto r = bodies.Read(c.schema, c.body, "application/json");
        EXPECT_EQ(r.status, c.status) << c.schema << " " << c.body;
        EXPECT_EQ(r.error, c.error) << c.schema << " " << c.body;
    }
    // A body the schema takes, and the empty body of a request without one.
    EXPECT_EQ(bodies.Read("EntryBody", R"({"patrol":1,"mode":"any","days":["sun"]})", "application/json").status, 0);
    // An empty body with no content type is taken for EmptyBody, and status 0 means no refusal.
    EXPECT_EQ(bodies.Read("EmptyBody", "", "").status, 0);
}

}  // namespace
