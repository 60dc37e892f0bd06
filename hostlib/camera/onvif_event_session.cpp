// One camera's event dialogue, driven by the hub thread (see
// onvif_event_session.h and, for the steps, onvif_events.h).
#include "hostlib/camera/onvif_event_session.h"

#include <sys/random.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "hostlib/camera/camera_gate.h"
#include "hostlib/http/camera_link.h"
#include "hostlib/http/curl_options.h"

namespace onvif {
namespace {

// Cap on the bytes collected from one reply body. Collect stops the transfer when a chunk would
// pass it, and OnDone then reports the step as refused.
constexpr size_t kMaxReply = 128 * 1024;
// Passed as MessageLimit with every request on a subscription. EventBody only puts it into
// PullMessages.
constexpr int kMessageLimit = 32;
// Upper bound on the connect phase. Send lowers it further when the whole request timeout is
// shorter.
constexpr long kConnectTimeoutMs = 3000;
constexpr int64_t kPullSlackMs = 5000;           // HTTP timeout of a pull beyond its own
constexpr int64_t kOffsetToleranceUs = 2000000;  // clock offset refreshed beyond this
// Floor for a subscription's granted term as used for renewal. Renewal comes at half the term, so
// renewals come at most once a second.
constexpr int64_t kMinGrantedMs = 2000;

}  // namespace

// Wall-clock time in microseconds, used wherever times are set against the camera's UTC clock.
// Scheduling uses the steady clock instead, so steps of the wall clock do not move timers.
int64_t WallMicros() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

EventSession::EventSession(CURLM* multi, const EventSourceOptions& o,
                           std::shared_ptr<Shared> shared, std::atomic<uint64_t>* changes)
    : multi_(multi), o_(o), shared_(std::move(shared)), changes_(changes) {
    // Options are clamped so later arithmetic holds. A term of at least 2 s leaves a positive
    // half-term for renewal, and pulls last at least 1 s. The backoff range is never empty or
    // inverted, and calls get at least 100 ms.
    o_.subscriptionSeconds = std::max(o_.subscriptionSeconds, 2);
    o_.pullSeconds = std::max(o_.pullSeconds, 1);
    o_.retryMinMs = std::max(o_.retryMinMs, 1);
    o_.retryMaxMs = std::max(o_.retryMaxMs, o_.retryMinMs);
    o_.callTimeoutMs = std::max(o_.callTimeoutMs, 100);
    o_.stopTimeoutMs = std::max(o_.stopTimeoutMs, 1);
    wakeAt_ = Steady::now();  // the first timer begins the dialogue
}

EventSession::~EventSession() {
    Abort();  // off the multi handle before the holder cleans it up
}

void EventSession::OnTimer() {
    // Cleared first so the timer does not fire again. The step called next either sends a request,
    // and the session is Busy until it ends, or sets a new time through After.
    wakeAt_ = Steady::time_point::max();
    switch (next_) {
        case Next::kBegin:
            return Begin();
        case Next::kSubscribe:
            return Subscribe();
        case Next::kPull:
            return Pull();
    }
}

void EventSession::Stop() {
    // Repeated calls do nothing; the first one decides whether a final Unsubscribe is sent.
    if (stopping_) return;
    stopping_ = true;
    // Dropping the transfer in flight first means its OnDone never comes, and the easy handle is
    // free for the Unsubscribe.
    Abort();
    wakeAt_ = Steady::time_point::max();
    {
        // Both trackers are emptied under the lock shared with the source's users, and the change
        // counter then tells the hub that something moved.
        std::lock_guard<std::mutex> lock(shared_->mu);
        shared_->first.Clear();
        shared_->second.Clear();
        shared_->status.subscribed = false;
    }
    ++*changes_;
    // The subscription is marked dead before the request goes out, so it is never given back
    // twice. Its answer, or the failure to send it, reaches Handle or Fail, and both set finished_
    // because stopping_ is set.
    if (sub_.live) {
        sub_.live = false;
        OnSubscription(Step::kFinalUnsubscribe, EventCall::kUnsubscribe, sub_, 0, o_.stopTimeoutMs);
    } else {
        finished_ = true;
    }
}

void EventSession::OnDone(CURLcode rc) {
    // The transfer leaves the multi handle and its header list is freed first, so a step started
    // from Handle can reuse the same easy handle.
    curl_multi_remove_handle(multi_, curl_.get());
    headers_.reset();
    const Step step = step_;
    step_ = Step::kNone;
    // Arrival in both clocks: arrivedUs_ feeds the clock offset and event times, and arrived_
    // feeds the subscription expiry.
    arrivedUs_ = WallMicros();
    arrived_ = Steady::now();

    long status = 0;
    curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status);
    NoteCameraAuthUsed(curl_.get(), o_.host, o_.port);
    // An abort by callback here means the camera gate's prerequest hook refused the transfer
    // before anything was sent.
    const bool held = rc == CURLE_ABORTED_BY_CALLBACK;
    Outcome outcome = Outcome::kOk;
    Reply reply;
    std::string why;
    // The checks run in order. Overflow comes first, because Collect's early stop also shows as a
    // write error. A SOAP fault is checked before the HTTP status, so a fault carried by an error
    // status is reported by its subcode, or its code, and its reason.
    if (rc == CURLE_WRITE_ERROR && reply_.size() >= kMaxReply) {
        outcome = Outcome::kRefused;
        why = "reply over " + std::to_string(kMaxReply / 1024) + " KiB";
    } else if (held) {
        outcome = Outcome::kTransport;  // nothing was sent: the step fails as if unanswered
        why = "held back by the camera gate";
    } else if (rc != CURLE_OK) {
        outcome = Outcome::kTransport;
        why = std::string("no answer (") + curl_easy_strerror(rc) + ")";
    } else if (reply.Parse(reply_) != 0) {
        outcome = Outcome::kRefused;
        why = "HTTP " + std::to_string(status) + ", not a SOAP reply";
    } else if (reply.IsFault()) {
        outcome = Outcome::kRefused;
        const Fault& f = reply.GetFault();
        why = "SOAP fault " + (f.subcode.empty() ? f.code : f.subcode) +
              (f.reason.empty() ? "" : ": " + f.reason);
    } else if (status < 200 || status > 299) {
        outcome = Outcome::kRefused;
        why = "HTTP " + std::to_string(status);
    }
    // Idle sessions keep no large buffers.
    if (reply_.capacity() > 4096)
        std::string().swap(reply_);
    else
        reply_.clear();
    std::string().swap(post_);
    // A held request says nothing about the camera, so reachability stays as it was. Any answer,
    // even a refusal, counts as reachable.
    if (!held) SetReachable(outcome != Outcome::kTransport);
    // step_ is already kNone here, so Handle may start the next request at once.
    Handle(step, outcome, reply, why);
}

