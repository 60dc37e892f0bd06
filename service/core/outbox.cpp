// Reports to the database, queued for the ownership thread (see outbox.h).
#include "outbox.h"

#include "hostlib/camera/head_board.h"
#include "hostlib/db/pg_session.h"
#include "protocol/events.h"
#include "protocol/words.h"

namespace ptzd {

namespace {

using nlohmann::json;

// The name of the preset at `position` of patrol `patrolId`, in SQL.
std::string PresetNameSql(int patrolId, int position) {
    return "coalesce((SELECT name FROM patrol_preset WHERE patrolId = " + std::to_string(patrolId) +
           " AND position = " + std::to_string(position) + " ORDER BY sequence LIMIT 1), '')";
}

// The progress of a running `p` on camera `camId` with what the head does
// on the run's latest move (the head board, written by the move itself): on
// its way to the next step (named by position alone: the name is looked up
// for the step the run shows), at rest there since, or stuck.
std::string RunHeadText(const PATROL_RUN_PROGRESS& p, int camId) {
    const onvif::HeadReport head = onvif::HeadBoard::Get().Read(camId);
    const std::string progress =
        ProgressText(p.presetIndex, p.presetCount, p.runMoves, p.position, "{name}");
    if (camId == 0 || head.patrolId != p.patrolId || head.stepIndex < 0) return progress;
    const time_t since = static_cast<time_t>(head.sinceWallUs / 1000000);
    if (head.state == onvif::HeadState::kMoving && head.stepIndex != p.presetIndex) {
        const int moves = head.stepIndex == 0 && p.runMoves > 0 ? p.presetCount + 1 : p.runMoves + 1;
        return HeadProgressText(ProgressText(head.stepIndex, p.presetCount, moves, head.preset, ""),
                                "moving", since);
    }
    if (head.stepIndex != p.presetIndex || head.preset != p.position) return progress;
    return HeadProgressText(progress, onvif::HeadStateName(head.state), since);
}

// SQL of the progress text of a run at `p`, the preset's name `nameSql`
// put in: of its move ("preset 2 of 3: position 5 Gate"), the last one too
// for a `move`'s record; "at position 5 Gate" once no run is going on.
std::string ProgressTextSql(const PATROL_RUN_PROGRESS& p, const std::string& nameSql, bool move,
                            int camId = 0) {
    const std::string text =
        p.running != 0 ? RunHeadText(p, camId)
        : move && p.presetIndex >= 0
            ? ProgressText(p.presetIndex, p.presetCount, p.runMoves, p.position, "{name}")
        : p.presetIndex >= 0 && p.position != 0 ? "at " + PresetText(p.position, "{name}")
                                                 : std::string("no run");
    // The name goes where the mark is, with its space; none without a name.
    return "replace(" + PgSession::Literal(text) + ", ' {name}', CASE WHEN " + nameSql +
           " = '' THEN '' ELSE ' ' || " + nameSql + " END)";
}

// A request's result, "{patrol}" in it replaced by the name of patrol
// `patrolId` (its id when it has none), in SQL.
std::string ResultSql(const std::string& result, int patrolId) {
    if (patrolId == 0) return PgSession::Literal(result);
    const std::string id = std::to_string(patrolId);
    return "replace(" + PgSession::Literal(result) + ", '{patrol}', coalesce((SELECT nullif(name, "
           "'') FROM patrol WHERE id = " + id + "), " + PgSession::Literal(id) + "))";
}

// The name of camera `camId`'s preset `position` as its patrols know it, in SQL (null: none).
std::string CameraPresetNameSql(int camId, int position) {
    return "(SELECT nullif(pp.name, '') FROM patrol_preset pp JOIN patrol p ON p.id = pp.patrolId "
           "WHERE p.camId = " + std::to_string(camId) + " AND pp.position = " +
           std::to_string(position) + " AND pp.name <> '' ORDER BY p.id, pp.sequence LIMIT 1)";
}

}  // namespace

void Outbox::SetInstance(int64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    id_ = id;
}

void Outbox::Push(std::string sql) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        statements_.push_back(std::move(sql));
    }
    wake_();
}

void Outbox::Answer(int64_t request, int camId, RequestState state,
                    const std::string& result, const std::string& outcome, int patrolId) {
    const json event = ToJson(RequestEvent{request, camId, state, "", outcome});
    const std::string text = ResultSql(result, patrolId);
    std::string sql = "UPDATE camera_request SET state = " + PgSession::Literal(Name(state)) +
                      ", result = " + text + ", outcome = " + PgSession::Literal(outcome) +
                      ", updated = clock_timestamp() WHERE id = " + std::to_string(request) +
                      ";\nSELECT pg_notify('" + kEventChannel + "', (" +
                      PgSession::Literal(event.dump(-1, ' ', false, json::error_handler_t::replace)) +
                      "::jsonb || jsonb_build_object('result', " + text + "))::text);";
    Push(std::move(sql));
}

void Outbox::Notify(const json& event) {
    std::string payload = event.dump(-1, ' ', false, json::error_handler_t::replace);
    if (payload.size() > 7900) return;  // NOTIFY's limit: never sent, never breaks a batch
    Push("SELECT pg_notify('" + std::string(kEventChannel) + "', " + PgSession::Literal(payload) +
         ");");
}

