// What the service and the tool tell an operator, in the same words: a run's
// progress with the preset's position and name, where a run ended, and times
// on the local clock with the zone named ("20:51:48 CET"). JSON keeps ISO 8601
// with the offset ("2026-12-07T20:51:48+01:00").
#ifndef PROTOCOL_WORDS_H
#define PROTOCOL_WORDS_H

#include <sys/time.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ptzd {

// "position 5 Gate", or "position 5" without a name.
std::string PresetText(int position, const std::string& name);
// The move of a run to `index` of `count` presets, the `runMoves`-th of the
// run: "preset 2 of 3: position 5 Gate"; the tour's return move (the move
// after the last preset) "back to the first preset (position 1 Home)";
// "starting" before the first move.
std::string ProgressText(int index, int count, int runMoves, int position,
                         const std::string& name);
// The progress of a run's move `progress` (as ProgressText gives it) with
// what the head does on that move: "moving to preset 2 of 3: position 5",
// "at preset 2 of 3: position 5 since 20:51:48 CET", "stuck at preset 2 of
// 3: position 5"; unchanged for another state ("unknown", "").
std::string HeadProgressText(const std::string& progress, const std::string& headState,
                             time_t since);
// Where a run of `count` presets that made `runMoves` moves ended: "before
// its first preset", "after preset 2 of 3", "back at its first preset".
std::string WhereEnded(int runMoves, int count);

// The local zone: "+01:00" at `t`, its abbreviation at `t` ("CET"; the
// offset as "UTC+01:00" when the zone has none).
std::string ZoneOffset(time_t t);
std::string ZoneAbbreviation(time_t t);
// The local zone's name: $TZ, else the zone /etc/localtime links to
// ("Europe/Berlin"), else /etc/timezone's; "" when none says.
std::string ZoneName();
// {"time", "timeZone", "utcOffset", "abbreviation", "abbreviations"}: the
// local clock at `t` and the abbreviation of each offset the zone has in the
// year of `t` ({"+01:00": "CET", "+02:00": "CEST"}).
nlohmann::json ZoneJson(time_t t);

// Local time as ISO 8601 with the zone's offset ("2024-10-27T02:30:00+02:00").
std::string LocalIso(time_t t);
// "20:51:48 CET": the local time of day, the zone named.
std::string ClockText(time_t t);
// The time ISO 8601 text `iso` gives ("2026-12-07T20:51:48+01:00", "...Z",
// fractions of a second dropped); none for another text.
std::optional<time_t> ParseIso(const std::string& iso);
// ISO 8601 with the local offset and milliseconds ("2026-12-07T20:51:48.123+01:00").
std::string IsoMillis(const struct timeval& tv);

}  // namespace ptzd

#endif  // PROTOCOL_WORDS_H
