// The event stream's "change" events: one announced with NotifyChange reaches
// the feed as sent, with its time, and is not sent twice by the look at the
// tables; a change another program writes is found by that look, as a
// change of any camera (0).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/pg_test_util.h"
#include "protocol/change.h"
#include "service/api/events_feed.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Feed = ptzd::EventsFeed;

TEST(Changes, AnnouncedAsSentOthersFoundByTheLook) {
    pgtest::ResetTables();
    pgtest::Exec("INSERT INTO patrol (camId, name) VALUES (1, 'tour');");
    Feed feed(1);
    feed.Start();
    uint64_t cursor = feed.Cursor("");
    // The next change event within `bound`, or null.
    const auto next = [&](std::chrono::milliseconds bound) {
        const auto deadline = Feed::Clock::now() + bound;
        while (Feed::Clock::now() < deadline) {
            std::vector<Feed::Event> got;
            if (feed.Wait(&cursor, &got, deadline) != Feed::Delivery::kEvents) break;
            for (const Feed::Event& e : got)
                if (e.type == "change") return json::parse(e.data);
        }
        return json();
    };
    // Written by another program: found once the feed has looked before (bounded).
    json found;
    for (int i = 0; i < 5 && found.is_null(); ++i) {
        pgtest::Exec("UPDATE patrol SET name = 'renamed " + std::to_string(i) + "';");
        found = next(2500ms);
    }
    EXPECT_EQ(found.value("kind", ""), "patrol");
    EXPECT_EQ(found.value("cam", -1), 0);

    // Announced with the write: as sent, with its time, and only once.
    pgtest::Exec("UPDATE patrol SET stayTime = 3; " +
                 ptzd::ChangeSql({"patrol", 1, 1, "set"}));
    const json announced = next(2500ms);
    EXPECT_EQ(announced.value("cam", -1), 1);
    EXPECT_EQ(announced.value("time", "").size(), 25u) << announced.dump();  // ISO 8601, offset
    EXPECT_TRUE(next(2500ms).is_null());
    feed.Stop();
}

}  // namespace