// Gives the prefix of error messages. Both time steps share one name, as do both unsubscribe
// steps; kNone gives an empty name.
const char* EventSession::StepName(Step s) {
    switch (s) {
        case Step::kTime:
        case Step::kTimeSigned:
            return "GetSystemDateAndTime";
        case Step::kServices:
            return "GetServices";
        case Step::kCapabilities:
            return "GetCapabilities";
        case Step::kUnsubscribeOld:
        case Step::kFinalUnsubscribe:
            return "Unsubscribe";
        case Step::kSubscribe:
            return "CreatePullPointSubscription";
        case Step::kSync:
            return "SetSynchronizationPoint";
        case Step::kPull:
            return "PullMessages";
        case Step::kRenew:
            return "Renew";
        case Step::kNone:
            break;
    }
    return "";
}

void EventSession::Handle(Step step, Outcome outcome, const Reply& reply, const std::string& why) {
    // While stopping, the only request that can finish is the final Unsubscribe, since Stop
    // aborted any other.
    if (stopping_) {
        finished_ = true;  // the final Unsubscribe: whatever its answer
        return;
    }
    // Built for every step, though only failing branches use it; why is empty on success.
    const std::string error = std::string(StepName(step)) + ": " + why;
    switch (step) {
        case Step::kTime:
        case Step::kTimeSigned: {
            // A transport failure restarts everything after backoff. A refusal, or a reply without
            // a time, is first retried signed; after that the dialogue goes on without a new
            // offset.
            if (outcome == Outcome::kTransport) return Fail(outcome, error);
            std::optional<time_t> utc;
            if (outcome == Outcome::kOk) utc = reply.SystemDateAndTimeUtc();
            if (!utc && step == Step::kTime)  // many cameras answer only signed, or only unsigned
                return Send(Step::kTimeSigned, "/onvif/device_service", GetSystemDateAndTimeBody(),
                            "", "", true, o_.callTimeoutMs);
            // The camera's seconds were truncated: its time is half a second on,
            // on average, at the middle of the exchange.
            if (utc)
                SetOffset(static_cast<int64_t>(*utc) * 1000000 + 500000 -
                          (sentUs_ + arrivedUs_) / 2);
            // Example of the offset set just above: sent at wall second 100.0, answered at 100.4,
            // camera reports 130. The offset is 130.5 − 100.2 = 30.3 s ahead.
            return Send(Step::kServices, "/onvif/device_service", GetServicesBody(), "", "", true,
                        o_.callTimeoutMs);
        }
        case Step::kServices:
        case Step::kCapabilities: {
            // GetServices comes first. An empty or refused answer falls back to GetCapabilities,
            // and only a failure there ends the dialogue.
            if (outcome == Outcome::kTransport) return Fail(outcome, error);
            std::string events;
            if (outcome == Outcome::kOk)
                events =
                    step == Step::kServices ? reply.Services().events : reply.Capabilities().events;
            if (events.empty() && step == Step::kServices)
                return Send(Step::kCapabilities, "/onvif/device_service", GetCapabilitiesBody(), "",
                            "", true, o_.callTimeoutMs);
            auto url = ParseUrl(events);
            if (!url)
                return Fail(Outcome::kRefused,
                            outcome == Outcome::kOk ? "GetCapabilities: no event service" : error);
            // Only the path of the advertised URL is kept. Every request goes to the configured
            // host and port, so a host the camera reports for itself is not used.
            eventsPath_ = url->path;
            return Subscribe();
        }
        case Step::kUnsubscribeOld:
            // Giving back the old subscription may be refused, since the camera may have dropped
            // it. Only a transport failure stops the new subscription.
            if (outcome == Outcome::kTransport) return Fail(outcome, error);
            return Create();
        case Step::kSubscribe:
            return Subscribed(outcome, reply, error);
        case Step::kSync:
            // Cameras without it send their Initialized states on their own.
            if (outcome == Outcome::kTransport) return Fail(outcome, error);
            return Pull();
        case Step::kRenew:
            if (outcome == Outcome::kTransport) return Fail(outcome, error);
            // A fault means the subscription is gone, so it is given back if possible and created
            // again. A good answer sets a new term, which is the asked seconds when the reply
            // names no time.
            if (outcome == Outcome::kRefused) return Resubscribe(error, true);
            SetExpiry(reply.Termination(), Ms(int64_t{o_.subscriptionSeconds} * 1000), true);
            return Pull();
        case Step::kPull:
            // The same split applies to a pull: a transport failure restarts the whole dialogue,
            // and a fault only subscribes again.
            if (outcome == Outcome::kTransport) return Fail(outcome, error);
            if (outcome == Outcome::kRefused) return Resubscribe(error, true);
            return Pulled(reply);
        case Step::kFinalUnsubscribe:
        case Step::kNone:
            return;
    }
}

