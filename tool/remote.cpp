// ptzpatrol: requests to the camera's owner when a ptzpatrold serves the
// database (run, stop, hold, release), the refusal of an in-process guard on
// such a camera, and the status of the whole installation.
#include <time.h>

#include <chrono>
#include <thread>

#include "audit_record.h"
#include "commands.h"
#include "hostlib/db/pg_session.h"
#include "protocol/events.h"
#include "protocol/installation.h"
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

// Returns false when the database lacks the ptzpatrold tables, so callers treat such a database as
// having no service; only a failed lookup throws, as kDbError.
bool TablesOfServices() {
    bool exist = false;
    if (!ptzd::ServiceTablesExist(&exist))
        throw Error{kDbError, "database statement failed: looking for the tables of ptzpatrold"};
    return exist;
}

// The request being followed, over a session that listens to the owners.
class Follow {
public:
    // The follower opens within 5 s or the constructor throws kDbUnavailable, so every Follow that
    // exists holds an open session. Send and Next then go through that same session, which is also
    // the one that hears the owners.
    Follow() {
        std::string why;
        if (!follower_.Open(std::chrono::seconds(5), &why))
            throw Error{kDbUnavailable, "cannot listen for the service's answers: " + why};
    }

    // Queues `r`; its id.
    int64_t Send(const ptzd::RequestRow& r) {
        int64_t id = 0;
        std::string why;
        if (!follower_.Send(r, &id, &why))
            throw Error{kDbError, "queueing the request failed: " + why};
        return id;
    }

    // Waits up to `ms` for what the owners report; the events in order.
    std::vector<json> Next(int ms) {
        std::vector<json> events;
        std::string why;
        if (!follower_.Next(ms, &events, &why))
            throw Error{kDbUnavailable, "lost the database while waiting: " + why};
        return events;
    }

    // Exposed so ptzd::AwaitAnswer and a direct Row lookup can use the session that Send queued
    // on.
    ptzd::RequestFollower& Follower() { return follower_; }

private:
    ptzd::RequestFollower follower_;
};

// Only kind, camera, sender and (on an upgraded schema) actor are set here; callers fill patrolId,
// target, seconds or args themselves before Send.
ptzd::RequestRow Request(ptzd::RequestKind kind, int camId) {
    ptzd::RequestRow r;
    r.kind = kind;
    r.camId = camId;
    r.sender = "ptzpatrol " + ptzd::ProcessName();
    // Acts as the Unix user (a database not yet upgraded: as the sender).
    if (ptzd::EnsureAuditSchema()) r.actor = ptzd::UnixUserName();
    return r;
}

// Waits for the final answer to request `id`; with `onEvent`, no state
// when Ctrl-C came first.
ptzd::RequestAnswer AwaitAnswer(Follow& follow, int64_t id, int camId,
                                const std::function<void(const json&)>& onEvent = {}) {
    ptzd::AwaitOptions o;
    o.takeBound = kTakeBound;
    // A run, which passes onEvent, gets 0 rather than the 10 s kAnswerBound, plus a stop test on
    // gStopSignal. Stop, hold and release get the 10 s bound and no stop test.
    o.answerBound = onEvent ? std::chrono::milliseconds(0) : kAnswerBound;
    o.onEvent = onEvent;
    if (onEvent) o.stop = [] { return gStopSignal != 0; };  // the caller stops it
    ptzd::RequestAnswer answer;
    std::string why;
    // kFinal and kAccepted both hand back the owner's answer. kStopped returns a default answer
    // whose state is empty, which is how RunThroughService tells Ctrl-C apart. kLost, like any
    // value not listed, falls out of the switch to the throw below.
    switch (ptzd::AwaitAnswer(follow.Follower(), id, o, &answer, &why)) {
        case ptzd::AwaitEnd::kFinal:
        case ptzd::AwaitEnd::kAccepted:
            return answer;
        case ptzd::AwaitEnd::kStopped:
            return {};
        case ptzd::AwaitEnd::kNotTaken:
            throw Error{kServiceUnreachable,
                        "no ptzpatrold took the request for camera " + std::to_string(camId) +
                            " within " + std::to_string(ptzd::kRequestExpirySeconds) + " s"};
        case ptzd::AwaitEnd::kNoAnswer:
            throw Error{kServiceUnreachable, "the owner of camera " + std::to_string(camId) +
                                                 " took the request but did not answer"};
        case ptzd::AwaitEnd::kLost:
            break;
    }
    throw Error{kDbUnavailable, "lost the database while waiting: " + why};
}

