// Which weekly schedule entry is in force, in a zone with daylight saving
// (Europe/Berlin: 2024-03-31 02:00 CET -> 03:00 CEST, 2024-10-27 03:00 CEST
// -> 02:00 CET), and the text forms the tool reads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <tuple>
#include <vector>

#include "hostlib/db/guard_schedule.h"

namespace {

// "10-27 02:10 +0100": a moment of 2024 (seconds optional), the offset
// telling which of a repeated hour.
time_t At(const std::string& text) {
    struct tm tm = {};
    const std::string full = "2024-" + text;
    EXPECT_TRUE(strptime(full.c_str(), "%Y-%m-%d %H:%M:%S %z", &tm) ||
                strptime(full.c_str(), "%Y-%m-%d %H:%M %z", &tm))
        << text;
    const long offset = tm.tm_gmtoff;  // timegm clears it
    return timegm(&tm) - offset;
}

GuardScheduleEntry Entry(int id, const char* days, const char* from, const char* to) {
    return {id, 0, ParseScheduleDays(days), ParseScheduleTime(from), ParseScheduleTime(to)};
}

TEST(ScheduleTest, EntryInForceAcrossDaylightSavingAndMidnight) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const auto spring = {Entry(1, "all", "02:00", "03:00"), Entry(2, "all", "02:30", "04:00")};
    const auto autumn = {Entry(3, "all", "00:00", "02:30"), Entry(4, "all", "02:30", "06:00")};
    const auto endsInRepeat = {Entry(3, "all", "00:00", "02:30")};
    const auto night = {Entry(5, "fri,sat", "22:00", "06:00")};
    const auto gap = {Entry(1, "all", "02:00", "03:00")};
    const auto never = {Entry(1, "", "00:00", "00:00")};  // no weekday
    const auto overlap = {Entry(7, "all", "00:00", "00:00"), Entry(8, "all", "12:00", "13:00"),
                          Entry(6, "sat", "12:00", "14:00"), Entry(9, "fri", "22:00", "01:00")};
    // the entries, the moment, the entry in force (0: none), since and until
    using Entries = std::vector<GuardScheduleEntry>;
    const std::tuple<Entries, const char*, int, const char*, const char*> cases[] = {
        // Spring forward: 02:00-02:59 never shows on the clock.
        {spring, "03-31 01:59:59 +0100", 0, "", ""},  // the skipped hour, before
        {gap, "03-31 03:00 +0200", 0, "", ""},        // 02:00-03:00 is empty
        {spring, "03-30 02:45 +0100", 2, "03-30 02:30 +0100", "03-30 04:00 +0100"},  // day before
        // A start in the gap falls at the change.
        {spring, "03-31 03:00 +0200", 2, "03-31 03:00 +0200", "03-31 04:00 +0200"},
        {spring, "03-31 03:59:59 +0200", 2, "03-31 03:00 +0200", "03-31 04:00 +0200"},
        // Fall back: 02:00-02:59 comes twice; the boundary at 02:30 happens
        // once: first pass before and at it, second pass before and after it.
        {autumn, "10-27 02:29:59 +0200", 3, "10-27 00:00 +0200", "10-27 02:30 +0200"},
        {autumn, "10-27 02:30 +0200", 4, "10-27 02:30 +0200", "10-27 06:00 +0100"},
        {autumn, "10-27 02:10 +0100", 4, "10-27 02:30 +0200", "10-27 06:00 +0100"},
        {autumn, "10-27 02:45 +0100", 4, "10-27 02:30 +0200", "10-27 06:00 +0100"},
        {endsInRepeat, "10-27 02:10 +0100", 0, "", ""},  // ended at the first 02:30: not back
        // Across midnight the weekday is the start's: Friday night, Saturday
        // morning, the end exclusive, not Sunday's, nine hours across the
        // fall-back, not Thursday's.
        {night, "10-25 23:00 +0200", 5, "10-25 22:00 +0200", "10-26 06:00 +0200"},
        {night, "10-26 05:59:59 +0200", 5, "10-25 22:00 +0200", "10-26 06:00 +0200"},
        {night, "10-26 06:00 +0200", 0, "", ""},
        {night, "10-27 23:00 +0100", 0, "", ""},
        {night, "10-27 05:00 +0100", 5, "10-26 22:00 +0200", "10-27 06:00 +0100"},
        {night, "10-24 23:00 +0200", 0, "", ""},
        // Overlaps: the latest start wins, ties to the lowest id. All day; a
        // short entry inside takes over and gives back at its end; equal
        // starts; the longer one goes on; yesterday's night gives way to
        // today's whole day; the day of the fall-back has 25 hours.
        {overlap, "10-23 11:00 +0200", 7, "10-23 00:00 +0200", "10-24 00:00 +0200"},
        {overlap, "10-23 12:30 +0200", 8, "10-23 12:00 +0200", "10-23 13:00 +0200"},
        {overlap, "10-23 13:00 +0200", 7, "10-23 00:00 +0200", "10-24 00:00 +0200"},
        {overlap, "10-26 12:30 +0200", 6, "10-26 12:00 +0200", "10-26 14:00 +0200"},
        {overlap, "10-26 13:30 +0200", 6, "10-26 12:00 +0200", "10-26 14:00 +0200"},
        {overlap, "10-26 00:30 +0200", 7, "10-26 00:00 +0200", "10-27 00:00 +0200"},
        {overlap, "10-27 23:59:59 +0100", 7, "10-27 00:00 +0200", "10-28 00:00 +0100"},
        {never, "10-23 11:00 +0200", 0, "", ""},
    };
    for (const auto& [entries, moment, id, since, until] : cases) {
        SCOPED_TRACE(moment);
        const time_t at = At(moment);
        const GuardScheduleInForce r = GuardScheduleAt(entries, at);
        ASSERT_EQ(r.entry ? r.entry->id : 0, id);
        // The same answer up to `next` (every entry here changes on a
        // quarter hour), another one there.
        const auto same = [&](const GuardScheduleInForce& o) {
            return o.entry == r.entry && o.since == r.since;
        };
        ASSERT_GT(r.next, at);
        for (time_t t = at; t < r.next; t += 900) ASSERT_TRUE(same(GuardScheduleAt(entries, t)));
        EXPECT_TRUE(same(GuardScheduleAt(entries, r.next - 1)));
        if (r.next < at + 8 * 86400) {
            EXPECT_FALSE(same(GuardScheduleAt(entries, r.next)));
        }
        if (id == 0) continue;
        EXPECT_EQ(r.since, At(since));
        EXPECT_EQ(r.until, At(until));
    }
}