// The answer to CreatePullPointSubscription: the new subscription is kept,
// counted, and synchronised.
void EventSession::Subscribed(Outcome outcome, const Reply& reply, const std::string& error) {
    if (outcome != Outcome::kOk) return Fail(outcome, error);
    Reply::Subscription s = reply.PullPointSubscription();
    std::string path;
    if (auto url = ParseUrl(s.address)) path = url->path;
    // Without an address there is nothing to pull from. Because the step itself succeeded, why is
    // empty and the message reads "CreatePullPointSubscription: no address".
    if (path.empty()) return Fail(Outcome::kRefused, error + "no address");
    // Reset to defaults so no expiry or grant of an earlier subscription survives.
    sub_ = Subscription();
    sub_.live = true;
    sub_.address = s.address;
    sub_.path = path;
    sub_.references = s.referenceParameters;
    SetExpiry(s, Ms(int64_t{o_.subscriptionSeconds} * 1000), true);
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        // Counts every subscription created over the source's life; nothing here resets it.
        shared_->status.subscribed = true;
        ++shared_->status.subscriptions;
    }
    ++*changes_;
    // SetSynchronizationPoint comes next so the camera sends its current states again, and its
    // answer leads to the first pull.
    return OnSubscription(Step::kSync, EventCall::kSetSynchronizationPoint, sub_, 0,
                          o_.callTimeoutMs);
}

// Step 1 of the dialogue.
void EventSession::Begin() {
    // Sent unsigned, since the created time of a signature depends on offsetUs_, which this
    // exchange sets.
    Send(Step::kTime, "/onvif/device_service", GetSystemDateAndTimeBody(), "", "", false,
         o_.callTimeoutMs);
}

