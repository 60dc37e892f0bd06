// The words the service and the tool share (protocol/words.h): a run's
// progress and end with the preset named, and times on the local clock with
// the zone named, in winter and summer.
#include "protocol/words.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

using namespace ptzd;

TEST(Words, ProgressAndEndNameThePreset) {
    EXPECT_EQ(ProgressText(-1, 3, 0, 0, ""), "starting");
    EXPECT_EQ(ProgressText(1, 3, 2, 5, "Gate"), "preset 2 of 3: position 5 Gate");
    EXPECT_EQ(ProgressText(0, 3, 1, 1, ""), "preset 1 of 3: position 1");
    EXPECT_EQ(ProgressText(0, 3, 4, 1, "Home"), "back to the first preset (position 1 Home)");
    EXPECT_EQ(WhereEnded(0, 3), "before its first preset");
    EXPECT_EQ(WhereEnded(3, 3), "after preset 3 of 3");
    EXPECT_EQ(WhereEnded(4, 3), "back at its first preset");
}

TEST(Words, TimesOnTheLocalClockWithTheZoneNamed) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const time_t winter = 1796673108;  // 2026-12-07T19:51:48Z
    EXPECT_EQ(ClockText(winter), "20:51:48 CET");
    EXPECT_EQ(LocalIso(winter), "2026-12-07T20:51:48+01:00");
    EXPECT_EQ(ClockText(winter - 158 * 86400), "21:51:48 CEST");
    EXPECT_EQ(ParseIso("2026-12-07T20:51:48.250+01:00"), winter);
    EXPECT_EQ(ParseIso("2026-12-07T19:51:48Z"), winter);
    EXPECT_FALSE(ParseIso("20:51:48"));
    const nlohmann::json zone = ZoneJson(winter);
    EXPECT_EQ(zone["timeZone"], "Europe/Berlin");
    EXPECT_EQ(zone["utcOffset"], "+01:00");
    EXPECT_EQ(zone["abbreviations"], nlohmann::json({{"+01:00", "CET"}, {"+02:00", "CEST"}}));
    setenv("TZ", "Asia/Dubai", 1);  // a numeric abbreviation ("+04"): named by its offset
    tzset();
    EXPECT_EQ(ClockText(winter), "23:51:48 UTC+04:00");
    unsetenv("TZ");
    tzset();
}

}  // namespace
