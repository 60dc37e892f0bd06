// ptzpatrol: requests to the camera's owner when a ptzpatrold serves the
// database (run, stop, hold, release), the refusal of an in-process guard on
// such a camera, and the status of the whole installation.
#include <time.h>

#include <chrono>
#include <thread>

#include "commands.h"
#include "hostlib/db/pg_session.h"
#include "protocol.h"
#include "watcher.h"

namespace ptztool {
namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// How long a request may wait for an owner to take it: the owner's own
// expiry and a little more.
constexpr auto kTakeBound = std::chrono::seconds(ptzd::kRequestExpirySeconds + 5);
// How long a stop, hold or release may take once taken, and a run's stop after Ctrl-C.
constexpr auto kAnswerBound = std::chrono::seconds(10);

Steady::time_point In(std::chrono::milliseconds ms) { return Steady::now() + ms; }

// to_regclass yields NULL for a missing table instead of failing, so this query also works on a
// database that was never set up; a SELECT without FROM always returns one row, and "1" means both
// tables exist.
bool TablesOfServices() {
    return Query("SELECT (to_regclass('ptz_instance') IS NOT NULL AND to_regclass('camera_request') "
                 "IS NOT NULL)::int AS ok;",
                 {"ok"})[0][0] == "1";
}

// What became of a request; state "" while it is not final.
struct Answer {
    // All three fields are empty when Row cannot read the request, which callers treat the same as
    // not final.
    std::string state, result, outcome;
};

// The request being followed, over a session that listens to the owners.
class Follow {
public:
    // LISTEN is in place before any request is sent, so an owner's answer cannot arrive unheard
    // between queueing and listening; each step has its own 5 s deadline, and failure throws
    // kDbUnavailable.
    Follow() {
        if (!session_.Open(In(std::chrono::seconds(5))) ||
            !session_.Exec(std::string("LISTEN ") + ptzd::kEventChannel + ";", In(std::chrono::seconds(5))))
            throw Error{kDbUnavailable, "cannot listen for the service's answers: " + session_.Error()};
    }

    // Queues `r`; its id.
    int64_t Send(const ptzd::RequestRow& r) {
        PgSession::Rows rows;
        // The queueing SQL returns the new id as its first column, so a reply without rows counts
        // as a failure even when Exec succeeds.
        if (!session_.Exec(ptzd::QueueRequestSql(r), In(std::chrono::seconds(5)), &rows) || rows.empty())
            throw Error{kDbError, "queueing the request failed: " + session_.Error()};
        return atoll(rows[0][0].c_str());
    }

    // Waits up to `ms` for what the owners report; the events in order.
    std::vector<json> Next(int ms) {
        std::vector<PgSession::Notification> notes;
        // A failed wait throws, while a wait that simply times out returns an empty list and the
        // caller's loop goes on.
        if (!session_.Wait(In(std::chrono::milliseconds(ms)), -1, &notes))
            throw Error{kDbUnavailable, "lost the database while waiting: " + session_.Error()};
        std::vector<json> events;
        for (const auto& n : notes) {
            // Parsing without exceptions turns a malformed payload into a discarded value, and
            // only objects are kept, so stray notifications on the channel are dropped without
            // error.
            json j = json::parse(n.payload, nullptr, false);
            if (j.is_object()) events.push_back(std::move(j));
        }
        return events;
    }

    // The request's row: state, result, outcome.
    Answer Row(int64_t id) {
        PgSession::Rows rows;
        // A failed query or a missing row gives an empty Answer, which IsFinalState does not treat
        // as final, so the caller keeps waiting rather than failing on one bad read.
        if (!session_.Exec("SELECT state, result, outcome FROM camera_request WHERE id = " +
                               std::to_string(id) + ";",
                           In(std::chrono::seconds(5)), &rows) ||
            rows.empty())
            return {};
        return {rows[0][0], rows[0][1], rows[0][2]};
    }

