// ptzpatrold's connections: the bounds every client is held to, the reading
// of request heads without a worker, and the stream a worker serves a
// request over (see http_server.h for the bounds in words).
//
// One thread (the reactor) accepts, makes the TLS handshake and reads each
// request's head, non-blocking, for every open connection at once; only a
// connection whose head is complete and within bounds is handed to a worker,
// which reads its body and answers, then hands the connection back to wait
// for its next request. So a slow or endless head holds no worker.
#ifndef SERVICE_API_HTTP_CONN_H
#define SERVICE_API_HTTP_CONN_H

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "small_thread.h"

namespace ptzd {

using Steady = std::chrono::steady_clock;

struct HttpLimits {
    static constexpr size_t kHeadBytes = 16 * 1024;       // request line and headers: 431
    static constexpr int kHeaders = 64;                   // header lines: 431
    static constexpr std::chrono::seconds kHeadTime{10};  // first byte to the head's end: 408
    static constexpr std::chrono::seconds kIdle{5};       // between requests: closed
    static constexpr size_t kBodyBytes = 64 * 1024;       // Content-Length: 413
    static constexpr size_t kChunkedBytes =
        kBodyBytes + 8 * 1024;                             // chunked, framing included: 413
    static constexpr std::chrono::seconds kBodyTime{20};   // the head's end to the body's end: 408
    static constexpr std::chrono::seconds kReplyTime{60};  // writing a reply (not an event stream)
    static constexpr std::chrono::milliseconds kIoTimeout{5000};  // one send or receive
    static constexpr int kConnections = 2048;  // open at once (fewer when the file limit is lower)
    static constexpr int kPerAddress = 512;    // open at once from one client address: 503
    static constexpr int kQueued = 256;        // heads read, waiting for a worker: 503
    static constexpr int kWorkers = 384;       // requests being served at once
    static constexpr int kEventStreams = 256;  // open event streams: 503
    static constexpr int kKeepAliveRequests = 1000;  // requests on one connection
};

// What a request's head says about its body, or why it is refused.
struct HeadVerdict {
    int status = 0;  // 0 within bounds; else the refusal's status
    std::string error;
    size_t bodyLimit = 0;  // bytes after the head a worker may read
    bool framed = false;   // Content-Length or chunked; else the body is empty
};
// Judges `head` (the request line and headers, up to the blank line): header
// count, framing (Content-Length, Transfer-Encoding: chunked, no
// Content-Encoding), and the body's bound.
HeadVerdict JudgeHead(const std::string& head);

// An accepted connection: its socket, TLS session, client address and the
// bytes received and not yet consumed.
struct Connection {
    Connection(int fd, SSL* ssl, std::string peer) : fd(fd), ssl(ssl), peer(std::move(peer)) {}
    ~Connection();
    int fd;
    SSL* ssl;  // null on plain HTTP
    bool handshaken = false;
    const std::string peer;
    int peerPort = 0;
    std::string in;
    size_t at = 0;       // where the unconsumed bytes start
    size_t headEnd = 0;  // after the head's blank line (at a worker)
    size_t bodyLimit = 0;
    bool bodyless = false;  // the head framed no body: it is empty
    int served = 0;        // requests answered
    bool waiting = true;   // in the reactor (not at a worker)
    bool closing = false;  // answered a refusal: draining the client's bytes until it closes
    Steady::time_point deadline;
};

// The text of a socket address (an IP address), its port in *port.
std::string PeerText(const struct sockaddr_storage& addr, int* port);

// Raises the open-file limit to its hard limit; the connections this leaves
// room for (some files kept for the database, cameras and logs).
int RaiseFileLimit();

// A TLS context of TLS 1.2 or later from `cert` and `key` (a key file group
// and others may not read); null: *error says why.
SSL_CTX* TlsContext(const std::string& cert, const std::string& key, std::string* error);

// Whether `c`'s bytes hold a complete head within bounds: 1 (its end and
// body bound set on `c`), 0 not yet, else the refusal's status (*error why).
int TakeHead(Connection& c, std::string* error);
// At a worker, after a request: waits a few milliseconds for the next
// request's head on plain HTTP (a client asking again at once is served
// without a trip through the reactor); as TakeHead. The worker never waits
// for the rest of a head that is not all there.
int NextHead(Connection& c, std::string* error);

// A refusal as a whole reply on the wire: `status`, a JSON error, closed.
std::string RefusalText(int status, const std::string& error);

// A connection as cpp-httplib reads and writes it at a worker: the bytes
// the reactor read first, then the socket (blocking, each wait bounded),
// the body held to the head's bound and time. Over either it reads no
// more: Tripped() says which refusal is due (413, 408).
class ConnStream : public httplib::Stream {
public:
    ConnStream(Connection& c, bool eventStream);
    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return c_.fd; }
    int Tripped() const { return tripped_; }
    // An event stream's replies are not held to the reply time.
    bool* EventStream() { return &eventStream_; }
    // Nor are a live view's (bounded by LiveViews instead).
    void Endless() { endless_ = true; }
    // The client has closed its side, or the connection broke (waits for nothing).
    bool PeerClosed() const;

private:
    bool Wait(short events, Steady::time_point until) const;
    ssize_t Receive(char* ptr, size_t size);

