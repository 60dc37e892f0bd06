// The requests for the cameras this instance owns, taken from the database
// exactly once, and the holds they write (see ownership.h).
#include "ownership.h"
#include "ownership_times.h"
#include "protocol/words.h"

namespace ptzd {

namespace {

// A request as the statement that takes them returns it.
TakenRequest TakenFrom(const std::vector<std::string>& row, RequestKind kind) {
    // Column indexes follow the SELECT in TakeRequests: 2 (kind) and 7 (state) are read by the
    // caller, 9 is the pg_notify result and is skipped, and a row shorter than 11 or 12 columns
    // leaves actor or args empty.
    TakenRequest t;
    t.row.id = atoll(row[0].c_str());
    t.row.camId = atoi(row[1].c_str());
    t.row.kind = kind;
    t.row.patrolId = atoi(row[3].c_str());
    t.row.seconds = atoi(row[4].c_str());
    t.row.target = atoll(row[5].c_str());
    t.row.sender = row[6];
    // The statement's coalesce gives -1 when row.patrolId names no patrol.
    t.patrolCamId = atoi(row[8].c_str());
    t.row.actor = row.size() > 10 ? row[10] : "";
    t.row.args = row.size() > 11 ? row[11] : "";
    return t;
}

}  // namespace

void Ownership::TakeRequests() {
    const std::string me = Me();
    // Used twice in the CASE below, so the state and the result of a request come from the same
    // test.
    const std::string expired =
        "r.created < clock_timestamp() - interval '" + std::to_string(kRequestExpirySeconds) + " seconds'";
    // One statement marks every queued request of this instance's cameras as running, or as
    // expired when it is too old, and sends each new state on the event channel. SKIP LOCKED
    // passes over rows another session has locked, and the EXISTS on ptz_instance takes nothing
    // once this instance's row is gone.
    const std::string sql =
        "WITH taken AS (UPDATE camera_request r SET state = CASE WHEN " + expired +
        " THEN 'expired' ELSE 'running' END, result = CASE WHEN " + expired + " THEN 'not taken within " +
        std::to_string(kRequestExpirySeconds) +
        " s' ELSE '' END, instance = " + me +
        ", updated = clock_timestamp() WHERE r.state = 'queued' AND r.id IN (SELECT q.id FROM "
        "camera_request q JOIN camera_owner o ON o.camId = q.camId AND o.instance = " +
        me +
        " WHERE q.state = 'queued' ORDER BY q.id FOR UPDATE OF q SKIP LOCKED) AND EXISTS (SELECT 1 "
        "FROM ptz_instance WHERE id = " +
        me +
        ") RETURNING r.*) SELECT t.id, t.camId, t.kind, t.patrolId, t.seconds, t.target, t.sender, "
        "t.state, coalesce(p.camId, -1), pg_notify('" +
        kEventChannel +
        "', json_build_object('k', 'req', 'id', t.id, 'cam', t.camId, 'state', t.state, 'result', "
        "t.result, 'outcome', t.outcome)::text), coalesce(to_jsonb(t) ->> 'actor', ''), "
        "coalesce(to_jsonb(t) ->> 'args', '') FROM taken t LEFT JOIN patrol p ON p.id = "
        "t.patrolId ORDER BY t.id;";
    PgSession::Rows rows;
    std::string why;
    if (!session_->Exec(sql, SteadyIn(kStatementMs * 1000), &rows, &why)) return Failed(why);
    std::vector<TakenRequest> taken;
    for (const auto& row : rows) {
        // An expired request already got its state, its result and its event from the statement
        // itself.
        if (ParseRequestState(row[7]) != RequestState::kRunning) continue;  // expired: answered already
        const std::optional<RequestKind> kind = ParseRequestKind(row[2]);
        if (!kind) {  // a spelling the table's CHECK should have kept out
            // The row is already marked running in the table; this answer replaces that with a
            // refusal.
            outbox_.Answer(atoll(row[0].c_str()), atoi(row[1].c_str()), RequestState::kRefused,
                           "unknown request '" + row[2] + "'");
            continue;
        }
        TakenRequest t = TakenFrom(row, *kind);
        // Hold answers a failed hold or release itself, so such a request is not passed on.
        if ((t.row.kind == RequestKind::kHold || t.row.kind == RequestKind::kRelease) && !Hold(&t))
            continue;
        taken.push_back(std::move(t));
    }
    // The owner gets only running requests of a known kind, in id order.
    if (!taken.empty()) sink_->Requests(std::move(taken));
}

// Writes the hold a hold or release request asks for; false: it could not
// be written (the request is answered so).
bool Ownership::Hold(TakenRequest* taken) {
    TakenRequest& t = *taken;
    // The hold is the camera's, not the owner's: it outlives a change of owner.
    const std::string cam = std::to_string(t.row.camId);
    PgSession::Rows hold;
    std::string why;
    // A release deletes the camera's hold. A hold for 1 to kHoldMaxSeconds seconds is upserted,
    // replacing any earlier until and holder, with the actor as holder or else the sender. A hold
    // outside that range writes nothing and still counts as written.
    const bool ok =
        t.row.kind == RequestKind::kRelease
            ? session_->Exec("DELETE FROM camera_hold WHERE camId = " + cam + ";",
                             SteadyIn(kStatementMs * 1000), nullptr, &why)
        : t.row.seconds < 1 || t.row.seconds > kHoldMaxSeconds
            ? true
            : session_->Exec(
                  "INSERT INTO camera_hold (camId, until, holder) VALUES (" + cam +
                      ", clock_timestamp() + " + std::to_string(t.row.seconds) +
                      " * interval '1 second', " +
                      PgSession::Literal(t.row.actor.empty() ? t.row.sender : t.row.actor) +
                      ") ON CONFLICT (camId) DO UPDATE SET until = EXCLUDED.until, holder = "
                      "EXCLUDED.holder RETURNING ceil(extract(epoch FROM until - "
                      "clock_timestamp()) * 1000)::bigint, floor(extract(epoch FROM until))::bigint;",
                  SteadyIn(kStatementMs * 1000), &hold, &why);
    if (!ok) {
        outbox_.Answer(t.row.id, t.row.camId, RequestState::kFailed,
                       "the hold could not be written: " + why);
        return false;
    }
    // No row comes back for a release or an out-of-range hold, so holdMs stays 0 and holdUntil
    // stays empty. For seconds = 30, holdMs comes out at about 30000, since the milliseconds left
    // are rounded up.
    if (!hold.empty()) {
        t.holdMs = atoll(hold[0][0].c_str());
        t.holdUntil = LocalIso(static_cast<time_t>(atoll(hold[0][1].c_str())));
    }
    return true;
}

}  // namespace ptzd
