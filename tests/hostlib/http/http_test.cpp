// The host's HTTP layer: the host in a URL, the response head reader and the
// multipart parser as pure functions, then the client and the stream reader against
// servers scripted here on 127.0.0.1: what frames a body, and deadlines that
// hold however slowly bytes come.
#include "host/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "hostlib/http/curl_options.h"
#include "hostlib/http/multipart_parser.h"
#include "hostlib/http/response_head.h"
#include "tests/fuzz/fuzz.h"

namespace {

using R = MultipartParser::Result;
using Clock = std::chrono::steady_clock;

// Feeds `text` line by line, as libcurl does (sealing the head when a body
// begins is pinned by the fuzz replay).
std::string Describe(const std::string& text) {
    ResponseHead h;
    for (size_t at = 0, end; at < text.size(); at = end) {
        size_t nl = text.find('\n', at);
        end = nl == std::string::npos ? text.size() : nl + 1;
        h.Line(text.data() + at, end - at);
    }
    if (h.Malformed()) return "malformed";
    const std::string *length = h.ContentLength(), *type = h.Header("content-type");
    return std::to_string(h.Status()) + (h.Final() ? " final" : " open") +
           " length=" + (length ? *length : "-") + " type=" + (type ? *type : "-");
}

TEST(ResponseHead, HeadsAsCamerasAndServersSendThem) {
    // A head of exactly 64 KiB of line text is kept, one byte more is refused.
    const std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(65536 - 15 - 3, 'a');
    const std::pair<std::string, const char*> cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n\r\n",
         "200 final length=5 type=image/jpeg"},
        {"HTTP/1.0 200\nCONTENT-length :  7 \n\n",
         "200 final length=7 type=-"},  // LF only, no reason
        {"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n", "200 open length=- type=image/jpeg"},
        // Interim and authentication heads are forgotten when the next one starts.
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n",
         "200 final length=3 type=-"},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n",
         "200 final length=4 type=-"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "407 open length=- type=-"},
        // Chunked: no framing length; trailers after the final head change nothing.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n"
         "Content-Length: 99\r\nContent-Type: x\r\n",
         "200 final length=- type=-"},
        {"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;\r\n\tboundary=frame\r\n\r\n",
         "200 final length=- type=multipart/x-mixed-replace; boundary=frame"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
         "200 final length=5 type=-"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 10\r\n\r\n", "malformed"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n 0\r\n\r\n", "malformed"},
        {"HTTP/1.1 2000 OK\r\n\r\n", "malformed"},
        {"HTTP/1.1 20\r\n\r\n", "malformed"},
        {"HTTP/1.1  200 OK\r\n\r\n", "malformed"},
        {"HTTP/x 200 OK\r\n\r\n", "malformed"},
        {"Content-Length: 5\r\n\r\n", "0 open length=- type=-"},  // nothing before a status line
        {big + "\r\n\r\n", "200 final length=- type=-"},
        {big + "a\r\n\r\n", "malformed"},
    };
    for (const auto& [head, expected] : cases)
        EXPECT_EQ(Describe(head), expected) << head.substr(0, 80);
}

using Piece = std::pair<int, std::string>;  // a delay in ms, then bytes to send

// Listens on 127.0.0.1 and serves one connection on the thread `server`:
// writes each piece after its delay, then reads (the request) until the
// client goes (5 s at most) and closes it. The port.
int Serve(const std::vector<Piece>& script, std::thread& server) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd, sa, len) | listen(fd, 1) | getsockname(fd, sa, &len), 0);
    server = std::thread([fd, script] {
        pollfd p{fd, POLLIN, 0};
        const int c = poll(&p, 1, 5000) == 1 ? accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        close(fd);
        for (const auto& [delayMs, bytes] : script) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            if (send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
        }
        char buf[4096];
        for (pollfd q{c, POLLIN, 0};
             c >= 0 && poll(&q, 1, 5000) == 1 && read(c, buf, sizeof buf) > 0;) {
        }
        close(c);
    });
    return ntohs(addr.sin_port);
}

// A host as a URL carries it: an IPv6 address in brackets once, others as they are.
TEST(UrlHost, Ipv6AddressesInBracketsOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"192.0.2.7", "192.0.2.7"}, {"cam.example", "cam.example"}, {"::1", "[::1]"},
        {"[2001:db8::7]", "[2001:db8::7]"}};
    for (const auto& [host, url] : cases) EXPECT_EQ(UrlHost(host), url);
}

