// ptzpatrol's commands for where a camera's events come from and what they
// set off: camera set --event1/--event2, action add, list and remove.
#include <CLI/CLI.hpp>

#include "audit_record.h"
#include "commands.h"
#include "host/database.h"
#include "protocol/change.h"
#include "protocol/event_source.h"

namespace ptztool {

namespace {

// Wraps text as a SQL string literal: OvDBEscapeString escapes it first, then the quotes go around
// it. CameraSetEvents uses it for the source values it puts into the UPDATE.
std::string Quote(const std::string& text) { return "'" + OvDBEscapeString(text) + "'"; }

// Turns a stored stay time into text. An empty string means no seconds are stored and reads "while
// active"; "30" reads "30 s". ActionAdd passes "" for zero seconds, and ActionList passes '' for a
// NULL column, so both print the same way.
std::string Seconds(const std::string& s) { return s.empty() ? "while active" : s + " s"; }

// Throws kUnknownId when no camera row has this id. ActionList uses it so an unknown camera is an
// error rather than an empty table.
void RequireCameraRow(int camId) {
    if (Query("SELECT id FROM camera WHERE id = " + std::to_string(camId) + ";", {"id"}).empty())
        throw Error{kUnknownId, "no camera " + std::to_string(camId)};
}

// Holds the options of the action subcommands. One instance serves add, list and remove, and each
// reads only the fields it declared.
struct ActionOptions {
    int camId = 0, event = 0, position = 0, seconds = 0, id = 0;
};

}  // namespace

// Every source given is checked with EventSourceProblem before anything is written, so a bad
// --event2 also keeps a good --event1 from being stored. Both columns then change in one UPDATE.
int CameraSetEvents(int camId, const EventSources& sources) {
    std::string set, said;
    // Slot i stands for event i+1, so one loop body yields the column names
    // event1Source/event2Source and the option names --event1/--event2.
    const std::optional<std::string>* given[2] = {&sources.event1, &sources.event2};
    for (int i = 0; i < 2; ++i) {
        if (!*given[i]) continue;
        const std::string problem = ptzd::EventSourceProblem(**given[i]);
        if (!problem.empty()) throw Error{kUsage, "--event" + std::to_string(i + 1) + ": " + problem};
        // set gathers the SQL assignments and said gathers the text line. With both given, set
        // becomes "event1Source = '…', event2Source = '…'".
        set += (set.empty() ? "" : ", ") + ("event" + std::to_string(i + 1)) + "Source = " +
               Quote(**given[i]);
        said += (said.empty() ? "" : ", ") + ("event " + std::to_string(i + 1)) + " from " + **given[i];
    }
    // Neither option was given: nothing is checked against the database, audited or announced.
    if (set.empty()) return kOk;
    RequireDatabase(true);
    // The audit mark comes before the UPDATE. main's RecordAudit then records the outcome, whether
    // the command returns or throws.
    MarkAudit(ptzd::AuditAction::kCameraChange, camId, "event sources");
    // RETURNING id turns an unknown camera into zero rows, so the update also serves as the
    // existence check.
    if (Query("UPDATE camera SET " + set + " WHERE id = " + std::to_string(camId) + " RETURNING id;",
              {"id"}, "changing the event sources")
            .empty())
        throw Error{kUnknownId, "no camera " + std::to_string(camId)};
    // The JSON object, like the text line, carries only the sources that were given.
    nlohmann::json out = {{"event", "camera-events"}, {"id", camId}};
    if (sources.event1) out["event1"] = *sources.event1;
    if (sources.event2) out["event2"] = *sources.event2;
    Out::Emit("camera " + std::to_string(camId) + ": " + said, out);
    // Announces the camera as changed once the new sources are stored.
    ptzd::NotifyChange({"camera", camId, camId, "set"});
    return kOk;
}

// The checks run in order: event number, then the --for range, then the database and the camera's
// presets, then the insert. seconds of 0 means stay while the event is active and is stored as
// NULL.
int ActionAdd(int camId, int event, int position, int seconds) {
    if (event != 1 && event != 2) throw Error{kUsage, "--event is 1 or 2"};
    // Zero passes here; it is the default of --for and means no fixed stay.
    if (seconds < 0 || seconds > 86400) throw Error{kUsage, "--for is 1 to 86400 seconds"};
    RequireDatabase(true);
    MarkAudit(ptzd::AuditAction::kActionAdd, camId, "event " + std::to_string(event));
    const Camera camera = LoadCamera(camId);
    // The position must be among the presets CameraPresets gives for this camera. Otherwise
    // kUnknownId is thrown, with a hint naming the presets command.
    if (CameraPresets(camera).count(position) == 0)
        throw Error{kUnknownId, "camera " + std::to_string(camId) + " has no preset " +
                                    std::to_string(position) + " (see 'ptzpatrol presets " +
                                    std::to_string(camId) + "')"};
    // Text forms of the ids, reused in the SQL and in the messages.
    const std::string cam = std::to_string(camId), ev = std::to_string(event);
    // One action per event: the insert finds the other and adds nothing.
    const auto rows = Query(
        "INSERT INTO event_action (camId, event, position, seconds) SELECT " + cam + ", " + ev +
            ", " + std::to_string(position) + ", " + (seconds > 0 ? std::to_string(seconds) : "NULL") +
            " WHERE NOT EXISTS (SELECT 1 FROM event_action WHERE camId = " + cam + " AND event = " +
            ev + ") RETURNING id;",
        {"id"}, "adding the event action");
    // No row back means the NOT EXISTS found an action already there for this camera and event.
    if (rows.empty())
        throw Error{kUsage, "camera " + cam + " has an action for event " + ev +
                                " already: remove it first ('ptzpatrol action list " + cam + "')"};
    // The returned id is kept both as text, for messages and audit, and as an int, for the JSON.
    const int id = std::stoi(rows[0][0]);
    // Adds the new action's id to the audit entry marked above.
    MarkAuditDetail("action " + rows[0][0]);
    // For camera 3, event 1, preset 2 and --for 30, with a new id of 7, this prints "action 7: on
    // event 1 camera 3 goes to preset 2, 30 s". With --for left out it ends "while active".
    Out::Emit("action " + rows[0][0] + ": on event " + ev + " camera " + cam + " goes to preset " +
                  std::to_string(position) + ", " + Seconds(seconds > 0 ? std::to_string(seconds) : ""),
              {{"event", "action-added"},
               {"id", id},
               {"camera", camId},
               {"on", event},
               {"position", position},
               {"seconds", seconds > 0 ? nlohmann::json(seconds) : nlohmann::json(nullptr)}});
    ptzd::NotifyChange({"camera", camId, camId, "set"});
    return kOk;
}

// The camera row is checked first, then its actions are read in id order. coalesce turns a NULL
// seconds into '', so both Seconds and the JSON null test work on an empty string.
int ActionList(int camId) {
    RequireDatabase(true);
    RequireCameraRow(camId);
    const auto rows = Query("SELECT id, event, position, coalesce(seconds::text, '') AS seconds FROM "
                            "event_action WHERE camId = " + std::to_string(camId) + " ORDER BY id;",
                            {"id", "event", "position", "seconds"});
    std::vector<std::vector<std::string>> table = {{"ID", "EVENT", "PRESET", "STAYS"}};
    for (const auto& r : rows) {
        // In JSON mode each action is emitted as its own line. The table is still filled but is
        // printed only in text mode.
        if (Out::Json())
            Out::Emit("", {{"id", std::stoi(r[0])},
                           {"camera", camId},
                           {"on", std::stoi(r[1])},
                           {"position", std::stoi(r[2])},
                           {"seconds", r[3].empty() ? nlohmann::json(nullptr) : nlohmann::json(std::stoi(r[3]))}});
        table.push_back({r[0], r[1], r[2], Seconds(r[3])});
    }
    if (!Out::Json()) PrintTable(table);
    return kOk;
}

// The camera is known only from the deleted row, so the audit mark follows the DELETE. An unknown
// id yields no rows and throws kUnknownId before anything is marked.
int ActionRemove(int id) {
    RequireDatabase(true);
    const auto rows = Query("DELETE FROM event_action WHERE id = " + std::to_string(id) +
                                " RETURNING camId;",
                            {"camId"}, "removing the event action");
    if (rows.empty()) throw Error{kUnknownId, "no action " + std::to_string(id)};
    const int camId = std::stoi(rows[0][0]);
    MarkAudit(ptzd::AuditAction::kActionRemove, camId, "action " + std::to_string(id));
    Out::Emit("action " + std::to_string(id) + " removed", {{"event", "action-removed"}, {"id", id}});
    ptzd::NotifyChange({"camera", camId, camId, "set"});
    return kOk;
}

// Both help lines come from one format string with the event number filled in. Each buffer has
// room for 96 chars, and snprintf truncates anything longer.
void DeclareEventSources(CLI::App* set, EventSources& sources) {
    const char* what = "Where event %d comes from: onvif, mqtt:TOPIC, webhook or none";
    char text[2][96];
    for (int i = 0; i < 2; ++i) snprintf(text[i], sizeof text[i], what, i + 1);
    set->add_option("--event1", sources.event1, text[0])->type_name("SOURCE");
    set->add_option("--event2", sources.event2, text[1])->type_name("SOURCE");
}

void DeclareActions(CLI::App& app, const std::function<void(CLI::App*, std::function<int()>)>& on) {
    // Static so the capture-free lambdas below can read what parsing stored, after DeclareActions
    // has returned.
    static ActionOptions o;
    CLI::App* action = app.add_subcommand(
        "action", "Event actions: on a camera's event 1 or 2, go to a preset for a while, then resume");
    // "action" alone, with no add, list or remove, is a parse error.
    action->require_subcommand(1);
    CLI::App* add = action->add_subcommand(
        "add", "On the event, go to the preset and stay --for seconds, or while the event is active");
    add->add_option("CAMID", o.camId, "Camera id")->required();
    add->add_option("--event", o.event, "1 or 2")->required();
    add->add_option("--preset", o.position, "Preset position")->required();
    add->add_option("--for", o.seconds, "Seconds (1 to 86400; default: while the event is active)");
    // on only stores the lambda; ActionAdd runs after the whole line has been parsed.
    on(add, [] { return ActionAdd(o.camId, o.event, o.position, o.seconds); });
    CLI::App* list = action->add_subcommand("list", "A camera's event actions");
    list->add_option("CAMID", o.camId, "Camera id")->required();
    on(list, [] { return ActionList(o.camId); });
    CLI::App* remove = action->add_subcommand("remove", "Remove an event action");
    remove->add_option("ID", o.id, "Action id")->required();
    on(remove, [] { return ActionRemove(o.id); });
}

}  // namespace ptztool