    Connection& c_;
    bool eventStream_;
    bool endless_ = false;
    const Steady::time_point start_;
    size_t consumed_ = 0;  // of the body
    int tripped_ = 0;
};

class Reactor {
public:
    // Queues a connection whose head is complete for a worker (which hands
    // it back with Return or Closed); false: the queue is full (503).
    using Serve = std::function<bool(std::unique_ptr<Connection>&)>;
    Reactor(int listenFd, SSL_CTX* tls, Serve serve, int maxConnections);
    ~Reactor();

    void Start();
    // Closes the listening socket and every connection it holds.
    void Stop();
    // A connection back from a worker: to wait for its next request, or to be
    // answered `status` (0: ready for the next request) and closed.
    void Return(std::unique_ptr<Connection> c, int status = 0, const std::string& error = "");
    // A connection a worker closes: its count is given back.
    void Closed(const Connection& c);
    struct Counts {
        int open = 0, refused = 0;  // connections open, refused at accept
    };
    Counts Snapshot() const;

private:
    void Loop();
    void Accept();
    void Readable(Connection* c);
    void Check(Connection* c);
    void Refuse(Connection* c, int status, const std::string& error);
    void Drop(Connection* c);
    void Sweep();
    void Watch(Connection* c);

    const int listenFd_;
    SSL_CTX* const tls_;
    const Serve serve_;
    const int maxConnections_;
    int epoll_ = -1, wake_ = -1;
    Steady::time_point nextSweep_;
    std::thread thread_;
    mutable std::mutex mu_;  // below: counts, and connections handed back
    bool stop_ = false;
    int open_ = 0, refused_ = 0;
    std::map<std::string, int> perAddress_;
    std::vector<std::pair<std::unique_ptr<Connection>, std::pair<int, std::string>>> returned_;
    std::map<Connection*, std::unique_ptr<Connection>> held_;  // reactor thread only
};

// Workers made as requests come, up to a bound, each with 1 MiB of stack and
// ending after 30 s idle; beyond it requests wait their turn, up to a bound.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
public:
    // False: the queue is full, or the pool stopped (the job is not run).
    bool Enqueue(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(mu_);
        if (shutdown_ || jobs_.size() >= static_cast<size_t>(HttpLimits::kQueued)) return false;
        jobs_.push_back(std::move(fn));
        // Every job waiting has a worker: an idle one (not yet woken by an
        // earlier job), else a new one.
        if (jobs_.size() <= static_cast<size_t>(idle_)) {
            cv_.notify_one();
        } else if (threads_ < HttpLimits::kWorkers) {
            std::shared_ptr<WorkerPool> self = shared_from_this();
            if (StartDetached([self] { self->Work(); }, 1024 * 1024)) ++threads_;
        }
        return true;
    }

    // Waits up to `bound` for every worker to end (each finishes its request).
    bool Shutdown(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mu_);
        shutdown_ = true;
        cv_.notify_all();
        return cv_.wait_for(lock, bound, [this] { return threads_ == 0; });
    }

private:
    void Work() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            ++idle_;
            const bool job = cv_.wait_for(lock, std::chrono::seconds(30),
                                          [this] { return !jobs_.empty() || shutdown_; });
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

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    int threads_ = 0, idle_ = 0;
    bool shutdown_ = false;
};

}  // namespace ptzd

#endif  // SERVICE_API_HTTP_CONN_H