// GETs with a 1 s timeout from servers scripted here, all at once: what the
// client reports ("<status> <Content-Length or -> <body>", "-1" when the head
// or the body failed), and when the server stops answering (never, in the
// middle of a body after a last byte 0.6 s in), trickles a byte every 100 ms,
// or a stream's parts come every 0.4 s for 2 s and then stop: each exchange
// fails at its deadline (a stream's part: one second from the call that waits
// for it), not before and not much after; and the connection closes with the
// exchange. Conflicting lengths fail the exchange (the other order: the head's
// own test).
TEST(HttpTransport, WhatFramesABodyAndDeadlinesHoweverSlowlyBytesCome) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    std::vector<Piece> trickle = {{0, head + "100\r\n\r\n"}};
    std::vector<Piece> stream = {
        {0, "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=f\r\n\r\n"}};
    for (int i = 0; i < 30; ++i) trickle.push_back({100, "x"});
    for (int i = 0; i < 5; ++i) stream.push_back({400, "--f\r\nContent-Length: 3\r\n\r\nabc\r\n"});
    struct Case {
        std::vector<Piece> script;
        std::string expected;
        bool timed = false;  // fails at the deadline
        std::string got = "";
        double seconds = 0, closedSeconds = 0;
    } cases[] = {
        {{{0, head + "5\r\n\r\nabcde"}}, "200 5 abcde"},
        {{{0, "HTTP/1.1 100 Continue\r\n\r\n" + head + "3\r\n\r\nabc"}}, "200 3 abc"},
        {{{0,
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n"
           "3\r\nabc\r\n0\r\nContent-Length: 99\r\n\r\n"}},
         "200 - abc"},
        {{{0, head + "10\r\nContent-Length: 5\r\n\r\n0123456789"}}, "-1"},
        {{}, "-1", true},                                                 // no answer
        {{{0, head + "100\r\n\r\n0123456789"}, {600, "a"}}, "-1", true},  // a stop in the body
        {trickle, "-1", true},
        {stream, "5 parts, then -1", true},
    };
    std::vector<std::thread> threads;
    for (Case& c : cases) {
        threads.emplace_back([&c] {
            std::thread server;
            const int port = Serve(c.script, server);
            auto start = Clock::now();
            if (c.expected[0] == '5') {
                MultipartFetch reader("127.0.0.1", port, "/", "", "", 1);
                unsigned int length = 0;
                unsigned char part[3];
                char info[100];
                int parts = 0;
                while (parts < 5 && reader.NextPartInfo(length, info, sizeof info) == 0 &&
                       length == 3 && reader.FetchContent(part, 3) == 0)
                    ++parts;
                start = Clock::now();
                c.got = std::to_string(parts) + " parts, then " +
                        std::to_string(reader.NextPartInfo(length, info, sizeof info));
            } else {
                OvHttpClient client("127.0.0.1", port, "/", "", "", 1);
                int status = 0;
                std::string length = "-", body(100, '\0');
                const bool answered =
                    client.SendRequest(OV_HTTP_GET) == 0 && client.CheckResponse(status) == 0;
                client.GetHttpContent(HTTP_CONTENT_LENGTH, length);
                const int n =
                    answered ? client.ReadData(&body[0], static_cast<int>(body.size())) : -1;
                c.got =
                    n < 0 ? "-1" : std::to_string(status) + " " + length + " " + body.substr(0, n);
            }
            c.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // The exchange is over: the server sees its connection closed.
            const auto over = Clock::now();
            server.join();
            c.closedSeconds = std::chrono::duration<double>(Clock::now() - over).count();
        });
    }
    for (std::thread& t : threads) t.join();
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.script.size();
        EXPECT_TRUE(!c.timed || (c.seconds >= 0.95 && c.seconds <= 1.3)) << c.seconds << " s";
        EXPECT_LT(c.closedSeconds, 1.0) << c.script.size();
    }
}

// A JPEG-like payload full of near misses of the delimiter "--frame".
std::string Payload(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    const char* tricky[] = {"\r\n",           "\n",           "--", "\r\n--fram", "\n--framex\r\n",
                            "x--frame--\r\n", "\r\n--frame-x"};
    std::string s = "\xff\xd8";
    while (s.size() < size)
        s += rng() % 16 ? std::string(1, static_cast<char>(rng())) : tricky[rng() % 7];
    s.resize(size);
    return s;
}

struct Style {
    const char* name;
    std::string eol;
    bool lengths, leadingDelimiter, closing;
};
const Style kStyles[] = {
    // clang-format off
    {"CRLF lengths", "\r\n", true, true, true}, {"CRLF delimited", "\r\n", false, true, true},
    {"LF lengths", "\n", true, true, false},     {"LF delimited", "\n", false, true, true},
    {"no first delimiter, lengths", "\r\n", true, false, false},
    {"no first delimiter, delimited", "\r\n", false, false, true},
    // clang-format on
};

std::string Build(const Style& st, const std::vector<std::string>& parts) {
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 || st.leadingDelimiter) s += "--frame" + st.eol;
        s += "Content-Type: image/jpeg" + st.eol;
        if (st.lengths) s += "Content-Length: " + std::to_string(parts[i].size()) + st.eol;
        s += st.eol + parts[i] + st.eol;
    }
    return st.closing ? s + "--frame--" + st.eol : s;
}

// The contents of the parts of `stream` fed in pieces of `chunk` bytes (0: all at once).
std::vector<std::string> Parse(const std::string& stream, const std::string& boundary, size_t chunk,
                               R* end) {
    std::vector<std::string> contents;
    for (const MultipartPart& part : ParseInPieces(
             stream, boundary, MultipartParser::kDefaultMaxPart,
             [&] { return chunk ? chunk : stream.size(); }, end))
        contents.push_back(part.content);
    return contents;
}