    // Answers a request nobody took as expired; false when it was taken meanwhile.
    bool Expire(int64_t id) {
        PgSession::Rows rows;
        // The condition state = 'queued' makes this a compare-and-set: if an owner took the
        // request meanwhile, no row matches, RETURNING yields nothing and the result is false, so
        // a taken request is never marked expired.
        return session_.Exec("UPDATE camera_request SET state = 'expired', result = 'no ptzpatrold "
                             "took it', updated = clock_timestamp() WHERE id = " +
                                 std::to_string(id) + " AND state = 'queued' RETURNING id;",
                             In(std::chrono::seconds(5)), &rows) &&
               !rows.empty();
    }

private:
    PgSession session_;
};

ptzd::RequestRow Request(const std::string& kind, int camId) {
    ptzd::RequestRow r;
    r.kind = kind;
    r.camId = camId;
    // The sender names this process, so an owner can tell whose request it handled.
    r.sender = "ptzpatrol " + ptzd::ProcessName();
    return r;
}

// Waits for the final answer to request `id`; with `onEvent`, the state ""
// when Ctrl-C came first.
Answer AwaitAnswer(Follow& follow, int64_t id, int camId,
                   const std::function<void(const json&)>& onEvent = {}) {
    // Both time bounds count from here; lastRead paces the row reads to at most one per second.
    const auto sent = Steady::now();
    auto lastRead = Steady::now();
    bool taken = false;
    for (;;) {
        // Each pass waits at most 200 ms, so the stop signal and the time bounds are checked about
        // five times a second even when no notification arrives.
        for (const json& e : follow.Next(200)) {
            // Any notification about this request shows that an owner has taken it; other events,
            // such as run progress, go to onEvent only.
            if (e.value("k", "") == "req" && e.value("id", int64_t{0}) == id) {
                const std::string state = e.value("state", "");
                taken = true;
                if (ptzd::IsFinalState(state))
                    return {state, e.value("result", ""), e.value("outcome", "")};
            } else if (onEvent) {
                onEvent(e);
            }
        }
        // The signal is checked after this pass's events are handled, so progress that arrived
        // with the Ctrl-C is still printed; without onEvent a Ctrl-C does not cut the wait.
        if (gStopSignal != 0 && onEvent) return {};  // the caller stops it
        // A notification missed (it cannot be, but the row says for sure).
        if (Steady::now() - lastRead > std::chrono::seconds(1)) {
            lastRead = Steady::now();
            const Answer row = follow.Row(id);
            if (ptzd::IsFinalState(row.state)) return row;
            // A row already running also counts as taken, so a lost notification cannot lead to an
            // attempt to expire a request that an owner is handling.
            taken = taken || row.state == "running";
        }
        // Expiry is attempted only for a request still queued; when Expire returns false the loop
        // continues, and the next row read finds who took it.
        if (!taken && Steady::now() - sent > kTakeBound && follow.Expire(id))
            throw Error{kServiceUnreachable, "no ptzpatrold took the request for camera " +
                                          std::to_string(camId) + " within " +
                                          std::to_string(ptzd::kRequestExpirySeconds) + " s"};
        // This bound applies only without onEvent: a run request may last as long as its run,
        // while a stop, hold or release must be answered within kTakeBound plus kAnswerBound.
        if (taken && !onEvent && Steady::now() - sent > kTakeBound + kAnswerBound)
            throw Error{kServiceUnreachable, "the owner of camera " + std::to_string(camId) +
                                          " took the request but did not answer"};
    }
}

// Being noreturn, it lets callers write a bare if before other checks.
[[noreturn]] void Refused(int camId, const std::string& result) {
    throw Error{kBusy, "camera " + std::to_string(camId) + ": " + result};
}

// A patrol as stored, without asking its camera (the owner does that).
Patrol StoredPatrol(int id) {
    const auto rows =
        Query("SELECT camId, name, stayTime FROM patrol WHERE id = " + itos(id) + ";", {"camId", "name", "stayTime"});
    if (rows.empty()) throw Error{kUnknownId, "no patrol " + std::to_string(id)};
    // Patrol is built without an id, so callers key it by the id they asked for; atoi gives 0 for
    // text that is not a number.
    Patrol patrol(atoi(rows[0][0].c_str()), rows[0][1], static_cast<unsigned int>(atoi(rows[0][2].c_str())));
    // Presets come in sequence order, so a list index matches the step index that run progress
    // reports.
    for (const auto& p : Query("SELECT position, name FROM patrol_preset WHERE patrolId = " + itos(id) +
                                   " ORDER BY sequence;",
                               {"position", "name"}))
        patrol.AddPresetToList({atoi(p[0].c_str()), p[1]});
    return patrol;
}

}  // namespace

