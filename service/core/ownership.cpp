// Camera ownership and requests through the database (see ownership.h).
#include "ownership.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "ownership_times.h"
#include "protocol/events.h"
#include "service_log.h"

namespace ptzd {

namespace {

using nlohmann::json;

// The lease deadline the camera gate checks (CLOCK_BOOTTIME, microseconds).
std::atomic<int64_t> gGateDeadlineUs{0};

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

}  // namespace

bool Ownership::GateOpenAt(int64_t bootUs) {
    return bootUs < gGateDeadlineUs.load(std::memory_order_acquire);
}

bool Ownership::GateOpen() { return GateOpenAt(TheSystemClock().BootUs()); }

Ownership::Ownership(const LeaseTimes& times, const std::string& name, OwnerSink* sink,
                     CoreClock& clock, DbSession* session)
    : times_(times),
      name_(name),
      sink_(sink),
      clock_(clock),
      session_(session),
      lease_(times),
      outbox_([this] { Wake(); }) {
    if (!session_) {
        ownSession_ = std::make_unique<PgDbSession>();
        session_ = ownSession_.get();
    }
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

Ownership::Info Ownership::Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    Info info = info_;
    const int64_t left = gGateDeadlineUs.load() - clock_.BootUs();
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
    std::string why;
    if (!session_->Open(SteadyIn(2000 * 1000), &why) ||
        !session_->Exec(std::string("LISTEN ") + kRequestChannel + "; LISTEN " + kChangeChannel +
                            "; LISTEN " + kOwnerChannel + ";",
                        SteadyIn(kStatementMs * 1000), nullptr, &why)) {
        std::lock_guard<std::mutex> lock(mu_);
        if (info_.error != why) Log(LOG_ERR, "ownership: cannot reach PostgreSQL: %s", why.c_str());
        info_.error = why;
        return false;
    }
    // Notifications sent while nobody listened are gone: look at once. The
    // beats seen before are forgotten, so an instance that has not renewed
    // yet after an outage gets its whole lease from now (later sightings
    // only delay a takeover).
    nextBeatUs_ = 0;
    watch_ = InstanceWatch();
    Reconnected();
    sink_->Reload();
    return true;
}

bool Ownership::Register() {
    PgSession::Rows rows;
    const int64_t sent = clock_.BootUs();
    std::string why;
    if (!session_->Exec(RegisterSql(PgSession::Literal(name_), times_.leaseMs, true),
                        SteadyIn(kStatementMs * 1000), &rows, &why) ||
        rows.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        info_.error = why;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        id_ = atoll(rows[0][0].c_str());
        info_.id = id_;
        info_.error.clear();
    }
    outbox_.SetInstance(id_);
    lease_.Renewed(sent);
    OpenGate();
    fenced_ = false;  // nothing held yet: nothing to adopt
    owned_.clear();
    ownedDigest_ = "0:0";
    Log(LOG_NOTICE, "instance %lld (%s) joined, lease %d ms", static_cast<long long>(id_),
        name_.c_str(), times_.leaseMs);
    return true;
}

void Ownership::Failed(const std::string& why) {
    std::lock_guard<std::mutex> lock(mu_);
    info_.error = why;
}

void Ownership::Beat() {
    const int64_t sent = clock_.BootUs();
    nextBeatUs_ = sent + static_cast<int64_t>(times_.beatMs) * 1000;
    if (id_ == 0 && !Register()) return;
    BeatRow row;
    if (!ReadBeat(sent, &row)) return;
    if (!row.mine) return TakenOver();
    lease_.Renewed(sent);
    OpenGate();
    const int64_t now = clock_.BootUs();
    watch_.Observe(ParseInstances(row.instances), now);
    if (fenced_) {
        Log(LOG_NOTICE, "instance %lld: lease renewed, drives its cameras again",
            static_cast<long long>(id_));
        AdoptMine("instance = " + Me());
    } else if (row.ownedDigest != ownedDigest_ && !ReadOwned(row)) {
        return;  // fenced: nothing claimed before its cameras are taken back
    }
    Balance(row, now);
    if (row.queued > 0 && !fenced_) TakeRequests();
}

// Renews the lease (the statement raises the beat) and reads the tables.
bool Ownership::ReadBeat(int64_t sent, BeatRow* out) {
    const std::string me = Me();
    const std::string sql =
        "WITH me AS (UPDATE ptz_instance SET beat = beat + 1, seen = clock_timestamp() WHERE id = " +
        me + " AND name = " + PgSession::Literal(name_) +  // an id a promoted standby gave anew
        " RETURNING beat) SELECT (SELECT beat FROM me), (SELECT " + InstancesSql() +
        " FROM ptz_instance), (SELECT count(*) FROM camera c WHERE NOT EXISTS (SELECT 1 FROM "
        "camera_owner o JOIN ptz_instance i ON i.id = o.instance WHERE o.camId = c.id AND NOT "
        "i.balanced)), (SELECT "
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
    std::string why;
    if (!session_->Exec(sql, SteadyIn(std::max<int64_t>(bound, 100 * 1000)), &rows, &why) ||
        rows.size() != 1 || rows[0].size() != 6) {
        std::lock_guard<std::mutex> lock(mu_);
        if (info_.error != why) Log(LOG_ERR, "ownership: lease renewal failed: %s", why.c_str());
        info_.error = why;
        return false;
    }
    const std::vector<std::string>& r = rows[0];
    out->mine = !r[0].empty();
    out->instances = r[1];
    out->cameras = atoi(r[2].c_str());
    out->free = atoi(r[3].c_str());
    out->ownedDigest = r[4];
    out->queued = atoi(r[5].c_str());
    return true;
}

// Our row is gone: the others found our beat standing still for the lease
// and took our cameras. Whatever we drove is theirs.
void Ownership::TakenOver() {
    Log(LOG_WARNING, "instance %lld: taken over by the others; joining anew",
        static_cast<long long>(id_));
    lease_.Lost();
    FenceNow("the others took its cameras over");
    owned_.clear();
    outbox_.SetInstance(0);
    std::lock_guard<std::mutex> lock(mu_);
    id_ = 0;
    info_.id = 0;
    nextBeatUs_ = 0;
}

// Removes the instances found dead, claims up to the share and sheds beyond it.
void Ownership::Balance(const BeatRow& row, int64_t now) {
    std::map<int64_t, int64_t> dead = watch_.Dead(now);
    dead.erase(id_);
    const std::vector<int64_t> live = watch_.Live(now);
    freeSinceUs_ = FreeSince(freeSinceUs_, row.free, now);
    ShareSeen seen;
    seen.cameras = row.cameras;
    seen.free = ClaimsHeldOff(ParseInstances(row.instances), now) ? 0 : row.free;
    seen.keeping = static_cast<int>(owned_.size()) - shedAsked_;
    seen.dead = !dead.empty();
    seen.freeSinceUs = freeSinceUs_;
    const SharePlan plan = PlanShare(live, id_, seen, now);
    if (!dead.empty() || plan.claim > 0) Claim(plan.claim, dead);
    if (plan.shed > 0 && !fenced_) {
        shedAsked_ += plan.shed;
        sink_->Shed(plan.shed);
    }
    std::lock_guard<std::mutex> lock(mu_);
    info_.owned = static_cast<int>(owned_.size());
    info_.live = static_cast<int>(live.size());
    info_.target = plan.target;
    info_.error.clear();
}

void Ownership::Claim(int count, const std::map<int64_t, int64_t>& dead) {
    std::string sql = std::string(kOwnershipLock) + "\n";
    sql += RemoveDeadSql(dead);
    sql += "INSERT INTO camera_owner (camId, instance) SELECT c.id, " + Me() +
           " FROM camera c WHERE NOT EXISTS (SELECT 1 FROM camera_owner o WHERE o.camId = c.id) AND "
           "EXISTS (SELECT 1 FROM ptz_instance WHERE id = " +
           Me() + ") ORDER BY c.id LIMIT " + std::to_string(std::max(count, 0)) + " RETURNING camId;";
    PgSession::Rows rows;
    std::string why;
    if (!session_->Exec(sql, SteadyIn(kStatementMs * 1000), &rows, &why)) return Failed(why);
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
    std::string why;
    if (!session_->Exec("SELECT o.camId, coalesce(greatest(0, ceil(extract(epoch FROM h.until - "
                        "clock_timestamp()) * 1000)), 0)::bigint FROM camera_owner o LEFT JOIN "
                        "camera_hold h ON h.camId = o.camId WHERE o.instance = " +
                            Me() + " AND o." + where + ";",
                        SteadyIn(kStatementMs * 1000), &rows, &why))
        return Failed(why);
    std::map<int, int64_t> cameras;
    for (const auto& row : rows) {
        const int cam = atoi(row[0].c_str());
        cameras[cam] = atoll(row[1].c_str());
        owned_.insert(cam);
        Notify(ToJson(OwnerEvent{cam, id_}));
    }
    if (fenced_) FailStaleRuns();
    ownedDigest_.clear();  // read again at the next beat
    fenced_ = false;
    sink_->Adopt(cameras);
    TakeRequests();  // those queued for them while nobody owned them
}

void Ownership::Flush() {
    for (;;) {
        // A bounded batch: ownership first, then what was reported in order,
        // then the latest status of each camera.
        Outbox::Batch batch = outbox_.Take();
        if (batch.Empty()) return;
        if (!SendBatch(&batch)) return;
        ForgetReleased(batch.released);
        if (clock_.BootUs() >= nextBeatUs_) return;  // the beat first, the rest after it
    }
}

// Sends a batch; false: the connection broke and nothing of it took effect
// (it is kept for the next try). The released cameras that stay so are left
// in the batch.
bool Ownership::SendBatch(Outbox::Batch* b) {
    std::vector<int>& released = b->released;
    std::string sql;
    if (!released.empty() && id_ != 0) {
        sql += "DELETE FROM camera_owner WHERE instance = " + Me() + " AND camId IN (" +
               Join(released) + ");\nSELECT pg_notify('" + kOwnerChannel + "', '');\n";
    }
    for (const std::string& s : b->statements) sql += s + "\n";
    std::string why;
    if (session_->Exec(sql, SteadyIn(kStatementMs * 1000), nullptr, &why)) return true;
    if (!session_->IsOpen()) {
        // Nothing of the batch took effect: kept for the next try (the
        // statements are idempotent, or answer a request once more).
        Failed(why);
        outbox_.PutBack(std::move(*b));
        return false;
    }
    // The server refused a statement: each one alone, so that one
    // bad statement never holds up the others for good.
    Log(LOG_ERR, "ownership: a report was refused: %s", why.c_str());
    if (!released.empty() && !session_->Exec(sql.substr(0, sql.find(");\n") + 3),
                                             SteadyIn(kStatementMs * 1000)))
        released.clear();
    for (const std::string& s : b->statements) session_->Exec(s, SteadyIn(kStatementMs * 1000));
    return true;
}

// Cameras whose ownership rows went: no longer ours.
void Ownership::ForgetReleased(const std::vector<int>& released) {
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
}

void Ownership::WaitForWake(int ms) {
    struct pollfd wake = {wakeFd_, POLLIN, 0};
    poll(&wake, 1, ms);
    uint64_t n;
    if (read(wakeFd_, &n, sizeof n) < 0) {
        // Nothing was written: the time woke us.
    }
}

bool Ownership::Turn() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (quit_) return false;
    }
    int64_t now = clock_.BootUs();
    if (!fenced_ && !lease_.Valid(now)) FenceNow("its lease ran out (no renewal in time)");
    if (lease_.Valid(now)) OpenGate();  // the fence's cameras have stopped meanwhile
    if (!session_->IsOpen() && !Connect()) {
        WaitForWake(500);
        return true;
    }
    if (now >= nextBeatUs_) Beat();
    if (session_->IsOpen()) Flush();
    if (!session_->IsOpen()) return true;
    now = clock_.BootUs();
    int64_t until = nextBeatUs_;
    if (!fenced_) until = std::min(until, lease_.DeadlineUs());
    std::vector<DbSession::Notification> notes;
    if (!session_->Wait(SteadyIn(std::max<int64_t>(until - now, 0)), wakeFd_, &notes)) return true;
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
    return true;
}

void Ownership::Main() {
    while (Turn()) {
    }
    // Leaving: what the owner reported last, then the instance's row, so the
    // others take the cameras at once instead of after the lease.
    if (session_->IsOpen() && id_ != 0) {
        Flush();
        session_->Exec(LeaveSql(id_), SteadyIn(500 * 1000));
        Log(LOG_NOTICE, "instance %lld left", static_cast<long long>(id_));
    }
    std::lock_guard<std::mutex> lock(mu_);
    exited_ = true;
    exitCv_.notify_all();
}

}  // namespace ptzd
