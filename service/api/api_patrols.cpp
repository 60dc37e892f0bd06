// The HTTP API's patrols (stored through the library's Patrol, as the tool
// stores them) and weekly schedule entries; every change is announced on
// ptz_change (NotifyChange) so that each instance reads the tables at once
// and every console re-reads what changed.
#include <httplib.h>

#include "api.h"
#include "hostlib/db/database_config.h"
#include "hostlib/db/guard_schedule.h"
#include "hostlib/db/patrol_steps.h"
#include "patrol/patrol.h"
#include "protocol/events.h"

namespace ptzd {

using nlohmann::json;

namespace api {

namespace {

// Index i is bit i of an entry's days, so "mon" is 1 and "sun" is 64, and ["mon", "wed"] gives 1 |
// 4 = 5.
const char* const kDays[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Each preset of patrol `patrolId` with the "dwell" and "speed" it has.
void AddStepValues(int patrolId, json* presets) {
    // Reads the patrol's stored steps once, then pairs each preset with one by its index in the
    // list and its position; a negative dwell or speed leaves that key out of the preset.
    std::vector<PatrolStep> steps;
    if (HostPatrolStepsRead(patrolId, &steps) != 0) DatabaseFailed("reading patrol steps");
    for (size_t i = 0; i < presets->size(); ++i) {
        json& p = (*presets)[i];
        // The index is the preset's place in stored order, the same number StepsOf writes as the
        // step's sequence.
        const PatrolStep s = HostPatrolStepFor(steps, static_cast<int>(i), p["position"].get<int>());
        if (s.dwell >= 0) p["dwell"] = s.dwell;
        if (s.speed >= 0) p["speed"] = s.speed;
    }
}

// The steps' own values in a PatrolBody (none: every step as the patrol).
std::vector<PatrolStep> StepsOf(const json& body) {
    // A preset without "dwell" or "speed" is stored as -1, the negative that AddStepValues leaves
    // out when reading back; sequences run 0, 1, 2 and on in body order.
    std::vector<PatrolStep> steps;
    for (const json& p : body["presets"]) {
        PatrolStep s;
        s.sequence = static_cast<int>(steps.size());
        s.position = p["position"].get<int>();
        s.dwell = p.value("dwell", -1);
        s.speed = p.value("speed", -1.0);
        steps.push_back(s);
    }
    return steps;
}

void SaveSteps(int patrolId, const json& body) {
    std::string error;
    // The writer's own message becomes the database failure; the handlers run this after the
    // patrol is saved, so patrolId is the saved row's id.
    if (HostPatrolStepsWrite(patrolId, StepsOf(body), &error) != 0) DatabaseFailed(error);
}

// Stored patrols of camera `camId` (0: the patrol `patrolId` alone), with
// their stored presets in order, read without asking the camera.
json StoredPatrols(int camId, int patrolId) {
    // Both queries share this clause, so the presets read are exactly those of the patrols read; a
    // nonzero camId is used even when a patrolId is given.
    const std::string where =
        camId != 0 ? "camId = " + std::to_string(camId) : "id = " + std::to_string(patrolId);
    std::vector<std::vector<std::string>> patrols, presets;
    if (HostDBQuery(
            "SELECT id, camId, name, stayTime FROM patrol WHERE " + where + " ORDER BY id;",
            {"id", "camId", "name", "stayTime"}, &patrols) != 0 ||
        HostDBQuery(
            "SELECT patrolId, position, name FROM patrol_preset WHERE patrolId IN (SELECT id FROM "
            "patrol WHERE " +
                where + ") ORDER BY patrolId, sequence;",
            {"patrolId", "position", "name"}, &presets) != 0)
        DatabaseFailed("reading patrols");
    json out = json::array();
    size_t at = 0;
    for (const auto& p : patrols) {
        json list = json::array();
        // A merge of two lists both ordered by patrol id: `at` only moves forward, taking the
        // preset rows whose patrolId text equals this patrol's id. With patrols 3 and 5 and preset
        // rows for 3, 3 and 5, the first two go to patrol 3 and the last to patrol 5.
        for (; at < presets.size() && presets[at][0] == p[0]; ++at)
            list.push_back({{"position", atoi(presets[at][1].c_str())}, {"name", presets[at][2]}});
        // This costs one more query per patrol, for its steps.
        AddStepValues(atoi(p[0].c_str()), &list);
        out.push_back({{"id", atoi(p[0].c_str())},
                       {"camera", atoi(p[1].c_str())},
                       {"name", p[2]},
                       {"stay", atoi(p[3].c_str())},
                       {"presets", std::move(list)}});
    }
    return out;
}

json StoredPatrol(int id) {
    json list = StoredPatrols(0, id);
    // An id with no row gives an empty list and so a 404; otherwise the single patrol is returned.
    if (list.empty()) throw ApiError(404, "no patrol " + std::to_string(id));
    return std::move(list[0]);
}

// Patrol `id`'s row in a Patrol, without asking its camera (the presets are replaced or deleted).
void LoadRow(int id, Patrol* patrol) {
    DBResult_tag* result = nullptr;
    if (OvDBExecute(
            "SELECT id, camId, name, stayTime FROM patrol WHERE id = " + std::to_string(id) + ";",
            &result) != 0)
        DatabaseFailed("reading patrol " + std::to_string(id));
    // Anything but exactly one row, or a row the Patrol cannot take, is a 404; the result is freed
    // before the throw.
    const bool found = KELODBNumRows(result) == 1 && patrol->PutRowIntoClassPatrol(result, 0) == 0;
    KELODBFreeResult(result);
    if (!found) throw ApiError(404, "no patrol " + std::to_string(id));
}

// Fills `patrol` from a PatrolBody: its presets must be ones the camera reports now.
void FromBody(const json& body, Patrol* patrol) {
    // The camera's presets are read at this point; the handlers call this before Save, so an
    // unknown preset (422) leaves the stored patrol unchanged.
    const CameraSettings camera = UsableCamera(patrol->GetCamId());
    const std::map<int, std::string> known = CameraPresets(camera);
    patrol->SetName(body["name"].get<std::string>());
    patrol->SetStayTime(body["stay"].get<int>());
    // The list is emptied first, so the body's presets replace the old ones instead of being added
    // to them.
    patrol->DelAllPreset();
    for (const json& p : body["presets"]) {
        PRESET_INFO preset{p["position"].get<int>(), p.value("name", "")};
        const auto it = known.find(preset.position);
        if (it == known.end())
            throw ApiError(422, "camera " + std::to_string(camera.id) + " has no preset " +
                                    std::to_string(preset.position));
        // A preset given without a name, or with an empty one, takes the name the camera reports
        // for its position.
        if (preset.name.empty()) preset.name = it->second;
        patrol->AddPresetToList(preset);
    }
}

json EntryJson(const GuardScheduleEntry& e) { return EntryToJson(e); }

// An entry of camera `camId` from an EntryBody (its values checked by the schema).
GuardScheduleEntry EntryOf(int camId, const json& body) {
    GuardScheduleEntry e;
    e.camId = camId;
    e.patrolId = body["patrol"].get<int>();
    e.mode = ParseScheduleMode(body["mode"].get<std::string>());
    // Days are rebuilt only when the body has "days"; a name matching none of kDays adds no bit,
    // so ["mon", "xyz"] gives 1 and ["xyz"] gives 0, which is refused below.
    if (body.contains("days")) {
        e.days = 0;
        for (const json& d : body["days"])
            for (int i = 0; i < 7; ++i)
                if (d == kDays[i]) e.days |= 1 << i;
    }
    // A missing "from" or "to" is "00:00", a missing repeat 1, pause 1 and eventValid 10.
    e.startSecond = ParseScheduleTime(body.value("from", "00:00"));
    e.endSecond = ParseScheduleTime(body.value("to", "00:00"));
    e.repeatCount = body.value("repeat", 1);
    e.pauseMinutes = body.value("pause", 1);
    e.eventValidSeconds = body.value("eventValid", 10);
    // Each of these is refused with 422: a negative mode, start or end, or a day mask with no bit
    // set.
    if (e.mode < 0 || e.days == 0 || e.startSecond < 0 || e.endSecond < 0)
        throw ApiError(422, "the entry's mode, days or times cannot be read");
    // A missing patrol is a 422 here, as an error in the body, and a patrol of another camera is
    // refused too.
    RequirePatrolOf(e.patrolId, camId, 422);
    return e;
}

// The camera of schedule entry `id` (0: none, or it cannot be read: the
// removal says which).
int EntryCamera(int id) {
    // A failed read and a missing row both give 0; the removal then decides between a database
    // failure and a 404.
    std::vector<std::vector<std::string>> rows;
    if (HostDBQuery("SELECT camId FROM guard_schedule WHERE id = " + std::to_string(id) + ";",
                    {"camId"}, &rows) != 0 ||
        rows.empty())
        return 0;
    return atoi(rows[0][0].c_str());
}

}  // namespace

// `missing` is the status for a patrol id with no row (404 for a run, 422 for a schedule entry); a
// patrol stored for another camera is always 422, and a failed read is a database failure.
void RequirePatrolOf(int patrolId, int camId, int missing) {
    std::vector<std::vector<std::string>> rows;
    if (HostDBQuery("SELECT camId FROM patrol WHERE id = " + std::to_string(patrolId) + ";",
                     {"camId"}, &rows) != 0)
        DatabaseFailed("reading patrol " + std::to_string(patrolId));
    if (rows.empty()) throw ApiError(missing, "no patrol " + std::to_string(patrolId));
    if (atoi(rows[0][0].c_str()) != camId)
        throw ApiError(422, "patrol " + std::to_string(patrolId) + " is of camera " + rows[0][0] +
                                ", not camera " + std::to_string(camId));
}

void ServePatrols(httplib::Server& server, ApiContext& context) {
    server.Get(R"(/api/v1/cameras/([^/]+)/patrols)",
               [](const httplib::Request& req, httplib::Response& res) {
                   const int camId = PathId(req);
                   RequireCamera(camId);
                   Reply(res, 200, {{"patrols", StoredPatrols(camId, 0)}});
               });
    server.Post(R"(/api/v1/cameras/([^/]+)/patrols)",
                [&context](const httplib::Request& req, httplib::Response& res) {
                    const int camId = PathId(req);
                    // The audit mark is set before the body is read, so a rejected body or any
                    // later failure is still recorded, with its status, when the request finishes.
                    Audit(AuditAction::kPatrolCreate, camId);
                    const json body = Body(context, req, "PatrolBody");
                    // An empty, unsaved patrol of this camera; FromBody fills it and Save gives it
                    // the id that the steps, the notice and the reply need.
                    Patrol patrol(camId, "", 0);
                    FromBody(body, &patrol);
                    if (patrol.Save() != 0) DatabaseFailed("saving the patrol");
                    SaveSteps(patrol.GetId(), body);
                    AuditDetail("patrol " + std::to_string(patrol.GetId()) + " " +
                                body["name"].get<std::string>());
                    NotifyChange({"patrol", camId, patrol.GetId(), "add"});
                    // The reply is read back from the tables, so it shows what was stored, step
                    // values included.
                    Reply(res, 201, StoredPatrol(patrol.GetId()));
                });
    server.Get(R"(/api/v1/patrols/([^/]+))",
               [](const httplib::Request& req, httplib::Response& res) {
                   Reply(res, 200, StoredPatrol(PathId(req)));
               });
    server.Put(R"(/api/v1/patrols/([^/]+))",
               [&context](const httplib::Request& req, httplib::Response& res) {
                   const int id = PathId(req);
                   // The camera is not known until the row is loaded; AuditCamera sets it on the
                   // mark afterwards.
                   Audit(AuditAction::kPatrolChange, 0, "patrol " + std::to_string(id));
                   const json body = Body(context, req, "PatrolBody");
                   Patrol patrol;
                   // A missing patrol is a 404 before the body's presets are checked against its
                   // camera.
                   LoadRow(id, &patrol);
                   AuditCamera(patrol.GetCamId());
                   FromBody(body, &patrol);
                   if (patrol.Save() != 0) DatabaseFailed("saving patrol " + std::to_string(id));
                   SaveSteps(id, body);
                   NotifyChange({"patrol", patrol.GetCamId(), id, "set"});
                   Reply(res, 200, StoredPatrol(id));
               });
    server.Delete(
        R"(/api/v1/patrols/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
            const int id = PathId(req);
            Audit(AuditAction::kPatrolDelete, 0, "patrol " + std::to_string(id));
            Patrol patrol;
            LoadRow(id, &patrol);
            AuditCamera(patrol.GetCamId());
            // Its schedule entries go with it: they would have nothing to run.
            if (patrol.Delete() != 0 || OvDBExecute("DELETE FROM guard_schedule WHERE patrolId = " +
                                                    std::to_string(id) + ";\nDELETE FROM patrol_step WHERE patrolId = " +
                                                    std::to_string(id) + ";") != 0)
                DatabaseFailed("deleting patrol " + std::to_string(id));
            // Reached only when the patrol row, its schedule entries and its steps were all
            // deleted; a failing Delete skips the other two deletions.
            NotifyChange({"patrol", patrol.GetCamId(), id, "remove"});
            res.status = 204;
        });
}

void ServeSchedules(httplib::Server& server, ApiContext& context) {
    server.Get(R"(/api/v1/cameras/([^/]+)/schedule)", [](const httplib::Request& req,
                                                         httplib::Response& res) {
        const int camId = PathId(req);
        RequireCamera(camId);
        std::vector<GuardScheduleEntry> entries;
        if (GuardScheduleLoad(camId, &entries) != 0) DatabaseFailed("reading the schedule");
        // The entry in force is worked out from the loaded entries at the current time; inForce is
        // null when there is none.
        const GuardScheduleInForce now = GuardScheduleAt(entries, time(nullptr));
        json list = json::array();
        for (const GuardScheduleEntry& e : entries) list.push_back(EntryJson(e));
        Reply(res, 200,
              {{"entries", list}, {"inForce", now.entry ? json(now.entry->id) : json(nullptr)}});
    });
    server.Post(R"(/api/v1/cameras/([^/]+)/schedule)",
                [&context](const httplib::Request& req, httplib::Response& res) {
                    const int camId = PathId(req);
                    Audit(AuditAction::kScheduleAdd, camId);
                    const json body = Body(context, req, "EntryBody");
                    RequireCamera(camId);
                    GuardScheduleEntry e = EntryOf(camId, body);
                    // GuardScheduleAdd fills e.id, which the audit detail, the notice and the
                    // reply use.
                    if (GuardScheduleAdd(&e) != 0) DatabaseFailed("adding the schedule entry");
                    AuditDetail("entry " + std::to_string(e.id) + ", patrol " +
                                std::to_string(e.patrolId));
                    NotifyChange({"schedule", camId, e.id, "add"});
                    Reply(res, 201, EntryJson(e));
                });
    server.Delete(R"(/api/v1/schedule/([^/]+))",
                  [](const httplib::Request& req, httplib::Response& res) {
                      const int id = PathId(req);
                      // The camera is looked up before the removal, since the row that names it is
                      // gone afterwards.
                      const int camId = EntryCamera(id);
                      Audit(AuditAction::kScheduleRemove, camId, "entry " + std::to_string(id));
                      bool removed = false;
                      if (GuardScheduleRemove(id, &removed) != 0)
                          DatabaseFailed("removing the schedule entry");
                      // Removing an id with no entry is a 404, not a database failure.
                      if (!removed) throw ApiError(404, "no schedule entry " + std::to_string(id));
                      NotifyChange({"schedule", camId, id, "remove"});
                      res.status = 204;
                  });
}

}  // namespace api

}  // namespace ptzd