void Outbox::NotifyRun(int camId, int64_t request, const PATROL_RUN_PROGRESS& p) {
    const json event = ToJson(RunEvent{camId, request, p, ""});  // the name: added below
    Push("SELECT pg_notify('" + std::string(kEventChannel) + "', (" +
         PgSession::Literal(event.dump()) + "::jsonb || jsonb_build_object('name', n, 'text', " +
         ProgressTextSql(p, "n", true) + "))::text) FROM (SELECT " +
         PresetNameSql(p.patrolId, p.position) + " AS n) AS preset;");
}

void Outbox::PublishState(int camId, const json& status) {
    std::string text = status.dump(-1, ' ', false, json::error_handler_t::replace);
    // The preset the camera is at, named during a run and after it.
    const std::optional<PATROL_RUN_PROGRESS> p = ReadProgress(status["run"]);
    const std::string name = p && p->presetIndex >= 0 && p->position != 0
                                 ? PresetNameSql(p->patrolId, p->position)
                                 : std::string("''::text");
    std::string named =
        "jsonb_set(jsonb_set(" + PgSession::Literal(text) +
        "::jsonb, '{run,presetName}', to_jsonb(" + name + ")), '{run,text}', to_jsonb(" +
        ProgressTextSql(p ? *p : NoRun(), name, false, camId) + "))";
    // The preset the head rests at or moves to, named as the camera's patrols name it.
    const auto head = status.find("head");
    if (head != status.end() && head->is_object() && (*head)["preset"].is_number_integer())
        named = "jsonb_set(" + named + ", '{head,name}', coalesce(to_jsonb(" +
                CameraPresetNameSql(camId, (*head)["preset"].get<int>()) + "), 'null'::jsonb))";
    const json event = ToJson(CameraEvent{camId, nullptr});  // the status: added below
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (id_ == 0) return;
        std::string sql = "WITH s AS (SELECT " + named +
                          " AS status) INSERT INTO camera_state (camId, instance, status) SELECT " +
                          std::to_string(camId) + ", " + std::to_string(id_) +
                          ", status::text FROM s ON CONFLICT (camId) DO UPDATE SET instance = "
                          "EXCLUDED.instance, status = EXCLUDED.status, updated = clock_timestamp();";
        // The event carries the status when it fits a notification.
        if (text.size() < 7000)
            sql += "\nSELECT pg_notify('" + std::string(kEventChannel) + "', (" +
                   PgSession::Literal(event.dump()) + "::jsonb || jsonb_build_object('status', " +
                   named + "))::text);";
        states_[camId] = std::move(sql);  // a newer status replaces one not yet sent
    }
    wake_();
}

void Outbox::NotifyHead(int camId, const json& event, int preset) {
    const std::string payload = event.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string name = preset > 0 ? CameraPresetNameSql(camId, preset) : "null::text";
    // Settled at a preset: the preset's data (zones, labels) goes with it.
    const std::string data = preset != 0 && event.value("state", "") == "settled"
                                 ? "(SELECT data FROM preset_data WHERE camId = " +
                                       std::to_string(camId) +
                                       " AND position = " + std::to_string(preset) + ")"
                                 : std::string("null::jsonb");
    Push("SELECT pg_notify('" + std::string(kEventChannel) + "', (" + PgSession::Literal(payload) +
         "::jsonb || jsonb_build_object('name', " + name + ", 'data', " + data + "))::text);");
}

void Outbox::Held(int camId, int seconds, const std::string& holder) {
    Push("INSERT INTO camera_hold (camId, until, holder) VALUES (" + std::to_string(camId) +
         ", clock_timestamp() + " + std::to_string(seconds) + " * interval '1 second', " +
         PgSession::Literal(holder) +
         ") ON CONFLICT (camId) DO UPDATE SET until = EXCLUDED.until, holder = EXCLUDED.holder;");
}

void Outbox::HoldEnded(int camId) {
    Push("DELETE FROM camera_hold WHERE camId = " + std::to_string(camId) +
         " AND until <= clock_timestamp() + interval '1 second';");
}

void Outbox::Released(const std::vector<int>& cameras) {
    if (cameras.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        released_.insert(released_.end(), cameras.begin(), cameras.end());
    }
    wake_();
}

Outbox::Batch Outbox::Take() {
    Batch batch;
    std::lock_guard<std::mutex> lock(mu_);
    batch.released.swap(released_);
    while (!statements_.empty() && batch.statements.size() < kFlushBatch) {
        batch.statements.push_back(std::move(statements_.front()));
        statements_.pop_front();
    }
    while (!states_.empty() && batch.statements.size() < kFlushBatch) {
        batch.statements.push_back(std::move(states_.begin()->second));
        states_.erase(states_.begin());
    }
    return batch;
}

void Outbox::PutBack(Batch batch) {
    std::lock_guard<std::mutex> lock(mu_);
    released_.insert(released_.begin(), batch.released.begin(), batch.released.end());
    statements_.insert(statements_.begin(), batch.statements.begin(), batch.statements.end());
}

}  // namespace ptzd