// Carries the owner's own result text after the camera number, under kBusy, for every refused
// request.
[[noreturn]] void Refused(int camId, const std::string& result) {
    throw Error{kBusy, "camera " + std::to_string(camId) + ": " + result};
}

// A patrol as stored, without asking its camera (the owner does that).
Patrol StoredPatrol(int id) {
    // Fields come back as text in the listed column order: rows[0][0] is camId and rows[0][2] is
    // stayTime, read with atoi and cast to unsigned.
    const auto rows =
        Query("SELECT camId, name, stayTime FROM patrol WHERE id = " + itos(id) + ";", {"camId", "name", "stayTime"});
    if (rows.empty()) throw Error{kUnknownId, "no patrol " + std::to_string(id)};
    Patrol patrol(atoi(rows[0][0].c_str()), rows[0][1], static_cast<unsigned int>(atoi(rows[0][2].c_str())));
    // Presets are added in their stored sequence order. A patrol with no patrol_preset rows comes
    // back with zero presets, which RunThroughService rejects.
    for (const auto& p : Query("SELECT position, name FROM patrol_preset WHERE patrolId = " + itos(id) +
                                   " ORDER BY sequence;",
                               {"position", "name"}))
        patrol.AddPresetToList({atoi(p[0].c_str()), p[1]});
    return patrol;
}

}  // namespace

// Counts only balanced instances seen within two of their own leases. For example, leaseMs 3000
// means seen in the last 6 s. count(*) always yields one row, so [0][0] is present.
bool ServiceLive() {
    if (!TablesOfServices()) return false;
    return Query("SELECT count(*) AS n FROM ptz_instance WHERE balanced AND seen > clock_timestamp() - "
                 "2 * leaseMs * interval '1 millisecond';",
                 {"n"})[0][0] != "0";
}

// No tables means nothing is refused. Otherwise any owner row whose instance was seen within two
// leases blocks the camera, balanced or not, and the first such row is named.
void RefuseOwnedCamera(int camId) {
    if (!TablesOfServices()) return;
    const auto rows = Query(
        "SELECT i.id, i.name FROM camera_owner o JOIN ptz_instance i ON i.id = o.instance WHERE o.camId = " +
            itos(camId) + " AND i.seen > clock_timestamp() - 2 * i.leaseMs * interval '1 millisecond';",
        {"id", "name"});
    if (!rows.empty())
        throw Error{kBusy, "camera " + std::to_string(camId) + " is driven by ptzpatrold instance " +
                               rows[0][0] + " (" + rows[0][1] +
                               "): use 'ptzpatrol run', 'stop', 'hold' and 'release', which go through it"};
}

