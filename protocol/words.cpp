// Operators' words and the local clock (see words.h).
#include "words.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace ptzd {

std::string PresetText(int position, const std::string& name) {
    return "position " + std::to_string(position) + (name.empty() ? "" : " " + name);
}

std::string ProgressText(int index, int count, int runMoves, int position,
                         const std::string& name) {
    if (index < 0) return "starting";
    const std::string at = PresetText(position, name);
    // This is the return move: index is 0 again once runMoves exceeds count. With count 3 and
    // runMoves 4 it gives "back to the first preset (position 1 Home)", while index 0 with
    // runMoves 1 is the first preset's own move.
    if (index == 0 && runMoves > count) return "back to the first preset (" + at + ")";
    return "preset " + std::to_string(index + 1) + " of " + std::to_string(count) + ": " + at;
}

std::string HeadProgressText(const std::string& progress, const std::string& headState,
                             time_t since) {
    const std::string back = "back to ";
    // Recognises ProgressText's return-move text by its prefix and puts the head's state around
    // the part after it.
    if (progress.compare(0, back.size(), back) == 0) {  // the tour's closing move
        const std::string to = progress.substr(back.size());
        if (headState == "moving") return "moving back to " + to;
        if (headState == "settled") return "back at " + to + " since " + ClockText(since);
        if (headState == "stuck") return "stuck on the way back to " + to;
        return progress;
    }
    if (headState == "moving") return "moving to " + progress;
    if (headState == "settled") return "at " + progress + " since " + ClockText(since);
    if (headState == "stuck") return "stuck at " + progress;
    return progress;
}

std::string WhereEnded(int runMoves, int count) {
    // runMoves of 0 or less means no preset was reached, and more than count means the return move
    // was made. Otherwise it is the number of presets reached, so 2 of 3 gives "after preset 2 of
    // 3".
    if (runMoves <= 0) return "before its first preset";
    if (runMoves > count) return "back at its first preset";
    return "after preset " + std::to_string(runMoves) + " of " + std::to_string(count);
}

namespace {

// localtime_r writes into the caller's struct, so threads do not share one result; false when the
// time cannot be converted.
bool Local(time_t t, struct tm* tm) { return localtime_r(&t, tm) != nullptr; }

std::string OffsetOf(const struct tm& tm) {
    // tm_gmtoff is seconds east of UTC, and only whole minutes are kept. The absolute value is
    // taken modulo 100 hours so the hour has two digits, so -16200 s is -270 min and gives
    // "-04:30".
    const long minutes = tm.tm_gmtoff / 60;
    const int a = static_cast<int>((minutes < 0 ? -minutes : minutes) % (100 * 60));
    char text[16];
    snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60, a % 60);
    return text;
}

// The zone's abbreviation in `tm`; a numeric one ("+03", as some zones
// have) or none is given as the offset.
std::string AbbreviationOf(const struct tm& tm) {
    const std::string z = tm.tm_zone != nullptr ? tm.tm_zone : "";
    if (z.empty() || z[0] == '+' || z[0] == '-') return "UTC" + OffsetOf(tm);
    return z;
}

}  // namespace

std::string ZoneOffset(time_t t) {
    struct tm tm;
    return Local(t, &tm) ? OffsetOf(tm) : "+00:00";
}

std::string ZoneAbbreviation(time_t t) {
    struct tm tm;
    return Local(t, &tm) ? AbbreviationOf(tm) : "UTC";
}

std::string ZoneName() {
    const char* tz = getenv("TZ");
    // A leading colon, which POSIX allows in TZ, is dropped, so ":Europe/Berlin" gives
    // "Europe/Berlin".
    if (tz != nullptr && *tz != '\0') return tz[0] == ':' ? tz + 1 : tz;
    char link[PATH_MAX];
    // readlink does not terminate its text, so the string is built from the length n; a file that
    // is not a link, or an error, gives n <= 0 and falls through.
    const ssize_t n = readlink("/etc/localtime", link, sizeof link - 1);
    if (n > 0) {
        const std::string path(link, static_cast<size_t>(n));
        const size_t at = path.find("zoneinfo/");
        // 9 is the length of "zoneinfo/", so "/usr/share/zoneinfo/Europe/Berlin" gives
        // "Europe/Berlin".
        if (at != std::string::npos) return path.substr(at + 9);
    }
    std::ifstream file("/etc/timezone");
    std::string name;
    if (file && std::getline(file, name)) return name;
    return "";
}