TEST(ScheduleText, DaysTimesAndModes) {
    EXPECT_EQ(ParseScheduleDays("all"), 0x7f);
    EXPECT_EQ(ParseScheduleDays("mon-fri"), 0x1f);
    EXPECT_EQ(ParseScheduleDays("sat-mon,wed"), 0x1 | 0x4 | 0x20 | 0x40);
    EXPECT_EQ(ParseScheduleDays("Sun"), 0x40);
    for (const char* bad : {"", "mon,", "monday", "mon-", "mon,,tue"})
        EXPECT_EQ(ParseScheduleDays(bad), 0) << bad;
    EXPECT_EQ(ScheduleDaysText(0x1 | 0x40), "mon,sun");
    EXPECT_EQ(ScheduleDaysText(0x7f), "all");

    EXPECT_EQ(ParseScheduleTime("8:05"), 8 * 3600 + 5 * 60);
    EXPECT_EQ(ParseScheduleTime("23:59:59"), 86399);
    for (const char* bad :
         {"24:00", "12:60", "12:00:60", "12", "12:5", "12:00:", ":30", "1:2:3:4", "-1:00", "12:0x"})
        EXPECT_EQ(ParseScheduleTime(bad), -1) << bad;
    EXPECT_EQ(ScheduleTimeText(8 * 3600 + 5 * 60), "08:05");
    EXPECT_EQ(ScheduleTimeText(86399), "23:59:59");

    EXPECT_EQ(ParseScheduleMode("first"), 2);
    EXPECT_EQ(ParseScheduleMode("sometimes"), -1);
}

}  // namespace