int RunThroughService(int patrolId, const RunOptions& options) {
    // Order matters: an unknown patrol fails before the camera is marked or loaded, and the preset
    // check comes after the camera has answered.
    const Patrol patrol = StoredPatrol(patrolId);
    MarkAuditCamera(patrol.GetCamId());
    LoadCamera(patrol.GetCamId());
    if (patrol.GetPresetListNum() == 0)
        throw Error{kUnknownId, "patrol " + std::to_string(patrolId) + " has no presets"};
    // Installed before the wait so Ctrl-C sets gStopSignal, which AwaitAnswer's stop test reads.
    CatchStopSignals();
    Follow follow;
    Watcher watcher(options.snapshotDir);
    watcher.Know(patrolId, patrol);
    watcher.Renumber();
    ptzd::RequestRow r = Request(ptzd::RequestKind::kRun, patrol.GetCamId());
    r.patrolId = patrolId;
    const int64_t id = follow.Send(r);
    // Only run events whose req equals this request's id reach the watcher; events for other
    // requests on the same channel are dropped.
    const auto onEvent = [&](const json& e) {
        const std::optional<ptzd::RunEvent> run = ptzd::ReadRunEvent(e);
        if (run && run->req == id) watcher.Look(run->progress, run->name);
    };
    const ptzd::RequestAnswer answer = AwaitAnswer(follow, id, patrol.GetCamId(), onEvent);
    // An empty state only comes from kStopped, that is, Ctrl-C during the wait.
    if (!answer.state) {
        // Ctrl-C: the run this request started stops, and nothing else.
        ptzd::RequestRow stop = Request(ptzd::RequestKind::kStop, patrol.GetCamId());
        // Targeting this request's id makes the owner stop this run rather than whatever the
        // camera is doing.
        stop.target = id;
        follow.Send(stop);
        // Polls every 100 ms for up to 10 s, still printing moves made while stopping. It leaves
        // early once the row is final; if the bound passes first, "stopped" is still printed and
        // kInterrupted returned.
        const auto until = Steady::now() + kAnswerBound;
        while (Steady::now() < until) {
            for (const json& e : follow.Next(100)) onEvent(e);
            // The row says when it ended, never a notification.
            const std::optional<ptzd::RequestState> row = follow.Follower().Row(id).state;
            if (row && ptzd::IsFinal(*row)) break;
        }
        Out::Emit(ClockText() + "  stopped", {{"event", "stopped"}, {"time", IsoTime()}});
        return kInterrupted;
    }
    const std::string what = "camera " + std::to_string(patrol.GetCamId()) + ": " + answer.result +
                             " (ptzpatrold, request " + std::to_string(id) + ")";
    // Done succeeds; refused and stopped map to kBusy and expired to kServiceUnreachable. A failed
    // run is then sorted by the owner's outcome word.
    if (answer.state == ptzd::RequestState::kDone) return kOk;
    if (answer.state == ptzd::RequestState::kRefused) Refused(patrol.GetCamId(), answer.result);
    if (answer.state == ptzd::RequestState::kStopped) throw Error{kBusy, what};
    if (answer.state == ptzd::RequestState::kExpired) throw Error{kServiceUnreachable, what};
    // The same codes as a run in this process.
    if (answer.outcome == "camera-login") throw Error{kCameraAuth, what};
    if (answer.outcome == "camera-unreachable") throw Error{kCameraAbsent, what};
    if (answer.outcome == "load-failed") throw Error{kDbError, what};
    // Any outcome other than the three words above, including an empty one, is reported as the
    // camera refusing.
    throw Error{kCameraRefused, what};
}

