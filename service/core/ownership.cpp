// Camera ownership and requests through the database (see ownership.h).
#include "ownership.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "hostlib/db/pg_session.h"
#include "protocol/events.h"
#include "service_log.h"

namespace ptzd {

namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// The lease deadline the camera gate checks (CLOCK_BOOTTIME, microseconds).
std::atomic<int64_t> gGateDeadlineUs{0};

// Serialises every change of ownership among the instances (a transaction
// lock: released at the end of the statement batch, also when it fails).
constexpr const char* kOwnershipLock = "SELECT pg_advisory_xact_lock(7478001);";

// A statement of this thread may take this long; a renewal no longer than
// the lease has left (a late answer is useless: the gate has closed).
constexpr int kStatementMs = 1000;

Steady::time_point SteadyIn(int64_t us) { return Steady::now() + std::chrono::microseconds(us); }

std::string Join(const std::vector<int>& ids) {
    std::string out;
    for (int id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

// Ids for a log line, runs of consecutive ones as ranges: "1-4,7".
std::string Ranges(std::vector<int> ids) {
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
        out += (out.empty() ? "" : ",") + std::to_string(ids[i]) +
               (j > i ? "-" + std::to_string(ids[j]) : "");
        i = j + 1;
    }
    return out;
}

// "id:beat:leaseMs,..." as the heartbeat reads the instance table.
std::vector<InstanceBeat> ParseInstances(const std::string& text) {
    std::vector<InstanceBeat> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        InstanceBeat b;
        if (sscanf(item.c_str(), "%lld:%lld:%d", reinterpret_cast<long long*>(&b.id),
                   reinterpret_cast<long long*>(&b.beat), &b.leaseMs) == 3)
            out.push_back(b);
    }
    return out;
}

}  // namespace

int64_t Ownership::BootUs() {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool Ownership::GateOpen() { return BootUs() < gGateDeadlineUs.load(std::memory_order_acquire); }

Ownership::Ownership(const LeaseTimes& times, const std::string& name, OwnerSink* sink)
    : times_(times), name_(name), sink_(sink), lease_(times) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    info_.name = name;
}

Ownership::~Ownership() {
    if (Stop(2000) && wakeFd_ >= 0) close(wakeFd_);
}

void Ownership::Start() { thread_ = std::thread(&Ownership::Main, this); }

void Ownership::Wake() {
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // The counter is full: the thread is awake anyway.
    }
}

void Ownership::CloseGate() { gGateDeadlineUs.store(0, std::memory_order_release); }

bool Ownership::Stop(int boundMs) {
    CloseGate();  // no camera request from here on, whatever the thread is doing
    {
        std::unique_lock<std::mutex> lock(mu_);
        quit_ = true;
        info_.leased = false;
        if (!thread_.joinable()) return true;
        Wake();
        // The thread leaves within its statement's bound; past ours the
        // process goes without it (the others take the cameras when the
        // lease runs out).
        if (!exitCv_.wait_for(lock, std::chrono::milliseconds(std::max(boundMs, 0)),
                              [this] { return exited_; })) {
            thread_.detach();
            return false;
        }
    }
    thread_.join();
    return true;
}

void Ownership::Released(const std::vector<int>& cameras) {
    if (cameras.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        released_.insert(released_.end(), cameras.begin(), cameras.end());
    }
    Wake();
}

void Ownership::Answer(int64_t request, int camId, RequestState state,
                       const std::string& result, const std::string& outcome) {
    const json event = ToJson(RequestEvent{request, camId, state, result, outcome});
    std::string sql = "UPDATE camera_request SET state = " + PgSession::Literal(Name(state)) +
                      ", result = " + PgSession::Literal(result) +
                      ", outcome = " + PgSession::Literal(outcome) +
                      ", updated = clock_timestamp() WHERE id = " + std::to_string(request) +
                      ";\nSELECT pg_notify('" + kEventChannel + "', " +
                      PgSession::Literal(event.dump(-1, ' ', false, json::error_handler_t::replace)) +
                      ");";
    {
        std::lock_guard<std::mutex> lock(mu_);
        statements_.push_back(std::move(sql));
    }
    Wake();
}

