// ptzpatrold's HTTP server: listening, HTTPS, tokens, request checks and
// worker threads (see http_server.h).
#include "http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <nlohmann/json.hpp>

#include "hostlib/db/camera_records.h"
#include "http_conn.h"
#include "service/core/metrics.h"
#include "service/core/service_log.h"
#include "small_thread.h"

namespace ptzd {

namespace {

// Checked first in the Gate, before the other checks and the routes' regex patterns run on the
// path.
constexpr size_t kPathMax = 1024;  // longer paths are refused before the routes' patterns see them
constexpr const char* kEventsPath = "/api/v1/events";
// The most client addresses Attempts tracks at once; a new address beyond this evicts the entry
// whose bar ends first.
constexpr size_t kAttemptAddresses = 4096;
// The first failure bars for 100 ms, doubling with each failure in a row, up to 10 s.
constexpr std::chrono::milliseconds kFirstWait{100}, kLongestWait{10000};

// The stream the worker serves its request over (for the checks before routing).
thread_local ConnStream* tStream = nullptr;
// Who the request the worker serves acts as (RequestActor).
thread_local std::string tActor;
// Every request acts as this when no tokens are configured.
constexpr const char* kLocalActor = "local";

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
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
// A camera's live view (GET /api/v1/cameras/ID/live): its reply lasts while watched.
bool LiveViewPath(const std::string& path) {
    // The length test keeps long paths from the regex. regex_match must match the whole path, so
    // "/api/v1/cameras/7/live/x" does not count.
    static const std::regex live(R"(/api/v1/cameras/[0-9]+/live)");
    return path.size() < 64 && std::regex_match(path, live);
}

// A plain prefix test: "/api/v1/cameras" and "/metrics" need the token, "/index.html" does not.
bool NeedsToken(const std::string& path) {
    for (const char* prefix : {"/api/", "/metrics", "/status"})
        if (path.compare(0, strlen(prefix), prefix) == 0) return true;
    return false;
}

// Returns the raw digest bytes (32 for SHA-256), not hex. Only these are compared, never the
// tokens themselves.
std::string Sha256(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// The name of the token the request carries, or null: the digest of what it
// carries is compared with every token's in constant time, so neither a
// token's bytes nor its length nor which one it is show in timing.
const std::string* TokenName(const httplib::Request& req,
                             const std::vector<std::pair<std::string, std::string>>& digests) {
    // The "Bearer " scheme is matched case-insensitively. Hashing what is given makes every
    // compared value the same length. The loop visits every digest without breaking and keeps the
    // last match, so a token listed twice acts under its last name.
    const std::string header = req.get_header_value("Authorization");
    const std::string scheme = "bearer ";
    if (header.size() <= scheme.size() || Lower(header.substr(0, scheme.size())) != scheme)
        return nullptr;
    const std::string given = Sha256(header.substr(scheme.size()));
    const std::string* found = nullptr;
    for (const auto& d : digests) {
        const bool same = given.size() == d.second.size() &&
                          CRYPTO_memcmp(given.data(), d.second.data(), given.size()) == 0;
        found = same ? &d.first : found;
    }
    return found;
}

// Refusals are logged at most once a second, with how many were not.
void LogRefusal(const httplib::Request& req, const char* why) {
    // Same scheme as the reactor's refusal log, with counters of its own. %.200s cuts the logged
    // path to 200 bytes.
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

// Handled tells cpp-httplib to send res as set here and to skip routing.
Routed Refuse(const httplib::Request& req, httplib::Response& res, int status,
              const std::string& error, const char* why) {
    LogRefusal(req, why);
    res.status = status;
    res.set_content(nlohmann::json{{"error", error}}.dump(), "application/json");
    return Routed::Handled;
}

// Whether a request that changes something carries an application/json body,
// or no body and no Content-Type.
bool MediaTypeAccepted(const httplib::Request& req) {
    // For example, "Application/JSON; charset=utf-8" lowers, is cut at ';' and trimmed to
    // "application/json" and passes. Without Content-Type the request must frame no body: no
    // Transfer-Encoding and a Content-Length of exactly the text "0", if any.
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return true;
    if (!req.has_header("Content-Type"))
        return !req.has_header("Transfer-Encoding") &&
               (!req.has_header("Content-Length") || req.get_header_value("Content-Length") == "0");
    std::string type = Lower(req.get_header_value("Content-Type"));
    type = type.substr(0, type.find(';'));
    type.erase(type.find_last_not_of(" \t") + 1);
    return type == "application/json";
}

// Failed token attempts per client address: each failure in a row bars the
// address for twice as long as the one before (kFirstWait up to kLongestWait).
class Attempts {
public:
    // How long `peer` is still barred (zero: it may try).
    std::chrono::milliseconds Barred(const std::string& peer) {
        // The remaining bar is clamped at zero once it has passed. Entries are only removed by
        // Passed or eviction, not on expiry.
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = table_.find(peer);
        if (it == table_.end()) return std::chrono::milliseconds(0);
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(it->second.until -
                                                                              Steady::now()));
    }
    void Failed(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mu_);
        // Eviction happens only for a new address when the table is full, and takes the entry
        // whose bar ends first, found by a linear scan.
        if (table_.size() >= kAttemptAddresses && table_.count(peer) == 0) {
            auto first = table_.begin();
            for (auto it = table_.begin(); it != table_.end(); ++it)
                if (it->second.until < first->second.until) first = it;
            table_.erase(first);
        }
        Entry& e = table_[peer];
        // failures counts before this one, so the waits are 100, 200, 400 ... ms. The eighth
        // failure would be 12800 ms and is cut to 10000. The cap of 16 keeps the shift small: 100
        // × 65536 ms still fits.
        const int shift = std::min(e.failures++, 16);
        e.until = Steady::now() +
                  std::min<std::chrono::milliseconds>(kFirstWait * (1 << shift), kLongestWait);
    }
    // A valid token clears the record, so the next failure starts at 100 ms again.
    void Passed(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mu_);
        table_.erase(peer);
    }

private:
    struct Entry {
        int failures = 0;
        Steady::time_point until;
    };
    std::mutex mu_;
    std::map<std::string, Entry> table_;
};

// The checks every request passes before it is routed.
struct Gate {
    bool loopback;
    std::vector<std::pair<std::string, std::string>> digests;  // name, digest of its token
    // cpp-httplib keeps the Gate in a std::function and operator() is const, so the mutable state
    // lives behind shared pointers that every copy shares. HttpFront keeps eventStreams too, so
    // workers can decrement it.
    std::shared_ptr<Attempts> attempts = std::make_shared<Attempts>();
    std::shared_ptr<std::atomic<int>> eventStreams = std::make_shared<std::atomic<int>>(0);

