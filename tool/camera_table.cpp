// The one table of cameras that `status` (from the database) and `schedule
// status` (from a service) print: the same columns and the same words for a
// camera's owner, entry, guard, run, hold, last run and events.
#include <nlohmann/json.hpp>

#include "commands.h"
#include "protocol/words.h"

namespace ptztool {

using nlohmann::json;

std::string Clock(const json& iso) {
    const std::optional<time_t> t = iso.is_string() ? ptzd::ParseIso(iso.get<std::string>()) : std::nullopt;
    return t ? ptzd::ClockText(*t) : "-";
}

namespace {

// "on 12:04:05 (3)": the state, since when, and how many alarms it counted;
// "absent" without a subscription, "?" before the first report.
std::string EventCell(const json& events, const char* which) {
    if (events.value("source", "") != "onvif") return "-";
    const json e = events.value(which, json::object());
    if (!events.value("subscribed", false)) return "absent";
    if (!e.value("known", false)) return "?";
    std::string text = e.value("state", false) ? "on" : "off";
    if (e["lastChange"].is_string()) text += " " + Clock(e["lastChange"]);
    if (e.value("present", false) && !e.value("state", false)) text += " (valid)";
    if (e.value("alarms", 0) > 0) text += " (" + std::to_string(e.value("alarms", 0)) + ")";
    return text;
}

// "patrol 7 guard: failed: the camera refused the login 12:04:05" of the
// service's run outcome, "-" before any.
std::string OutcomeCell(const json& outcome) {
    if (!outcome.is_object()) return "-";
    return "patrol " + std::to_string(outcome.value("patrol", 0)) + " " + outcome.value("type", "") +
           ": " + OutcomeText(outcome.value("name", "")) + " " + Clock(outcome["time"]);
}

// "direct patrol 4 preset 2 of 3: position 9 Gate"; "at position 9 Gate"
// when nothing runs, "-" before any run.
std::string RunCell(const json& run) {
    const int position = run.value("position", 0);
    const std::string name = run.value("presetName", "");
    if (!run.value("running", false))
        return run.value("index", -1) >= 0 && position != 0 ? "at " + ptzd::PresetText(position, name) : "-";
    return run.value("type", "") + " patrol " + std::to_string(run.value("patrol", 0)) + " " +
           ptzd::ProgressText(run.value("index", -1), run.value("count", 0), run.value("runMoves", 0),
                              position, name);
}

std::string EntryCell(const json& e) {
    if (!e.is_object()) return "-";
    return std::to_string(e.value("id", 0)) + " " + e.value("mode", "") + " patrol " +
           std::to_string(e.value("patrol", 0)) + " until " + Clock(e["until"]);
}

}  // namespace

void PrintCameraTable(const json& cameras) {
    std::vector<std::vector<std::string>> rows = {{"camera", "owner", "entry", "guard", "run", "hold until",
                                                   "last run", "first", "second", "last error"}};
    for (const json& c : cameras) {
        const json owner = c.value("owner", json());
        const json hold = c.value("hold", json());
        const json run = c.value("run", json::object());
        const json events = c.value("events", json::object());
        const json lastError = c.value("lastError", json());
        const std::string name = c.value("name", "");
        rows.push_back({std::to_string(c.value("camera", 0)) + (name.empty() ? "" : " " + name),
                        owner.is_object() ? std::to_string(owner.value("id", int64_t{0})) + " " +
                                                owner.value("name", "")
                                          : "-",
                        EntryCell(c.value("entry", json())), c.value("guard", "-"), RunCell(run),
                        hold.is_object() ? Clock(hold["until"]) : "-", OutcomeCell(run.value("outcome", json())),
                        EventCell(events, "first"), EventCell(events, "second"),
                        lastError.is_string() ? lastError.get<std::string>() : "-"});
    }
    PrintTable(rows);
}

}  // namespace ptztool