void Ownership::Notify(const json& event) {
    std::string payload = event.dump(-1, ' ', false, json::error_handler_t::replace);
    if (payload.size() > 7900) return;  // NOTIFY's limit: never sent, never breaks a batch
    {
        std::lock_guard<std::mutex> lock(mu_);
        statements_.push_back("SELECT pg_notify('" + std::string(kEventChannel) + "', " +
                              PgSession::Literal(payload) + ");");
    }
    Wake();
}

namespace {

// The name of the preset at `position` of patrol `patrolId`, in SQL.
std::string PresetNameSql(int patrolId, int position) {
    return "coalesce((SELECT name FROM patrol_preset WHERE patrolId = " + std::to_string(patrolId) +
           " AND position = " + std::to_string(position) + " ORDER BY sequence LIMIT 1), '')";
}

}  // namespace

void Ownership::NotifyRun(int camId, int64_t request, const PATROL_RUN_PROGRESS& p) {
    const json event = ToJson(RunEvent{camId, request, p, ""});  // the name: added below
    {
        std::lock_guard<std::mutex> lock(mu_);
        statements_.push_back("SELECT pg_notify('" + std::string(kEventChannel) + "', (" +
                              PgSession::Literal(event.dump()) + "::jsonb || jsonb_build_object('name', " +
                              PresetNameSql(p.patrolId, p.position) + "))::text);");
    }
    Wake();
}

void Ownership::PublishState(int camId, const json& status) {
    std::string text = status.dump(-1, ' ', false, json::error_handler_t::replace);
    const json& run = status["run"];
    const std::string named =
        "jsonb_set(" + PgSession::Literal(text) + "::jsonb, '{run,presetName}', to_jsonb(" +
        (run.value("running", false) && run.value("index", -1) >= 0
             ? PresetNameSql(run.value("patrol", 0), run.value("position", 0))
             : std::string("''::text")) +
        "))";
    const json event = ToJson(CameraEvent{camId, nullptr});  // the status: added below
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (id_ == 0) return;
        std::string sql = "WITH s AS (SELECT " + named +
                          " AS status) INSERT INTO camera_state (camId, instance, status) SELECT " +
                          std::to_string(camId) + ", " + Me() +
                          ", status::text FROM s ON CONFLICT (camId) DO UPDATE SET instance = "
                          "EXCLUDED.instance, status = EXCLUDED.status, updated = clock_timestamp();";
        // The event carries the status when it fits a notification.
        if (text.size() < 7000)
            sql += "\nSELECT pg_notify('" + std::string(kEventChannel) + "', (" +
                   PgSession::Literal(event.dump()) + "::jsonb || jsonb_build_object('status', " +
                   named + "))::text);";
        states_[camId] = std::move(sql);  // a newer status replaces one not yet sent
    }
    Wake();
}

void Ownership::HoldEnded(int camId) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        statements_.push_back("DELETE FROM camera_hold WHERE camId = " + std::to_string(camId) +
                              " AND until <= clock_timestamp() + interval '1 second';");
    }
    Wake();
}

Ownership::Info Ownership::Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    Info info = info_;
    const int64_t left = gGateDeadlineUs.load() - BootUs();
    info.leased = left > 0;
    info.leaseLeftMs = left > 0 ? left / 1000 : 0;
    return info;
}

// The gate opens to the lease's deadline, but not while cameras stopped by
// a fence may still be in a call (their executors would pass a gate that a
// new lease opened).
void Ownership::OpenGate() {
    if (!fenceHolds_.load()) gGateDeadlineUs.store(lease_.DeadlineUs(), std::memory_order_release);
}

void Ownership::Stopped() {
    fenceHolds_ = false;
    Wake();
}

void Ownership::FenceNow(const char* why) {
    fenceHolds_ = true;
    gGateDeadlineUs.store(0, std::memory_order_release);
    if (fenced_) return;
    fenced_ = true;
    shedAsked_ = 0;
    Log(LOG_WARNING, "instance %lld: stops driving its %zu camera(s): %s",
        static_cast<long long>(id_), owned_.size(), why);
    sink_->Fence();
}

