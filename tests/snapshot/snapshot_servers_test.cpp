// SnapshotGet against third-party servers started here on 127.0.0.1: nginx
// (Content-Length, Basic auth where allowed), lighttpd through a CGI (chunked, Digest auth)
// and ffmpeg's mpjpeg muxer (chunked multipart, Content-Type without boundary).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "host/http.h"
#include "hostlib/http/camera_link.h"
#include "local_servers.h"
#include "static_api.h"

namespace {

// Sends the client's GET and reads the head: whether the server framed its
// answer with a Content-Length.
bool HasContentLength(OvHttpClient& client) {
    int status = 0;
    std::string length;
    return client.SendRequest(OV_HTTP_GET) == 0 && client.CheckResponse(status) == 0 &&
           client.GetHttpContent(HTTP_CONTENT_LENGTH, length) == 0;
}

long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(SnapshotServers, NginxWithContentLengthBasicAuthAndASlowReader) {
    const std::string image = testsrv::JpegLike(300000, 11);
    testsrv::Nginx nginx({{"snap.jpg", image}, {"empty.jpg", ""}, {"big.bin", ""}});
    ASSERT_TRUE(nginx.Ok());
    EXPECT_TRUE(FetchSnapshot(nginx.Port(), "/snap.jpg", 1) == image);
    // Basic only for an address whose record allows it.
    EXPECT_EQ(FetchSnapshot(nginx.Port(), "/auth/snap.jpg", 1, "admin", "secret"), "FAILED");
    CameraLink basic;
    basic.allowBasic = true;
    HostCameraLinkNote(1, "127.0.0.1", nginx.Port(), basic);
    EXPECT_TRUE(FetchSnapshot(nginx.Port(), "/auth/snap.jpg", 1, "admin", "secret") == image);
    for (const char* path : {"/auth/snap.jpg", "/missing.jpg", "/moved.jpg", "/empty.jpg"})
        EXPECT_EQ(FetchSnapshot(nginx.Port(), path, 1, "admin", "wrong"), "FAILED") << path;
    // A client that reads slowly holds the server back: memory does not grow
    // with what the server has to send (1 GiB here).
    ASSERT_EQ(truncate((nginx.Dir() + "/www/big.bin").c_str(), 1L << 30), 0);
    OvHttpClient client("127.0.0.1", nginx.Port(), "/big.bin", "", "", 5);
    ASSERT_TRUE(HasContentLength(client));
    const long before = PeakRssKiB();
    char buf[100];
    for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        ASSERT_EQ(client.ReadData(buf, sizeof buf), 100);
    EXPECT_LT(PeakRssKiB() - before, 32L << 10) << "the client kept reading into memory";
}

TEST(SnapshotServers, LighttpdCgiChunkedWithDigestAuth) {
    const std::string image = testsrv::JpegLike(200000, 12);
    testsrv::Lighttpd lighttpd(image);
    ASSERT_TRUE(lighttpd.Ok());
    OvHttpClient client("127.0.0.1", lighttpd.Port(), "/cgi-bin/snap.cgi", "", "", 5);
    EXPECT_FALSE(HasContentLength(client));
    EXPECT_TRUE(FetchSnapshot(lighttpd.Port(), "/cgi-bin/snap.cgi", 1) == image);
    EXPECT_TRUE(FetchSnapshot(lighttpd.Port(), "/cgi-bin/auth.cgi", 1, "admin", "secret") == image);
    EXPECT_EQ(FetchSnapshot(lighttpd.Port(), "/cgi-bin/auth.cgi", 1, "admin", "wrong"), "FAILED");
}

TEST(SnapshotServers, FfmpegMpjpegFirstFrame) {
    testsrv::FfmpegMjpeg ffmpeg(30);
    std::string frame;  // ffmpeg serves one client: retry while it is not listening yet
    WaitFor([&] { return (frame = FetchSnapshot(ffmpeg.Port(), "/stream.mjpeg", 2)) != "FAILED"; },
            std::chrono::seconds(15));
    ASSERT_GT(frame.size(), 1000u);  // one whole JPEG: SOI ... EOI
    EXPECT_EQ(frame.substr(0, 2) + frame.substr(frame.size() - 2), "\xff\xd8\xff\xd9");
}

}  // namespace
