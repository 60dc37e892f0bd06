// The installation's cameras and requests to their owners (see installation.h).
#include "installation.h"

#include <cstdlib>

#include "events.h"
#include "words.h"
#include "hostlib/db/database_config.h"

namespace ptzd {

namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// An instance counts as live while it raised its beat within twice its
// lease, by the database's clock (for people and senders; the instances
// themselves time beats on their own clocks).
constexpr const char* kLive = "seen > clock_timestamp() - 2 * leaseMs * interval '1 millisecond'";

// A deadline `ms` from now on the steady clock, the form in which the session's Open, Exec and
// Wait below take their bounds.
Steady::time_point In(std::chrono::milliseconds ms) { return Steady::now() + ms; }

// A camera's status before its owner published one: every field there, idle.
json NoStatus() {
    // One object serves as both "first" and "second", so the two event slots start out alike.
    const json event = {{"known", false},
                        {"state", false},
                        {"present", false},
                        {"alarms", 0},
                        {"lastChange", nullptr}};
    // ReadCameras lays a published status over this, so any key the owner leaves out keeps the
    // value given here.
    return {{"guard", "none"},
            {"entry", nullptr},
            {"run",
             {{"running", false},
              {"patrol", 0},
              {"type", "none"},
              {"index", -1},
              {"count", 0},
              {"position", 0},
              {"presetName", ""},
              {"text", "no run"},
              {"runMoves", 0},
              {"outcome", nullptr}}},
            {"events",
             {{"source", "none"}, {"subscribed", false}, {"first", event}, {"second", event}}},
            {"head",
             {{"state", "unknown"}, {"preset", nullptr}, {"name", nullptr}, {"since", nullptr},
              {"pan", nullptr}, {"tilt", nullptr}, {"zoom", nullptr}}},
            {"lastError", nullptr},
            {"lastErrorTime", nullptr}};
}

}  // namespace

// A null from newCameraAPI, built from vendor, model and channel, makes it fall back to a
// user-defined camera at `c.path`.
CameraAPI* NewCameraApi(const CameraSettings& c) {
    CameraAPI* api =
        newCameraAPI(c.host, c.port, c.username, c.password, c.vendor, c.model, c.channel);
    if (api == nullptr)
        api = newUserDefinedAPI(c.host, c.port, c.username, c.password, c.path, "1");
    return api;
}

bool ServiceTablesExist(bool* exist) {
    std::vector<std::vector<std::string>> rows;
    // to_regclass yields null for a missing table, so ok is 1 only when both tables exist.
    if (HostDBQuery("SELECT (to_regclass('ptz_instance') IS NOT NULL AND "
                     "to_regclass('camera_request') IS NOT NULL)::int AS ok;",
                     {"ok"}, &rows) != 0 ||
        rows.empty())
        return false;
    *exist = rows[0][0] == "1";
    // *exist is written only here; on false, when the query failed or returned no row, it is left
    // as it was.
    return true;
}