// Streams fed whole and byte by byte; the fuzz replay feeds a stream of each
// style (its corpus) in random pieces.
TEST(MultipartParser, EverySplitGivesTheSamePartsAndCutsNeverAPartialOne) {
    const std::vector<std::string> parts = {Payload(5000, 1), "", Payload(70000, 2), "x"};
    for (const Style& st : kStyles) {
        const std::string stream = Build(st, parts);
        // The boundary parameter with and without "--", or none (learned from the first delimiter).
        for (std::string param : {"frame", "--frame", ""}) {
            if (param.empty() && !st.leadingDelimiter && !st.lengths) continue;
            for (size_t chunk : {0, 1}) {
                SCOPED_TRACE(std::string(st.name) + ", boundary '" + param + "', chunk " +
                             std::to_string(chunk));
                R end;
                EXPECT_EQ(Parse(stream, param, chunk, &end), parts);
                EXPECT_EQ(end, R::kEnd);
            }
        }
        // Truncated: every prefix gives whole parts only; a cut inside content is an error.
        SCOPED_TRACE(st.name);
        const std::vector<std::string> two = {Payload(300, 3), Payload(200, 4)};
        const std::string small = Build(st, two);
        for (size_t cut = 0; cut < small.size(); ++cut) {
            R end;
            auto got = Parse(small.substr(0, cut), "frame", 0, &end);
            ASSERT_LE(got.size(), 2u);
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], two[i]) << cut;
            bool inContent = cut == small.find(two[0]) + 150 || cut == small.find(two[1]) + 100;
            EXPECT_TRUE(!inContent || end == R::kError) << cut;
        }
    }
}

TEST(MultipartParser, RealWorldShapesForeignStreamsAndTheSizeLimit) {
    std::string jpeg = Payload(3 << 20, 9);  // a plain JPEG where a stream was expected
    for (char& c : jpeg) c = c == ':' ? ';' : c;
    const std::string big = "--b\r\nContent-Length: ";
    // The stream, its boundary parameter, then its parts each after a '|' and how it ends.
    const std::tuple<std::string, std::string, std::string, R> cases[] = {
        {"--f\r\nContent-Length: 3\r\n\r\nabcJUNK\r\n--f\r\nContent-Length: 2\r\n\r\nde\r\n", "f",
         "|abc|de", R::kEnd},
        {"preamble\r\n--f  \r\ncontent-length: 1\r\n\r\nq\r\n--f--", "f", "|q", R::kEnd},
        {"--f\r\n\r\nab\r\n--fx\r\ncd\r\n--f\r\n\r\nz\r\n--f--\r\n", "f", "|ab\r\n--fx\r\ncd|z",
         R::kEnd},
        {"Content-Length: 2\r\n\r\nAB\r\n--learned\r\nContent-Length: 1\r\n\r\nC\r\n", "", "|AB|C",
         R::kEnd},
        {jpeg, "frame", "", R::kError},
        {"--frame\r\n" + std::string(20000, 'h') + "\r\n", "frame", "", R::kError},  // headers
        // Parts above the limit of 100, by their length or a huge one; 100 itself is fine.
        {big + "101\r\n\r\n" + std::string(101, 'x') + "\r\n--b--\r\n", "b", "", R::kError},
        {big + "99999999999999999999999\r\n\r\nx", "b", "", R::kError},
        {big + "100\r\n\r\n" + std::string(100, 'y') + "\r\n--b--\r\n", "b",
         "|" + std::string(100, 'y'), R::kEnd},
        {"--b\r\n\r\n" + std::string(100, 'z') + "\r\n--b--\r\n", "b", "|" + std::string(100, 'z'),
         R::kEnd},
    };
    for (const auto& [stream, boundary, parts, end] : cases) {
        R got;
        std::string joined;
        for (const auto& p : ParseMultipart(stream, boundary, &got, 100)) joined += "|" + p.content;
        EXPECT_EQ(joined, parts) << stream.substr(0, 60);
        EXPECT_EQ(got, end) << stream.substr(0, 60);
    }
    // Without a length, a part growing past the limit fails before its end arrives.
    MultipartParser parser("b", 100);
    std::string head = "--b\r\n\r\n", block(1000, 'y');
    parser.Feed(head.data(), head.size());
    MultipartPart part;
    R r = R::kNeedMore;
    for (int i = 0; i < 100 && r == R::kNeedMore; ++i) {
        parser.Feed(block.data(), block.size());
        r = parser.Next(part);
    }
    EXPECT_EQ(r, R::kError);
    EXPECT_EQ(MultipartBoundary("multipart/x-mixed-replace;boundary=--myboundary"), "--myboundary");
    EXPECT_EQ(MultipartBoundary("multipart/x-mixed-replace; charset=x; BOUNDARY=\"a b;c\""),
              "a b;c");
}

}  // namespace
