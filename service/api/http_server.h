// ptzpatrold's HTTP server: where it listens, HTTPS, the bearer token, the
// checks every request passes before it is routed, and the worker threads.
//
// Loopback (--listen 127.0.0.1:PORT, localhost:PORT or [::1]:PORT, the
// default) needs no credentials, but a request is answered only when its
// Host is 127.0.0.1, localhost or [::1] (421 else), so that a web page
// elsewhere cannot reach the service by making its own name resolve to
// 127.0.0.1. Any other address needs --token-file (a file only its owner may
// read; the service refuses to start otherwise): every request but /healthz
// and the console's files then carries "Authorization: Bearer TOKEN" of one
// of the file's tokens, compared in constant time (401 else, logged without
// the token), and acts as that token's name (RequestActor); given on
// loopback, the token is needed there too (against other local users). In both,
// a request that changes something and comes from a page of another origin
// (its Origin header, Sec-Fetch-Site) is refused (403), no CORS header is
// ever sent, and no cookie carries authority.
//
// HTTPS takes TLS 1.2 or later only, and a key file that group and others
// may not read (the service refuses to start otherwise, as for the token).
// A token is at least 32 characters. Failed token attempts are slowed per
// client address: after N wrong tokens in a row (none is not counted) it is refused (429,
// Retry-After) for 0.1 s * 2^(N-1), at most 10 s, without the token being
// looked at, so no worker waits; the table keeps 4096 addresses (the one
// whose wait ended first gives way). A request that changes something
// (POST, PUT, PATCH, DELETE) carries an application/json body or no body and
// no Content-Type at all: anything else is refused (415).
//
// Every client is held to bounds (http_conn.h names them), each answered
// with its status and the connection closed, the rest of the service going
// on:
//   - a request's head (request line and headers): 16 KiB in all (431), 64
//     header lines (431), 10 s from its first byte to its end (408); it is
//     read by one thread for all connections, so a slow head holds no
//     worker; 5 s idle between requests, then closed;
//   - a body: 64 KiB by Content-Length (413, before any of it is read),
//     72 KiB on the wire when chunked (413), never compressed
//     (Content-Encoding: 415), read within 20 s of the head (408); a reply
//     is written within 60 s (an event stream excepted);
//   - connections: 2048 open at once (fewer when the open-file limit,
//     raised to its hard limit at start, is lower), 512 from one client
//     address, 256 heads waiting for a worker, 384 workers, 256 event
//     streams (503 over any).
#ifndef SERVICE_API_HTTP_SERVER_H
#define SERVICE_API_HTTP_SERVER_H

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace ptzd {

struct HttpOptions {
    std::string listen = "127.0.0.1:7478";
    std::string tokenFile;
    std::string tlsCert, tlsKey;
};

// An address to listen on: "127.0.0.1:PORT", "localhost:PORT", "[::1]:PORT"
// (loopback), or any other "IPv4:PORT" or "[IPv6]:PORT".
struct ListenAddress {
    std::string host;  // for bind: "127.0.0.1", "::1", "0.0.0.0", ...
    int port = 0;
    bool loopback = false;
};
std::optional<ListenAddress> ParseListen(const std::string& text);

// One API token and the name its requests act as.
struct ApiToken {
    std::string name;
    std::string token;
};
// The tokens of `path`, a regular file that group and others may not access:
// one per line, "NAME:TOKEN" (NAME 1 to 64 letters, digits, '.', '_', '@'
// or '-') or a bare TOKEN (named "token"), each token at least 32 characters
// without blanks; blank lines and lines beginning with '#' are skipped. No
// two names and no two tokens alike. False: *error says why and on which
// line (never with a token's text).
bool ReadTokenFile(const std::string& path, std::vector<ApiToken>* tokens, std::string* error);

// The name the request this worker thread serves acts as: its token's name,
// or "local" on loopback without --token-file ("" before the checks, and for
// paths that need no token).
const std::string& RequestActor();
// Whether the client of the request this worker thread serves has gone (a
// live view's viewer that left while no image came to send it).
bool RequestPeerClosed();

// Why Bind failed: options that do not go together, an address it cannot
// listen on, a certificate or key it cannot use, a token file it cannot use.
enum class BindFailure { kUsage, kCantListen, kTls, kToken };

class Reactor;
class WorkerPool;

class HttpFront {
public:
    HttpFront();
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Checks the options, makes the server (HTTPS with a certificate) and
    // binds. False: *failure says which kind of failure, *error why.
    bool Bind(const HttpOptions& options, BindFailure* failure, std::string* error);
    // Where it listens, as "127.0.0.1:7478" or "[::1]:7478".
    const std::string& Address() const { return shown_; }
    bool Tls() const { return tls_ != nullptr; }
    httplib::Server& Server();

    // Serves (the routes set before).
    void Start();
    // Stops listening, closes the connections waiting for a request and
    // waits for the workers; false when they did not end within `bound`
    // (the process must then end without destroying the server).
    bool Stop(std::chrono::milliseconds bound);

private:
    class Bounded;
    std::unique_ptr<Bounded> server_;
    std::string shown_;
    int listenFd_ = -1;
    int maxConnections_ = 0;
    SSL_CTX* tls_ = nullptr;
    std::shared_ptr<std::atomic<int>> eventStreams_;
    std::shared_ptr<WorkerPool> pool_;
    std::unique_ptr<Reactor> reactor_;
};

}  // namespace ptzd

#endif  // SERVICE_API_HTTP_SERVER_H