// An instance counts as live when it was seen within two of its leases; with leaseMs 1000, seen in
// the last 2 s. Without the tables there is no service, so this returns false instead of throwing.
bool ServiceLive() {
    if (!TablesOfServices()) return false;
    return Query("SELECT count(*) AS n FROM ptz_instance WHERE seen > clock_timestamp() - 2 * leaseMs * "
                 "interval '1 millisecond';",
                 {"n"})[0][0] != "0";
}

void RefuseOwnedCamera(int camId) {
    if (!TablesOfServices()) return;
    // Only a live owner refuses: an owner row left by an instance not seen within two leases is
    // ignored, and the first live owner is the one named.
    const auto rows = Query(
        "SELECT i.id, i.name FROM camera_owner o JOIN ptz_instance i ON i.id = o.instance WHERE o.camId = " +
            itos(camId) + " AND i.seen > clock_timestamp() - 2 * i.leaseMs * interval '1 millisecond';",
        {"id", "name"});
    if (!rows.empty())
        throw Error{kBusy, "camera " + std::to_string(camId) + " is driven by ptzpatrold instance " +
                               rows[0][0] + " (" + rows[0][1] +
                               "): use 'ptzpatrol run', 'stop', 'hold' and 'release', which go through it"};
}

void NotifyChange() {
    // Best effort: the service's digest poll finds the change anyway.
    OvDBExecute(std::string("SELECT pg_notify('") + ptzd::kChangeChannel + "', '');");
}

int RunThroughService(int patrolId, const RunOptions& options) {
    const Patrol patrol = StoredPatrol(patrolId);
    LoadCamera(patrol.GetCamId());
    if (patrol.GetPresetListNum() == 0)
        throw Error{kUnknownId, "patrol " + std::to_string(patrolId) + " has no presets"};
    // Stop signals are caught before anything is queued, so that AwaitAnswer's check of
    // gStopSignal can see a Ctrl-C and this function can stop the run it started.
    CatchStopSignals();
    Follow follow;
    Watcher watcher(options.snapshotDir);
    // The id is given explicitly because StoredPatrol's Patrol carries none.
    watcher.Know(patrolId, patrol);
    // The owner's executor has counted earlier runs, so run and move numbers start from the first
    // progress seen.
    watcher.Renumber();
    ptzd::RequestRow r = Request("run", patrol.GetCamId());
    r.patrolId = patrolId;
    const int64_t id = follow.Send(r);
    // Only run events of this request are shown; "p" holds the progress as an array and "name" is
    // the camera's preset name, when the owner reports it.
    const auto onEvent = [&](const json& e) {
        if (e.value("k", "") == "run" && e.value("req", int64_t{0}) == id)
            watcher.Look(ptzd::RunProgressFromArray(e["p"]), e.value("name", ""));
    };
    const Answer answer = AwaitAnswer(follow, id, patrol.GetCamId(), onEvent);
    if (answer.state.empty()) {
        // Ctrl-C: the run this request started stops, and nothing else.
        ptzd::RequestRow stop = Request("stop", patrol.GetCamId());
        // Targeting this request's id stops only the run it started, not a run another request
        // began meanwhile.
        stop.target = id;
        follow.Send(stop);
        // Events are still passed to the watcher while waiting, so the last moves and the run's
        // end print before "stopped"; after kAnswerBound the command reports stopped anyway.
        const auto until = Steady::now() + kAnswerBound;
        while (Steady::now() < until) {
            bool ended = false;
            for (const json& e : follow.Next(100)) {
                onEvent(e);
                ended = ended || (e.value("k", "") == "req" && e.value("id", int64_t{0}) == id &&
                                  ptzd::IsFinalState(e.value("state", "")));
            }
            // The row is read on every pass as well, so an end whose notification was missed still
            // ends the wait.
            if (ended || ptzd::IsFinalState(follow.Row(id).state)) break;
        }
        Out::Emit(ClockText() + "  stopped", {{"event", "stopped"}, {"time", IsoTime()}});
        return kInterrupted;
    }
    const std::string what = "camera " + std::to_string(patrol.GetCamId()) + ": " + answer.result +
                             " (ptzpatrold, request " + std::to_string(id) + ")";
    if (answer.state == "done") return kOk;
    if (answer.state == "refused") Refused(patrol.GetCamId(), answer.result);
    if (answer.state == "stopped") throw Error{kBusy, what};
    if (answer.state == "expired") throw Error{kServiceUnreachable, what};
    // The same codes as a run in this process.
    if (answer.outcome == "camera-login") throw Error{kCameraAuth, what};
    if (answer.outcome == "camera-unreachable") throw Error{kCameraAbsent, what};
    if (answer.outcome == "load-failed") throw Error{kDbError, what};
    throw Error{kCameraRefused, what};
}

