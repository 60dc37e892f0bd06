// ptzpatrol schedule add|list|remove (the weekly guard schedules that
// ptzpatrold follows).
#include <algorithm>
#include <cstdlib>

#include "audit_record.h"
#include "commands.h"
#include "executor/guardExecutor.h"
#include "hostlib/db/guard_schedule.h"
#include "protocol/change.h"
#include "protocol/events.h"

namespace ptztool {
namespace {

using nlohmann::json;

// RequireDatabase checks only the patrol, patrol_preset and camera tables, so this separate check
// is needed. to_regclass yields NULL for a missing relation, the cast turns that into 0, and
// anything but "1" throws kNoTables.
void RequireScheduleTable() {
    const auto rows =
        Query("SELECT (to_regclass('guard_schedule') IS NOT NULL)::int AS ok;", {"ok"});
    if (rows.empty() || rows[0][0] != "1")
        throw Error{kNoTables, "the database has no guard_schedule table: run 'ptzpatrol init-db'"};
}

// The API's shape of an entry (days as a list).
json EntryJson(const GuardScheduleEntry& e) { return ptzd::EntryToJson(e); }

// Why days text does not read: the first part that is no day.
std::string BadDay(const std::string& text) {
    // The text is split at commas and each part is tried on its own, so the message names the
    // first bad part rather than the whole list. For example, "mon,fri,xyz" reports "xyz".
    const std::string allowed = " is not a day (mon ... sun, all, or ranges like mon-fri)";
    // The bound is <= size so that empty text, or a part after a final comma, is still tried once
    // as an empty part.
    for (size_t from = 0; from <= text.size();) {
        // find gives npos when no comma follows, and min clamps that to the end of the text.
        const size_t comma = std::min(text.find(',', from), text.size());
        const std::string part = text.substr(from, comma - from);
        if (ParseScheduleDays(part) == 0) return "\"" + part + "\"" + allowed;
        from = comma + 1;
    }
    // This is reached when every part parses alone, so the whole text is named instead.
    return "\"" + text + "\"" + allowed;
}

std::string EntryText(const GuardScheduleEntry& e) {
    return ScheduleDaysText(e.days) + " " + ScheduleTimeText(e.startSecond) + "-" +
           ScheduleTimeText(e.endSecond) + ", patrol " + std::to_string(e.patrolId) + ", mode " +
           ScheduleModeText(e.mode) + ", repeat " + std::to_string(e.repeatCount) + ", pause " +
           std::to_string(e.pauseMinutes) + " min, events valid " +
           std::to_string(e.eventValidSeconds) + " s";
}

}  // namespace

// `where` is spliced into the statement as it stands, so the caller must pass a complete SQL
// condition. The result counts the rows returned by RETURNING, so it is the number of entries
// deleted.
int DeleteScheduleEntries(const std::string& where) {
    if (Query("SELECT (to_regclass('guard_schedule') IS NOT NULL)::int AS ok;", {"ok"})[0][0] !=
        "1")
        return 0;  // a database from before schedules
    return static_cast<int>(
        Query("DELETE FROM guard_schedule WHERE " + where + " RETURNING id;", {"id"}).size());
}

// Every argument is parsed and range-checked before any database call. A bad option is therefore
// reported as kUsage even when the database cannot be reached.
int ScheduleAdd(const ScheduleAddOptions& o) {
    GuardScheduleEntry e;
    e.camId = o.camId;
    e.patrolId = o.patrolId;
    e.mode = ParseScheduleMode(o.mode);
    e.days = ParseScheduleDays(o.days);
    e.startSecond = ParseScheduleTime(o.from);
    e.endSecond = ParseScheduleTime(o.to);
    e.repeatCount = o.repeat;
    e.pauseMinutes = o.pauseMinutes;
    e.eventValidSeconds = o.eventValidSeconds;
    const auto given = [](const std::string& text) { return ", got \"" + text + "\""; };
    // The parsers signal failure with a negative value, or 0 for days, since no day set is empty.
    if (e.mode < 0)
        throw Error{kUsage, "--mode must be one of continuous, first, second, any, off" + given(o.mode)};
    if (e.days == 0) throw Error{kUsage, "--days: " + BadDay(o.days)};
    if (e.startSecond < 0)
        throw Error{kUsage, "--from: " + o.from + " is not a time of day (HH:MM or HH:MM:SS)"};
    if (e.endSecond < 0)
        throw Error{kUsage, "--to: " + o.to + " is not a time of day (HH:MM or HH:MM:SS)"};
    const auto got = [](int n) { return ", got " + std::to_string(n); };
    if (o.repeat < 0) throw Error{kUsage, "--repeat must be 0 (without end) or more" + got(o.repeat)};
    if (o.pauseMinutes < 0 || o.pauseMinutes > 35)
        throw Error{kUsage, "--pause must be 0 to 35 minutes" + got(o.pauseMinutes)};
    if (o.eventValidSeconds < 0 || o.eventValidSeconds > 2147)
        throw Error{kUsage, "--event-valid must be 0 to 2147 seconds" + got(o.eventValidSeconds)};
    // The patrol owner check below needs the patrol table, which this confirms exists along with
    // camera and patrol_preset.
    RequireDatabase(true);
    MarkAudit(ptzd::AuditAction::kScheduleAdd, o.camId);
    RequireScheduleTable();
    // false means the camera's password need not open: only the camera's existence matters here,
    // and a missing camera throws kUnknownId.
    LoadCamera(o.camId, false);
    // The patrol must exist and belong to the same camera. Otherwise the entry would drive another
    // camera's patrol.
    const auto owner =
        Query("SELECT camId FROM patrol WHERE id = " + itos(o.patrolId) + ";", {"camId"});
    if (owner.empty()) throw Error{kUnknownId, "no patrol " + std::to_string(o.patrolId)};
    if (atoi(owner[0][0].c_str()) != o.camId)
        throw Error{kUnknownId, "patrol " + std::to_string(o.patrolId) + " is of camera " +
                                    owner[0][0] + ", not camera " + std::to_string(o.camId)};
    // e.id is read after this call for the audit detail, the output and the change notice.
    if (GuardScheduleAdd(&e) != 0) throw Error{kDbError, "adding the schedule entry failed"};
    MarkAuditDetail("entry " + std::to_string(e.id) + ", patrol " + std::to_string(e.patrolId));
    json j = EntryJson(e);
    j["event"] = "schedule-added";
    Out::Emit("schedule entry " + std::to_string(e.id) + " of camera " + std::to_string(e.camId) +
                  " added: " + EntryText(e),
              j);
    // Other processes are told only after the row is stored and reported.
    ptzd::NotifyChange({"schedule", e.camId, e.id, "add"});
    return kOk;
}

int ScheduleList(int camId) {
    RequireDatabase(true);
    RequireScheduleTable();
    LoadCamera(camId, false);
    std::vector<GuardScheduleEntry> entries;
    if (GuardScheduleLoad(camId, &entries) != 0)
        throw Error{kDbError, "reading the schedule failed"};
    // The in-force entry is found by address below, so `entries` must not be changed between this
    // call and the loop.
    const GuardScheduleInForce now = GuardScheduleAt(entries, time(nullptr));
    // With --json, no entries means no output at all rather than a text line.
    if (entries.empty() && !Out::Json())
        Out::Emit("camera " + std::to_string(camId) + " has no schedule entries", {});
    for (const GuardScheduleEntry& e : entries) {
        const bool inForce = now.entry == &e;
        json j = EntryJson(e);
        j["inForce"] = inForce;
        Out::Emit(std::to_string(e.id) + "\t" + EntryText(e) + (inForce ? "\t(in force)" : ""), j);
    }
    return kOk;
}

// The camera is looked up before the removal because the row is gone afterwards. A missing row
// gives camera 0 in both the audit and the notice.
int ScheduleRemove(int id) {
    RequireDatabase(true);
    RequireScheduleTable();
    const auto camera =
        Query("SELECT camId FROM guard_schedule WHERE id = " + itos(id) + ";", {"camId"});
    MarkAudit(ptzd::AuditAction::kScheduleRemove, camera.empty() ? 0 : atoi(camera[0][0].c_str()),
              "entry " + std::to_string(id));
    bool removed = false;
    // An unknown id is not a database error: it comes back as removed == false and becomes
    // kUnknownId.
    if (GuardScheduleRemove(id, &removed) != 0)
        throw Error{kDbError, "removing schedule entry " + std::to_string(id) + " failed"};
    if (!removed) throw Error{kUnknownId, "no schedule entry " + std::to_string(id)};
    Out::Emit("schedule entry " + std::to_string(id) + " removed",
              {{"event", "schedule-removed"}, {"id", id}});
    ptzd::NotifyChange(
        {"schedule", camera.empty() ? 0 : atoi(camera[0][0].c_str()), id, "remove"});
    return kOk;
}

}  // namespace ptztool