bool Ownership::Connect() {
    if (!session_->Open(SteadyIn(2000 * 1000)) ||
        !session_->Exec(std::string("LISTEN ") + kRequestChannel + "; LISTEN " + kChangeChannel +
                            "; LISTEN " + kOwnerChannel + ";",
                        SteadyIn(kStatementMs * 1000))) {
        std::lock_guard<std::mutex> lock(mu_);
        if (info_.error != session_->Error())
            Log(LOG_ERR, "ownership: cannot reach PostgreSQL: %s", session_->Error().c_str());
        info_.error = session_->Error();
        return false;
    }
    // Notifications sent while nobody listened are gone: look at once. The
    // beats seen before are forgotten, so an instance that has not renewed
    // yet after an outage gets its whole lease from now (later sightings
    // only delay a takeover).
    nextBeatUs_ = 0;
    watch_ = InstanceWatch();
    sink_->Reload();
    return true;
}

bool Ownership::Register() {
    PgSession::Rows rows;
    const int64_t sent = BootUs();
    if (!session_->Exec("INSERT INTO ptz_instance (name, beat, leaseMs) VALUES (" +
                            PgSession::Literal(name_) + ", 1, " + std::to_string(times_.leaseMs) +
                            ") RETURNING id;",
                        SteadyIn(kStatementMs * 1000), &rows) ||
        rows.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        info_.error = session_->Error();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        id_ = atoll(rows[0][0].c_str());
        info_.id = id_;
        info_.error.clear();
    }
    lease_.Renewed(sent);
    OpenGate();
    fenced_ = false;  // nothing held yet: nothing to adopt
    owned_.clear();
    ownedDigest_ = "0:0";
    Log(LOG_NOTICE, "instance %lld (%s) joined, lease %d ms", static_cast<long long>(id_),
        name_.c_str(), times_.leaseMs);
    return true;
}

void Ownership::Beat() {
    const int64_t sent = BootUs();
    nextBeatUs_ = sent + static_cast<int64_t>(times_.beatMs) * 1000;
    if (id_ == 0 && !Register()) return;
    const std::string me = Me();
    const std::string sql =
        "WITH me AS (UPDATE ptz_instance SET beat = beat + 1, seen = clock_timestamp() WHERE id = " +
        me +
        " RETURNING beat) SELECT (SELECT beat FROM me), (SELECT string_agg(id || ':' || beat || ':' "
        "|| leaseMs, ',' ORDER BY id) FROM ptz_instance), (SELECT count(*) FROM camera), (SELECT "
        "count(*) FROM camera c WHERE NOT EXISTS (SELECT 1 FROM camera_owner o WHERE o.camId = "
        "c.id)), (SELECT count(*) || ':' || coalesce(sum(camId), 0) FROM camera_owner WHERE "
        "instance = " +
        me +
        "), (SELECT count(*) FROM camera_request r JOIN camera_owner o ON o.camId = r.camId AND "
        "o.instance = " +
        me + " WHERE r.state = 'queued');";
    PgSession::Rows rows;
    // A renewal may take what is left of the lease: a late answer still
    // counts, from when it was sent.
    const int64_t bound = std::max<int64_t>(kStatementMs * 1000, lease_.DeadlineUs() - sent);
    if (!session_->Exec(sql, SteadyIn(std::max<int64_t>(bound, 100 * 1000)), &rows) ||
        rows.size() != 1 || rows[0].size() != 6) {
        std::lock_guard<std::mutex> lock(mu_);
        if (info_.error != session_->Error())
            Log(LOG_ERR, "ownership: lease renewal failed: %s", session_->Error().c_str());
        info_.error = session_->Error();
        return;
    }
    const std::vector<std::string>& r = rows[0];
    if (r[0].empty()) {
        // Our row is gone: the others found our beat standing still for the
        // lease and took our cameras. Whatever we drove is theirs.
        Log(LOG_WARNING, "instance %lld: taken over by the others; joining anew",
            static_cast<long long>(id_));
        lease_.Lost();
        FenceNow("the others took its cameras over");
        owned_.clear();
        std::lock_guard<std::mutex> lock(mu_);
        id_ = 0;
        info_.id = 0;
        nextBeatUs_ = 0;
        return;
    }
    lease_.Renewed(sent);
    OpenGate();
    const int64_t now = BootUs();
    watch_.Observe(ParseInstances(r[1]), now);
    if (fenced_) {
        Log(LOG_NOTICE, "instance %lld: lease renewed, drives its cameras again",
            static_cast<long long>(id_));
        AdoptMine("instance = " + me);
    } else if (r[4] != ownedDigest_) {
        // Cameras removed from the camera table take their ownership rows with them.
        PgSession::Rows mine;
        if (session_->Exec("SELECT camId FROM camera_owner WHERE instance = " + me + ";",
                           SteadyIn(kStatementMs * 1000), &mine)) {
            owned_.clear();
            for (const auto& row : mine) owned_.insert(atoi(row[0].c_str()));
            ownedDigest_ = r[4];
        }
    }
    std::map<int64_t, int64_t> dead = watch_.Dead(now);
    dead.erase(id_);
    const std::vector<int64_t> live = watch_.Live(now);
    const int cameras = atoi(r[2].c_str()), free = atoi(r[3].c_str());
    const int target = OwnTarget(live, id_, cameras);
    const int keeping = static_cast<int>(owned_.size()) - shedAsked_;
    freeSinceUs_ = free > 0 ? (freeSinceUs_ != 0 ? freeSinceUs_ : now) : 0;
    // A camera nobody takes (the shares of the others are full while one of
    // them still sheds) goes to the first live instance after a second.
    const bool stuck = freeSinceUs_ != 0 && now - freeSinceUs_ > 1000 * 1000 &&
                       !live.empty() && live.front() == id_;
    int claim = std::min(free, std::max(0, target - keeping));
    if (stuck) claim = free;
    if (!dead.empty() || claim > 0) Claim(dead.empty() ? claim : std::max(0, target - keeping), dead);
    if (keeping > target && !fenced_) {
        shedAsked_ += keeping - target;
        sink_->Shed(keeping - target);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        info_.owned = static_cast<int>(owned_.size());
        info_.live = static_cast<int>(live.size());
        info_.target = target;
        info_.error.clear();
    }
    if (atoi(r[5].c_str()) > 0 && !fenced_) TakeRequests();
}