int CameraRequest(const std::string& kind, int camId, int seconds) {
    // The duration is checked before the database is touched, so a bad --for fails with kUsage
    // even where there is no database.
    if (kind == "hold" && (seconds < 1 || seconds > ptzd::kHoldMaxSeconds))
        throw Error{kUsage, "--for must be 1 to " + std::to_string(ptzd::kHoldMaxSeconds) + " seconds"};
    RequireDatabase(true);
    LoadCamera(camId);
    // Checking for a live service first avoids queueing a request that would wait the whole
    // kTakeBound for nobody.
    if (!ServiceLive())
        throw Error{kServiceUnreachable, "no ptzpatrold serves this database: '" + kind +
                                      "' goes to the camera's owner, and there is none"};
    Follow follow;
    ptzd::RequestRow r = Request(kind, camId);
    r.seconds = seconds;
    const int64_t id = follow.Send(r);
    // With no onEvent, a Ctrl-C does not end this wait and the taken-but-silent bound applies.
    const Answer answer = AwaitAnswer(follow, id, camId);
    if (answer.state == "refused") Refused(camId, answer.result);
    // Every final state but done and refused, for example expired, is reported with its state and
    // the owner's result.
    if (answer.state != "done")
        throw Error{kServiceUnreachable, "camera " + std::to_string(camId) + ": " + answer.state + ": " + answer.result};
    Out::Emit("camera " + std::to_string(camId) + ": " + answer.result,
              {{"event", kind}, {"camera", camId}, {"request", id}, {"result", answer.result}});
    return kOk;
}

