// SnapshotGet, SnapshotFileGet and SnapshotFileDelete against the fake camera
// layer and the fake HTTP transport (files: real ones under /tmp/).
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake/fake_host.h"
#include "snapshot/snapshot.h"

namespace {

using Calls = std::vector<std::string>;
using fake::HttpReply;
unsigned char* const kUntouched = reinterpret_cast<unsigned char*>(0x1);
constexpr long long kMax = kSnapshotMaxBytes;

HttpReply Reply(std::optional<std::string> length, long long size, long long failAt = -1,
                int status = 200, int sendRc = 0, int checkRc = 0) {
    HttpReply r;
    r.length = std::move(length);
    r.size = size;
    r.failAt = failAt;
    r.status = status;
    r.sendRc = sendRc;
    r.checkRc = checkRc;
    return r;
}

std::string FileContent(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
}

class SnapshotGetTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(1); }
    void TearDown() override {
        Free();
        EXPECT_TRUE(fake::Logs().empty());
    }
    // Camera 1 (host "cam1") serves /img/snap.jpg as `type` on port 8081.
    static void Reset(int type) {
        fake::Reset();
        fake::Cam& c = fake::Camera(1);
        c.snapshotPath = "/img/snap.jpg";
        c.snapshotType = type;
        c.snapshotPort = 8081;
    }
    void Free() { SnapshotFree(buffer_ == kUntouched ? nullptr : buffer_); }
    int Get(const HttpReply& reply = HttpReply()) {
        fake::SetHttpReply(reply);
        Free();
        buffer_ = kUntouched;
        size_ = 42;
        CameraAPI* api = newCameraAPI("cam1", 80, "admin", "pw", "onvif", "m", "0");
        const int rc = SnapshotGet("cam1", 80, "admin", "pw", *api, "640x480", &buffer_, &size_);
        releaseCameraAPI(api);
        return rc;
    }
    // The transport calls after the ones that open the exchange.
    static Calls Transport(size_t opening) {
        const Calls all = fake::Calls();
        const size_t first = 3 + opening;  // newCameraAPI, SetReso, GetSnapshotPath
        return Calls(all.begin() + std::min(first, all.size()), all.end() - 1);  // releaseCameraAPI
    }

    unsigned char* buffer_ = nullptr;
    int size_ = 0;
};