// Steps 3 and 4: an old subscription still counted by the camera is
// given back first.
void EventSession::Subscribe() {
    // An old subscription is given back only while it can still exist on the camera. The 2 s cap
    // keeps a slow answer from delaying the new subscription for long, and Handle moves on to
    // Create afterwards.
    if (old_.live && Steady::now() < old_.expiry) {
        old_.live = false;
        return OnSubscription(Step::kUnsubscribeOld, EventCall::kUnsubscribe, old_, 0,
                              std::min(o_.callTimeoutMs, 2000));
    }
    // Cleared on both paths so a dead old subscription is never carried into a later round.
    old_.live = false;
    Create();
}

void EventSession::Create() {
    // Goes to the event service path found during discovery and asks for subscriptionSeconds as
    // the initial term.
    Send(Step::kSubscribe, eventsPath_,
         EventBody(EventCall::kCreatePullPointSubscription, o_.subscriptionSeconds), "",
         EventAction(EventCall::kCreatePullPointSubscription), true, o_.callTimeoutMs);
}

// Step 6: renew when due, else one long poll no longer than until then.
void EventSession::Pull() {
    const Steady::time_point now = Steady::now();
    // An expired subscription is not given back (unsubscribe is false), because the camera has
    // already dropped it.
    if (now >= sub_.expiry) return Resubscribe("PullMessages: subscription expired", false);
    // Renewal falls due halfway through the granted term. Example: with a grant of 60 s and the
    // expiry 60 s away, renewAt is 30 s away.
    const Steady::time_point renewAt = sub_.expiry - sub_.granted / 2;
    if (now >= renewAt)
        return OnSubscription(Step::kRenew, EventCall::kRenew, sub_, o_.subscriptionSeconds,
                              o_.callTimeoutMs);
    // The pull waits no longer than until renewAt, and at least 1 s. Example: pullSeconds 10 with
    // 25 s to renewAt gives 10 s, and 400 ms left gives 400 / 1000 = 0, raised to 1. The HTTP
    // timeout is 10000 + 5000 = 15000 ms.
    int64_t seconds = std::min<int64_t>(o_.pullSeconds, MsUntil(renewAt, now) / 1000);
    seconds = std::max<int64_t>(seconds, 1);
    pullSeconds_ = static_cast<int>(seconds);
    OnSubscription(Step::kPull, EventCall::kPullMessages, sub_, pullSeconds_,
                   seconds * 1000 + kPullSlackMs);
}

void EventSession::Pulled(const Reply& reply) {
    // A pull reply only tells what is left of the term. It never resets the renewal rhythm, and a
    // reply without times leaves the expiry as it was.
    SetExpiry(reply.Termination(), Steady::duration::zero(), false);
    size_t dropped = 0;
    std::vector<Notification> messages = reply.Notifications(&dropped);
    {
        // Both trackers get each message under one lock, stamped with our arrival time and the
        // camera offset.
        std::lock_guard<std::mutex> lock(shared_->mu);
        for (const Notification& n : messages) {
            shared_->first.Apply(n, arrivedUs_, offsetUs_);
            shared_->second.Apply(n, arrivedUs_, offsetUs_);
        }
    }
    if (!messages.empty()) ++*changes_;
    // A good pull ends the failure run. The next fault then subscribes again at once, and backoff
    // starts over from retryMinMs.
    failures_ = 0;
    // A camera that answers at once without messages is not pulled in a loop.
    if (messages.empty() && dropped == 0 &&
        arrived_ - sent_ < std::chrono::seconds(pullSeconds_) / 2)
        return After(Ms(1000), Next::kPull);
    // Otherwise the next pull starts at once, and it may be a renew if one is due.
    Pull();
}

// The camera answers but the subscription is gone (a fault from a pull
// or a renew, or it expired): subscribe again, at once the first time.
void EventSession::Resubscribe(const std::string& error, bool unsubscribe) {
    SetError(error);
    // The lost subscription becomes old_. It is given back first only when the camera answered
    // with a fault while it was live; an expired one is not given back.
    old_ = sub_;
    old_.live = unsubscribe && sub_.live;
    sub_.live = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        // Trackers keep their states but are marked lost at this moment. A transport failure, in
        // contrast, clears them.
        shared_->first.Lose(WallMicros());
        shared_->second.Lose(WallMicros());
        shared_->status.subscribed = false;
    }
    ++*changes_;
    ++failures_;
    // The first fault since a good pull subscribes again at once; later faults wait Backoff.
    // failures_ only returns to 0 after a good pull.
    if (failures_ <= 1) return Subscribe();
    After(Backoff(), Next::kSubscribe);
}

