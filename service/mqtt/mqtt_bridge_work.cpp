// ptzpatrold on MQTT: the tables behind the topics (event sources,
// discovery, cameras deleted) and the commands' workers (see mqtt_bridge.h).
#include <syslog.h>

#include <algorithm>
#include <chrono>

#include "hostlib/db/database_config.h"
#include "mqtt_bridge.h"
#include "mqtt_discovery.h"
#include "service/api/api.h"
#include "service/api/request_body.h"
#include "service/core/service_log.h"

namespace ptzd {
namespace mqtt {

using nlohmann::json;

namespace {

std::string IdList(const std::set<int>& ids) {
    std::string list;
    for (int id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return list;
}

// Rows of `sql` (its columns named in `columns`); none when it fails.
std::vector<std::vector<std::string>> Rows(const std::string& sql,
                                           const std::vector<const char*>& columns) {
    std::vector<std::vector<std::string>> rows;
    if (HostDBQuery(sql, columns, &rows) != 0) rows.clear();
    return rows;
}

}  // namespace

// The tables behind the owned cameras' topics, read again.
void Bridge::Refresh() {
    std::set<int> owned, left;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& c : cameras_) owned.insert(c.first);
        left = left_;
    }
    std::map<std::string, std::vector<std::pair<int, int>>> topics;
    if (!owned.empty())
        for (const auto& r : Rows("SELECT id, event1Source AS e1, event2Source AS e2 FROM camera "
                                  "WHERE id IN (" + IdList(owned) + ");",
                                  {"id", "e1", "e2"}))
            for (int e = 1; e <= 2; ++e)
                if (r[e].rfind("mqtt:", 0) == 0 && r[e].size() > 5)
                    topics[r[e].substr(5)].push_back({atoi(r[0].c_str()), e});
    std::vector<std::string> gone, added;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& t : eventTopics_)
            if (topics.count(t.first) == 0) gone.push_back(t.first);
        for (const auto& t : topics)
            if (eventTopics_.count(t.first) == 0) added.push_back(t.first);
        eventTopics_ = topics;
    }
    presets_.clear();  // renamed, new data: read again
    if (!owned.empty()) LoadPresets(IdList(owned));
    for (const auto& t : gone) link_->Unsubscribe(t);
    for (const auto& t : added) link_->Subscribe(t);
    if (!settings_.discovery.empty()) Discover(owned);
    if (left.empty()) return;
    std::set<int> still;
    for (const auto& r : Rows("SELECT id FROM camera WHERE id IN (" + IdList(left) + ");", {"id"}))
        still.insert(atoi(r[0].c_str()));
    for (int id : left)
        if (still.count(id) == 0) ClearCamera(id);
    std::lock_guard<std::mutex> lock(mu_);
    for (int id : left) left_.erase(id);
}

// Each owned camera's discovery configs as the tables say now; configs of
// ours that the broker retains and that are no more go.
void Bridge::Discover(const std::set<int>& owned) {
    if (owned.empty()) return;
    std::map<int, DiscoveryCamera> cams;
    const std::string list = IdList(owned);
    for (const auto& r : Rows("SELECT id, name FROM camera WHERE id IN (" + list + ");", {"id", "name"}))
        cams[atoi(r[0].c_str())] = {atoi(r[0].c_str()), r[1], {}};
    for (const auto& r : Rows("SELECT id, camId AS cam, name FROM patrol WHERE camId IN (" + list +
                                  ") ORDER BY id;",
                              {"id", "cam", "name"})) {
        auto it = cams.find(atoi(r[1].c_str()));
        if (it != cams.end()) it->second.patrols.push_back({atoi(r[0].c_str()), r[2]});
    }
    for (const auto& c : cams) {
        const auto configs = DiscoveryConfigs(settings_.discovery, settings_.prefix, c.second, true);
        std::vector<std::string> stale;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!synced_) return;
            for (const auto& m : mirror_)
                if (DiscoveryCameraOf(settings_.discovery, settings_.prefix, m.first) == c.first &&
                    configs.count(m.first) == 0)
                    stale.push_back(m.first);
        }
        for (const auto& t : stale) PublishIfNew(t, "");
        for (const auto& t : configs) PublishIfNew(t.first, t.second);
        PublishIfNew(CameraTopic(settings_.prefix, c.first, "image"), "");  // an older image's URL
    }
}

// A camera deleted: its retained topics go, so that nothing shows it any more.
void Bridge::ClearCamera(int camId) {
    std::vector<std::string> topics;
    for (const char* leaf : {"state", "head", "image"})
        topics.push_back(CameraTopic(settings_.prefix, camId, leaf));
    if (!settings_.discovery.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& m : mirror_)
            if (DiscoveryCameraOf(settings_.discovery, settings_.prefix, m.first) == camId)
                topics.push_back(m.first);
    }
    for (const auto& t : topics) PublishIfNew(t, "");
    // Images are not mirrored (their size): cleared blind.
    if (!settings_.discovery.empty()) link_->Publish(CameraTopic(settings_.prefix, camId, "snapshot"), "", true);
}

