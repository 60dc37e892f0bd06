// ptzpatrold's HTTP server: listening, HTTPS, tokens, request checks and
// worker threads (see http_server.h).
#include "http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "hostlib/db/camera_records.h"
#include "service/core/metrics.h"
#include "service/core/service_log.h"
#include "small_thread.h"

namespace ptzd {

namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kWorkerStack = 1024 * 1024;
constexpr auto kWorkerIdle = std::chrono::seconds(30);
constexpr size_t kPathMax = 1024;  // longer paths are refused before the routes' patterns see them

// Workers made as connections come (each holds one while it is open), up to
// a bound; beyond it connections wait their turn.
class ElasticPool : public httplib::TaskQueue {
public:
    explicit ElasticPool(int max) : max_(max) {}

    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(std::move(fn));
        // Every job waiting has a worker: an idle one (not yet woken by an
        // earlier job), else a new one.
        if (jobs_.size() <= static_cast<size_t>(idle_)) {
            cv_.notify_one();
        } else if (threads_ < max_ && StartDetached([this] { Work(); }, kWorkerStack)) {
            ++threads_;
        }
    }

    // Waits for every worker to end: each finishes its connection first.
    void shutdown() override {
        std::unique_lock<std::mutex> lock(mu_);
        shutdown_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return threads_ == 0; });
    }

private:
    void Work() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            ++idle_;
            const bool job =
                cv_.wait_for(lock, kWorkerIdle, [this] { return !jobs_.empty() || shutdown_; });
            --idle_;
            if (jobs_.empty() && (shutdown_ || !job)) break;
            std::function<void()> fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
        --threads_;
        cv_.notify_all();
    }

    const int max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    int threads_ = 0, idle_ = 0;
    bool shutdown_ = false;
};

