// ptzpatrold's reactor: accepts, makes the TLS handshake and reads the
// heads of every connection not at a worker (see http_conn.h).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http_conn.h"
#include "service/core/metrics.h"
#include "service/core/service_log.h"

namespace ptzd {

namespace {

// Sweep drops a connection marked closing once this long has passed since Refuse set its deadline,
// whether or not the client has stopped sending.
constexpr std::chrono::seconds kLinger{2};  // a refused client's bytes drained, then closed
constexpr size_t kReadSlice = 4096;

// Refusals are logged at most once a second, with how many were not.
void LogRefusal(const std::string& peer, int status, const std::string& error) {
    // These statics are shared by every call. A refusal within a second of the last logged one is
    // only counted, and the count rides on the next logged line. For example, refusals at 0.0,
    // 0.3, 0.6 and 1.1 s log the first, count two, then log the fourth with "(and 2 more since)".
    static std::mutex mu;
    static Steady::time_point last;
    static int unlogged = 0;
    std::lock_guard<std::mutex> lock(mu);
    if (Steady::now() - last < std::chrono::seconds(1)) {
        ++unlogged;
        return;
    }
    last = Steady::now();
    Log(LOG_WARNING, "http: refused a connection from %s: %d %s%s", peer.c_str(), status,
        error.c_str(),
        unlogged > 0 ? (" (and " + std::to_string(unlogged) + " more since)").c_str() : "");
    unlogged = 0;
}

// Only O_NONBLOCK changes; the other status flags are kept. The reactor reads its sockets
// non-blocking, while a worker's ConnStream reads blocking.
void SetBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

}  // namespace

// --- the reactor

Reactor::Reactor(int listenFd, SSL_CTX* tls, Serve serve, int maxConnections)
    : listenFd_(listenFd), tls_(tls), serve_(std::move(serve)), maxConnections_(maxConnections) {}

// Stop joins the loop before the epoll and eventfd descriptors are closed, because the loop uses
// both.
Reactor::~Reactor() {
    Stop();
    if (epoll_ >= 0) close(epoll_);
    if (wake_ >= 0) close(wake_);
}

// The listening socket and the eventfd are told apart from connections by data.ptr, which points
// at the members themselves, whereas a connection's data.ptr is its Connection. Return and Stop
// write to wake_, so Start must run before connections are handed back.
void Reactor::Start() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    SetBlocking(listenFd_, false);
    struct epoll_event e = {};
    e.events = EPOLLIN;
    e.data.ptr = const_cast<int*>(&listenFd_);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, listenFd_, &e);
    e.data.ptr = &wake_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
    thread_ = std::thread([this] { Loop(); });
}

void Reactor::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        stop_ = true;
    }
    // Stopped before Start: there is no thread to wake, but stop_ stays set, so a later Return
    // closes instead of queuing.
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    // The eventfd write makes epoll_wait return at once. Without it, the 100 ms wait would still
    // see stop_ on its next pass.
    if (::write(wake_, &one, sizeof one) < 0) {
        // The counter is full: the loop wakes anyway.
    }
    thread_.join();
}

// Each pass takes the connections handed back under mu_, waits for events, then sweeps.
// Connections are taken outside epoll_wait so that a worker's Return never waits on the reactor.
void Reactor::Loop() {
    struct epoll_event events[64];
    for (;;) {
        decltype(returned_) back;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) break;
            back.swap(returned_);
        }
        for (auto& r : back) {
            Connection* c = r.first.get();
            c->waiting = true;
            // A connection handed back with an empty buffer gets the idle bound (5 s). One already
            // holding part of its next request gets the head bound (10 s).
            c->deadline =
                Steady::now() + (c->in.empty() ? HttpLimits::kIdle : HttpLimits::kHeadTime);
            held_[c] = std::move(r.first);
            Watch(c);
            // A non-zero status is a refusal a worker decided on (413, 408 or NextHead's), and the
            // reactor sends it.
            if (r.second.first != 0)
                Refuse(c, r.second.first, r.second.second);
            else
                Check(c);  // a next request may be read already
        }
        // The 100 ms timeout also bounds how late Sweep runs and how late stop_ is noticed.
        const int n = epoll_wait(epoll_, events, 64, 100);
        for (int i = 0; i < n; ++i) {
            void* what = events[i].data.ptr;
            if (what == &listenFd_) {
                Accept();
            } else if (what == &wake_) {
                uint64_t count;
                if (::read(wake_, &count, sizeof count) < 0) {
                    // Nothing to take: another wake-up took it.
                }
            } else if (held_.count(static_cast<Connection*>(what)) != 0) {
                Readable(static_cast<Connection*>(what));
            }
        }
        Sweep();
    }
    while (!held_.empty()) Drop(held_.begin()->first);
    close(listenFd_);
}