nlohmann::json ZoneJson(time_t t) {
    nlohmann::json abbreviations = nlohmann::json::object();
    struct tm tm = {};
    if (Local(t, &tm)) {
        // Every offset of the year, sampled twice a month: standard and summer time.
        struct tm day = tm;
        // Starts from t's own fields so the 24 samples fall in t's year, at noon on the 1st and
        // 16th of each month.
        for (int half = 0; half < 24; ++half) {
            day.tm_mon = half / 2;
            day.tm_mday = half % 2 == 0 ? 1 : 16;
            day.tm_hour = 12;
            // A tm_isdst of -1 lets mktime decide whether summer time is in force on that date, so
            // each sample gets that date's offset.
            day.tm_isdst = -1;
            struct tm seen;
            const time_t at = mktime(&day);
            // Offsets are the keys, so samples with the same offset collapse into one entry; a
            // date mktime cannot place is skipped.
            if (at != static_cast<time_t>(-1) && Local(at, &seen))
                abbreviations[OffsetOf(seen)] = AbbreviationOf(seen);
        }
        // t's own offset is always entered even if no sample hit it, and its abbreviation wins
        // over a sample's.
        abbreviations[OffsetOf(tm)] = AbbreviationOf(tm);
    }
    return {{"time", LocalIso(t)},
            {"timeZone", ZoneName()},
            {"utcOffset", ZoneOffset(t)},
            {"abbreviation", ZoneAbbreviation(t)},
            {"abbreviations", abbreviations}};
}

std::string LocalIso(time_t t) {
    struct tm tm;
    if (!Local(t, &tm)) return "";
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text + OffsetOf(tm);
}

std::string ClockText(time_t t) {
    struct tm tm;
    if (!Local(t, &tm)) return "";
    char text[16];
    strftime(text, sizeof text, "%H:%M:%S", &tm);
    return std::string(text) + " " + AbbreviationOf(tm);
}

std::string IsoMillis(const struct timeval& tv) {
    struct tm tm;
    if (!Local(tv.tv_sec, &tm)) return "";
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char millis[8];
    // Microseconds are truncated to milliseconds, so 123999 µs gives ".123".
    snprintf(millis, sizeof millis, ".%03d", static_cast<int>(tv.tv_usec / 1000));
    return std::string(text) + millis + OffsetOf(tm);
}

}  // namespace ptzd

namespace ptzd {

std::optional<time_t> ParseIso(const std::string& iso) {
    struct tm tm = {};
    int used = 0;
    // %n stores the number of characters read. Requiring 19 rejects short fields such as a
    // one-digit month, so only the full "YYYY-MM-DDTHH:MM:SS" shape passes.
    if (sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &used) != 6 || used != 19)
        return std::nullopt;
    size_t at = 19;
    while (at < iso.size() && (iso[at] == '.' || (iso[at] >= '0' && iso[at] <= '9'))) ++at;
    long offset = 0;
    const std::string zone = iso.substr(at);
    int h = 0, m = 0;
    // The rest must be "Z" or a six-character offset like "+01:00"; text with no zone at all is
    // refused too.
    if (zone != "Z") {
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
            sscanf(zone.c_str() + 1, "%2d:%2d", &h, &m) != 2)
            return std::nullopt;
        // The offset is in seconds east of UTC, and subtracting it from the time read as UTC gives
        // the instant, so "20:51:48+01:00" is 19:51:48 UTC.
        offset = (zone[0] == '-' ? -1 : 1) * (h * 3600L + m * 60L);
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return timegm(&tm) - offset;
}

}  // namespace ptzd