TEST_F(SnapshotGetTest, FailuresBeforeTheFetchTouchNeitherTransportNorOutputs) {
    CameraAPI* api = newCameraAPI("cam1", 80, "admin", "pw", "onvif", "m", "0");
    EXPECT_EQ(SnapshotGet("cam1", 80, "u", "p", *api, "r", nullptr, &size_), -1);
    EXPECT_EQ(SnapshotGet("cam1", 80, "u", "p", *api, "r", &buffer_, nullptr), -1);
    releaseCameraAPI(api);
    EXPECT_EQ(fake::Calls().size(), 2u);  // no call on the control object
    struct Case {
        int setResoRc, pathRc, type;
        Calls calls;
    } cases[] = {{1, 0, 1, {"SetReso 640x480"}},
                 {0, -1, 1, {"SetReso 640x480", "GetSnapshotPath"}},
                 {0, 0, 0, {"SetReso 640x480", "GetSnapshotPath"}},
                 {0, 0, 3, {"SetReso 640x480", "GetSnapshotPath"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Reset(c.type);
        fake::Camera(1).setResoRc = c.setResoRc;
        fake::Camera(1).snapshotPathRc = c.pathRc;
        EXPECT_EQ(Get(), -1);
        EXPECT_EQ(buffer_, kUntouched);
        EXPECT_EQ(size_, 42);
        Calls calls = c.calls;
        calls.insert(calls.begin(), "newCameraAPI cam1 80 admin pw onvif m 0");
        calls.push_back("releaseCameraAPI");
        EXPECT_EQ(fake::Calls(), calls);
    }
}

// With a Content-Length: one buffer of that size and one read; without: 128
// KiB doubled only when full, never beyond 64 MiB (a small probe sees the end
// there); bodies of exactly 64 MiB pass. Failures leave no buffer.
TEST_F(SnapshotGetTest, HttpBodiesAreReadIntoBuffersOfTheRightSize) {
    struct Case {
        const char* name;
        HttpReply reply;
        long long size;  // -1: the fetch fails
        Calls reads;     // after SendRequest, CheckResponse, GetHttpContent; {"*"}: not checked
        size_t capacity = 0;  // of the buffer handed out
    } cases[] = {
        {"length and letters", Reply("2048abc", 2048), 2048, {"ReadData 2048"}, 2048},
        {"empty without length: a buffer all the same",
         Reply({}, 0),
         0,
         {"ReadData 131072"},
         131072},
        {"no length, 128 KiB - 1",
         Reply({}, 131071),
         131071,
         {"ReadData 131072", "ReadData 1"},
         131072},
        {"no length, 128 KiB",
         Reply({}, 131072),
         131072,
         {"ReadData 131072", "ReadData 131072"},
         262144},
        {"no length, 300000",
         Reply({}, 300000),
         300000,
         {"ReadData 131072", "ReadData 131072", "ReadData 262144", "ReadData 224288"},
         524288},
        {"no length, 64 MiB", Reply({}, kMax), kMax, {"*"}, kMax},
        {"length 64 MiB", Reply(std::to_string(kMax), kMax), kMax, {"ReadData 67108864"}, kMax},
        {"302", Reply("5", 5, -1, 302), -1, {}},
        {"401", Reply("5", 5, -1, 401), -1, {}},
        {"404", Reply({}, 0, -1, 404), -1, {}},
        {"length 0", Reply("0", 0), -1, {}},
        {"length without digits", Reply("abc", 1), -1, {}},
        {"negative length", Reply("-5", 1), -1, {}},
        {"length beyond int", Reply("4294967296", 1), -1, {}},
        {"length 64 MiB + 1", Reply(std::to_string(kMax + 1), 1), -1, {}},
        {"body shorter than its length", Reply("20", 10), -1, {"ReadData 20"}},
        {"read error with length", Reply("10", 10, 0), -1, {"ReadData 10"}},
        {"read error without length",
         Reply({}, 400000, 200000),
         -1,
         {"ReadData 131072", "ReadData 131072"}},
        // One read per capacity from 128 KiB to 64 MiB, then the probe that finds one more byte.
        {"no length, 64 MiB + 1",
         Reply({}, kMax + 1),
         -1,
         {"ReadData 131072", "ReadData 131072", "ReadData 262144", "ReadData 524288",
          "ReadData 1048576", "ReadData 2097152", "ReadData 4194304", "ReadData 8388608",
          "ReadData 16777216", "ReadData 33554432", "ReadData 16"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(1);
        ASSERT_EQ(Get(c.reply), c.size < 0 ? -1 : 0);
        const Calls t = Transport(1);
        EXPECT_EQ(fake::Calls("http"), Calls{"http cam1 8081 /img/snap.jpg admin pw 30"});
        EXPECT_EQ(t.back(), "~http");
        const Calls reads = t.size() > 4 ? Calls(t.begin() + 3, t.end() - 1) : Calls();
        EXPECT_TRUE(c.reads == Calls{"*"} || reads == c.reads) << ::testing::PrintToString(reads);
        if (c.size < 0) {
            EXPECT_EQ(buffer_, nullptr);
            EXPECT_EQ(Calls(t.begin(), t.begin() + std::min<size_t>(t.size(), 2)),
                      (Calls{"SendRequest 0", "CheckResponse"}));
            continue;
        }
        EXPECT_EQ(size_, c.size);
        EXPECT_GE(malloc_usable_size(buffer_), c.capacity);
        EXPECT_LT(malloc_usable_size(buffer_), c.capacity + 8192);
        EXPECT_TRUE(c.size == 0 ||
                    buffer_[c.size - 1] == static_cast<unsigned char>(fake::Body(c.size).back()));
    }
    Reset(1);
    EXPECT_EQ(Get(Reply("5", 5, -1, 200, -1)), -1);  // the request not sent
    EXPECT_EQ(Transport(1), (Calls{"SendRequest 0", "~http"}));
    Reset(1);
    EXPECT_EQ(Get(Reply("5", 5, -1, 200, 0, -1)), -1);  // no response
    EXPECT_EQ(Transport(1), (Calls{"SendRequest 0", "CheckResponse", "~http"}));
}

TEST_F(SnapshotGetTest, MultipartReturnsTheFirstPartOnly) {
    struct Case {
        HttpReply reply;
        int rc;
        Calls calls;
    } cases[] = {
        {Reply({}, 5), 0, {"NextPartInfo 100", "FetchContent 5"}},
        {Reply({}, kMax), 0, {"NextPartInfo 100", "FetchContent 67108864"}},
        {Reply({}, 4, 2), -1, {"NextPartInfo 100", "FetchContent 4"}},
        {Reply({}, kMax + 1), -1, {"NextPartInfo 100"}},  // beyond 64 MiB: not even allocated
        {Reply({}, 5, -1, 200, -1), -1, {"NextPartInfo 100"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.size);
        Reset(2);
        EXPECT_EQ(Get(c.reply), c.rc);
        Calls calls = c.calls;
        calls.insert(calls.begin(), "stream cam1 8081 /img/snap.jpg admin pw 10");
        calls.push_back("~stream");
        EXPECT_EQ(Transport(0), calls);
        EXPECT_EQ(buffer_ == nullptr, c.rc != 0);
        EXPECT_TRUE(c.rc != 0 || std::string(reinterpret_cast<char*>(buffer_), size_) ==
                                     fake::Body(c.reply.size));
    }
}

class SnapshotFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        unlink(path_.c_str());
        camera_.SetSettings(
            {id_, "cam1", 8000, "admin", "pw", "onvif", "M1", "2", "/user/path.jpg", "1280x720"});
        Serve(9);
    }
    void TearDown() override {
        unlink(path_.c_str());
        EXPECT_EQ(fake::ApisOutstanding(), 0);
        EXPECT_TRUE(fake::Logs().empty());
        const std::string prefix =
            "ov_snapshot_id_" + std::to_string(id_) + ".jpg.";  // no temp file left
        DIR* dir = opendir("/tmp");
        while (dirent* e = dir ? readdir(dir) : nullptr)
            EXPECT_NE(std::string(e->d_name).rfind(prefix, 0), 0u);
        if (dir) closedir(dir);
    }
    static void Serve(long long size) { fake::SetHttpReply(Reply(std::to_string(size), size)); }
    mode_t Mode() {
        struct stat st {};
        lstat(path_.c_str(), &st);
        return st.st_mode;
    }

    const int id_ = 700000000 + getpid() % 1000000;  // a file of this process only
    const std::string path_ = "/tmp/ov_snapshot_id_" + std::to_string(id_) + ".jpg";
    Camera camera_;
};

TEST_F(SnapshotFileTest, WritesTheImageWithWhicheverControlObjectTheFactoriesGive) {
    EXPECT_EQ(SnapshotFileGet(nullptr), -1);
    EXPECT_TRUE(fake::Calls().empty());
    const std::string vendor = "newCameraAPI cam1 8000 admin pw onvif M1 2";
    const std::string user = "newUserDefinedAPI cam1 8000 admin pw /user/path.jpg 1";
    for (bool vendorApi : {true, false}) {
        fake::Reset();
        fake::Camera(1).apiNull = !vendorApi;
        fake::Camera(1).userApiNull = vendorApi;
        Serve(vendorApi ? 12 : 10);
        mode_t old = umask(027);
        ASSERT_EQ(SnapshotFileGet(&camera_), 0);
        umask(old);
        EXPECT_EQ(FileContent(path_), fake::Body(vendorApi ? 12 : 10));
        Calls calls = {vendor, user, "SetReso 1280x720", "GetSnapshotPath"};
        if (vendorApi) calls.erase(calls.begin() + 1);
        calls.push_back("releaseCameraAPI");
        Calls got = fake::Calls();
        got.erase(got.begin() + calls.size() - 1, got.end() - 1);  // the transport
        EXPECT_EQ(got, calls);
        EXPECT_EQ(Mode(), S_IFREG | 0640u);  // what fopen would give under that umask
    }
    fake::SetHttpReply(Reply({}, 0));  // an empty image without Content-Length: an empty file
    ASSERT_EQ(SnapshotFileGet(&camera_), 0);
    EXPECT_EQ(FileContent(path_), "");
}

// Failures leave the old file as it was and no temp file (TearDown); a planted
// symlink is replaced, not followed; delete removes the file (a dangling
// symlink too), missing or not.
TEST_F(SnapshotFileTest, TheFileIsReplacedWholeOrNotAtAllAndDeleted) {
    std::ofstream(path_) << "old image";
    fake::Camera(1).apiNull = true;  // and no user-defined object either
    EXPECT_EQ(SnapshotFileGet(&camera_), -1);
    EXPECT_TRUE(fake::Calls("http").empty());
    fake::Camera(1).apiNull = false;
    for (const HttpReply& r : {Reply({}, 0, -1, 404), Reply("100", 5), Reply("100", 100, 50)}) {
        fake::SetHttpReply(r);
        EXPECT_EQ(SnapshotFileGet(&camera_), -1);
    }
    EXPECT_EQ(FileContent(path_), "old image");
    unlink(path_.c_str());
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);  // a directory at the path: the rename fails
    Serve(9);
    EXPECT_EQ(SnapshotFileGet(&camera_), -1);
    rmdir(path_.c_str());

    const std::string victim = "/tmp/ptz_snapshot_victim_" + std::to_string(getpid());
    std::ofstream(victim) << "precious";
    ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
    ASSERT_EQ(SnapshotFileGet(&camera_), 0);
    EXPECT_EQ(Mode() & S_IFMT, S_IFREG);
    EXPECT_EQ(FileContent(path_), fake::Body(9));
    EXPECT_EQ(FileContent(victim), "precious");
    unlink(victim.c_str());
    EXPECT_EQ(SnapshotFileDelete(id_), 0);
    EXPECT_EQ(Mode(), 0u);
    EXPECT_EQ(SnapshotFileDelete(id_), 0);  // a missing file is fine
    ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
    EXPECT_EQ(SnapshotFileDelete(id_), 0);
    EXPECT_EQ(Mode(), 0u);
}

TEST_F(SnapshotFileTest, AConcurrentReaderSeesOnlyWholeImages) {
    const std::string a = fake::Body(300000), b = fake::Body(70000);
    Serve(300000);
    ASSERT_EQ(SnapshotFileGet(&camera_), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        for (; !stop; ++reads) {
            std::string got = FileContent(path_);
            torn += got != a && got != b;
        }
    });
    for (int i = 0; i < 200; ++i) {
        Serve(i % 2 ? 300000 : 70000);
        ASSERT_EQ(SnapshotFileGet(&camera_), 0);
    }
    fake::WaitFor([&] { return reads > 50; }, std::chrono::seconds(10));
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