    Routed Token(const httplib::Request& req, httplib::Response& res) const {
        res.set_header("WWW-Authenticate", "Bearer");
        // The bar is checked before the token is compared, so a barred address's token is not
        // tried at all.
        if (!req.has_header("Authorization"))  // no guess: answered, not counted
            return Refuse(req, res, 401, "a valid bearer token is needed", "no bearer token");
        const auto barred = attempts->Barred(req.remote_addr);
        if (barred.count() > 0) {
            // Whole seconds, rounded up: 1500 ms left gives "2".
            res.set_header("Retry-After", std::to_string((barred.count() + 999) / 1000));
            return Refuse(req, res, 429, "too many failed attempts: try again later",
                          "barred after failed attempts");
        }
        if (const std::string* name = TokenName(req, digests)) {
            attempts->Passed(req.remote_addr);
            // RequestActor reports this name for the rest of this request on this worker.
            tActor = *name;
            return Routed::Unhandled;
        }
        attempts->Failed(req.remote_addr);
        return Refuse(req, res, 401, "a valid bearer token is needed", "no valid bearer token");
    }

    Routed operator()(const httplib::Request& req, httplib::Response& res) const {
        // tActor is thread-local and outlives a request, so it is reset first: "local" without
        // tokens, else empty until a token matches.
        tActor = digests.empty() ? kLocalActor : "";
        if (req.path.size() > kPathMax)
            return Refuse(req, res, 414, "the path is over " + std::to_string(kPathMax) + " bytes",
                          "path too long");
        if (loopback && !LoopbackHost(req.get_header_value("Host")))
            return Refuse(req, res, 421,
                          "this service answers to the Host 127.0.0.1, localhost or [::1] only",
                          "not a loopback Host");
        if (CrossSite(req))
            return Refuse(req, res, 403, "a request from a page of another origin", "cross-site");
        if (!MediaTypeAccepted(req))
            return Refuse(req, res, 415,
                          "a request that changes something carries an application/json body, "
                          "or no body and no Content-Type",
                          "not a JSON body");
        // Checked only when tokens are configured and the path is protected.
        if (!digests.empty() && NeedsToken(req.path) && Token(req, res) == Routed::Handled)
            return Routed::Handled;
        // Counted before routing. The serve loop decrements once the reply ends (EventStream
        // flag), and a refusal here decrements at once. tStream is null when no ConnStream serves
        // the request.
        if (req.path == kEventsPath && tStream != nullptr) {
            if (++*eventStreams > HttpLimits::kEventStreams) {
                --*eventStreams;
                return Refuse(req, res, 503, "too many event streams open", "event streams full");
            }
            *tStream->EventStream() = true;
        }
        if (tStream != nullptr && LiveViewPath(req.path)) tStream->Endless();
        return Routed::Unhandled;
    }
};

}  // namespace

