// ONVIF event sources driven by one hub thread over libcurl's multi
// interface (see onvif_events.h): the hub, its thread's loop, and the
// sources' side. Each camera's dialogue is an EventSession
// (onvif_event_session.h).
#include "hostlib/camera/onvif_events.h"

#include <curl/curl.h>
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "common/mutex_lock.h"
#include "common/worker_thread.h"
#include "hostlib/camera/onvif_event_session.h"
#include "hostlib/http/curl_global.h"

namespace onvif {

using Shared = EventSource::Shared;

struct EventHub::Impl {
    ptz::Mutex mu;
    std::condition_variable acked;
    struct Add {
        uint64_t id;
        EventSourceOptions options;
        std::shared_ptr<Shared> shared;
    };
    std::vector<Add> adds PTZ_GUARDED_BY(mu);
    std::vector<uint64_t> stops PTZ_GUARDED_BY(mu);
    std::set<uint64_t> stopped PTZ_GUARDED_BY(mu);  // Stop requests done, until their caller takes them
    bool quit PTZ_GUARDED_BY(mu) = false;
    bool running PTZ_GUARDED_BY(mu) = false;  // the thread takes requests
    // What the sources read changed (EventHub::Changes); written by the hub thread.
    std::atomic<uint64_t> changes{0};
    uint64_t nextId PTZ_GUARDED_BY(mu) = 1;

    // Set up by the constructor; used by the hub thread only (Wake by any).
    CURLM* multi = nullptr;
    int epoll = -1;  // curl's sockets and wake
    int wake = -1;   // eventfd: requests are waiting
    bool started = false;
    pthread_t thread;
    // Hub thread only.
    std::map<uint64_t, std::unique_ptr<EventSession>> sessions;
    Steady::time_point curlTimer = Steady::time_point::max();  // when curl wants to run

    void Wake() {
        uint64_t one = 1;
        if (write(wake, &one, sizeof one) < 0) {
            // The counter is full: the thread is woken anyway.
        }
    }
    static void* Main(void* self);
    void Loop();
    void DriveSockets(const struct epoll_event* events, int ready, int& active);
    void RunCurl(int& active);
    Steady::time_point RunSessions(Steady::time_point now);
    static int OnSocket(CURL*, curl_socket_t s, int what, void* self, void* known);
    static int OnTimer(CURLM*, long ms, void* self);
};

// ---- hub ----

void* EventHub::Impl::Main(void* self) {
    static_cast<Impl*>(self)->Loop();
    return nullptr;
}

// curl's sockets are watched with epoll and driven one by one with
// curl_multi_socket_action, so a wakeup costs the sockets that are ready,
// not all of them (curl_multi_poll polls every socket of every camera).
int EventHub::Impl::OnSocket(CURL*, curl_socket_t s, int what, void* self, void* known) {
    Impl* hub = static_cast<Impl*>(self);
    if (what == CURL_POLL_REMOVE) {
        epoll_ctl(hub->epoll, EPOLL_CTL_DEL, s, nullptr);
        curl_multi_assign(hub->multi, s, nullptr);
        return 0;
    }
    struct epoll_event ev = {};
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (epoll_ctl(hub->epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev) != 0 &&
        errno == ENOENT)
        epoll_ctl(hub->epoll, EPOLL_CTL_ADD, s, &ev);
    curl_multi_assign(hub->multi, s, hub);  // known from now on
    return 0;
}

int EventHub::Impl::OnTimer(CURLM*, long ms, void* self) {
    static_cast<Impl*>(self)->curlTimer =
        ms < 0 ? Steady::time_point::max() : Steady::now() + Ms(ms);
    return 0;
}

// Hands each ready socket to curl; a wakeup only empties the eventfd.
void EventHub::Impl::DriveSockets(const struct epoll_event* events, int ready, int& active) {
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd == wake) {
            uint64_t count;
            if (read(wake, &count, sizeof count) < 0) {
                // Nothing to read: another wakeup took it.
            }
            continue;
        }
        int flags = (events[i].events & EPOLLIN ? CURL_CSELECT_IN : 0) |
                    (events[i].events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                    (events[i].events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
        curl_multi_socket_action(multi, events[i].data.fd, flags, &active);
    }
}

// Runs curl's due timers and hands finished transfers to their sessions.
void EventHub::Impl::RunCurl(int& active) {
    for (int round = 0; round < 2; ++round) {
        // Curl's timers (the timeouts, and a new transfer's start); a
        // session that starts a request below is run in the second round.
        if (Steady::now() >= curlTimer) {
            curlTimer = Steady::time_point::max();
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &active);
        }
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            EventSession* s = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&s));
            if (s) s->OnDone(m->data.result);
        }
    }
}

// Wakes the sessions that are due and drops the finished ones; returns the
// next wake-up a session wants (at most a minute from `now`).
Steady::time_point EventHub::Impl::RunSessions(Steady::time_point now) {
    Steady::time_point next = now + Ms(60000);
    for (auto it = sessions.begin(); it != sessions.end();) {
        EventSession& s = *it->second;
        if (!s.Busy() && !s.Finished() && s.WakeAt() <= now) s.OnTimer();
        if (s.Finished()) {
            it = sessions.erase(it);
            continue;
        }
        if (!s.Busy()) next = std::min(next, s.WakeAt());
        ++it;
    }
    return next;
}

