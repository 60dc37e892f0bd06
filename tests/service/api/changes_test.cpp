// "change" events: the tool's reaches the event feed as sent, with its time;
// another program's is found by the poll of the tables, for any camera (0).
#include <gtest/gtest.h>

#include "common/pg_test_util.h"
#include "service/api/events_feed.h"
#include "service/core/world.h"
#include "support/tool_util.h"

using namespace std::chrono_literals;
using Feed = ptzd::EventsFeed;

TEST(Changes, AnnouncedAsSentOthersFoundByThePoll) {
    pgtest::ResetTables();
    Feed feed;
    feed.Start();
    ptzd::WorldReader reader(1);
    reader.Start();
    for (int i = 0; i < 250 && (!feed.Listening() || reader.Snapshot().readAt == 0); ++i)
        std::this_thread::sleep_for(20ms);
    uint64_t cursor = feed.Cursor("");
    const auto next = [&](bool any) {  // the next change (of camera 0: `any`) within 3 s
        // (its data's keys in order: "cam" first)
        std::vector<Feed::Event> got;
        for (const auto end = Feed::Clock::now() + 3s; Feed::Clock::now() < end; got.clear())
            if (feed.Wait(&cursor, &got, end) == Feed::Delivery::kEvents)
                for (const Feed::Event& e : got)
                    if (e.type == "change" && (e.data.rfind("{\"cam\":0,", 0) == 0) == any)
                        return nlohmann::json::parse(e.data);
        return nlohmann::json::object();
    };
    pgtest::Exec("INSERT INTO camera (id, host) VALUES (5, 'elsewhere');");
    EXPECT_EQ(next(true).value("kind", ""), "camera");
    const std::string id =
        tooltest::NewId("camera add --host 127.0.0.1 --user u", "PTZ_CAMERA_PASSWORD=p");
    const nlohmann::json announced = next(false);
    EXPECT_EQ(announced.value("cam", 0), std::stoi(id)) << announced;
    EXPECT_EQ(announced.value("time", "").size(), 25u) << announced;  // ISO 8601 with offset
    reader.Stop(std::chrono::steady_clock::now() + 5s);
}
