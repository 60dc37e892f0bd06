// ptzpatrold's HTTP server: where it listens, HTTPS, the bearer token, the
// checks every request passes before it is routed, and the worker threads.
//
// Loopback (--listen 127.0.0.1:PORT, localhost:PORT or [::1]:PORT, the
// default) needs no credentials, but a request is answered only when its
// Host is 127.0.0.1, localhost or [::1] (421 else), so that a web page
// elsewhere cannot reach the service by making its own name resolve to
// 127.0.0.1. Any other address needs --token-file (a file only its owner may
// read; the service refuses to start otherwise): every request but /healthz
// and the console's files then carries "Authorization: Bearer TOKEN",
// compared in constant time (401 else, logged without the token); given on
// loopback, the token is needed there too (against other local users). In both,
// a request that changes something and comes from a page of another origin
// (its Origin header, Sec-Fetch-Site) is refused (403), no CORS header is
// ever sent, and no cookie carries authority.
//
// Each connection holds a worker thread while it is open (an event stream
// for its whole life), so the workers are made as connections come, up to
// kMaxWorkers, each with a small stack, and end after a while idle.
#ifndef SERVICE_API_HTTP_SERVER_H
#define SERVICE_API_HTTP_SERVER_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

// The token of `path`: its first line, at least 16 characters, from a regular
// file that group and others may not access. False: *error says why (never
// with the token's text).
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error);

// Why Bind failed: options that do not go together, an address it cannot
// listen on, a certificate or key it cannot use, a token file it cannot use.
enum class BindFailure { kUsage, kCantListen, kTls, kToken };

class HttpFront {
public:
    static constexpr int kMaxWorkers = 384;

    HttpFront();
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Checks the options, makes the server (HTTPS with a certificate) and
    // binds. False: *failure says which kind of failure, *error why.
    bool Bind(const HttpOptions& options, BindFailure* failure, std::string* error);
    // Where it listens, as "127.0.0.1:7478" or "[::1]:7478".
    const std::string& Address() const { return shown_; }
    bool Tls() const { return tls_; }
    httplib::Server& Server() { return *server_; }

    // Serves on a thread of its own (the routes set before).
    void Start();
    // Stops listening and waits for the connections' threads; false when
    // they did not end within `bound` (the process must then end without
    // destroying the server).
    bool Stop(std::chrono::milliseconds bound);

private:
    std::unique_ptr<httplib::Server> server_;
    std::string shown_;
    bool tls_ = false;
    std::thread thread_;
    struct Done;
    std::shared_ptr<Done> done_;
};

}  // namespace ptzd

#endif  // SERVICE_API_HTTP_SERVER_H