// A connection's socket as cpp-httplib reads and writes it: reads buffered
// (its request reader asks for one byte at a time), every wait bounded by
// the socket's own timeouts (no poll before each call).
class SocketStream : public httplib::Stream {
public:
    SocketStream(socket_t sock, int timeoutMs) : sock_(sock), timeoutMs_(timeoutMs) {
        struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    bool is_readable() const override { return Ready(POLLIN); }
    bool is_writable() const override { return Ready(POLLOUT); }
    ssize_t read(char* ptr, size_t size) override {
        if (at_ == filled_) {
            if (size >= sizeof buffer_) return Recv(ptr, size);
            const ssize_t n = Recv(buffer_, sizeof buffer_);
            if (n <= 0) return n;
            at_ = 0;
            filled_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, filled_ - at_);
        memcpy(ptr, buffer_ + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        ssize_t n;
        do n = send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Address(true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Address(false, ip, port);
    }
    socket_t socket() const override { return sock_; }
    // Whether a byte is buffered, so that the next request needs no wait.
    bool Buffered() const { return at_ < filled_; }

private:
    bool Ready(short events) const {
        struct pollfd p = {sock_, events, 0};
        int rc;
        do rc = poll(&p, 1, timeoutMs_);
        while (rc < 0 && errno == EINTR);
        return rc > 0 && (p.revents & (events | POLLHUP)) != 0;
    }
    ssize_t Recv(char* ptr, size_t size) {
        ssize_t n;
        do n = recv(sock_, ptr, size, 0);
        while (n < 0 && errno == EINTR);
        return n;
    }
    void Address(bool remote, std::string& ip, int& port) const {
        struct sockaddr_storage addr;
        socklen_t length = sizeof addr;
        auto* a = reinterpret_cast<struct sockaddr*>(&addr);
        if ((remote ? getpeername(sock_, a, &length) : getsockname(sock_, a, &length)) != 0) return;
        char text[INET6_ADDRSTRLEN] = "";
        if (addr.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<struct sockaddr_in*>(&addr);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            port = ntohs(in->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto* in = reinterpret_cast<struct sockaddr_in6*>(&addr);
            inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
            port = ntohs(in->sin6_port);
        }
        ip = text;
    }

    const socket_t sock_;
    const int timeoutMs_;
    char buffer_[4096];
    size_t at_ = 0, filled_ = 0;
};

// Plain HTTP with a kept-alive connection that waits for its next request
// asleep: cpp-httplib's own loop polls each idle connection every 10 ms,
// which cost the service a third of its CPU under a few dozen consoles. The
// wait is cut in slices so that a stop is seen within one.
class PlainServer : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override {
        SocketStream stream(sock, kIoTimeoutMs);
        bool ok = false;
        for (size_t left = kKeepAliveRequests; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            if (!stream.Buffered() && !NextRequest(sock)) break;
            bool closed = false;
            ok = process_request(stream, left == 1, closed, nullptr);
            if (!ok || closed) break;
        }
        shutdown(sock, SHUT_RDWR);
        close(sock);
        return ok;
    }

    // Waits up to the keep-alive time for the next request's first byte.
    bool NextRequest(socket_t sock) const {
        const auto until = Steady::now() + kKeepAlive;
        while (svr_sock_ != INVALID_SOCKET && Steady::now() < until) {
            struct pollfd p = {sock, POLLIN, 0};
            const int rc = poll(&p, 1, 200);
            if (rc > 0) return (p.revents & POLLIN) != 0;
            if (rc < 0 && errno != EINTR) return false;
        }
        return false;
    }

    static constexpr int kIoTimeoutMs = 5000;
    static constexpr size_t kKeepAliveRequests = 1000;
    static constexpr std::chrono::seconds kKeepAlive{5};
};

// cpp-httplib listens with a backlog of 5: connections that come together
// (a hundred event streams opening) would wait for their SYN to be sent
// again. listen() on the bound socket raises it.
struct ListenBacklog : httplib::Server {
    static void Raise(httplib::Server& server) {
        const socket_t sock = (server.*(&ListenBacklog::svr_sock_)).load();
        if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
    }
};

// The listening socket's options: an address in TIME_WAIT may be bound again
// (a restart does not wait), but no other socket may share the port, as
// cpp-httplib's default SO_REUSEPORT would let a second instance do (both
// would serve, each request landing on either).
void ListenSocketOptions(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Whether a Host header names this machine's loopback: 127.0.0.1,
// localhost or [::1], with or without a port.
bool LoopbackHost(const std::string& header) {
    const std::string host = Lower(header);
    const size_t end = host[0] == '[' ? host.find(']') + 1 : host.find(':');
    const std::string name = host.substr(0, end);
    const std::string port = end == std::string::npos || end >= host.size() ? "" : host.substr(end);
    const bool portOk =
        port.empty() || (port.size() > 1 && port.size() <= 6 && port[0] == ':' &&
                         port.find_first_not_of("0123456789", 1) == std::string::npos);
    return portOk && (name == "127.0.0.1" || name == "localhost" || name == "[::1]");
}

// Whether a request that changes something comes from a page of another origin.
bool CrossSite(const httplib::Request& req) {
    if (req.method == "GET" || req.method == "HEAD") return false;
    if (Lower(req.get_header_value("Sec-Fetch-Site")) == "cross-site") return true;
    if (!req.has_header("Origin")) return false;  // not from a browser's page
    const std::string origin = Lower(req.get_header_value("Origin"));
    const size_t scheme = origin.find("://");
    return scheme == std::string::npos ||
           origin.substr(scheme + 3) != Lower(req.get_header_value("Host"));
}

// What needs the token: everything but the health check and the console's files.
bool NeedsToken(const std::string& path) {
    for (const char* prefix : {"/api/", "/metrics", "/status"})
        if (path.compare(0, strlen(prefix), prefix) == 0) return true;
    return false;
}

std::string Sha256(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// Whether the request carries the token: the digests are compared in
// constant time, so neither the token's bytes nor its length show in timing.
bool TokenMatches(const httplib::Request& req, const std::string& tokenDigest) {
    const std::string header = req.get_header_value("Authorization");
    const std::string scheme = "bearer ";
    if (header.size() <= scheme.size() || Lower(header.substr(0, scheme.size())) != scheme)
        return false;
    const std::string given = Sha256(header.substr(scheme.size()));
    return given.size() == tokenDigest.size() &&
           CRYPTO_memcmp(given.data(), tokenDigest.data(), given.size()) == 0;
}

// Refusals are logged at most once a second, with how many were not.
void LogRefusal(const httplib::Request& req, const char* why) {
    static std::mutex mu;
    static Steady::time_point last;
    static int unlogged = 0;
    std::lock_guard<std::mutex> lock(mu);
    if (Steady::now() - last < std::chrono::seconds(1)) {
        ++unlogged;
        return;
    }
    last = Steady::now();
    Log(LOG_WARNING, "http: refused %s %.200s from %s: %s%s", req.method.c_str(), req.path.c_str(),
        req.remote_addr.c_str(), why,
        unlogged > 0 ? (" (and " + std::to_string(unlogged) + " more since)").c_str() : "");
    unlogged = 0;
}

using Routed = httplib::Server::HandlerResponse;

Routed Refuse(const httplib::Request& req, httplib::Response& res, int status,
              const std::string& error, const char* why) {
    LogRefusal(req, why);
    res.status = status;
    res.set_content(nlohmann::json{{"error", error}}.dump(), "application/json");
    return Routed::Handled;
}

}  // namespace

struct HttpFront::Done {
    std::promise<void> promise;
    std::future<void> future = promise.get_future();
};

std::optional<ListenAddress> ParseListen(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
        return std::nullopt;
    ListenAddress out;
    std::string host = text.substr(0, colon);
    unsigned char address[16];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, host.c_str(), address) != 1) return std::nullopt;
        out.loopback = host == "::1";
    } else if (host == "localhost") {
        host = "127.0.0.1";
        out.loopback = true;
    } else {
        if (inet_pton(AF_INET, host.c_str(), address) != 1) return std::nullopt;
        out.loopback = host == "127.0.0.1";
    }
    out.host = host;
    out.port = std::stoi(port);
    return out;
}

namespace {

// A failed Bind of kind `kind`.
bool BindFailed(BindFailure* failure, BindFailure kind) {
    *failure = kind;
    return false;
}

}  // namespace

bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
    std::string text;
    if (HostReadSecretFile(path, 4096, &text, error) != 0) {
        *error = "token file " + *error;
        return false;
    }
    const size_t end = text.find_first_of("\r\n");
    const bool ok = end != 0 && end >= 16 && text.size() >= 16 &&
                    text.substr(0, end).find_first_of(" \t") == std::string::npos;
    if (ok) *token = text.substr(0, end);
    OPENSSL_cleanse(&text[0], text.size());
    if (!ok)
        *error = "token file " + path +
                 ": the token must be one line of at least 16 characters without blanks";
    return ok;
}