void Ownership::Claim(int count, const std::map<int64_t, int64_t>& dead) {
    std::string sql = std::string(kOwnershipLock) + "\n";
    if (!dead.empty()) {
        std::string which;
        for (const auto& d : dead)
            which += std::string(which.empty() ? "" : " OR ") + "(id = " + std::to_string(d.first) +
                     " AND beat = " + std::to_string(d.second) + ")";
        // The run a removed instance had taken ended with it.
        sql += "UPDATE camera_request SET state = 'failed', result = 'its owner stopped during the "
               "run', updated = clock_timestamp() WHERE state = 'running' AND instance IN (SELECT id "
               "FROM ptz_instance WHERE " +
               which + ");\nDELETE FROM ptz_instance WHERE " + which + ";\nSELECT pg_notify('" +
               kOwnerChannel + "', '');\n";
    }
    sql += "INSERT INTO camera_owner (camId, instance) SELECT c.id, " + Me() +
           " FROM camera c WHERE NOT EXISTS (SELECT 1 FROM camera_owner o WHERE o.camId = c.id) AND "
           "EXISTS (SELECT 1 FROM ptz_instance WHERE id = " +
           Me() + ") ORDER BY c.id LIMIT " + std::to_string(std::max(count, 0)) + " RETURNING camId;";
    PgSession::Rows rows;
    if (!session_->Exec(sql, SteadyIn(kStatementMs * 1000), &rows)) {
        std::lock_guard<std::mutex> lock(mu_);
        info_.error = session_->Error();
        return;
    }
    for (const auto& d : dead)
        Log(LOG_WARNING, "instance %lld: its beat stood still for its lease; its cameras are free",
            static_cast<long long>(d.first));
    if (rows.empty()) return;
    std::vector<int> ids;
    for (const auto& row : rows) ids.push_back(atoi(row[0].c_str()));
    AdoptMine("camId IN (" + Join(ids) + ")");
    Log(LOG_NOTICE, "instance %lld: took camera(s) %s", static_cast<long long>(id_), Ranges(ids).c_str());
}