void Reactor::Watch(Connection* c) {
    struct epoll_event e = {};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.ptr = c;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &e);
}

void Reactor::Accept() {
    // At most 64 accepts per event keeps a flood from starving the other connections.
    // Level-triggered epoll reports the rest on the next wait.
    for (int i = 0; i < 64; ++i) {
        struct sockaddr_storage addr;
        socklen_t length = sizeof addr;
        const int fd = accept4(listenFd_, reinterpret_cast<struct sockaddr*>(&addr), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // none waiting (or out of files: tried again at the next event)
        int port = 0;
        const std::string peer = PeerText(addr, &port);
        const char* over = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Counts are reserved under mu_ because workers call Closed from other threads.
            // perAddress_[peer] creates a zero entry, which is erased again on refusal. For
            // example, with open_ at 2048 of 2048, a new address is refused and its fresh entry is
            // removed.
            if (open_ >= maxConnections_)
                over = "too many connections";
            else if (perAddress_[peer] >= HttpLimits::kPerAddress)
                over = "too many connections from this address";
            if (over == nullptr) {
                ++open_;
                ++perAddress_[peer];
            } else {
                ++refused_;
                if (perAddress_[peer] == 0) perAddress_.erase(peer);
            }
        }
        if (over != nullptr) {
            // On plain HTTP the refusal is said (HTTPS has had no handshake).
            if (tls_ == nullptr) {
                const std::string text = RefusalText(503, over);
                if (send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                    // The client is gone or its window full: closed all the same.
                }
            }
            TheMetrics().HttpRequest(503);
            LogRefusal(peer, 503, over);
            close(fd);
            continue;
        }
        int yes = 1;  // a reply's head and body go out at once, not after the client's ACK
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        SSL* ssl = nullptr;
        if (tls_ != nullptr) {
            ssl = SSL_new(tls_);
            SSL_set_fd(ssl, fd);
        }
        auto c = std::make_unique<Connection>(fd, ssl, peer);
        c->peerPort = port;
        c->deadline = Steady::now() + HttpLimits::kHeadTime;
        Connection* raw = c.get();
        held_[raw] = std::move(c);
        Watch(raw);
    }
}

// Reads until the socket has nothing more or the buffer passes kHeadBytes. The loop test allows
// one slice past the bound, so TakeHead sees an oversized head: 16384 bytes plus one 4096 read
// gives 20480, and the loop stops.
void Reactor::Readable(Connection* c) {
    char buffer[kReadSlice];
    if (c->closing) {  // drained and dropped, so that the refusal is not lost to a reset
        const ssize_t n = recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // End of stream or a hard error drops the connection. EAGAIN leaves it waiting until
        // Sweep's deadline.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) Drop(c);
        return;
    }
    if (c->ssl != nullptr && !c->handshaken) {
        const int rc = SSL_accept(c->ssl);
        if (rc != 1) {
            const int why = SSL_get_error(c->ssl, rc);
            // A handshake that wants more bytes is resumed by SSL_accept on the next readable
            // event; any other error drops the connection.
            if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) Drop(c);
            return;
        }
        c->handshaken = true;
    }
    while (c->in.size() <= HttpLimits::kHeadBytes) {
        ssize_t n;
        if (c->ssl != nullptr) {
            const int rc = SSL_read(c->ssl, buffer, sizeof buffer);
            // A positive return is a byte count. SSL_ERROR_ZERO_RETURN (the peer's close_notify)
            // is treated like a plain end of stream.
            const int why = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, rc);
            if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) break;
            n = rc > 0 ? rc : (why == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        } else {
            n = recv(c->fd, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        }
        if (n <= 0) {
            Drop(c);
            return;
        }
        // The first byte of a request replaces the idle deadline with the head bound, counted from
        // that byte.
        if (c->in.empty()) c->deadline = Steady::now() + HttpLimits::kHeadTime;
        c->in.append(buffer, static_cast<size_t>(n));
    }
    Check(c);
}

