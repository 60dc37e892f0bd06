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

// "2024-10-27 02:10:00 +0100": a moment, the offset telling which of a
// repeated hour.
time_t At(const std::string& text) {
    // Zeroed first so any field strptime leaves unset holds a defined value; with %z it fills
    // tm_gmtoff with the written offset, +0100 giving 3600.
    struct tm tm = {};
    EXPECT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S %z", &tm), nullptr) << text;
    const long offset = tm.tm_gmtoff;  // timegm clears it
    // timegm reads the fields as if they were UTC, so subtracting the written offset gives the
    // moment: "2024-10-27 02:10:00 +0100" becomes 02:10 UTC minus 3600 s, 01:10 UTC, the second
    // pass of 02:10 in Berlin.
    return timegm(&tm) - offset;
}

// Builds an entry from the tool's text forms, its second field 0; a text the parsers reject
// reaches the entry as their failure value, 0 days or -1 seconds.
GuardScheduleEntry Entry(int id, const char* days, const char* from, const char* to) {
    return {id, 0, ParseScheduleDays(days), ParseScheduleTime(from), ParseScheduleTime(to)};
}

TEST(ScheduleTest, EntryInForceAcrossDaylightSavingAndMidnight) {
    // tzset makes the C library reread TZ, so the local-time conversions below use Berlin's rules
    // and not the zone the process started with.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // Entry 2 starts at 02:30, inside the hour skipped on 2024-03-31, and entry 1 lies wholly
    // within it.
    const auto spring = {Entry(1, "all", "02:00", "03:00"), Entry(2, "all", "02:30", "04:00")};
    const auto autumn = {Entry(3, "all", "00:00", "02:30"), Entry(4, "all", "02:30", "06:00")};
    const auto endsInRepeat = {Entry(3, "all", "00:00", "02:30")};
    const auto night = {Entry(5, "fri,sat", "22:00", "06:00")};
    const auto gap = {Entry(1, "all", "02:00", "03:00")};
    const auto never = {Entry(1, "", "00:00", "00:00")};  // no weekday
    // A start equal to the end, as entry 7's 00:00-00:00, is a whole day in the cases below; entry
    // 9 runs from Friday across midnight.
    const auto overlap = {Entry(7, "all", "00:00", "00:00"), Entry(8, "all", "12:00", "13:00"),
                          Entry(6, "sat", "12:00", "14:00"), Entry(9, "fri", "22:00", "01:00")};
    // what, the entries, the moment, the entry in force (0: none), since and until
    using Entries = std::vector<GuardScheduleEntry>;
    const std::tuple<const char*, Entries, const char*, int, const char*, const char*> cases[] = {
        // Spring forward: 02:00-02:59 never shows on the clock.
        {"skipped hour, before", spring, "2024-03-31 01:59:59 +0100", 0, "", ""},
        {"skipped hour: 02:00-03:00 is empty", gap, "2024-03-31 03:00:00 +0200", 0, "", ""},
        {"the day before, no change", spring, "2024-03-30 02:45:00 +0100", 2,
         "2024-03-30 02:30:00 +0100", "2024-03-30 04:00:00 +0100"},
        {"a start in the gap falls at the change", spring, "2024-03-31 03:00:00 +0200", 2,
         "2024-03-31 03:00:00 +0200", "2024-03-31 04:00:00 +0200"},
        {"after the change", spring, "2024-03-31 03:59:59 +0200", 2, "2024-03-31 03:00:00 +0200",
         "2024-03-31 04:00:00 +0200"},
        // Fall back: 02:00-02:59 comes twice; the boundary at 02:30 happens once.
        {"repeated hour, first pass, before the boundary", autumn, "2024-10-27 02:29:59 +0200", 3,
         "2024-10-27 00:00:00 +0200", "2024-10-27 02:30:00 +0200"},
        {"repeated hour, first pass, at the boundary", autumn, "2024-10-27 02:30:00 +0200", 4,
         "2024-10-27 02:30:00 +0200", "2024-10-27 06:00:00 +0100"},
        {"repeated hour, second pass before 02:30", autumn, "2024-10-27 02:10:00 +0100", 4,
         "2024-10-27 02:30:00 +0200", "2024-10-27 06:00:00 +0100"},
        {"repeated hour, second pass after 02:30", autumn, "2024-10-27 02:45:00 +0100", 4,
         "2024-10-27 02:30:00 +0200", "2024-10-27 06:00:00 +0100"},
        {"an entry ended at the first 02:30 does not come back", endsInRepeat,
         "2024-10-27 02:10:00 +0100", 0, "", ""},
        // Across midnight: the weekday is the start's.
        {"Friday night", night, "2024-10-25 23:00:00 +0200", 5, "2024-10-25 22:00:00 +0200",
         "2024-10-26 06:00:00 +0200"},
        {"Saturday morning, from Friday", night, "2024-10-26 05:59:59 +0200", 5,
         "2024-10-25 22:00:00 +0200", "2024-10-26 06:00:00 +0200"},
        {"end is exclusive", night, "2024-10-26 06:00:00 +0200", 0, "", ""},
        {"Sunday night is not Friday's or Saturday's", night, "2024-10-27 23:00:00 +0100", 0, "",
         ""},
        {"a night across the fall-back lasts nine hours", night, "2024-10-27 05:00:00 +0100", 5,
         "2024-10-26 22:00:00 +0200", "2024-10-27 06:00:00 +0100"},
        {"Thursday night", night, "2024-10-24 23:00:00 +0200", 0, "", ""},
        // Overlaps: the latest start wins, ties to the lowest id.
        {"all day", overlap, "2024-10-23 11:00:00 +0200", 7, "2024-10-23 00:00:00 +0200",
         "2024-10-24 00:00:00 +0200"},
        {"a short entry inside takes over", overlap, "2024-10-23 12:30:00 +0200", 8,
         "2024-10-23 12:00:00 +0200", "2024-10-23 13:00:00 +0200"},
        {"and gives back at its end", overlap, "2024-10-23 13:00:00 +0200", 7,
         "2024-10-23 00:00:00 +0200", "2024-10-24 00:00:00 +0200"},
        {"equal starts: the lowest id", overlap, "2024-10-26 12:30:00 +0200", 6,
         "2024-10-26 12:00:00 +0200", "2024-10-26 14:00:00 +0200"},
        {"the longer one goes on", overlap, "2024-10-26 13:30:00 +0200", 6,
         "2024-10-26 12:00:00 +0200", "2024-10-26 14:00:00 +0200"},
        {"yesterday's night gives way to today's whole day", overlap, "2024-10-26 00:30:00 +0200",
         7, "2024-10-26 00:00:00 +0200", "2024-10-27 00:00:00 +0200"},
        {"the whole day of the fall-back has 25 hours", overlap, "2024-10-27 23:59:59 +0100", 7,
         "2024-10-27 00:00:00 +0200", "2024-10-28 00:00:00 +0100"},
        {"no weekday: never", never, "2024-10-23 11:00:00 +0200", 0, "", ""},
    };
    for (const auto& [what, entries, moment, id, since, until] : cases) {
        SCOPED_TRACE(std::string(what) + " at " + moment);
        const time_t at = At(moment);
        // The answer names the entry in force by pointer into `entries`, with the moments it began
        // and ends and `next`, the moment to ask again.
        const GuardScheduleInForce r = GuardScheduleAt(entries, at);
        // No entry in force is reported as id 0.
        ASSERT_EQ(r.entry ? r.entry->id : 0, id);
        // The same answer up to `next` (every entry here changes on a
        // quarter hour), another one there.
        const auto same = [&](const GuardScheduleInForce& o) {
            // Entries are compared by address, which works because every call is given the same
            // `entries`.
            return o.entry == r.entry && o.since == r.since;
        };
        // A `next` not after `at` would leave the loop below with nothing to sample.
        ASSERT_GT(r.next, at);
        // Samples every quarter hour up to `next`; with every boundary here on a quarter hour, no
        // change can fall between samples unseen.
        for (time_t t = at; t < r.next; t += 900) ASSERT_TRUE(same(GuardScheduleAt(entries, t)));
        EXPECT_TRUE(same(GuardScheduleAt(entries, r.next - 1)));
        // Only a `next` within eight days, one more than a week, must bring another answer; a
        // `next` further out is not checked there.
        if (r.next < at + 8 * 86400) {
            EXPECT_FALSE(same(GuardScheduleAt(entries, r.next)));
        }
        // Cases with no entry give no since or until text to compare.
        if (id == 0) continue;
        EXPECT_EQ(r.since, At(since));
        EXPECT_EQ(r.until, At(until));
    }
}

