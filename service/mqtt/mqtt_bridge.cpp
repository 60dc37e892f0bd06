// ptzpatrold on MQTT: state out, commands and events in (see mqtt_bridge.h).
#include "mqtt_bridge.h"

#include <syslog.h>

#include <chrono>

#include "mqtt_discovery.h"
#include "protocol/words.h"
#include "service/api/api.h"
#include "service/core/service_log.h"

namespace ptzd {
namespace mqtt {

using nlohmann::json;

namespace {

// The tables (event topics, names, patrols) are read again this often.
constexpr int64_t kRefreshUs = 5 * 1000 * 1000;

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Bridge::Bridge(Settings settings, std::string instanceName, ApiContext& api)
    : settings_(std::move(settings)), name_(std::move(instanceName)), api_(api) {}

Bridge::~Bridge() { Stop(); }

// Setup runs in a fixed order: the broker URL, the two prefixes and the password file are checked
// before the link or any thread exists. A false return therefore leaves nothing running, and a
// later Stop has nothing to join. The snapshot thread is started only with discovery.
bool Bridge::Start(std::string* error) {
    LinkOptions o;
    if (!ParseBrokerUrl(settings_.url, &o.broker, error)) return false;
    if (!ValidPrefix(settings_.prefix) ||
        (!settings_.discovery.empty() && !ValidPrefix(settings_.discovery))) {
        *error = "an MQTT prefix may not be empty, hold + or #, or begin or end with /";
        return false;
    }
    if (!settings_.passwordFile.empty() && !ReadPasswordFile(settings_.passwordFile, &o.password, error))
        return false;
    o.user = settings_.user;
    o.caFile = settings_.caFile;
    o.clientId = "ptzpatrold " + name_;
    // The broker publishes this will, "offline", at the instance topic if the connection is lost.
    // Connected publishes "online" there, retained.
    o.willTopic = InstanceTopic(settings_.prefix, name_);
    o.willPayload = "offline";
    Link::Callbacks cb;
    // Runs on the MQTT thread at each (re)connection. Clearing synced_ stops all publishing until
    // the retained topics are learned anew, and resync_ makes Main call Connected.
    cb.connected = [this](bool) {
        std::lock_guard<std::mutex> lock(mu_);
        synced_ = false;
        resync_ = true;
        cv_.notify_all();
    };
    cb.disconnected = [this] {
        std::lock_guard<std::mutex> lock(mu_);
        synced_ = false;
    };
    cb.message = [this](const std::string& topic, const std::string& payload, bool) {
        Message(topic, payload);
    };
    // Wakes Main once the link has room again, so changes held back by a full link go out without
    // waiting for the 100 ms tick.
    cb.drained = [this] { cv_.notify_all(); };
    link_ = std::make_unique<Link>(o, cb);
    if (!link_->Start(error)) return false;
    thread_ = std::thread(&Bridge::Main, this);
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back(&Bridge::Work, this);
    if (!settings_.discovery.empty()) snapshotter_ = std::thread(&Bridge::Snapshots, this);
    Log(LOG_NOTICE, "MQTT: broker %s:%d%s, topics under %s/", o.broker.host.c_str(), o.broker.port,
        o.broker.tls ? " (TLS)" : "", settings_.prefix.c_str());
    return true;
}

// quit_ is tested and set under mu_, so a second call returns at once. The threads are joined
// before the link stops, so none of them publishes on a stopped link.
void Bridge::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (quit_) return;
        quit_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    if (snapshotter_.joinable()) snapshotter_.join();
    if (link_) link_->Stop(true);
}

// Only the latest status is kept per camera. seq counts handovers, so PublishDirty can tell
// whether a newer status came in while it published. A camera's first status, or its removal, sets
// refresh_ so Main reads the tables for it. A null status for a camera not held here does nothing,
// not even a wakeup.
void Bridge::CameraState(int camId, const json* status) {
    std::lock_guard<std::mutex> lock(mu_);
    if (status == nullptr) {
        auto it = cameras_.find(camId);
        if (it == cameras_.end()) return;
        cameras_.erase(it);
        left_.insert(camId);
        refresh_ = true;
    } else {
        Camera& c = cameras_[camId];
        if (!c.owned) refresh_ = true;
        c.owned = true;
        c.status = *status;
        c.dirty = true;
        ++c.seq;
        left_.erase(camId);
    }
    cv_.notify_all();
}

// On the MQTT thread: what is retained, commands, events.
void Bridge::Message(const std::string& topic, const std::string& payload) {
    std::unique_lock<std::mutex> lock(mu_);
    // Only the latest mark counts. After a second connection syncMark_ is 2, so a late "1" from
    // the first connection leaves synced_ false.
    if (topic == InstanceTopic(settings_.prefix, name_) + "/sync") {
        if (payload == std::to_string(syncMark_)) synced_ = true;
        cv_.notify_all();
        return;
    }
    const auto events = eventTopics_.find(topic);
    if (events != eventTopics_.end()) {
        const std::optional<bool> active = ParseEventPayload(payload);
        // The targets are copied before unlocking because the sink calls into the service and must
        // not run under mu_.
        const std::vector<std::pair<int, int>> targets = events->second;
        lock.unlock();
        if (active && sink_)
            for (const auto& t : targets) sink_(t.first, t.second, *active);
        return;
    }
    std::optional<Command> command = ParseCommand(settings_.prefix, topic, payload);
    if (command) {
        // Queued and waiting commands share one bound. With kMaxCommands = 64 and 64 already held,
        // the next one is answered at once with status 503. That answer is not retained.
        if (commands_.size() + waiting_.size() >= kMaxCommands) {
            lock.unlock();
            const json busy = {{"camera", command->camId}, {"command", Name(command->kind)},
                               {"ok", false}, {"status", 503},
                               {"error", "too many commands at once: try again"}};
            link_->Publish(CameraTopic(settings_.prefix, command->camId, "answer"), busy.dump(), false);
            return;
        }
        // The arrival time lets TakeWaiting, run by Main on every pass, tell how long a command
        // for a camera not owned here has waited.
        waiting_.push_back({std::move(*command), NowUs()});
        cv_.notify_all();
        return;
    }
    // A retained topic of ours: what the broker holds now.
    if (payload.empty()) {
        mirror_.erase(topic);
    } else if (mirror_.size() < kMaxMirror || mirror_.count(topic) > 0) {
        mirror_[topic] = payload;
    }
}

void Bridge::Main() {
    int64_t lastRefresh = 0;
    std::unique_lock<std::mutex> lock(mu_);
    while (!quit_) {
        // Wakes at least every 100 ms, so waiting commands age and the 5 s refresh comes due even
        // without notifications.
        cv_.wait_for(lock, std::chrono::milliseconds(100));
        if (quit_) break;
        const int64_t now = NowUs();
        TakeWaiting(now);
        if (resync_) {
            resync_ = false;
            lock.unlock();
            Connected();
            lock.lock();
            // Restarts the pass so nothing is refreshed or published until the broker echoes the
            // new mark and synced_ is set.
            continue;
        }
        if (!synced_) continue;
        if (refresh_ || now - lastRefresh >= kRefreshUs) {
            refresh_ = false;
            lastRefresh = now;
            lock.unlock();
            Refresh();
            lock.lock();
        }
        lock.unlock();
        PublishDirty();
        lock.lock();
    }
}

// Subscribes, then learns what the broker retains for us: the marker
// published after the subscriptions comes back after every retained message
// they brought.
void Bridge::Connected() {
    const std::string& p = settings_.prefix;
    for (const char* leaf : {"state", "head", "image"}) link_->Subscribe(p + "/camera/+/" + leaf);
    for (const char* leaf : {"run", "stop", "hold", "release", "held"})
        link_->Subscribe(p + "/camera/+/" + leaf);
    if (!settings_.discovery.empty()) link_->Subscribe(DiscoveryFilter(settings_.discovery, p));
    std::vector<std::string> topics;
    std::string mark;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& t : eventTopics_) topics.push_back(t.first);
        mark = std::to_string(++syncMark_);
        refresh_ = true;
        for (auto& c : cameras_) c.second.dirty = true;
    }
    for (const auto& t : topics) link_->Subscribe(t);
    const std::string sync = InstanceTopic(p, name_) + "/sync";
    link_->Subscribe(sync);
    // Not retained: the mark only needs to come back once, behind the retained messages the
    // subscriptions above brought.
    link_->Publish(sync, mark, false);
    link_->Publish(InstanceTopic(p, name_), "online", true);
}

