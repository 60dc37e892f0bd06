// One connection to an MQTT broker on libmosquitto: its own network thread
// (started, after the broker's name is looked up, by a thread of its own),
// which connects, reconnects with a backoff (1 s doubling to 30 s) and
// calls back; MQTT 5 with a session the broker keeps for kSessionSeconds
// across a lost connection, so that QoS 1 messages sent meanwhile (commands,
// events) reach it once it is back; a retained last will.
//
// Bounds: at most kMaxOutstanding QoS 1 messages published and not yet
// acknowledged (Publish refuses more: the caller keeps what it could not
// send and sends it later); nothing is queued while the connection is down.
// Callbacks run on the network thread and must return at once.
#ifndef SERVICE_MQTT_MQTT_LINK_H
#define SERVICE_MQTT_MQTT_LINK_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mqtt_words.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace ptzd {
namespace mqtt {

struct LinkOptions {
    BrokerUrl broker;
    std::string clientId;
    std::string user, password;  // password: never logged
    std::string caFile;          // mqtts: the CA certificates ("" the system's)
    std::string willTopic, willPayload;
    int keepaliveSeconds = 30;
};

class Link {
public:
    static constexpr int kMaxOutstanding = 256;
    static constexpr int kSessionSeconds = 600;
    static constexpr int kConnectWaitMs = 200;

    struct Callbacks {
        std::function<void(bool sessionKept)> connected;  // subscribe here
        std::function<void()> disconnected;
        std::function<void(const std::string& topic, const std::string& payload, bool retained)> message;
        std::function<void()> drained;  // an acknowledgement freed room to publish
    };

    Link(LinkOptions options, Callbacks callbacks);
    ~Link();  // Stop
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Starts the network thread. False: the options cannot be used (*error).
    bool Start(std::string* error);
    // Disconnects (`withWill`: the broker publishes the last will) and ends
    // the thread. Idempotent. A lookup or first connection still under way
    // after kConnectWaitMs is left to end by itself (its thread then frees
    // the client): a name server that does not answer holds up no stop.
    void Stop(bool withWill);

    // False: not connected, or kMaxOutstanding are in flight (nothing sent).
    bool Publish(const std::string& topic, const std::string& payload, bool retain, int qos = 1);
    bool Subscribe(const std::string& filter, int qos = 1);
    bool Unsubscribe(const std::string& filter);
    bool Connected() const { return connected_; }
    int Outstanding() const { return outstanding_; }

private:
    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property* props);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
    static void OnPublish(mosquitto*, void* self, int mid);

    const LinkOptions options_;
    const Callbacks callbacks_;
    // What the connecting thread and Stop share; the thread keeps it alive.
    struct Connecting {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;       // the lookup and first connection are over
        bool looping = false;    // ... and the network thread runs
        bool abandoned = false;  // Stop went on without it: it frees the client
    };

    mosquitto* m_ = nullptr;
    bool started_ = false;
    std::shared_ptr<Connecting> connecting_;
    std::thread connector_;  // looks the broker up and connects, once
    std::atomic<bool> connected_{false};
    std::atomic<int> outstanding_{0};
};

}  // namespace mqtt
}  // namespace ptzd

#endif  // SERVICE_MQTT_MQTT_LINK_H