bool ReadCameras(const std::string& where, json* cameras) {
    std::vector<std::vector<std::string>> rows;
    // The instance is joined only while it is live, and camera_state only for that instance, so a
    // camera whose owner stopped beating shows neither an owner nor that owner's status. A hold
    // shows only while its end is still ahead, as whole epoch seconds.
    if (HostDBQuery(
            std::string(
                "SELECT c.id, c.host, c.port, c.vendor, coalesce(i.id::text, '') AS owner, "
                "c.https, c.allowBasic, c.certSha256, "
                "coalesce(i.name, '') AS name, coalesce(s.status, '') AS status, "
                "coalesce(floor(extract(epoch FROM h.until))::bigint::text, '') AS hold, coalesce(h.holder, '') AS "
                "holder, c.name AS camname, (c.password <> '')::int AS passwordset, c.username, c.path "
                "FROM camera c LEFT JOIN camera_owner o ON o.camId = c.id LEFT JOIN "
                "ptz_instance i ON i.id = o.instance AND i.") +
                kLive +
                " LEFT JOIN camera_state s ON s.camId = c.id AND s.instance = i.id LEFT JOIN "
                "camera_hold h ON h.camId = c.id AND h.until > clock_timestamp()" +
                (where.empty() ? "" : " WHERE " + where) + " ORDER BY c.id;",
            {"id", "host", "port", "vendor", "owner", "name", "status", "hold", "holder", "https",
             "allowBasic", "certSha256", "camname", "passwordset", "username", "path"},
            &rows) != 0)
        return false;
    *cameras = json::array();
    for (const auto& c : rows) {
        json s = NoStatus();
        // An empty status (none published by a live owner), text that does not parse, or JSON that
        // is not an object all leave the defaults.
        const json published = c[6].empty() ? json::object() : json::parse(c[6], nullptr, false);
        // With merging on, a published "run" without "presetName" still keeps the default ""
        // inside "run".
        if (published.is_object()) s.update(published, true);  // nested objects merged
        s["camera"] = atoi(c[0].c_str());
        s["name"] = c[12];
        s["passwordSet"] = c[13] == "1";  // whether one is stored: never what it is
        s["user"] = c[14];
        s["path"] = c[15];
        s["host"] = c[1];
        s["port"] = atoi(c[2].c_str());
        s["vendor"] = c[3];
        // Booleans come back as "t" or "f", while the ::int casts come back as "1" or "0".
        s["https"] = c[9] == "t";
        s["allowBasic"] = c[10] == "t";
        s["certSha256"] = c[11];
        s["owner"] =
            c[4].empty() ? json(nullptr) : json{{"id", atoll(c[4].c_str())}, {"name", c[5]}};
        s["hold"] = c[7].empty() ? json(nullptr)
                                 : json{{"until", LocalIso(static_cast<time_t>(atoll(c[7].c_str())))},
                                        {"by", c[8]}};
        cameras->push_back(std::move(s));
    }
    return true;
}

bool ReadInstances(json* instances) {
    std::vector<std::vector<std::string>> rows;
    // Only balanced holders are listed; "live" is judged on the database's clock, and "cameras"
    // counts every camera_owner row of the instance.
    if (HostDBQuery(std::string("SELECT id, name, " + IsoSql("started") + " AS started, (") +
                         kLive +
                         ")::int AS live, (SELECT count(*) FROM camera_owner o WHERE o.instance = "
                         "i.id) AS cameras FROM ptz_instance i WHERE balanced ORDER BY id;",
                     {"id", "name", "started", "live", "cameras"}, &rows) != 0)
        return false;
    *instances = json::array();
    for (const auto& i : rows)
        instances->push_back({{"id", atoll(i[0].c_str())},
                              {"name", i[1]},
                              {"started", i[2]},
                              {"live", i[3] == "1"},
                              {"cameras", atoi(i[4].c_str())}});
    return true;
}

bool RequestFollower::Open(std::chrono::milliseconds bound, std::string* error) {
    // application_name is set only when this call opens the session; an open session only listens
    // again.
    std::string sql = std::string("LISTEN ") + kEventChannel + ";";
    if (!session_.IsOpen()) {
        if (session_.Open(In(bound), error) != 0) return false;
        if (!applicationName_.empty())
            sql = "SET application_name = " + PgSession::Literal(applicationName_) + ";\n" + sql;
    }
    if (session_.Exec(sql, In(bound), nullptr, error) != 0)
        return false;
    std::vector<PgSession::Notification> old;  // of an earlier request
    // A deadline of now gathers what is already pending without blocking, and those notifications
    // are thrown away.
    return session_.Wait(Steady::now(), -1, &old, error) == 0;
}

bool RequestFollower::Unlisten(std::chrono::milliseconds bound) {
    // False both when no session is open and when the statement fails.
    return session_.IsOpen() && session_.Exec("UNLISTEN *;", In(bound)) == 0;
}

bool RequestFollower::Send(const RequestRow& r, int64_t* id, std::string* error) {
    PgSession::Rows rows;
    if (session_.Exec(QueueRequestSql(r), In(std::chrono::seconds(5)), &rows, error) != 0)
        return false;
    if (rows.empty()) {
        if (error != nullptr) *error = "no id came back";
        return false;
    }
    *id = atoll(rows[0][0].c_str());
    return true;
}

