// ptzpatrold's connections: heads read by the reactor, bodies and replies
// by the workers, every one held to its bounds (see http_conn.h).
#include "http_conn.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace ptzd {

namespace {

// The most bytes taken from a socket at once: NextHead's read buffer, and the size
// ConnStream::read gives c.in when it refills it with body bytes.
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

// The reason phrase for a refusal's status line; any status not listed here, 503 among them, gets
// "Service Unavailable".
const char* Reason(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Service Unavailable";
    }
}

// How long NextHead keeps reading a plain connection's head before it hands the connection back to
// the reactor.
constexpr std::chrono::milliseconds kGrace{10};

// Where the head in `in` ends (after its blank line), or npos.
size_t HeadEnd(const std::string& in) {
    for (size_t nl = in.find('\n'); nl != std::string::npos; nl = in.find('\n', nl + 1)) {
        if (nl + 1 < in.size() && in[nl + 1] == '\n') return nl + 2;
        if (nl + 2 < in.size() && in[nl + 1] == '\r' && in[nl + 2] == '\n') return nl + 3;
    }
    return std::string::npos;
}

}  // namespace

// Returns 0 when more bytes are needed, 1 when the head is taken, or otherwise the HTTP status to
// refuse with (*error then says why).
int TakeHead(Connection& c, std::string* error) {
    const size_t end = HeadEnd(c.in);
    if (end == std::string::npos || end > HttpLimits::kHeadBytes) {
        // An unfinished head is refused only once the buffer itself is over the limit, so a head
        // still arriving within it is waited for.
        if (c.in.size() > HttpLimits::kHeadBytes) {
            *error = "a head over " + std::to_string(HttpLimits::kHeadBytes) + " bytes";
            return 431;
        }
        // Counting line breaks refuses a flood of short header lines before their blank line
        // arrives; the request line accounts for the extra one.
        if (std::count(c.in.begin(), c.in.end(), '\n') > HttpLimits::kHeaders + 1) {
            *error = "over " + std::to_string(HttpLimits::kHeaders) + " header lines";
            return 431;
        }
        return 0;
    }
    const HeadVerdict verdict = JudgeHead(c.in.substr(0, end));
    if (verdict.status != 0) {
        *error = verdict.error;
        return verdict.status;
    }
    // `at` goes back to 0, so the worker's stream hands out the head again before the body.
    // ConnStream::read counts only bytes past headEnd against bodyLimit.
    c.headEnd = end;
    c.bodyLimit = verdict.bodyLimit;
    c.bodyless = !verdict.framed;
    c.at = 0;
    return 1;
}