void EventHub::Impl::Loop() {
    bool quitting = false;
    Steady::time_point quitDeadline;
    struct epoll_event events[64];
    int ready = 0;
    for (;;) {
        int active = 0;
        DriveSockets(events, ready, active);

        std::vector<Add> newSessions;
        std::vector<uint64_t> newStops;
        bool quitNow;
        {
            ptz::MutexLock lock(mu);
            newSessions.swap(adds);
            newStops.swap(stops);
            quitNow = quit;
        }
        for (Add& a : newSessions)
            sessions[a.id] =
                std::make_unique<EventSession>(multi, a.options, std::move(a.shared), &changes);
        if (!newStops.empty()) {
            for (uint64_t id : newStops) {
                auto it = sessions.find(id);
                if (it != sessions.end()) it->second->Stop();
            }
            ptz::MutexLock lock(mu);
            stopped.insert(newStops.begin(), newStops.end());
            acked.notify_all();
        }
        if (quitNow && !quitting) {
            quitting = true;
            int wait = 0;
            for (auto& s : sessions) {
                s.second->Stop();
                wait = std::max(wait, s.second->StopTimeoutMs());
            }
            quitDeadline = Steady::now() + Ms(std::min(wait, 5000));
        }

        RunCurl(active);
        Steady::time_point now = Steady::now();
        Steady::time_point next = RunSessions(now);
        if (quitting && (sessions.empty() || now >= quitDeadline)) break;
        if (quitting) next = std::min(next, quitDeadline);
        next = std::min(next, curlTimer);
        int64_t waitMs = std::max<int64_t>(0, MsUntil(next, Steady::now()));
        // Round up, so a timer is not woken for just before it is due.
        if (next > Steady::now() && Steady::now() + Ms(waitMs) < next) ++waitMs;
        ready = epoll_wait(epoll, events, 64, static_cast<int>(std::min<int64_t>(waitMs, 60000)));
        if (ready < 0) ready = 0;
    }
    sessions.clear();
    ptz::MutexLock lock(mu);
    running = false;
    acked.notify_all();
}

EventHub::EventHub() : impl_(std::make_shared<Impl>()) {
    HostCurlGlobalInit();
    Impl& h = *impl_;
    h.multi = curl_multi_init();
    h.epoll = epoll_create1(EPOLL_CLOEXEC);
    h.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = h.wake;
    if (h.multi && h.epoll >= 0 && h.wake >= 0 &&
        epoll_ctl(h.epoll, EPOLL_CTL_ADD, h.wake, &ev) == 0) {
        curl_multi_setopt(h.multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
        curl_multi_setopt(h.multi, CURLMOPT_SOCKETDATA, &h);
        curl_multi_setopt(h.multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
        curl_multi_setopt(h.multi, CURLMOPT_TIMERDATA, &h);
        {
            ptz::MutexLock lock(h.mu);
            h.running = true;
        }
        h.started = StartWorkerThread(&h.thread, &Impl::Main, &h) == 0;
        if (h.started) return;
        ptz::MutexLock lock(h.mu);
        h.running = false;
    }
    Close();
}

void EventHub::Close() {
    Impl& h = *impl_;
    if (h.multi) curl_multi_cleanup(h.multi);
    if (h.epoll >= 0) close(h.epoll);
    if (h.wake >= 0) close(h.wake);
    h.multi = nullptr;
    h.epoll = h.wake = -1;
}

uint64_t EventHub::Changes() const { return impl_->changes.load(); }

EventHub::~EventHub() {
    if (!impl_->started) {
        Close();
        return;
    }
    {
        ptz::MutexLock lock(impl_->mu);
        impl_->quit = true;
    }
    impl_->Wake();
    pthread_join(impl_->thread, nullptr);
    Close();
}

// ---- source ----

EventSource::EventSource(EventHub& hub, const EventSourceOptions& options)
    : hub_(hub.impl_), shared_(std::make_shared<Shared>()) {
    shared_->first = EventTracker(options.first);
    shared_->second = EventTracker(options.second);
    ptz::MutexLock lock(hub_->mu);
    if (!hub_->running || hub_->quit) {
        shared_->status.lastError = "event hub not running";
        return;
    }
    id_ = hub_->nextId++;
    hub_->adds.push_back({id_, options, shared_});
    hub_->Wake();
}

EventSource::~EventSource() { Stop(); }

void EventSource::Stop() {
    if (id_ == 0) return;
    std::unique_lock<std::mutex> lock(hub_->mu.native());
    hub_->mu.AssertHeld();
    if (hub_->running && !hub_->quit) {
        hub_->stops.push_back(id_);
        hub_->Wake();
        hub_->acked.wait(lock, [this] {
            hub_->mu.AssertHeld();  // the wait checks it with the mutex held
            return !hub_->running || hub_->stopped.count(id_);
        });
    }
    hub_->stopped.erase(id_);
    id_ = 0;
}

void EventSource::Read(EVENT_STATUS* first, EVENT_STATUS* second) const {
    const int64_t now = WallMicros();
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (first) *first = shared_->first.Read(now);
    if (second) *second = shared_->second.Read(now);
}

EventSourceStatus EventSource::Status() const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    EventSourceStatus s = shared_->status;
    s.first = shared_->first.Info();
    s.second = shared_->second.Info();
    return s;
}

}  // namespace onvif
