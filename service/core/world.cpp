// Reading the cameras and schedules (see world.h).
#include "world.h"

#include <stdlib.h>
#include <syslog.h>

#include <algorithm>

#include "host/database.h"
#include "hostlib/db/camera_records.h"
#include "hostlib/db/database_config.h"
#include "protocol/change.h"
#include "service_log.h"

namespace ptzd {

namespace {

// Each camera's park, manual hold and arrival limit (a database without
// those columns yet: the defaults).
void ReadHeadSettings(World* world) {
    std::vector<std::vector<std::string>> rows;
    // The columns are read through to_jsonb, so a column the table lacks comes back null and
    // coalesce supplies the default instead of the query failing. If the query does fail, no head
    // settings are taken from it.
    if (HostDBQuery("SELECT id, coalesce(to_jsonb(c) ->> 'parkposition', '0'), coalesce(to_jsonb(c) "
                    "->> 'parkafter', '300'), coalesce(to_jsonb(c) ->> 'manualhold', '60'), "
                    "coalesce(to_jsonb(c) ->> 'arrivallimit', '10') FROM camera c;",
                    {"id", "park", "after", "manual", "arrival"}, &rows) != 0)
        return;
    for (const auto& r : rows) {
        // A row for a camera that LoadWorld did not read is skipped.
        auto c = world->cameras.find(atoi(r[0].c_str()));
        if (c == world->cameras.end()) continue;
        // The values are assigned in the query's column order (park, after, manual, arrival),
        // which must match the order of the head's members.
        c->second.head = {atoi(r[1].c_str()), atoi(r[2].c_str()), atoi(r[3].c_str()), atoi(r[4].c_str())};
    }
}

}  // namespace

bool LoadWorld(World* world) {
    std::vector<GuardScheduleEntry> entries;
    std::vector<CameraRecord> cameras;
    std::vector<std::vector<std::string>> patrols;
    // The patrol query reads only patrols that some schedule entry names. If any of the three
    // reads fails, the function returns false before `world` is touched.
    if (GuardScheduleLoad(0, &entries) != 0 || HostCameraRecordsRead("", &cameras) != 0 ||
        HostDBQuery(
            "SELECT id, camId FROM patrol WHERE id IN (SELECT patrolId FROM guard_schedule);",
            {"id", "camId"}, &patrols) != 0)
        return false;
    // The world is cleared only after all reads have succeeded.
    world->cameras.clear();
    world->problems.clear();
    for (const CameraRecord& r : cameras) {
        World::Camera& c = world->cameras[r.settings.id];
        c.record = r.settings;
        // The record's error is shown as the camera's problem; any entry problems found below are
        // appended after it with "; ".
        if (!r.error.empty()) c.recordError = c.problem = "camera record: " + r.error;
    }
    ReadHeadSettings(world);
    std::map<int, int> patrolCamera;
    for (const auto& r : patrols) patrolCamera[atoi(r[0].c_str())] = atoi(r[1].c_str());

    for (const GuardScheduleEntry& e : entries) {
        auto camera = world->cameras.find(e.camId);
        if (camera == world->cameras.end()) {
            // The problem is listed once, however many entries name the same missing camera. For
            // example, three entries on camera 9 give a single "camera 9 has no camera record".
            const std::string p = "camera " + std::to_string(e.camId) + " has no camera record";
            if (std::find(world->problems.begin(), world->problems.end(), p) ==
                world->problems.end())
                world->problems.push_back(p);
            continue;
        }
        World::Camera& c = camera->second;
        auto owner = patrolCamera.find(e.patrolId);
        // For example, entry 4 on camera 2, whose patrol 7 belongs to camera 3, becomes "entry 4
        // left out: patrol 7 is of camera 3".
        if (owner == patrolCamera.end() || owner->second != e.camId) {
            // The executor would move the patrol's own camera: never another's.
            if (!c.problem.empty()) c.problem += "; ";
            c.problem += "entry " + std::to_string(e.id) + " left out: " +
                         (owner == patrolCamera.end()
                              ? "no patrol " + std::to_string(e.patrolId)
                              : "patrol " + std::to_string(e.patrolId) + " is of camera " +
                                    std::to_string(owner->second));
            continue;
        }
        c.entries.push_back(e);
    }
    return true;
}

WorldReader::~WorldReader() { Stop(std::chrono::steady_clock::now() + std::chrono::seconds(20)); }

void WorldReader::Start() {
    // Without this, Stop after a restart could pass its wait on the done_ left by the previous
    // Main.
    done_ = false;  // before the thread runs
    thread_ = std::thread(&WorldReader::Main, this);
}

void WorldReader::Reload() {
    std::lock_guard<std::mutex> lock(mu_);
    reload_ = true;
    wake_.notify_all();
}

std::unique_ptr<World> WorldReader::Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Moving out leaves fresh_ null, so each reading is handed over once. A reading not yet taken
    // is replaced by the next one.
    return std::move(fresh_);
}