bool RequestFollower::Next(int ms, std::vector<json>* events, std::string* error) {
    std::vector<PgSession::Notification> notes;
    if (session_.Wait(In(std::chrono::milliseconds(ms)), -1, &notes, error) != 0) return false;
    for (const auto& n : notes) {
        json j = json::parse(n.payload, nullptr, false);
        // A payload that is not a JSON object is dropped without error, so Next never fails
        // because of what a sender wrote.
        if (j.is_object()) events->push_back(std::move(j));
    }
    return true;
}

RequestAnswer RequestFollower::Row(int64_t id) {
    PgSession::Rows rows;
    if (session_.Exec("SELECT state, result, outcome FROM camera_request WHERE id = " +
                          std::to_string(id) + ";",
                      In(std::chrono::seconds(5)), &rows) != 0 ||
        rows.empty())
        return {};
    // A state spelled in a way ParseRequestState does not know gives no state, the same as a
    // failed read.
    return {ParseRequestState(rows[0][0]), rows[0][1], rows[0][2]};
}

bool RequestFollower::Expire(int64_t id) {
    PgSession::Rows rows;
    // The state = 'queued' condition makes this lose cleanly to an owner that took the request
    // first: RETURNING then yields no row and the caller keeps waiting.
    return session_.Exec(
               "UPDATE camera_request SET state = 'expired', result = 'no ptzpatrold "
               "took it', updated = clock_timestamp() WHERE id = " +
                   std::to_string(id) + " AND state = 'queued' RETURNING id;",
               In(std::chrono::seconds(5)), &rows) == 0 &&
           !rows.empty();
}

AwaitEnd AwaitAnswer(RequestFollower& follower, int64_t id, const AwaitOptions& o,
                     RequestAnswer* answer, std::string* error) {
    const auto sent = Steady::now();
    auto lastRead = Steady::now();
    bool taken = false;
    // `ends` always sets `end` before it returns true.
    AwaitEnd end = AwaitEnd::kFinal;
    // Whether what is known of it ends the wait (how: `end`).
    const auto ends = [&](const RequestAnswer& a) {
        *answer = a;
        // Only a state other than queued reaches here, so `taken` means an owner has moved the
        // request on.
        taken = taken || a.state.has_value();
        const bool final = a.state && IsFinal(*a.state);
        end = final ? AwaitEnd::kFinal : AwaitEnd::kAccepted;
        return final || (o.untilAccepted && a.Accepted());
    };
    for (;;) {
        std::vector<json> events;
        // With a stop callback the wait is shortened to 100 ms, so stop is asked about ten times a
        // second.
        if (!follower.Next(o.stop ? 100 : 200, &events, error)) return AwaitEnd::kLost;
        // A report on the request only says when to read its row: anyone who
        // may NOTIFY could send one, so its state is never believed.
        bool mine = false;
        for (const json& e : events) {
            const std::optional<RequestEvent> r = ReadRequestEvent(e);
            // Reports on this request are not passed to onEvent; every other record, including
            // other requests' reports, is.
            if (r && r->id == id)
                mine = true;
            else if (o.onEvent)
                o.onEvent(e);
        }
        if (o.stop && o.stop()) return AwaitEnd::kStopped;
        // Also every second, for a report missed.
        if (mine || Steady::now() - lastRead > std::chrono::seconds(1)) {
            lastRead = Steady::now();
            const RequestAnswer row = follower.Row(id);
            // A row still queued or unreadable neither marks the request taken nor ends the wait;
            // running without a result ends it only once final, unless untilAccepted is set and a
            // result is present.
            if (row.state && row.state != RequestState::kQueued && ends(row)) return end;
        }
        const auto waited = Steady::now() - sent;
        // Expire fails when an owner took the request meanwhile; the loop then goes on and a later
        // row read sees the new state.
        if (!taken && waited > o.takeBound && follower.Expire(id)) {
            *answer = {RequestState::kExpired, "no ptzpatrold took it", ""};
            return AwaitEnd::kNotTaken;
        }
        // The answer bound counts from sending: with takeBound 3 s and answerBound 10 s, a request
        // taken but unanswered ends with kNoAnswer 13 s after it was sent.
        if (taken && o.answerBound.count() > 0 && waited > o.takeBound + o.answerBound)
            return AwaitEnd::kNoAnswer;
    }
}

}  // namespace ptzd
