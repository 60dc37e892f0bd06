// Cameras added, changed and removed through the HTTP API: the password sealed
// in the camera table as the tool seals it and in no reply, a change of
// address refused without the password, a removal taking the camera's patrols
// and schedule entries, and no password stored by a service without a key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_client.h"
#include "common/pg_test_util.h"
#include "support/camsim.h"

namespace apitest {

using ::testing::HasSubstr;

void CameraEditsWithoutAKey(Api& api, int port) {
    const json refused = api.Json(
        "POST", "/api/v1/cameras", R"({"host":"127.0.0.1","password":"pw-without-key"})", 409);
    EXPECT_THAT(refused.value("error", ""), HasSubstr("--key-file"));
    const json made = api.Json(
        "POST", "/api/v1/cameras",
        R"({"name":"Gate","host":"127.0.0.1","port":)" + std::to_string(port) + "}", 201);
    EXPECT_EQ(made["name"], "Gate");
    EXPECT_EQ(made["passwordSet"], false);
    const std::string path = "/api/v1/cameras/" + made["id"].dump();
    EXPECT_EQ(api.Json("PUT", path, R"({"name":"Yard"})", 200)["name"], "Yard");
    EXPECT_EQ(api.Call("DELETE", path).status, 204);
    EXPECT_EQ(api.Json("GET", "/api/v1/cameras", "", 200)["cameras"].size(), 2u);
}

}  // namespace apitest

namespace {

using namespace apitest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Stored(const std::string& id) {
    const auto rows = pgtest::Column("SELECT password FROM camera WHERE id = " + id + ";", "password");
    return rows.empty() ? "" : rows[0];
}

int Count(const std::string& sql) { return std::stoi(pgtest::Column(sql, "n").at(0)); }

TEST(CameraEditTest, PasswordSealedAndNeverSentRemovalTakesPatrolsAndEntries) {
    pgtest::ResetTables();
    CamSim sim;
    Daemon daemon({"--key-file", KeyFile("api_edit", std::string(64, 'a'))});
    Api api(daemon.address);
    std::string replies;  // every reply body, searched for the password at the end
    const auto call = [&](const char* method, const std::string& path, const std::string& body,
                          int status) {
        const httplib::Response res = api.Call(method, path, body);
        EXPECT_EQ(res.status, status) << method << " " << path << ": " << res.body;
        replies += res.body + "\n";
        return json::parse(res.body.empty() ? "null" : res.body, nullptr, false);
    };
    const std::string port = std::to_string(sim.Port());
    const json made = call("POST", "/api/v1/cameras",
                           R"({"name":"Gate","host":"127.0.0.1","user":"admin","password":"secret","port":)" +
                               port + "}",
                           201);
    const std::string id = made["id"].dump(), path = "/api/v1/cameras/" + id;
    EXPECT_EQ(made["passwordSet"], true);
    EXPECT_EQ(made["user"], "admin");
    const std::string sealed = Stored(id);
    EXPECT_THAT(sealed, StartsWith("sealed:v2:"));
    // Opened by the service to log in to the camera: the presets are read.
    EXPECT_EQ(call("GET", path + "/presets", "", 200)["presets"][0]["name"], "Home");
    // Partial: the name alone changes, the sealed password stays as it was.
    EXPECT_EQ(call("PUT", path, R"({"name":"Yard"})", 200)["name"], "Yard");
    EXPECT_EQ(Stored(id), sealed);
    // A new user without the password again: refused, nothing written.
    EXPECT_THAT(call("PUT", path, R"({"user":"root"})", 409).value("error", ""),
                HasSubstr("password again"));
    EXPECT_EQ(call("GET", path, "", 200)["user"], "admin");
    call("PUT", path, R"({"user":"root","password":"secret"})", 200);
    EXPECT_NE(Stored(id), sealed);
    call("PUT", path, R"({"user":"admin","password":"secret"})", 200);
    EXPECT_EQ(call("GET", path + "/presets", "", 200)["presets"][0]["name"], "Home");
    call("POST", "/api/v1/cameras", R"({"host":"h","vendor":"userdefined"})", 422);
    call("POST", "/api/v1/cameras", R"({"host":"h","bogus":1})", 400);
    call("PUT", "/api/v1/cameras/999", R"({"name":"x"})", 404);

    // Removed with its patrols, their presets and its schedule entries; another camera's stay.
    const json second = call("POST", "/api/v1/cameras", R"({"host":"127.0.0.2"})", 201);
    EXPECT_EQ(second["passwordSet"], false);
    const std::string other = second["id"].dump();
    for (const std::string& cam : {id, other}) {
        pgtest::Exec("INSERT INTO patrol (camId, name) VALUES (" + cam + ", 'p');");
        pgtest::Exec("INSERT INTO patrol_preset (camId, patrolId, position, sequence) SELECT " + cam +
                     ", max(id), 1, 0 FROM patrol;");
        pgtest::Exec("INSERT INTO guard_schedule (camId, patrolId, mode) SELECT " + cam +
                     ", max(id), 1 FROM patrol;");
    }
    EXPECT_TRUE(daemon.WaitCamera([](const json& c) { return c.is_object(); }, std::stoi(id)));
    call("DELETE", path, "", 204);
    for (const char* table : {"patrol", "patrol_preset", "guard_schedule"}) {
        EXPECT_EQ(Count(std::string("SELECT count(*) AS n FROM ") + table + " WHERE camId = " + id), 0) << table;
        EXPECT_EQ(Count(std::string("SELECT count(*) AS n FROM ") + table + " WHERE camId = " + other), 1) << table;
    }
    call("GET", path, "", 404);
    call("DELETE", path, "", 404);
    // Its owner lets it go.
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const json& c : daemon.Status().value("cameras", json::array()))
                if (c.value("camera", 0) == std::stoi(id)) return false;
            return true;
        },
        10s));
    EXPECT_THAT(replies, ::testing::Not(HasSubstr("secret")));
}

}  // namespace