// Hands the owner the cameras of ours that `where` selects, with their holds.
void Ownership::AdoptMine(const std::string& where) {
    PgSession::Rows rows;
    if (!session_->Exec("SELECT o.camId, coalesce(greatest(0, ceil(extract(epoch FROM h.until - "
                        "clock_timestamp()) * 1000)), 0)::bigint FROM camera_owner o LEFT JOIN "
                        "camera_hold h ON h.camId = o.camId WHERE o.instance = " +
                            Me() + " AND o." + where + ";",
                        SteadyIn(kStatementMs * 1000), &rows)) {
        std::lock_guard<std::mutex> lock(mu_);
        info_.error = session_->Error();
        return;
    }
    std::map<int, int64_t> cameras;
    for (const auto& row : rows) {
        const int cam = atoi(row[0].c_str());
        cameras[cam] = atoll(row[1].c_str());
        owned_.insert(cam);
        Notify(ToJson(OwnerEvent{cam, id_}));
    }
    ownedDigest_.clear();  // read again at the next beat
    fenced_ = false;
    sink_->Adopt(cameras);
    TakeRequests();  // those queued for them while nobody owned them
}

void Ownership::TakeRequests() {
    const std::string me = Me();
    const std::string expired =
        "r.created < clock_timestamp() - interval '" + std::to_string(kRequestExpirySeconds) + " seconds'";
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
        "t.result, 'outcome', t.outcome)::text) FROM taken t LEFT JOIN patrol p ON p.id = "
        "t.patrolId ORDER BY t.id;";
    PgSession::Rows rows;
    if (!session_->Exec(sql, SteadyIn(kStatementMs * 1000), &rows)) {
        std::lock_guard<std::mutex> lock(mu_);
        info_.error = session_->Error();
        return;
    }
    std::vector<TakenRequest> taken;
    for (const auto& row : rows) {
        if (ParseRequestState(row[7]) != RequestState::kRunning)
            continue;  // expired: answered already
        TakenRequest t;
        t.row.id = atoll(row[0].c_str());
        t.row.camId = atoi(row[1].c_str());
        const std::optional<RequestKind> kind = ParseRequestKind(row[2]);
        if (!kind) {  // a spelling the table's CHECK should have kept out
            Answer(t.row.id, t.row.camId, RequestState::kRefused,
                   "unknown request '" + row[2] + "'");
            continue;
        }
        t.row.kind = *kind;
        t.row.patrolId = atoi(row[3].c_str());
        t.row.seconds = atoi(row[4].c_str());
        t.row.target = atoll(row[5].c_str());
        t.row.sender = row[6];
        t.patrolCamId = atoi(row[8].c_str());
        if (t.row.kind == RequestKind::kHold || t.row.kind == RequestKind::kRelease) {
            // The hold is the camera's, not the owner's: it outlives a change of owner.
            const std::string cam = std::to_string(t.row.camId);
            PgSession::Rows hold;
            const bool ok =
                t.row.kind == RequestKind::kRelease
                    ? session_->Exec("DELETE FROM camera_hold WHERE camId = " + cam + ";",
                                     SteadyIn(kStatementMs * 1000))
                : t.row.seconds < 1 || t.row.seconds > kHoldMaxSeconds
                    ? true
                    : session_->Exec(
                          "INSERT INTO camera_hold (camId, until, holder) VALUES (" + cam +
                              ", clock_timestamp() + " + std::to_string(t.row.seconds) +
                              " * interval '1 second', " + PgSession::Literal(t.row.sender) +
                              ") ON CONFLICT (camId) DO UPDATE SET until = EXCLUDED.until, holder = "
                              "EXCLUDED.holder RETURNING ceil(extract(epoch FROM until - "
                              "clock_timestamp()) * 1000)::bigint, " + IsoSql("until") + ";",
                          SteadyIn(kStatementMs * 1000), &hold);
            if (!ok) {
                Answer(t.row.id, t.row.camId, RequestState::kFailed,
                       "the hold could not be written: " + session_->Error());
                continue;
            }
            if (!hold.empty()) {
                t.holdMs = atoll(hold[0][0].c_str());
                t.holdUntil = hold[0][1];
            }
        }
        taken.push_back(std::move(t));
    }
    if (!taken.empty()) sink_->Requests(std::move(taken));
}