// The dialogue failed: after a backoff it starts again from step 1. A
// camera that does not answer has no events meanwhile.
void EventSession::Fail(Outcome outcome, const std::string& error) {
    if (stopping_) {  // the final Unsubscribe could not be sent
        finished_ = true;
        return;
    }
    SetError(error);
    // A live subscription is kept as old_ so the next Subscribe can give it back if it has not
    // expired.
    if (sub_.live) old_ = sub_;
    sub_.live = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        // A camera that did not answer leaves its states unknown, so they are cleared. One that
        // refused only has them marked lost.
        if (outcome == Outcome::kTransport) {
            shared_->first.Clear();
            shared_->second.Clear();
        } else {
            shared_->first.Lose(WallMicros());
            shared_->second.Lose(WallMicros());
        }
        shared_->status.subscribed = false;
    }
    ++*changes_;
    ++failures_;
    // Every failure restarts from GetSystemDateAndTime, so the clock offset and the event service
    // are found again.
    After(Backoff(), Next::kBegin);
}

Ms EventSession::Backoff() const {
    // Doubles retryMinMs once for each failure beyond the first, capped at retryMaxMs. Example
    // with min 500 and max 8000: one failure gives 500, three give 2000, and five or more give
    // 8000.
    int64_t ms = o_.retryMinMs;
    for (int i = 1; i < failures_ && ms < o_.retryMaxMs; ++i) ms *= 2;
    return Ms(std::min<int64_t>(ms, o_.retryMaxMs));
}

void EventSession::After(Ms delay, Next next) {
    // next_ is only read by OnTimer, so it matters only while no request is in flight.
    next_ = next;
    wakeAt_ = Steady::now() + delay;
}

// Expiry from TerminationTime minus CurrentTime of one reply (the
// camera's clock), counted from its arrival. `grant`: the reply grants
// a new term (create, renew), which sets the renew rhythm, `asked` when
// it names no time; otherwise (a pull) it only tells what is left, if it does.
void EventSession::SetExpiry(const Reply::Subscription& s, Steady::duration asked, bool grant) {
    if (s.current) {
        // Whole seconds are truncated: half a second on, on average.
        int64_t sample = *s.current + (*s.current % 1000000 == 0 ? 500000 : 0) - arrivedUs_;
        if (std::llabs(sample - offsetUs_) > kOffsetToleranceUs) SetOffset(sample);
    }
    std::optional<Steady::duration> left;
    // With both of the camera's times present, the time left is their difference, so the clock
    // offset cancels out. With only a termination time, our clock plus the offset stands in for
    // the camera's.
    if (s.termination && s.current)
        left = std::chrono::microseconds(*s.termination - *s.current);
    else if (s.termination)
        left = std::chrono::microseconds(*s.termination - (arrivedUs_ + offsetUs_));
    // A pull reply without times changes nothing. A grant without times uses the asked term.
    if (!left && !grant) return;
    // A negative remainder counts as zero, which makes the next Pull subscribe again at once.
    Steady::duration term = std::max<Steady::duration>(left.value_or(asked), Ms(0));
    sub_.expiry = arrived_ + term;
    // A very short grant is renewed twice a second at most.
    if (grant) sub_.granted = std::max<Steady::duration>(term, Ms(kMinGrantedMs));
}

void EventSession::SetOffset(int64_t us) {
    // Kept locally for signing and event times, and published in the shared status.
    offsetUs_ = us;
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->status.clockOffsetUs = us;
}

void EventSession::SetError(const std::string& error) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->status.lastError = error;
    shared_->status.lastErrorUs = WallMicros();
}

void EventSession::SetReachable(bool reachable) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->status.reachable = reachable;
}

// A request on the subscription `s`.
void EventSession::OnSubscription(Step step, EventCall call, const Subscription& s, int seconds,
                                  int64_t timeoutMs) {
    // Requests on a subscription go to its path and carry wsa:To with the camera's reference
    // parameters. They are signed whenever a username is set.
    Send(step, s.path, EventBody(call, seconds, kMessageLimit),
         SubscriptionHeader(call, s.address, s.references), EventAction(call), true, timeoutMs);
}