// cpp-httplib's request handling over a stream of ours.
class HttpFront::Bounded : public httplib::Server {
public:
    // cpp-httplib ends a reply's streaming when it sees no listening socket:
    // it sees ours while the front serves.
    void Serving(int fd) { svr_sock_ = fd; }
    // process_request is cpp-httplib's per-request handling, reached through this subclass so it
    // runs over a ConnStream instead of a socket httplib accepted itself.
    bool Process(httplib::Stream& stream, bool last, bool& closed) {
        return process_request(stream, last, closed, nullptr);
    }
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

// The actor of the request the calling worker is serving; empty on other threads.
const std::string& RequestActor() { return tActor; }

// False on any thread not serving a request over a ConnStream.
bool RequestPeerClosed() { return tStream != nullptr && tStream->PeerClosed(); }

HttpFront::HttpFront() = default;

// Once Start has run, the reactor's loop closes the listening socket as it ends; otherwise it is
// closed here.
HttpFront::~HttpFront() {
    if (reactor_)
        reactor_.reset();  // closes the listening socket
    else if (listenFd_ >= 0)
        close(listenFd_);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
}

httplib::Server& HttpFront::Server() { return *server_; }

namespace {

// A socket listening on `where` (its port chosen when 0); -1 on failure
// (errno says why). An address in TIME_WAIT may be bound again (a restart
// does not wait), but no other socket may share the port.
int Listen(const ListenAddress& where, int* port) {
    // Listen treats a host containing ':' as IPv6 (ParseListen has removed the brackets).
    // IPV6_V6ONLY keeps an IPv6 socket from also taking IPv4. getsockname learns the chosen port
    // when 0 was asked for, and errno is kept across close for the caller's message.
    struct sockaddr_storage addr = {};
    socklen_t length;
    const bool v6 = where.host.find(':') != std::string::npos;
    if (v6) {
        auto* in = reinterpret_cast<struct sockaddr_in6*>(&addr);
        in->sin6_family = AF_INET6;
        in->sin6_port = htons(static_cast<uint16_t>(where.port));
        inet_pton(AF_INET6, where.host.c_str(), &in->sin6_addr);
        length = sizeof *in;
    } else {
        auto* in = reinterpret_cast<struct sockaddr_in*>(&addr);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(where.port));
        inet_pton(AF_INET, where.host.c_str(), &in->sin_addr);
        length = sizeof *in;
    }
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    auto* a = reinterpret_cast<struct sockaddr*>(&addr);
    if (bind(fd, a, length) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, a, &length) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    *port = ntohs(v6 ? reinterpret_cast<struct sockaddr_in6*>(&addr)->sin6_port
                     : reinterpret_cast<struct sockaddr_in*>(&addr)->sin_port);
    return fd;
}

}  // namespace