int CameraRequest(ptzd::RequestKind kind, int camId, int seconds) {
    // Only hold checks its seconds, before the database is touched: --for 0 fails with kUsage.
    // Stop and release pass seconds through unchecked.
    if (kind == ptzd::RequestKind::kHold && (seconds < 1 || seconds > ptzd::kHoldMaxSeconds))
        throw Error{kUsage, "--for must be 1 to " + std::to_string(ptzd::kHoldMaxSeconds) +
                                " seconds, got " + std::to_string(seconds)};
    RequireDatabase(true);
    // Any kind other than stop or hold is recorded as a release.
    MarkAudit(kind == ptzd::RequestKind::kStop   ? ptzd::AuditAction::kStop
              : kind == ptzd::RequestKind::kHold ? ptzd::AuditAction::kHold
                                                 : ptzd::AuditAction::kRelease,
              camId, kind == ptzd::RequestKind::kHold ? std::to_string(seconds) + " s" : "");
    LoadCamera(camId);
    // Unlike Run, there is no in-process fallback: without a live instance the command fails here.
    if (!ServiceLive())
        throw Error{kServiceUnreachable, "no ptzpatrold serves this database: '" +
                                             std::string(ptzd::Name(kind)) +
                                             "' goes to the camera's owner, and there is none"};
    Follow follow;
    ptzd::RequestRow r = Request(kind, camId);
    r.seconds = seconds;
    const int64_t id = follow.Send(r);
    const ptzd::RequestAnswer answer = AwaitAnswer(follow, id, camId);
    if (answer.state == ptzd::RequestState::kRefused) Refused(camId, answer.result);
    // Any state but done, including an empty or expired one, is kServiceUnreachable; a missing
    // state prints as an empty name between the colons.
    if (answer.state != ptzd::RequestState::kDone)
        throw Error{kServiceUnreachable, "camera " + std::to_string(camId) + ": " +
                                             (answer.state ? ptzd::Name(*answer.state) : "") +
                                             ": " + answer.result};
    Out::Emit("camera " + std::to_string(camId) + ": " + answer.result,
              {{"event", ptzd::Name(kind)},
               {"camera", camId},
               {"request", id},
               {"result", answer.result}});
    return kOk;
}

// Requires the tables and at least one live instance, then prints either the whole JSON object or
// a text summary.
int InstallationStatus() {
    RequireDatabase(true);
    if (!TablesOfServices())
        throw Error{kNoTables, "the database has no tables of ptzpatrold: run 'ptzpatrol init-db'"};
    json out = {{"instances", json::array()}, {"cameras", json::array()}};
    // Both lists are filled in place inside `out`; either read failing throws kDbError.
    if (!ptzd::ReadInstances(&out["instances"]) || !ptzd::ReadCameras("", &out["cameras"]))
        throw Error{kDbError, "database statement failed: reading the instances and cameras"};
    int live = 0;
    // Counts entries whose "live" field is exactly true. For example, three instances with two
    // live give 2.
    for (const json& i : out["instances"]) live += i["live"] == true;
    // Tables present but no live instance is an error, so nothing is printed at all.
    if (live == 0) throw Error{kServiceUnreachable, "no ptzpatrold serves this database"};
    // JSON output keeps dead instances in the array, while the text lines list only live ones.
    if (Out::Json()) {
        Out::Emit("", out);
    } else {
        Out::Emit(std::to_string(live) + " live ptzpatrold instance(s), " +
                      std::to_string(out["cameras"].size()) + " camera(s)",
                  {});
        for (const auto& i : out["instances"])
            if (i["live"] == true)
                Out::Emit("instance " + std::to_string(i["id"].get<int64_t>()) + "  " +
                              i["name"].get<std::string>() + "  " + std::to_string(i["cameras"].get<int>()) +
                              " camera(s)",
                          {});
        PrintCameraTable(out["cameras"]);
    }
    return kOk;
}

}  // namespace ptztool

namespace ptztool {

// Sends a request carrying free-form args, with no liveness check first, so an absent owner
// surfaces as kNotTaken after kTakeBound. An expired request maps to kServiceUnreachable and any
// other non-done state to kCameraRefused; on success, the owner's result text is returned.
std::string OwnerRequest(ptzd::RequestKind kind, int camId, const std::string& args) {
    Follow follow;
    ptzd::RequestRow r = Request(kind, camId);
    r.args = args;
    const int64_t id = follow.Send(r);
    const ptzd::RequestAnswer answer = AwaitAnswer(follow, id, camId);
    if (answer.state == ptzd::RequestState::kRefused) Refused(camId, answer.result);
    if (answer.state != ptzd::RequestState::kDone)
        throw Error{answer.state == ptzd::RequestState::kExpired ? kServiceUnreachable : kCameraRefused,
                    "camera " + std::to_string(camId) + ": " +
                        (answer.state ? ptzd::Name(*answer.state) : "") + ": " + answer.result};
    return answer.result;
}

}  // namespace ptztool