TEST(ScheduleText, DaysTimesAndModes) {
    // One bit per weekday from Monday, 0x1, to Sunday, 0x40; "all" sets all seven.
    EXPECT_EQ(ParseScheduleDays("all"), 0x7f);
    EXPECT_EQ(ParseScheduleDays("mon-fri"), 0x1f);
    // A range may wrap past Sunday: sat-mon is 0x20, 0x40 and 0x1, then wed adds 0x4.
    EXPECT_EQ(ParseScheduleDays("sat-mon,wed"), 0x1 | 0x4 | 0x20 | 0x40);
    EXPECT_EQ(ParseScheduleDays("Sun"), 0x40);
    // Malformed text gives 0, the same as no weekday at all.
    for (const char* bad : {"", "mon,", "monday", "mon-", "mon,,tue"})
        EXPECT_EQ(ParseScheduleDays(bad), 0) << bad;
    // The text names days in Monday-to-Sunday order and gives all seven as "all".
    EXPECT_EQ(ScheduleDaysText(0x1 | 0x40), "mon,sun");
    EXPECT_EQ(ScheduleDaysText(0x7f), "all");

    // Seconds since midnight: 8:05 is 8 * 3600 + 300 = 29100; a one-digit hour is accepted, a
    // one-digit minute is not.
    EXPECT_EQ(ParseScheduleTime("8:05"), 8 * 3600 + 5 * 60);
    EXPECT_EQ(ParseScheduleTime("23:59:59"), 86399);
    for (const char* bad :
         {"24:00", "12:60", "12:00:60", "12", "12:5", "12:00:", ":30", "1:2:3:4", "-1:00", "12:0x"})
        EXPECT_EQ(ParseScheduleTime(bad), -1) << bad;
    // The hour is padded to two digits and seconds are shown only when they are not zero.
    EXPECT_EQ(ScheduleTimeText(8 * 3600 + 5 * 60), "08:05");
    EXPECT_EQ(ScheduleTimeText(86399), "23:59:59");

    EXPECT_EQ(ParseScheduleMode("first"), 2);
    // An unknown mode name gives -1.
    EXPECT_EQ(ParseScheduleMode("sometimes"), -1);
}

}  // namespace