// Each owned camera's state and head, where they changed. mu_ is not held
// while a message goes out: libmosquitto's thread may be in a callback
// waiting for it.
void Bridge::PublishDirty() {
    struct Out {
        int camId;
        uint64_t seq;
        std::vector<json> heads;
        json status;
    };
    std::vector<Out> out;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const int64_t now = NowUs();
        // Track runs for every camera under mu_ and may queue head changes. Each camera is then
        // copied out, so nothing is published while mu_ is held.
        for (auto& entry : cameras_) {
            Camera& c = entry.second;
            Track(entry.first, c, now);
            if (!c.dirty && c.heads.empty()) continue;
            out.push_back({entry.first, c.seq, {c.heads.begin(), c.heads.end()}, c.status});
        }
    }
    for (const Out& o : out) {
        json head;
        for (const json& h : o.heads) {
            head = Named(o.camId, h);
            if (!PublishIfNew(CameraTopic(settings_.prefix, o.camId, "head"), head.dump()))
                return;  // the broker is away or busy: kept for later
            std::lock_guard<std::mutex> lock(mu_);
            auto it = cameras_.find(o.camId);
            // The camera left while its head was being published: the rest of its heads are
            // dropped.
            if (it == cameras_.end()) break;
            if (!it->second.heads.empty()) it->second.heads.pop_front();
            it->second.head = head;
            if (!settings_.discovery.empty() && head["state"] == "settled") {
                snapshots_.insert(o.camId);
                cv_.notify_all();
            }
        }
        std::unique_lock<std::mutex> lock(mu_);
        auto it = cameras_.find(o.camId);
        if (it == cameras_.end()) continue;
        // A camera whose head was never published gets an "unknown" head, so its state always
        // carries a head.
        if (it->second.head.is_null()) it->second.head = Named(o.camId, HeadJson("unknown", 0, "", ""));
        const std::string state = StateOf(o.status, it->second.head).dump();
        lock.unlock();
        if (!PublishIfNew(CameraTopic(settings_.prefix, o.camId, "state"), state)) return;
        lock.lock();
        it = cameras_.find(o.camId);
        // dirty is cleared only if no newer status arrived during the publish. Otherwise the next
        // pass sends the newer one.
        if (it != cameras_.end() && it->second.seq == o.seq) it->second.dirty = false;
    }
}

// mu_ not held. False: it could not be sent now.
bool Bridge::PublishIfNew(const std::string& topic, const std::string& payload) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = mirror_.find(topic);
        // A payload equal to the remembered one is not sent again. An empty payload (a delete) for
        // a topic with no retained entry has nothing to remove. Both return true.
        if (it != mirror_.end() ? it->second == payload : payload.empty()) return true;
    }
    if (!link_->Publish(topic, payload, true)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    // The mirror is updated only after a successful publish, with the same bound as in Message.
    if (payload.empty()) {
        mirror_.erase(topic);
    } else if (mirror_.size() < kMaxMirror || mirror_.count(topic) > 0) {
        mirror_[topic] = payload;
    }
    return true;
}

}  // namespace mqtt
}  // namespace ptzd