// TakeHead 0 leaves the connection waiting for more bytes, a status refuses it, and 1 hands it to
// a worker. It leaves epoll first so the reactor gets no events for a socket a worker is reading,
// and becomes blocking for ConnStream.
void Reactor::Check(Connection* c) {
    std::string error;
    const int taken = TakeHead(*c, &error);
    if (taken == 0) return;
    if (taken != 1) {
        Refuse(c, taken, error);
        return;
    }
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    std::unique_ptr<Connection> own = std::move(held_[c]);
    held_.erase(c);
    own->waiting = false;
    SetBlocking(own->fd, true);
    // On success serve_ has taken ownership. On failure ownership is left in own, and c stays
    // valid through it.
    if (serve_(own)) return;
    SetBlocking(c->fd, false);
    c->waiting = true;
    held_[c] = std::move(own);
    Watch(c);
    Refuse(c, 503, "too many requests waiting for a worker");
}

// A handshaken TLS connection or a plain one gets the refusal written, then its write side is shut
// down. Its buffer is freed, and it is drained (Readable) until the client closes or kLinger
// passes. A TLS connection without a handshake is sent nothing.
void Reactor::Refuse(Connection* c, int status, const std::string& error) {
    TheMetrics().HttpRequest(status);
    LogRefusal(c->peer, status, error);
    const std::string text = RefusalText(status, error);
    if (c->ssl != nullptr && c->handshaken) {
        SSL_write(c->ssl, text.data(), static_cast<int>(text.size()));
        SSL_shutdown(c->ssl);
    } else if (c->ssl == nullptr) {
        if (send(c->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            // The client is gone or its window full: closed all the same.
        }
    }
    shutdown(c->fd, SHUT_WR);
    c->closing = true;
    c->in.clear();
    c->in.shrink_to_fit();
    c->deadline = Steady::now() + kLinger;
}

// The connection leaves epoll before held_.erase destroys its Connection, and Closed gives back
// its counts.
void Reactor::Drop(Connection* c) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    Closed(*c);
    held_.erase(c);
}

// Called from the reactor thread and from workers, so the counts are guarded by mu_. An address's
// entry is erased when its count reaches zero.
void Reactor::Closed(const Connection& c) {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
    auto it = perAddress_.find(c.peer);
    if (it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
}

// Runs at most every 100 ms. Late connections are collected first because Drop erases from held_.
// For example, a new connection that never sends (empty buffer, served 0) gets 408 after 10 s,
// while one idle after a request is closed silently.
void Reactor::Sweep() {
    const auto now = Steady::now();
    if (now < nextSweep_) return;
    nextSweep_ = now + std::chrono::milliseconds(100);
    std::vector<Connection*> late;
    for (const auto& h : held_)
        if (now >= h.first->deadline) late.push_back(h.first);
    for (Connection* c : late) {
        if (c->closing || (c->in.empty() && c->served > 0))
            Drop(c);  // drained, or idle between requests
        else
            Refuse(c, 408,
                   "the request's head took over " + std::to_string(HttpLimits::kHeadTime.count()) +
                       " s");
    }
}

// Made non-blocking before it is queued, so the reactor's reads never block. After Stop the
// connection is not queued: c still owns it, its counts are given back and it is destroyed here.
// The wake-up is sent after the lock is released.
void Reactor::Return(std::unique_ptr<Connection> c, int status, const std::string& error) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!stop_) {
            SetBlocking(c->fd, false);
            returned_.emplace_back(std::move(c), std::make_pair(status, error));
        }
    }
    if (c) {
        Closed(*c);
        return;
    }
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
        // The counter is full: the loop wakes anyway.
    }
}

// Both counts are read under one lock, so they come from the same moment.
Reactor::Counts Reactor::Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {open_, refused_};
}

}  // namespace ptzd
