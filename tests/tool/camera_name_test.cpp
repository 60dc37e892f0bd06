// Cameras' names: init-db adds the column to a camera table made before it
// (every row kept, named ''), `camera set` changes a name and, with the
// password given again, an address; `status` shows the name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/pg_test_util.h"
#include "tool_util.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;

// `camera list --json`: each camera's line.
std::vector<json> Cameras() {
    const Result r = RunTool("--json camera list");
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<json> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
}

TEST(CameraNameTest, InitDbAddsTheColumnInPlaceAndSetChangesNameAndAddress) {
    pgtest::ResetTables();
    const std::string first = NewId("camera add --host 127.0.0.1 --port 8001 --user admin",
                                    "PTZ_CAMERA_PASSWORD=pw1");
    NewId("camera add --host 127.0.0.2");
    // A camera table from before names.
    pgtest::Exec("ALTER TABLE camera DROP COLUMN name;");
    EXPECT_EQ(RunTool("init-db").code, 0);
    std::vector<json> list = Cameras();
    ASSERT_EQ(list.size(), 2u);
    for (const json& c : list) EXPECT_EQ(c["name"], "");
    EXPECT_EQ(list[0]["password"], "clear text");
    EXPECT_EQ(list[1]["host"], "127.0.0.2");

    EXPECT_EQ(RunTool("camera set " + first + " --name Gate").code, 0);
    EXPECT_EQ(Cameras()[0]["name"], "Gate");
    // The address changes only with the password given again.
    const Result moved = RunTool("camera set " + first + " --port 8002");
    EXPECT_EQ(moved.code, 64);
    EXPECT_THAT(moved.err, HasSubstr("password"));
    EXPECT_EQ(Cameras()[0]["port"], 8001);
    EXPECT_EQ(RunTool("camera set " + first + " --port 8002", "PTZ_CAMERA_PASSWORD=pw2").code, 0);
    list = Cameras();
    EXPECT_EQ(list[0]["port"], 8002);
    EXPECT_EQ(list[0]["name"], "Gate");
    EXPECT_EQ(RunTool("camera set 999 --name x").code, 65);
    EXPECT_EQ(RunTool("camera add --host 127.0.0.3 --name Yard").code, 0);
    EXPECT_EQ(Cameras()[2]["name"], "Yard");

    Daemon daemon;
    EXPECT_TRUE(WaitFor(
        [] {
            const json s = json::parse(RunTool("--json status").out, nullptr, false);
            return s.is_object() && s["cameras"].size() == 3 && s["cameras"][0]["name"] == "Gate";
        },
        10s));
    EXPECT_THAT(RunTool("status").out, HasSubstr("\n" + first + " Gate "));
}

}  // namespace