// Bind checks in order: the address, a token file for a non-loopback address, the cert and key
// pair, then TLS. Only then does it build the server and Gate, raise the file limit and listen,
// returning the first failure's kind and message.
bool HttpFront::Bind(const HttpOptions& o, BindFailure* failure, std::string* error) {
    const std::optional<ListenAddress> parsed = ParseListen(o.listen);
    if (!parsed) {
        *error =
            "--listen must be 127.0.0.1:PORT, localhost:PORT, [::1]:PORT, IPv4:PORT or "
            "[IPv6]:PORT, not '" +
            o.listen + "'";
        return BindFailed(failure, BindFailure::kUsage);
    }
    const ListenAddress& where = *parsed;
    std::vector<ApiToken> tokens;
    if (!where.loopback && o.tokenFile.empty()) {
        *error = "--listen " + o.listen +
                 " is not loopback: it needs --token-file (see README, Security)";
        return BindFailed(failure, BindFailure::kToken);
    }
    if (!o.tokenFile.empty() && !ReadTokenFile(o.tokenFile, &tokens, error))
        return BindFailed(failure, BindFailure::kToken);
    if (o.tlsCert.empty() != o.tlsKey.empty()) {
        *error = "--tls-cert and --tls-key go together";
        return BindFailed(failure, BindFailure::kUsage);
    }
    if (!o.tlsCert.empty() && (tls_ = TlsContext(o.tlsCert, o.tlsKey, error)) == nullptr)
        return BindFailed(failure, BindFailure::kTls);
    server_ = std::make_unique<Bounded>();
    Gate gate{where.loopback, {}};
    for (ApiToken& t : tokens) {
        // Only each token's digest is kept; the token's bytes are wiped at once.
        gate.digests.emplace_back(t.name, Sha256(t.token));
        OPENSSL_cleanse(&t.token[0], t.token.size());
    }
    // Start's serve lambda decrements this same counter the Gate increments.
    eventStreams_ = gate.eventStreams;
    server_->set_pre_routing_handler(gate);
    // Counts each reply cpp-httplib writes by status; the reactor's own refusals are counted in
    // the reactor.
    server_->set_logger([](const httplib::Request&, const httplib::Response& res) {
        TheMetrics().HttpRequest(res.status);
    });
    maxConnections_ = RaiseFileLimit();
    // Cleared so a failure that sets no errno gives a message without strerror text.
    errno = 0;
    int port = 0;
    listenFd_ = Listen(where, &port);
    if (listenFd_ < 0) {
        *error = "cannot listen on " + o.listen +
                 (errno != 0 ? std::string(": ") + strerror(errno) : "");
        return BindFailed(failure, BindFailure::kCantListen);
    }
    // The address as bound, brackets restored for IPv6, with the port actually chosen.
    shown_ = (where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host) +
             ":" + std::to_string(port);
    return true;
}

// Start must follow a successful Bind, which set server_ and listenFd_.
void HttpFront::Start() {
    pool_ = std::make_shared<WorkerPool>();
    Bounded* server = server_.get();
    std::shared_ptr<std::atomic<int>> streams = eventStreams_;
    // A request at a worker: served, then its connection handed back (a
    // worker that outlives Stop's bound outlives no HttpFront: the process
    // then ends at once).
    auto serve = [this, server, streams](std::unique_ptr<Connection> c) {
        // reactor_ is read when a request runs, after it was set below.
        Reactor* reactor = reactor_.get();
        // A connection stays at this worker for as long as NextHead finds a complete next head in
        // time.
        for (;;) {
            ConnStream stream(*c, false);
            tStream = &stream;
            bool closed = false;
            // From the 1000th request on a connection, process_request is told the request is its
            // last.
            const bool last = ++c->served >= HttpLimits::kKeepAliveRequests;
            const bool ok = server->Process(stream, last, closed);
            tStream = nullptr;
            if (*stream.EventStream()) --*streams;
            // A body over its bound or its time goes back to the reactor, which sends the 413 or
            // 408 and drains the connection.
            if (stream.Tripped() != 0) {
                reactor->Return(
                    std::move(c), stream.Tripped(),
                    stream.Tripped() == 413 ? "a body over its bound" : "the body took too long");
                return;
            }
            if (!ok || closed || last) {
                // The TLS close is sent and the counts given back; the Connection is destroyed
                // when c goes out of scope.
                if (c->ssl != nullptr) SSL_shutdown(c->ssl);
                reactor->Closed(*c);
                return;
            }
            // Consumed bytes are erased so positions restart at zero; bytes of a pipelined next
            // request stay.
            c->in.erase(0, c->at);
            c->at = c->headEnd = 0;
            std::string error;
            const int next = NextHead(*c, &error);
            // 0 hands the connection back to wait for the rest of its head; a status hands it back
            // to be refused.
            if (next != 1) {
                reactor->Return(std::move(c), next, error);
                return;
            }
        }
    };
    std::shared_ptr<WorkerPool> pool = pool_;
    reactor_ = std::make_unique<Reactor>(
        listenFd_, tls_,
        [pool, serve](std::unique_ptr<Connection>& c) {
            // The pointer is released because the job must be a copyable std::function. If the
            // queue is full, ownership returns to c and the reactor answers 503.
            Connection* raw = c.release();
            if (pool->Enqueue([serve, raw] { serve(std::unique_ptr<Connection>(raw)); }))
                return true;
            c.reset(raw);
            return false;
        },
        maxConnections_);
    // Set before the reactor starts, so replies can stream from the first request.
    server->Serving(listenFd_);
    reactor_->Start();
}

// The reactor stops first so no new requests reach workers. Clearing the socket then ends
// streaming replies, and the result says whether every worker ended within bound.
bool HttpFront::Stop(std::chrono::milliseconds bound) {
    if (!reactor_) return true;
    reactor_->Stop();
    server_->Serving(INVALID_SOCKET);
    return pool_->Shutdown(bound);
}

}  // namespace ptzd
