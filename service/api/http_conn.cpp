// ptzpatrold's connections: heads read by the reactor, bodies and replies
// by the workers, every one held to its bounds (see http_conn.h).
#include "http_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "service/core/metrics.h"
#include "service/core/service_log.h"

namespace ptzd {

namespace {

constexpr std::chrono::seconds kLinger{2};  // a refused client's bytes drained, then closed
constexpr size_t kReadSlice = 4096;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Trim(const std::string& text) {
    const size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos) return "";
    return text.substr(from, text.find_last_not_of(" \t") + 1 - from);
}

// Where the head in `in` ends (after its blank line), or npos.
size_t HeadEnd(const std::string& in) {
    for (size_t nl = in.find('\n'); nl != std::string::npos; nl = in.find('\n', nl + 1)) {
        if (nl + 1 < in.size() && in[nl + 1] == '\n') return nl + 2;
        if (nl + 2 < in.size() && in[nl + 1] == '\r' && in[nl + 2] == '\n') return nl + 3;
    }
    return std::string::npos;
}

const char* Reason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        default: return "Service Unavailable";
    }
}

// Refusals are logged at most once a second, with how many were not.
void LogRefusal(const std::string& peer, int status, const std::string& error) {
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

void SetBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

std::string PeerText(const struct sockaddr_storage& addr, int* port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        *port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const struct sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        *port = ntohs(in->sin6_port);
    }
    return text;
}

}  // namespace