// One camera's image at a time, fetched through the API's shared snapshots
// (a slow camera: its wait is bounded there) and published retained.
void Bridge::Snapshots() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return quit_ || !snapshots_.empty(); });
        if (quit_) return;
        const int camId = *snapshots_.begin();
        snapshots_.erase(snapshots_.begin());
        lock.unlock();
        const SnapshotCache::Image image = api_.snapshots.Get(camId);
        if (image.status == 200 && image.jpeg && image.jpeg->size() <= kMaxSnapshotBytes)
            link_->Publish(CameraTopic(settings_.prefix, camId, "snapshot"), *image.jpeg, true);
        lock.lock();
    }
}

// mu_ held: commands for cameras owned here go to the workers; others wait
// for the camera to be adopted, then are left to their owner.
void Bridge::TakeWaiting(int64_t nowUs) {
    bool took = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (cameras_.count(it->command.camId) > 0) {
            commands_.push_back(std::move(it->command));
            it = waiting_.erase(it);
            took = true;
        } else if (nowUs - it->sinceUs >= kAdoptWaitMs * 1000LL) {
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
    if (took) cv_.notify_all();
}

// Commands of one camera are served one at a time, in the order they came.
void Bridge::Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        std::deque<Command>::iterator next;
        cv_.wait(lock, [&] {
            next = std::find_if(commands_.begin(), commands_.end(),
                                [&](const Command& c) { return busy_.count(c.camId) == 0; });
            return quit_ || next != commands_.end();
        });
        if (quit_) return;
        const Command c = std::move(*next);
        commands_.erase(next);
        busy_.insert(c.camId);
        lock.unlock();
        Serve(c);
        lock.lock();
        busy_.erase(c.camId);
        cv_.notify_all();
    }
}

// One command through the HTTP API's request path; its answer published.
void Bridge::Serve(const Command& c) {
    json answer = {{"camera", c.camId}, {"command", Name(c.kind)}};
    const std::string actor = settings_.user.empty() ? "mqtt" : "mqtt:" + settings_.user;
    // Audited as the API's requests are, the actor "mqtt" (or the bridge's
    // MQTT user): the broker does not say who sent a command.
    api::Audit(c.kind == RequestKind::kRun    ? AuditAction::kRun
               : c.kind == RequestKind::kStop ? AuditAction::kStop
               : c.kind == RequestKind::kHold ? AuditAction::kHold
                                              : AuditAction::kRelease,
               c.camId);
    try {
        if (!c.error.empty()) throw ApiError(400, c.error);
        const char* schema = c.kind == RequestKind::kRun    ? "RunBody"
                             : c.kind == RequestKind::kHold ? "HoldBody"
                                                            : "EmptyBody";
        const RequestBodies::Result body = api_.bodies.Read(schema, c.body.dump(), "application/json");
        if (body.status != 0) throw ApiError(body.status, body.error);
        api::RequireCamera(c.camId);
        RequestRow r;
        r.kind = c.kind;
        r.camId = c.camId;
        if (c.kind == RequestKind::kRun) {
            r.patrolId = body.value["patrol"].get<int>();
            api::RequirePatrolOf(r.patrolId, c.camId, 404);
        }
        if (c.kind == RequestKind::kHold) r.seconds = body.value["seconds"].get<int>();
        answer["request"] = api::QueueRequest(api_, r, "mqtt", actor);
        answer["ok"] = true;
    } catch (const ApiError& e) {
        answer["ok"] = false;
        answer["status"] = e.status;
        answer["error"] = e.what();
    }
    api::FinishAudit(api_.audit, actor, answer.value("ok", false) ? 200 : answer.value("status", 500), answer.dump());
    // Answers go as QoS 1; while the broker is away, this worker waits for
    // it kAnswerWaitSeconds at most (a broker back within it gets the answer).
    const std::string topic = CameraTopic(settings_.prefix, c.camId, "answer");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerWaitSeconds);
    while (!link_->Publish(topic, answer.dump(), false)) {
        std::unique_lock<std::mutex> lock(mu_);
        if (quit_ || std::chrono::steady_clock::now() >= deadline) {
            Log(LOG_WARNING, "MQTT: the answer to a %s of camera %d was not sent: no broker for %d s",
                Name(c.kind), c.camId, kAnswerWaitSeconds);
            return;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

}  // namespace mqtt
}  // namespace ptzd