// Only for plain sockets: a TLS connection returns after one try, because its raw bytes are still
// encrypted and cannot be appended to c.in.
int NextHead(Connection& c, std::string* error) {
    const auto until = Steady::now() + kGrace;
    for (;;) {
        const int taken = TakeHead(c, error);
        if (taken != 0 || c.ssl != nullptr) return taken;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
        struct pollfd p = {c.fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return 0;
        char buffer[kReadSlice];
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return 0;  // the reactor sees the end
        c.in.append(buffer, static_cast<size_t>(n));
    }
}

// For any other address family the text stays empty and *port is left as it was.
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

HeadVerdict JudgeHead(const std::string& head) {
    HeadVerdict v;
    const auto refuse = [&v](int status, const std::string& error) {
        v.status = status;
        v.error = error;
        return v;
    };
    std::string length, encoding, transfer;
    int headers = 0, lengths = 0;
    // Header lines start after the request line and end at the first empty line.
    size_t from = head.find('\n') + 1;  // after the request line
    for (size_t nl; (nl = head.find('\n', from)) != std::string::npos; from = nl + 1) {
        std::string line = head.substr(from, nl - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        // Each header line counts here, including the ones not read below.
        if (++headers > HttpLimits::kHeaders)
            return refuse(431, "over " + std::to_string(HttpLimits::kHeaders) + " header lines");
        const size_t colon = line.find(':');
        // A line that starts with a space or a tab would continue the previous header (obsolete
        // folding), and is refused rather than joined.
        if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t')
            return refuse(400, "a header line that is not NAME: VALUE");
        const std::string name = Lower(line.substr(0, colon));
        const std::string value = Trim(line.substr(colon + 1));
        if (name == "content-length") {
            // A repeated Content-Length is refused only when it differs from the first.
            if (++lengths > 1 && value != length) return refuse(400, "two Content-Length headers");
            length = value;
        } else if (name == "transfer-encoding") {
            // Repeated headers are joined with commas, so "gzip" and then "chunked" give
            // "gzip,chunked", which the check below refuses.
            transfer += (transfer.empty() ? "" : ",") + Lower(value);
        } else if (name == "content-encoding") {
            encoding += (encoding.empty() ? "" : ",") + Lower(value);
        }
    }
    // "identity" is accepted only on its own.
    if (!encoding.empty() && encoding != "identity")
        return refuse(415, "a body must not be compressed (Content-Encoding)");
    if (!transfer.empty()) {
        if (transfer != "chunked") return refuse(400, "Transfer-Encoding other than chunked");
        if (lengths > 0) return refuse(400, "both Content-Length and Transfer-Encoding");
        // A chunked body has no declared size, so it gets a fixed limit. ConnStream::read enforces
        // it over the raw bytes, chunk framing included.
        v.bodyLimit = HttpLimits::kChunkedBytes;
        v.framed = true;
        return v;
    }
    // Neither header: the request is not framed, and ConnStream::read gives an empty body at once.
    if (lengths == 0) return v;
    v.framed = true;
    // At most 18 digits keeps the value below 10^18, well within stoull's 64 bits, so it cannot
    // throw for being out of range.
    if (length.empty() || length.size() > 18 ||
        length.find_first_not_of("0123456789") != std::string::npos)
        return refuse(400, "a Content-Length that is not a number");
    v.bodyLimit = std::stoull(length);
    if (v.bodyLimit > HttpLimits::kBodyBytes)
        return refuse(413, "a body over " + std::to_string(HttpLimits::kBodyBytes) + " bytes");
    return v;
}

// Each refusal closes the connection, and its JSON body carries the error text.
std::string RefusalText(int status, const std::string& error) {
    const std::string body = nlohmann::json{{"error", error}}.dump();
    return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A Connection owns both its socket and its TLS session.
Connection::~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
    close(fd);
}

// --- the stream a worker serves over

ConnStream::ConnStream(Connection& c, bool eventStream)
    : c_(c), eventStream_(eventStream), start_(Steady::now()) {
    // Socket timeouts also bound blocking recv, send and SSL calls. For example, 1500 ms gives {1,
    // 500000}.
    const long ms = HttpLimits::kIoTimeout.count();
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// After an EINTR it polls again with the time that is left. A hangup or an error counts as ready,
// so the next read or write sees the end.
bool ConnStream::Wait(short events, Steady::time_point until) const {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
        if (left.count() <= 0) return false;
        struct pollfd p = {c_.fd, events, 0};
        const int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (rc == 0 || errno != EINTR) return false;
    }
}

// Bytes already in c.in or decrypted inside OpenSSL never show up in a poll of the fd, so they are
// checked first.
bool ConnStream::is_readable() const {
    return c_.at < c_.in.size() || (c_.ssl != nullptr && SSL_pending(c_.ssl) > 0) ||
           Wait(POLLIN, Steady::now() + HttpLimits::kIoTimeout);
}

bool ConnStream::is_writable() const {
    return Wait(POLLOUT, Steady::now() + HttpLimits::kIoTimeout);
}

// Never waits. POLLIN together with a peek that returns 0 means an orderly close; data still
// waiting counts as open.
bool ConnStream::PeerClosed() const {
    struct pollfd p = {c_.fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    char byte;
    return (p.revents & POLLIN) != 0 && recv(c_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Waits until the sooner of the body deadline (start_ plus kBodyTime) and one I/O timeout. Only a
// missed body deadline trips 408; an I/O timeout alone just returns -1.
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
    // Neither Content-Length nor chunked: the body is empty (RFC 9112, 6.3),
    // so a POST without either is read at once, not until the client closes.
    if (c_.bodyless && c_.at >= c_.headEnd) return 0;
    // Once everything buffered is consumed, c.in is reused as a kReadSlice buffer. headEnd becomes
    // 0, so every byte read from here on counts as body.
    if (c_.at == c_.in.size()) {  // all that was read is consumed: the body's next bytes
        c_.in.resize(kReadSlice);
        c_.at = c_.headEnd = 0;
        const ssize_t n = Receive(&c_.in[0], c_.in.size());
        c_.in.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (n <= 0) return n;
    }
    const size_t n = std::min(size, c_.in.size() - c_.at);
    // For example, with headEnd 200, at 0 and 500 bytes buffered, n is 500 and head is 200, so 300
    // bytes count toward the limit.
    const size_t head = c_.headEnd > c_.at ? std::min(n, c_.headEnd - c_.at) : 0;
    // Past bodyLimit the stream trips 413, and every later read and write fails.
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
    // Only ordinary replies are cut off after kReplyTime; event streams and streams marked
    // endless_ are exempt.
    if (tripped_ != 0 || (!eventStream_ && !endless_ && Steady::now() - start_ > HttpLimits::kReplyTime))
        return -1;
    if (c_.ssl != nullptr) {
        // SSL_write takes an int, so a larger buffer is written in part and the caller gets the
        // count it achieved.
        const int n = SSL_write(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        return n > 0 ? n : -1;
    }
    ssize_t n;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    do n = send(c_.fd, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = c_.peer;
    port = c_.peerPort;
}

// If getsockname fails, ip and port keep what they held.
void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
    struct sockaddr_storage addr;
    socklen_t length = sizeof addr;
    if (getsockname(c_.fd, reinterpret_cast<struct sockaddr*>(&addr), &length) == 0)
        ip = PeerText(addr, &port);
}

// Raises the soft descriptor limit to the hard one and reads it back, keeping 256 descriptors for
// other uses. For example, 1024 gives 768, then capped at kConnections. A limit of 320 or less, or
// a failed getrlimit, gives 64.
int RaiseFileLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t room = limit.rlim_cur > 320 ? limit.rlim_cur - 256 : 64;
    return static_cast<int>(std::min<rlim_t>(room, HttpLimits::kConnections));
}

SSL_CTX* TlsContext(const std::string& cert, const std::string& key, std::string* error) {
    struct stat st;
    // The key has to be a regular file that neither the group nor others may read or write;
    // otherwise no context is made.
    if (stat(key.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "the TLS key " + key + " is not a readable file";
        return nullptr;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *error = "the TLS key " + key + " may be read by group or others: chmod 600 it";
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        // SSL_CTX_free does nothing when ctx is null, so this one path covers both a failed
        // SSL_CTX_new and a failed setup.
        SSL_CTX_free(ctx);
        *error = "cannot use the certificate " + cert + " with the key " + key;
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    return ctx;
}

}  // namespace ptzd