void WorldReader::Put(std::unique_ptr<World> world) {
    std::lock_guard<std::mutex> lock(mu_);
    fresh_ = std::move(world);
}

WorldReader::Info WorldReader::Snapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    return info_;
}

bool WorldReader::Stop(std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock<std::mutex> lock(mu_);
        quit_ = true;
        wake_.notify_all();
        // If Main has not finished by the deadline, the thread is detached and Stop returns false.
        // Otherwise Stop joins the thread and returns true.
        if (!wake_.wait_until(lock, deadline, [this] { return done_; })) {
            if (thread_.joinable()) thread_.detach();
            return false;
        }
    }
    if (thread_.joinable()) thread_.join();
    return true;
}

void WorldReader::Main() {
    // The fingerprint is empty until the first successful read, so that first reading is never
    // announced as a change.
    std::string fingerprint;
    bool failing = false;
    std::unique_lock<std::mutex> lock(mu_);
    while (!quit_) {
        // reload_ is read and cleared under the lock. A Reload arriving during the read sets it
        // again and causes another pass at once.
        const bool asked = reload_;  // SIGHUP, or a change announced on ptz_change
        reload_ = false;
        lock.unlock();
        tzset();  // the host's zone may have been changed
        std::string now, error;
        auto world = std::make_unique<World>();
        // Keys read again (SIGHUP) may open what did not open before.
        const bool looked = GuardScheduleFingerprint(&now) == 0;
        // Adding the keys generation makes the fingerprint change when the keys are read again,
        // even if the tables did not change.
        if (looked) now += "|" + std::to_string(HostCameraKeysGeneration());
        if (!looked) {
            std::string where, why;
            error = HostDBCheck(&where, &why) != 0
                        ? "cannot reach PostgreSQL at " + where + ": " + why
                        : "the tables cannot be read (run 'ptzpatrol init-db')";
        } else if (now != fingerprint && !LoadWorld(world.get())) {
            error = "reading the cameras and schedules failed";
        }
        // Only the first failure and the first recovery are logged, not every poll.
        if (!error.empty() && !failing) Log(LOG_ERR, "tables: %s", error.c_str());
        if (error.empty() && failing) Log(LOG_NOTICE, "tables: read again");
        failing = !error.empty();
        if (error.empty() && now != fingerprint) {
            for (const std::string& p : world->problems) Log(LOG_WARNING, "%s", p.c_str());
            // Found by the poll, announced by no one: another program wrote
            // the tables. The consoles read the cameras and schedules again.
            if (!asked && !fingerprint.empty())
                for (const char* kind : {"camera", "schedule"}) NotifyChange({kind, 0, 0, "set"});
        }
        lock.lock();
        info_.error = error;
        if (error.empty()) {
            // readAt marks the last successful check, even when nothing changed.
            info_.readAt = time(nullptr);
            if (now != fingerprint) {
                fingerprint = now;
                fresh_ = std::move(world);
            }
        }
        // The wait lasts pollSeconds_ unless Reload or Stop wakes it early.
        wake_.wait_for(lock, std::chrono::seconds(pollSeconds_), [this] { return quit_ || reload_; });
    }
    // The lock is held here, so Stop's wait sees done_ set.
    done_ = true;
    wake_.notify_all();
}

}  // namespace ptzd
