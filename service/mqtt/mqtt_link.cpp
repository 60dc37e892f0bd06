// One connection to an MQTT broker on libmosquitto (see mqtt_link.h).
#include "mqtt_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <mutex>

namespace ptzd {
namespace mqtt {

namespace {

// libmosquitto's process-wide set-up, once.
void InitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

Link::Link(LinkOptions options, Callbacks callbacks)
    : options_(std::move(options)), callbacks_(std::move(callbacks)) {}

Link::~Link() {
    Stop(false);
    if (m_ != nullptr) mosquitto_destroy(m_);
}

bool Link::Start(std::string* error) {
    InitOnce();
    // A session the broker keeps: clean start off.
    m_ = mosquitto_new(options_.clientId.c_str(), false, this);
    if (m_ == nullptr) {
        *error = "cannot make an MQTT client";
        return false;
    }
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Commands, answers and acknowledgements are small packets that must go
    // at once: without this, a packet written while the one before is not
    // yet acknowledged waits for that acknowledgement (up to 40 ms).
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    if (!options_.user.empty() &&
        mosquitto_username_pw_set(m_, options_.user.c_str(),
                                  options_.password.empty() ? nullptr : options_.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        *error = "the MQTT user cannot be used";
        return false;
    }
    if (options_.broker.tls) {
        const int rc = options_.caFile.empty()
                           ? mosquitto_int_option(m_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                           : mosquitto_tls_set(m_, options_.caFile.c_str(), nullptr, nullptr,
                                               nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = "the MQTT CA file " + options_.caFile + " cannot be used: " + mosquitto_strerror(rc);
            return false;
        }
    }
    if (!options_.willTopic.empty() &&
        mosquitto_will_set(m_, options_.willTopic.c_str(), static_cast<int>(options_.willPayload.size()),
                           options_.willPayload.data(), 1, true) != MOSQ_ERR_SUCCESS) {
        *error = "the MQTT last will cannot be set";
        return false;
    }
    mosquitto_reconnect_delay_set(m_, 1, 30, true);
    mosquitto_connect_v5_callback_set(m_, &Link::OnConnect);
    mosquitto_disconnect_callback_set(m_, &Link::OnDisconnect);
    mosquitto_message_callback_set(m_, &Link::OnMessage);
    mosquitto_publish_callback_set(m_, &Link::OnPublish);
    // The broker's name is looked up, and the first connection made, on a
    // thread of the link's own: a lookup that hangs holds nothing else up.
    // A broker not there yet is no error: the network thread keeps trying
    // (a failed lookup too).
    started_ = true;
    connecting_ = std::make_shared<Connecting>();
    connector_ = std::thread([st = connecting_, m = m_, host = options_.broker.host,
                              port = options_.broker.port, keepalive = options_.keepaliveSeconds] {
        mosquitto_property* props = nullptr;
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, kSessionSeconds);
        mosquitto_connect_bind_v5(m, host.c_str(), port, keepalive, nullptr, props);
        mosquitto_property_free_all(&props);
        std::unique_lock<std::mutex> lock(st->mu);
        if (st->abandoned) {
            lock.unlock();
            mosquitto_destroy(m);  // no network thread ever ran: no callback can come
            return;
        }
        st->looping = mosquitto_loop_start(m) == MOSQ_ERR_SUCCESS;
        st->done = true;
        st->cv.notify_all();
    });
    return true;
}

void Link::Stop(bool withWill) {
    if (!started_) return;
    started_ = false;
    {
        std::unique_lock<std::mutex> lock(connecting_->mu);
        if (!connecting_->cv.wait_for(lock, std::chrono::milliseconds(kConnectWaitMs),
                                      [this] { return connecting_->done; })) {
            connecting_->abandoned = true;
            connector_.detach();
            m_ = nullptr;  // the connecting thread frees it
            return;
        }
    }
    connector_.join();
    if (!connecting_->looping) return;
    // The broker publishes the last will for a disconnect that asks for it
    // (MQTT 5, reason 4) as for a lost connection: one "offline" either way.
    if (withWill)
        mosquitto_disconnect_v5(m_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
    else
        mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    connected_ = false;
}

bool Link::Publish(const std::string& topic, const std::string& payload, bool retain, int qos) {
    if (!connected_ || (qos > 0 && outstanding_ >= kMaxOutstanding)) return false;
    if (qos > 0) ++outstanding_;
    const int rc = mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS && qos > 0) --outstanding_;
    return rc == MOSQ_ERR_SUCCESS;
}

bool Link::Subscribe(const std::string& filter, int qos) {
    return connected_ && mosquitto_subscribe(m_, nullptr, filter.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

bool Link::Unsubscribe(const std::string& filter) {
    return connected_ && mosquitto_unsubscribe(m_, nullptr, filter.c_str()) == MOSQ_ERR_SUCCESS;
}

void Link::OnConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property*) {
    Link& l = *static_cast<Link*>(self);
    if (rc != 0) return;  // refused (user, password): the thread tries again after its delay
    l.outstanding_ = 0;   // what was in flight is sent again by the library
    l.connected_ = true;
    if (l.callbacks_.connected) l.callbacks_.connected((flags & 1) != 0);
}

void Link::OnDisconnect(mosquitto*, void* self, int) {
    Link& l = *static_cast<Link*>(self);
    l.connected_ = false;
    if (l.callbacks_.disconnected) l.callbacks_.disconnected();
}

void Link::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    Link& l = *static_cast<Link*>(self);
    if (!l.callbacks_.message || m->topic == nullptr) return;
    l.callbacks_.message(m->topic,
                         std::string(static_cast<const char*>(m->payload),
                                     static_cast<size_t>(m->payloadlen > 0 ? m->payloadlen : 0)),
                         m->retain);
}

void Link::OnPublish(mosquitto*, void* self, int) {
    Link& l = *static_cast<Link*>(self);
    int n = l.outstanding_.load();
    while (n > 0 && !l.outstanding_.compare_exchange_weak(n, n - 1)) {
    }
    if (l.callbacks_.drained) l.callbacks_.drained();
}

}  // namespace mqtt
}  // namespace ptzd
