// "change" events: one announced with its write reaches the feed as sent,
// with its time, and only once; one another program writes is found by the
// feed's look at the tables, as a change of any camera (0).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/pg_test_util.h"
#include "protocol/change.h"
#include "service/api/events_feed.h"

namespace {

using namespace std::chrono_literals;
using Feed = ptzd::EventsFeed;

TEST(Changes, AnnouncedAsSentOthersFoundByTheLook) {
    pgtest::ResetTables();
    pgtest::Exec("INSERT INTO patrol (camId, name) VALUES (1, 'tour');");
    Feed feed(1);
    feed.Start();
    uint64_t cursor = feed.Cursor("");
    const auto next = [&] {  // the next change within 2.5 s, or null
        const auto deadline = Feed::Clock::now() + 2500ms;
        for (std::vector<Feed::Event> got; Feed::Clock::now() < deadline; got.clear()) {
            if (feed.Wait(&cursor, &got, deadline) != Feed::Delivery::kEvents) break;
            for (const Feed::Event& e : got)
                if (e.type == "change") return nlohmann::json::parse(e.data);
        }
        return nlohmann::json();
    };
    nlohmann::json found;  // once the feed has looked before the write (bounded)
    for (int i = 0; i < 5 && found.is_null(); ++i) {
        pgtest::Exec("UPDATE patrol SET name = 'renamed " + std::to_string(i) + "';");
        found = next();
    }
    EXPECT_EQ(found.value("kind", ""), "patrol") << found;
    EXPECT_EQ(found.value("cam", -1), 0);
    pgtest::Exec("UPDATE patrol SET stayTime = 3; " + ptzd::ChangeSql({"patrol", 1, 1, "set"}));
    const nlohmann::json announced = next();
    EXPECT_EQ(announced.value("cam", -1), 1);
    EXPECT_EQ(announced.value("time", "").size(), 25u) << announced;  // ISO 8601 with offset
    EXPECT_TRUE(next().is_null());
    feed.Stop();
}

}  // namespace
