// ptzpatrold on MQTT (README "MQTT"): the state of the cameras this
// instance owns out, commands in, events from topics, Home Assistant
// discovery. Topics and payloads: mqtt_words.h; discovery: mqtt_discovery.h.
//
// Only the owner of a camera publishes for it, from the statuses the service
// loop hands over (Service::SetStateTap, on change only): the loop's call
// stores the latest status of the camera and returns, so a slow or dead
// broker never holds a camera up. The bridge's thread publishes each
// camera's retained state and head when they differ from what the broker
// retains: it subscribes to those topics and learns what is retained before
// it publishes anything, so a new owner (at start, after a failover)
// republishes only what changed, and the same state is never sent twice.
//
// Commands (QoS 1) reach every instance; the camera's owner serves each
// through the HTTP API's request path (api::QueueRequest: same checks, same
// refusals) and answers at PREFIX/camera/<id>/answer. A command for a camera
// not owned here waits kAdoptWaitMs for the camera to be adopted (a
// failover under way), then is left to its owner. Event topics of the owned
// cameras (event1Source/event2Source 'mqtt:TOPIC') call the event sink.
//
// The head topic follows the head board: every change in order (a move whose
// "moving" came and went between two reads is published as "moving" then
// "settled"), named as the camera's patrols name the preset, with the
// preset's data (preset_data) when settled.
//
// With discovery, a camera settled at a preset has its snapshot (the JPEG
// through the API's shared snapshots) published retained at
// PREFIX/camera/<id>/snapshot for the image entity: one fetch at a time on a
// thread of its own, one wanted per camera, an image over kMaxSnapshotBytes
// left out.
//
// Bounds: one status per owned camera (coalesced), at most kMaxHeads head
// changes waiting per camera (the oldest go); at most kMaxCommands
// commands waiting (one more is answered "busy"), served by kWorkers
// threads; at most kMaxMirror retained topics remembered; at most
// Link::kMaxOutstanding messages in flight (the rest waits, coalesced, for
// the broker).
#ifndef SERVICE_MQTT_MQTT_BRIDGE_H
#define SERVICE_MQTT_MQTT_BRIDGE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_link.h"
#include "mqtt_words.h"

namespace CLI {
class App;
}

namespace ptzd {

struct ApiContext;

namespace mqtt {

struct Settings {
    std::string url;  // "" no MQTT
    std::string user, passwordFile, caFile;
    std::string prefix = "ptzpatrol";
    std::string discovery;  // "" no discovery, else its prefix
};
// The options --mqtt, --mqtt-user, --mqtt-password-file, --mqtt-ca-file,
// --mqtt-prefix, --mqtt-discovery [PREFIX].
void DeclareOptions(CLI::App& app, Settings& s);
// After parsing: --mqtt-discovery without its prefix is "homeassistant".
void FinishOptions(const CLI::App& app, Settings& s);

// Whether `path` is a file only its owner may read or write; its first line
// (the password) in *password. False: *error says why.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

class Bridge {
public:
    static constexpr size_t kMaxCommands = 64;
    static constexpr int kWorkers = 2;
    static constexpr size_t kMaxMirror = 1 << 16;
    static constexpr int kAdoptWaitMs = 5000;
    static constexpr int kAnswerWaitSeconds = 60;
    static constexpr size_t kMaxHeads = 8;
    static constexpr size_t kMaxSnapshotBytes = 512 * 1024;
    using EventSink = std::function<void(int camId, int event, bool active)>;

    Bridge(Settings settings, std::string instanceName, ApiContext& api);
    ~Bridge();  // Stop
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Set before Start: called with each event topic's payload that means on
    // or off, on the MQTT thread (it must return at once).
    void SetEventSink(EventSink sink) { sink_ = std::move(sink); }
    // False: the settings cannot be used (*error says why).
    bool Start(std::string* error);
    // Says "offline", disconnects and ends the threads. Idempotent.
    void Stop();

    // The service loop's tap: a camera's status, or null once it left.
    void CameraState(int camId, const nlohmann::json* status);

private:
    struct Camera {
        nlohmann::json status;
        bool owned = false;
        bool dirty = false;
        uint64_t seq = 0;        // statuses handed over
        uint64_t trackedSeq = 0;  // the status Track read last
        bool boardSeen = false;
        unsigned boardChanges = 0;  // the head board's change count as last read
        int moves = -1;          // the run's moves when last seen
        int64_t moveUs = 0;      // when the latest move was seen (no head reported)
        std::deque<nlohmann::json> heads;  // changes of the head not yet published
        nlohmann::json head;     // the head as published
    };
    struct Waiting {
        Command command;
        int64_t sinceUs;
    };

    void Main();
    void Connected();
    void Message(const std::string& topic, const std::string& payload);
    void PublishDirty();  // these three: mu_ not held
    void Track(int camId, Camera& c, int64_t nowUs);
    nlohmann::json Named(int camId, const nlohmann::json& head);
    void LoadPresets(const std::string& ids);
    void Refresh();
    void Discover(const std::set<int>& owned);
    void ClearCamera(int camId);
    bool PublishIfNew(const std::string& topic, const std::string& payload);
    void Work();
    void Serve(const Command& c);
    void Snapshots();
    void TakeWaiting(int64_t nowUs);

    const Settings settings_;
    const std::string name_;
    ApiContext& api_;
    EventSink sink_;
    std::unique_ptr<Link> link_;
    // The owned cameras' preset names by (camera, position) ("" none): read
    // with the tables, a preset missing looked up once. The bridge thread's.
    std::map<std::pair<int, int>, std::string> presets_;

    std::mutex mu_;  // guards what follows
    std::condition_variable cv_;
    std::map<int, Camera> cameras_;
    std::set<int> left_;                     // left this instance: cleared when deleted
    std::map<std::string, std::string> mirror_;  // retained topic -> payload
    std::map<std::string, std::vector<std::pair<int, int>>> eventTopics_;  // -> (camera, event)
    std::deque<Command> commands_;           // for the workers
    std::set<int> busy_;                     // cameras a worker serves a command of
    std::vector<Waiting> waiting_;           // for cameras not (yet) owned here
    std::set<int> snapshots_;                // settled cameras whose image is wanted
    bool synced_ = false;   // the retained topics were read since the connection
    bool resync_ = false;   // the bridge thread subscribes and syncs anew
    bool refresh_ = true;   // owned cameras changed: read the tables again
    bool quit_ = false;
    uint64_t syncMark_ = 0;

    std::thread thread_;
    std::vector<std::thread> workers_;
    std::thread snapshotter_;  // with discovery: Snapshots
};

}  // namespace mqtt
}  // namespace ptzd

#endif  // SERVICE_MQTT_MQTT_BRIDGE_H