void EventSession::Send(Step step, const std::string& path, const std::string& body,
                        const std::string& header, const std::string& action, bool sign,
                        int64_t timeoutMs) {
    // The easy handle is made once and then reused. If it cannot be made, the step fails like a
    // transport error.
    if (!curl_ && !(curl_ = NewHandle()))
        return Fail(Outcome::kTransport, std::string(StepName(step)) + ": no curl handle");
    UsernameToken token;
    // Signing needs a username; without one the same request goes out unsigned.
    bool signing = sign && !o_.username.empty();
    if (signing) {
        unsigned char nonce[16];
        // The nonce is 16 random bytes from the kernel. A short read fails the step as refused, so
        // the trackers are marked lost rather than cleared.
        if (getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce))
            return Fail(Outcome::kRefused, std::string(StepName(step)) + ": no nonce");
        token.user = o_.username;
        token.password = o_.password;
        token.nonce.assign(reinterpret_cast<char*>(nonce), sizeof nonce);
        // Our wall clock moved by offsetUs_, so the created time reads in the camera's clock.
        token.created = FormatUtc(static_cast<time_t>((WallMicros() + offsetUs_) / 1000000));
    }
    // post_ must outlive the transfer, since CURLOPT_POSTFIELDS does not copy the body.
    post_ = Envelope(body, signing ? &token : nullptr, header);
    std::string url = HostCameraBaseUrl(o_.host, o_.port) + path;
    std::string type = "Content-Type: application/soap+xml; charset=utf-8; action=\"" +
                       (action.empty() ? ActionOf(body) : action) + "\"";
    headers_.reset();
    CurlSlistAppend(headers_, type.c_str());
    // An empty Expect header keeps curl from waiting for 100 Continue before sending the body.
    CurlSlistAppend(headers_, "Expect:");
    curl_easy_setopt(curl_.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDS, post_.c_str());
    curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(post_.size()));
    curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, headers_.get());
    // An Unsubscribe only gives back a subscription of ours (cameras have
    // few slots): it passes even when the gate holds everything else back.
    const bool unsubscribe = step == Step::kUnsubscribeOld || step == Step::kFinalUnsubscribe;
    curl_easy_setopt(curl_.get(), CURLOPT_PREREQFUNCTION, unsubscribe ? nullptr : HostCameraGatePrereq);
    // Timeouts are at least 1 ms, since 0 would mean no timeout to curl. The connect timeout is
    // the smaller of 3 s and the whole timeout.
    curl_easy_setopt(curl_.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeoutMs, 1)));
    curl_easy_setopt(curl_.get(), CURLOPT_CONNECTTIMEOUT_MS,
                     std::min<long>(kConnectTimeoutMs, std::max<int64_t>(timeoutMs, 1)));
    reply_.clear();
    // Set before the handle joins the multi handle. Busy is true from here until OnDone or Abort.
    step_ = step;
    sent_ = Steady::now();
    sentUs_ = WallMicros();
    // If the multi handle refuses, step_ is put back so the session is not seen as Busy, and the
    // step fails as a transport error with backoff.
    if (curl_multi_add_handle(multi_, curl_.get()) != CURLM_OK) {
        step_ = Step::kNone;
        headers_.reset();
        Fail(Outcome::kTransport, std::string(StepName(step)) + ": cannot start");
    }
}

CurlEasy EventSession::NewHandle() {
    CurlEasy handle(curl_easy_init());
    CURL* c = handle.get();
    if (!c) return nullptr;
    // The private pointer lets whoever sees a finished transfer find this session; the write
    // callback gets the session too.
    curl_easy_setopt(c, CURLOPT_PRIVATE, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    // Keeps curl from using signals, as required for use off the main thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // "*" turns proxies off for every host, so proxy settings in the environment never apply to
    // cameras.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    SetCurlCameraLink(c, o_.host, o_.port, o_.username, o_.password);
    return handle;
}

size_t EventSession::Collect(char* data, size_t size, size_t n, void* self) {
    std::string& reply = static_cast<EventSession*>(self)->reply_;
    // A chunk that would pass the cap is refused. Returning a count other than the size given
    // makes curl end the transfer with CURLE_WRITE_ERROR.
    if (reply.size() + size * n > kMaxReply) {
        reply.resize(kMaxReply);  // marks the overflow for OnDone
        return 0;
    }
    reply.append(data, size * n);
    return size * n;
}

// Drops the transfer in progress, if any.
void EventSession::Abort() {
    // With nothing in flight there is nothing to remove, so a second call does nothing.
    if (step_ == Step::kNone) return;
    curl_multi_remove_handle(multi_, curl_.get());
    headers_.reset();
    step_ = Step::kNone;
}

}  // namespace onvif
