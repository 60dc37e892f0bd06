// One camera's event dialogue (the steps and the backoff described in
// onvif_events.h): GetSystemDateAndTime, service discovery, subscribe, pull,
// renew, unsubscribe, and starting again after a fault. Internal to the event
// sources: the hub (onvif_events.cpp) makes one session per source and drives
// it from its thread only.
#ifndef HOSTLIB_ONVIF_EVENT_SESSION_H
#define HOSTLIB_ONVIF_EVENT_SESSION_H

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hostlib/camera/onvif_events.h"
#include "hostlib/http/curl_handle.h"
#include "hostlib/http/curl_handle.h"

namespace onvif {

using Steady = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// What the hub thread and the source's users share; every field under mu.
struct EventSource::Shared {
    mutable std::mutex mu;
    EventTracker first, second;
    EventSourceStatus status;  // its first and second come from the trackers
};

// The wall clock (gettimeofday) in microseconds.
int64_t WallMicros();

inline int64_t MsUntil(Steady::time_point t, Steady::time_point now) {
    return std::chrono::duration_cast<Ms>(t - now).count();
}

// One camera's dialogue; lives on the hub thread only. Its requests are
// transfers on the hub's multi handle; the hub hands each finished one to
// OnDone and calls OnTimer once WakeAt has come while it is not Busy.
class EventSession {
public:
    using Shared = EventSource::Shared;

    EventSession(CURLM* multi, const EventSourceOptions& o, std::shared_ptr<Shared> shared,
                 std::atomic<uint64_t>* changes);
    ~EventSession();
    EventSession(const EventSession&) = delete;
    EventSession& operator=(const EventSession&) = delete;

    bool Busy() const { return step_ != Step::kNone; }
    bool Finished() const { return finished_; }
    Steady::time_point WakeAt() const { return wakeAt_; }
    int StopTimeoutMs() const { return o_.stopTimeoutMs; }

    void OnTimer();
    // The source stops: the transfer in progress is dropped, a live
    // subscription is unsubscribed, best effort.
    void Stop();
    void OnDone(CURLcode rc);

private:
    // A request's answer. kRefused: an HTTP answer that is not a good SOAP reply.
    enum class Outcome { kOk, kTransport, kRefused };
    enum class Step {
        kNone,
        kTime,
        kTimeSigned,
        kServices,
        kCapabilities,
        kUnsubscribeOld,
        kSubscribe,
        kSync,
        kPull,
        kRenew,
        kFinalUnsubscribe,
    };
    enum class Next { kBegin, kSubscribe, kPull };

    struct Subscription {
        bool live = false;
        std::string address;  // as the camera gave it
        std::string path;     // on the configured host and port
        std::string references;
        Steady::time_point expiry;
        Steady::duration granted{};
    };

    static const char* StepName(Step s);
    void Handle(Step step, Outcome outcome, const Reply& reply, const std::string& why);
    void Subscribed(Outcome outcome, const Reply& reply, const std::string& error);

    // The steps (onvif_events.h): 1, 3 and 4, 4, 6.
    void Begin();
    void Subscribe();
    void Create();
    void Pull();
    void Pulled(const Reply& reply);
    // After a fault: subscribe again, or start again after a backoff.
    void Resubscribe(const std::string& error, bool unsubscribe);
    void Fail(Outcome outcome, const std::string& error);
    Ms Backoff() const;
    void After(Ms delay, Next next);

    void SetExpiry(const Reply::Subscription& s, Steady::duration asked, bool grant);
    void SetOffset(int64_t us);
    void SetError(const std::string& error);
    void SetReachable(bool reachable);

    // The requests.
    void OnSubscription(Step step, EventCall call, const Subscription& s, int seconds,
                        int64_t timeoutMs);
    void Send(Step step, const std::string& path, const std::string& body,
              const std::string& header, const std::string& action, bool sign, int64_t timeoutMs);
    CurlEasy NewHandle();
    static size_t Collect(char* data, size_t size, size_t n, void* self);
    void Abort();

    CURLM* multi_;
    EventSourceOptions o_;
    std::shared_ptr<Shared> shared_;
    std::atomic<uint64_t>* changes_;  // the hub's

    CurlEasy curl_;  // kept with its connection between requests
    CurlSlist headers_;  // of the request in flight
    std::string post_, reply_;
    Step step_ = Step::kNone;  // the request in flight
    Steady::time_point sent_, arrived_;
    int64_t sentUs_ = 0, arrivedUs_ = 0;  // wall clock of the same moments
    int pullSeconds_ = 1;

    Next next_ = Next::kBegin;  // what the timer starts
    Steady::time_point wakeAt_ = Steady::time_point::max();
    int failures_ = 0;  // since the last good pull
    bool stopping_ = false, finished_ = false;

    std::string eventsPath_;
    int64_t offsetUs_ = 0;  // camera clock minus ours
    Subscription sub_;      // the current subscription
    Subscription old_;      // one to give back before subscribing again
};

}  // namespace onvif

#endif  // HOSTLIB_ONVIF_EVENT_SESSION_H