HeadVerdict JudgeHead(const std::string& head) {
    HeadVerdict v;
    const auto refuse = [&v](int status, const std::string& error) {
        v.status = status;
        v.error = error;
        return v;
    };
    std::string length, encoding, transfer;
    int headers = 0, lengths = 0;
    size_t from = head.find('\n') + 1;  // after the request line
    for (size_t nl; (nl = head.find('\n', from)) != std::string::npos; from = nl + 1) {
        std::string line = head.substr(from, nl - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (++headers > HttpLimits::kHeaders)
            return refuse(431, "over " + std::to_string(HttpLimits::kHeaders) + " header lines");
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t')
            return refuse(400, "a header line that is not NAME: VALUE");
        const std::string name = Lower(line.substr(0, colon));
        const std::string value = Trim(line.substr(colon + 1));
        if (name == "content-length") {
            if (++lengths > 1 && value != length) return refuse(400, "two Content-Length headers");
            length = value;
        } else if (name == "transfer-encoding") {
            transfer += (transfer.empty() ? "" : ",") + Lower(value);
        } else if (name == "content-encoding") {
            encoding += (encoding.empty() ? "" : ",") + Lower(value);
        }
    }
    if (!encoding.empty() && encoding != "identity")
        return refuse(415, "a body must not be compressed (Content-Encoding)");
    if (!transfer.empty()) {
        if (transfer != "chunked") return refuse(400, "Transfer-Encoding other than chunked");
        if (lengths > 0) return refuse(400, "both Content-Length and Transfer-Encoding");
        v.bodyLimit = HttpLimits::kChunkedBytes;
        return v;
    }
    if (lengths == 0) return v;
    if (length.empty() || length.size() > 18 ||
        length.find_first_not_of("0123456789") != std::string::npos)
        return refuse(400, "a Content-Length that is not a number");
    v.bodyLimit = std::stoull(length);
    if (v.bodyLimit > HttpLimits::kBodyBytes)
        return refuse(413, "a body over " + std::to_string(HttpLimits::kBodyBytes) + " bytes");
    return v;
}

std::string RefusalText(int status, const std::string& error) {
    const std::string body = nlohmann::json{{"error", error}}.dump();
    return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

Connection::~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
    close(fd);
}

// --- the stream a worker serves over

ConnStream::ConnStream(Connection& c, bool eventStream)
    : c_(c), eventStream_(eventStream), start_(Steady::now()) {
    const long ms = HttpLimits::kIoTimeout.count();
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool ConnStream::Wait(short events, Steady::time_point until) const {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
        if (left.count() <= 0) return false;
        struct pollfd p = {c_.fd, events, 0};
        const int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (rc == 0 || errno != EINTR) return false;
    }
}

bool ConnStream::is_readable() const {
    return c_.at < c_.in.size() || (c_.ssl != nullptr && SSL_pending(c_.ssl) > 0) ||
           Wait(POLLIN, Steady::now() + HttpLimits::kIoTimeout);
}

bool ConnStream::is_writable() const {
    return Wait(POLLOUT, Steady::now() + HttpLimits::kIoTimeout);
}

ssize_t ConnStream::Receive(char* ptr, size_t size) {
    const auto bodyEnd = start_ + HttpLimits::kBodyTime;
    const bool pending = c_.ssl != nullptr && SSL_pending(c_.ssl) > 0;
    if (!pending && !Wait(POLLIN, std::min(bodyEnd, Steady::now() + HttpLimits::kIoTimeout))) {
        if (Steady::now() >= bodyEnd) tripped_ = 408;
        return -1;
    }
    if (c_.ssl != nullptr) {
        const int n = SSL_read(c_.ssl, ptr, static_cast<int>(size));
        return n > 0 ? n : (SSL_get_error(c_.ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    ssize_t n;
    do n = recv(c_.fd, ptr, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t ConnStream::read(char* ptr, size_t size) {
    if (tripped_ != 0) return -1;
    if (c_.at == c_.in.size()) {  // all that was read is consumed: the body's next bytes
        c_.in.resize(kReadSlice);
        c_.at = c_.headEnd = 0;
        const ssize_t n = Receive(&c_.in[0], c_.in.size());
        c_.in.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (n <= 0) return n;
    }
    const size_t n = std::min(size, c_.in.size() - c_.at);
    const size_t head = c_.headEnd > c_.at ? std::min(n, c_.headEnd - c_.at) : 0;
    if (consumed_ + (n - head) > c_.bodyLimit) {
        tripped_ = 413;
        return -1;
    }
    consumed_ += n - head;
    memcpy(ptr, c_.in.data() + c_.at, n);
    c_.at += n;
    return static_cast<ssize_t>(n);
}

ssize_t ConnStream::write(const char* ptr, size_t size) {
    if (tripped_ != 0 || (!eventStream_ && Steady::now() - start_ > HttpLimits::kReplyTime))
        return -1;
    if (c_.ssl != nullptr) {
        const int n = SSL_write(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        return n > 0 ? n : -1;
    }
    ssize_t n;
    do n = send(c_.fd, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = c_.peer;
    port = c_.peerPort;
}

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
    struct sockaddr_storage addr;
    socklen_t length = sizeof addr;
    if (getsockname(c_.fd, reinterpret_cast<struct sockaddr*>(&addr), &length) == 0)
        ip = PeerText(addr, &port);
}

// --- the reactor

Reactor::Reactor(int listenFd, SSL_CTX* tls, Serve serve, int maxConnections)
    : listenFd_(listenFd), tls_(tls), serve_(std::move(serve)), maxConnections_(maxConnections) {}

Reactor::~Reactor() {
    Stop();
    if (epoll_ >= 0) close(epoll_);
    if (wake_ >= 0) close(wake_);
}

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
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
        // The counter is full: the loop wakes anyway.
    }
    thread_.join();
}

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
            c->deadline = Steady::now() + (c->in.empty() ? HttpLimits::kIdle : HttpLimits::kHeadTime);
            held_[c] = std::move(r.first);
            Watch(c);
            if (r.second.first != 0)
                Refuse(c, r.second.first, r.second.second);
            else
                Check(c);  // a next request may be read already
        }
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

void Reactor::Readable(Connection* c) {
    char buffer[kReadSlice];
    if (c->closing) {  // drained and dropped, so that the refusal is not lost to a reset
        const ssize_t n = recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) Drop(c);
        return;
    }
    if (c->ssl != nullptr && !c->handshaken) {
        const int rc = SSL_accept(c->ssl);
        if (rc != 1) {
            const int why = SSL_get_error(c->ssl, rc);
            if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) Drop(c);
            return;
        }
        c->handshaken = true;
    }
    while (c->in.size() <= HttpLimits::kHeadBytes) {
        ssize_t n;
        if (c->ssl != nullptr) {
            const int rc = SSL_read(c->ssl, buffer, sizeof buffer);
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
        if (c->in.empty()) c->deadline = Steady::now() + HttpLimits::kHeadTime;
        c->in.append(buffer, static_cast<size_t>(n));
    }
    Check(c);
}

void Reactor::Check(Connection* c) {
    const size_t end = HeadEnd(c->in);
    if (end == std::string::npos) {
        if (c->in.size() > HttpLimits::kHeadBytes)
            Refuse(c, 431, "a head over " + std::to_string(HttpLimits::kHeadBytes) + " bytes");
        else if (std::count(c->in.begin(), c->in.end(), '\n') > HttpLimits::kHeaders + 1)
            Refuse(c, 431, "over " + std::to_string(HttpLimits::kHeaders) + " header lines");
        return;
    }
    if (end > HttpLimits::kHeadBytes) {
        Refuse(c, 431, "a head over " + std::to_string(HttpLimits::kHeadBytes) + " bytes");
        return;
    }
    const HeadVerdict verdict = JudgeHead(c->in.substr(0, end));
    if (verdict.status != 0) {
        Refuse(c, verdict.status, verdict.error);
        return;
    }
    c->headEnd = end;
    c->bodyLimit = verdict.bodyLimit;
    c->at = 0;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    std::unique_ptr<Connection> own = std::move(held_[c]);
    held_.erase(c);
    own->waiting = false;
    SetBlocking(own->fd, true);
    if (serve_(own)) return;
    SetBlocking(c->fd, false);
    c->waiting = true;
    held_[c] = std::move(own);
    Watch(c);
    Refuse(c, 503, "too many requests waiting for a worker");
}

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

void Reactor::Drop(Connection* c) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    Closed(*c);
    held_.erase(c);
}

void Reactor::Closed(const Connection& c) {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
    auto it = perAddress_.find(c.peer);
    if (it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
}

void Reactor::Sweep() {
    const auto now = Steady::now();
    std::vector<Connection*> late;
    for (const auto& h : held_)
        if (now >= h.first->deadline) late.push_back(h.first);
    for (Connection* c : late) {
        if (c->closing || (c->in.empty() && c->served > 0))
            Drop(c);  // drained, or idle between requests
        else
            Refuse(c, 408, "the request's head took over " +
                               std::to_string(HttpLimits::kHeadTime.count()) + " s");
    }
}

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

Reactor::Counts Reactor::Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {open_, refused_};
}

}  // namespace ptzd