void Ownership::Flush() {
    for (;;) {
        // A bounded batch: ownership first, then what was reported in order,
        // then the latest status of each camera.
        std::vector<int> released;
        std::vector<std::string> batch;
        {
            std::lock_guard<std::mutex> lock(mu_);
            released.swap(released_);
            while (!statements_.empty() && batch.size() < kFlushBatch) {
                batch.push_back(std::move(statements_.front()));
                statements_.pop_front();
            }
            while (!states_.empty() && batch.size() < kFlushBatch) {
                batch.push_back(std::move(states_.begin()->second));
                states_.erase(states_.begin());
            }
        }
        if (released.empty() && batch.empty()) return;
        std::string sql;
        if (!released.empty() && id_ != 0) {
            sql += "DELETE FROM camera_owner WHERE instance = " + Me() + " AND camId IN (" +
                   Join(released) + ");\nSELECT pg_notify('" + kOwnerChannel + "', '');\n";
        }
        for (const std::string& s : batch) sql += s + "\n";
        if (!session_->Exec(sql, SteadyIn(kStatementMs * 1000))) {
            if (!session_->IsOpen()) {
                // Nothing of the batch took effect: kept for the next try (the
                // statements are idempotent, or answer a request once more).
                std::lock_guard<std::mutex> lock(mu_);
                info_.error = session_->Error();
                released_.insert(released_.begin(), released.begin(), released.end());
                statements_.insert(statements_.begin(), batch.begin(), batch.end());
                return;
            }
            // The server refused a statement: each one alone, so that one
            // bad statement never holds up the others for good.
            Log(LOG_ERR, "ownership: a report was refused: %s", session_->Error().c_str());
            if (!released.empty() && !session_->Exec(sql.substr(0, sql.find(");\n") + 3),
                                                     SteadyIn(kStatementMs * 1000)))
                released.clear();
            for (const std::string& s : batch) session_->Exec(s, SteadyIn(kStatementMs * 1000));
        }
        for (int cam : released) {
            owned_.erase(cam);
            Notify(ToJson(OwnerEvent{cam, std::nullopt}));
        }
        if (!released.empty()) {
            shedAsked_ = std::max(0, shedAsked_ - static_cast<int>(released.size()));
            ownedDigest_.clear();
            Log(LOG_NOTICE, "instance %lld: gave up camera(s) %s", static_cast<long long>(id_),
                Ranges(released).c_str());
        }
        if (BootUs() >= nextBeatUs_) return;  // the beat first, the rest after it
    }
}

void Ownership::Main() {
    PgSession session;
    session_ = &session;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (quit_) break;
        }
        int64_t now = BootUs();
        if (!fenced_ && !lease_.Valid(now)) FenceNow("its lease ran out (no renewal in time)");
        if (lease_.Valid(now)) OpenGate();  // the fence's cameras have stopped meanwhile
        if (!session.IsOpen() && !Connect()) {
            struct pollfd wake = {wakeFd_, POLLIN, 0};
            poll(&wake, 1, 500);
            uint64_t n;
            if (read(wakeFd_, &n, sizeof n) < 0) {
            }
            continue;
        }
        if (now >= nextBeatUs_) Beat();
        if (session.IsOpen()) Flush();
        if (!session.IsOpen()) continue;
        now = BootUs();
        int64_t until = nextBeatUs_;
        if (!fenced_) until = std::min(until, lease_.DeadlineUs());
        std::vector<PgSession::Notification> notes;
        if (!session.Wait(SteadyIn(std::max<int64_t>(until - now, 0)), wakeFd_, &notes)) continue;
        uint64_t n;
        if (read(wakeFd_, &n, sizeof n) < 0) {
            // Nothing was written: a notification or the time woke us.
        }
        bool take = false, reload = false;
        for (const auto& note : notes) {
            if (note.channel == kRequestChannel) take = true;
            if (note.channel == kChangeChannel) reload = true;
            if (note.channel == kOwnerChannel) nextBeatUs_ = 0;  // cameras freed: look now
        }
        if (reload) sink_->Reload();
        if (take && !fenced_ && id_ != 0) TakeRequests();
    }
    // Leaving: what the owner reported last, then the instance's row, so the
    // others take the cameras at once instead of after the lease.
    if (session.IsOpen() && id_ != 0) {
        Flush();
        session.Exec("DELETE FROM ptz_instance WHERE id = " + Me() + ";\nSELECT pg_notify('" +
                         kOwnerChannel + "', '');",
                     SteadyIn(500 * 1000));
        Log(LOG_NOTICE, "instance %lld left", static_cast<long long>(id_));
    }
    session_ = nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    exited_ = true;
    exitCv_.notify_all();
}

}  // namespace ptzd