HttpFront::HttpFront() = default;
HttpFront::~HttpFront() = default;

bool HttpFront::Bind(const HttpOptions& o, BindFailure* failure, std::string* error) {
    const std::optional<ListenAddress> parsed = ParseListen(o.listen);
    if (!parsed) {
        *error =
            "--listen must be 127.0.0.1:PORT, localhost:PORT, [::1]:PORT, IPv4:PORT or "
            "[IPv6]:PORT, "
            "not '" +
            o.listen + "'";
        return BindFailed(failure, BindFailure::kUsage);
    }
    const ListenAddress& where = *parsed;
    std::string token;
    if (!where.loopback && o.tokenFile.empty()) {
        *error = "--listen " + o.listen +
                 " is not loopback: it needs --token-file (see README, Security)";
        return BindFailed(failure, BindFailure::kToken);
    }
    if (!o.tokenFile.empty() && !ReadTokenFile(o.tokenFile, &token, error))
        return BindFailed(failure, BindFailure::kToken);
    if (o.tlsCert.empty() != o.tlsKey.empty()) {
        *error = "--tls-cert and --tls-key go together";
        return BindFailed(failure, BindFailure::kUsage);
    }
    tls_ = !o.tlsCert.empty();
    if (tls_) {
        auto ssl = std::make_unique<httplib::SSLServer>(o.tlsCert.c_str(), o.tlsKey.c_str());
        if (!ssl->is_valid()) {
            *error = "cannot use the certificate " + o.tlsCert + " with the key " + o.tlsKey;
            return BindFailed(failure, BindFailure::kTls);
        }
        server_ = std::move(ssl);
    } else {
        server_ = std::make_unique<PlainServer>();
    }
    httplib::Server& server = *server_;
    server.set_socket_options(ListenSocketOptions);
    server.new_task_queue = [] { return new ElasticPool(kMaxWorkers); };
    server.set_keep_alive_max_count(1000);  // HTTPS (cpp-httplib's own loop)
    const std::string digest = token.empty() ? "" : Sha256(token);
    if (!token.empty()) OPENSSL_cleanse(&token[0], token.size());
    const bool loopback = where.loopback;
    server.set_pre_routing_handler([loopback, digest](const httplib::Request& req,
                                                      httplib::Response& res) {
        if (req.path.size() > kPathMax)
            return Refuse(req, res, 414, "the path is over " + std::to_string(kPathMax) + " bytes",
                          "path too long");
        if (loopback && !LoopbackHost(req.get_header_value("Host")))
            return Refuse(req, res, 421,
                          "this service answers to the Host 127.0.0.1, localhost or [::1] only",
                          "not a loopback Host");
        if (CrossSite(req))
            return Refuse(req, res, 403, "a request from a page of another origin", "cross-site");
        if (!digest.empty() && NeedsToken(req.path) && !TokenMatches(req, digest)) {
            res.set_header("WWW-Authenticate", "Bearer");
            return Refuse(req, res, 401, "a valid bearer token is needed", "no valid bearer token");
        }
        return Routed::Unhandled;
    });
    server.set_logger([](const httplib::Request&, const httplib::Response& res) {
        TheMetrics().HttpRequest(res.status);
    });
    errno = 0;
    const int port = where.port == 0
                         ? server.bind_to_any_port(where.host)
                         : (server.bind_to_port(where.host, where.port) ? where.port : -1);
    if (port <= 0) {
        *error = "cannot listen on " + o.listen +
                 (errno != 0 ? std::string(": ") + strerror(errno) : "");
        return BindFailed(failure, BindFailure::kCantListen);
    }
    ListenBacklog::Raise(server);
    shown_ = (where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host) +
             ":" + std::to_string(port);
    return true;
}

void HttpFront::Start() {
    done_ = std::make_shared<Done>();
    std::shared_ptr<Done> done = done_;
    httplib::Server* server = server_.get();
    thread_ = std::thread([server, done] {
        server->listen_after_bind();
        done->promise.set_value();
    });
}

bool HttpFront::Stop(std::chrono::milliseconds bound) {
    if (!thread_.joinable()) return true;
    server_->stop();
    if (done_->future.wait_for(bound) != std::future_status::ready) {
        thread_.detach();
        return false;
    }
    thread_.join();
    return true;
}

}  // namespace ptzd