int InstallationStatus() {
    RequireDatabase(true);
    if (!TablesOfServices())
        throw Error{kNoTables, "the database has no tables of ptzpatrold: run 'ptzpatrol init-db'"};
    // Liveness uses the same two-lease rule as ServiceLive, and to_json #>> '{}' renders the start
    // time as ISO text without quotes.
    const auto instances = Query(
        "SELECT id, name, to_json(started) #>> '{}' AS started, (seen > clock_timestamp() - 2 * leaseMs * "
        "interval '1 millisecond')::int AS live, (SELECT count(*) FROM camera_owner o WHERE o.instance = "
        "i.id) AS cameras FROM ptz_instance i ORDER BY id;",
        {"id", "name", "started", "live", "cameras"});
    // The LEFT JOINs keep every camera, including those with no owner, state or hold; state is
    // read only for the current owner and holds only while still in force; coalesce turns each
    // absence into "".
    const auto cameras = Query(
        "SELECT c.id, c.host, c.port, c.vendor, coalesce(i.id::text, '') AS owner, coalesce(i.name, '') AS "
        "name, coalesce(s.status, '') AS status, coalesce(to_json(h.until) #>> '{}', '') AS hold FROM camera c "
        "LEFT JOIN camera_owner o ON o.camId = c.id LEFT JOIN ptz_instance i ON i.id = o.instance LEFT JOIN "
        "camera_state s ON s.camId = c.id AND s.instance = o.instance LEFT JOIN camera_hold h ON h.camId = "
        "c.id AND h.until > clock_timestamp() ORDER BY c.id;",
        {"id", "host", "port", "vendor", "owner", "name", "status", "hold"});
    int live = 0;
    // Each "1" adds one, so live counts instances within two leases; with none, the status fails
    // even though rows exist.
    for (const auto& i : instances) live += i[3] == "1";
    if (live == 0) throw Error{kServiceUnreachable, "no ptzpatrold serves this database"};
    json out = {{"instances", json::array()}, {"cameras", json::array()}};
    for (const auto& i : instances) {
        out["instances"].push_back({{"id", atoll(i[0].c_str())},
                                    {"name", i[1]},
                                    {"started", i[2]},
                                    {"live", i[3] == "1"},
                                    {"cameras", atoi(i[4].c_str())}});
    }
    std::vector<std::vector<std::string>> table = {
        {"camera", "owner", "guard", "run", "hold until", "first", "second", "last error"}};
    for (const auto& c : cameras) {
        // The owner's status is JSON text; an empty, unparsable or non-object value becomes an
        // empty object, so the fields below can still be set.
        json s = c[6].empty() ? json::object() : json::parse(c[6], nullptr, false);
        if (!s.is_object()) s = json::object();
        s["camera"] = atoi(c[0].c_str());
        s["host"] = c[1];
        s["port"] = atoi(c[2].c_str());
        s["vendor"] = c[3];
        s["owner"] = c[4].empty() ? json(nullptr) : json{{"id", atoll(c[4].c_str())}, {"name", c[5]}};
        s["hold"] = c[7].empty() ? json(nullptr) : json{{"until", c[7]}};
        const json run = s.value("run", json::object());
        const json events = s.value("events", json::object());
        // An event input prints "-" until it is known, else its state and alarm count; for example
        // state true and 3 alarms give "on (3)".
        const auto eventText = [&](const char* which) -> std::string {
            const json e = events.value(which, json::object());
            if (!e.value("known", false)) return "-";
            return std::string(e.value("state", false) ? "on" : "off") + " (" +
                   std::to_string(e.value("alarms", 0)) + ")";
        };
        // A negative index means the run has not reached a preset yet; otherwise it is shown
        // 1-based, so index 0 of 4 prints "preset 1 of 4".
        table.push_back(
            {c[0], c[4].empty() ? "-" : c[4] + " " + c[5], s.value("guard", "-"),
             run.value("running", false)
                 ? run.value("type", "") + " patrol " + std::to_string(run.value("patrol", 0)) +
                       (run.value("index", -1) < 0 ? " starting"
                                                   : " preset " + std::to_string(run.value("index", 0) + 1) +
                                                         " of " + std::to_string(run.value("count", 0)))
                 : "-",
             c[7].empty() ? "-" : c[7], eventText("first"), eventText("second"),
             s["lastError"].is_string() ? s["lastError"].get<std::string>() : "-"});
        out["cameras"].push_back(std::move(s));
    }
    // JSON output is one object holding all instances, dead ones included; text output lists only
    // live instances, then the camera table.
    if (Out::Json()) {
        Out::Emit("", out);
    } else {
        Out::Emit(std::to_string(live) + " live ptzpatrold instance(s), " + std::to_string(cameras.size()) +
                      " camera(s)",
                  {});
        for (const auto& i : out["instances"])
            if (i["live"] == true)
                Out::Emit("instance " + std::to_string(i["id"].get<int64_t>()) + "  " +
                              i["name"].get<std::string>() + "  " + std::to_string(i["cameras"].get<int>()) +
                              " camera(s)",
                          {});
        PrintTable(table);
    }
    return kOk;
}

}  // namespace ptztool
