// SnapshotGet, SnapshotFileGet and SnapshotFileDelete against the fake camera
// layer and the fake HTTP transport (files: real ones under /tmp/).
#include <glob.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <tuple>

#include "fake/fake_host.h"
#include "snapshot/snapshot.h"

namespace {

using Calls = std::vector<std::string>;
using fake::HttpReply;
unsigned char* const kUntouched = reinterpret_cast<unsigned char*>(0x1);
constexpr long long kMax = kSnapshotMaxBytes;

HttpReply Reply(std::optional<std::string> length, long long size, long long failAt = -1,
                int status = 200) {
    return {status, std::move(length), size, failAt};
}

std::string FileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One SnapshotGet from camera 1, whose control object says /img/snap.jpg on
// port 8081 as `type`, the calls starting with `fail` failing: "<result>:
// <transport calls>", where the result is "0 <size>", "-1" (no buffer), or
// "-1 untouched" (outputs as the caller left them); the transport calls
// those after its opening line, which is checked too, as is its release.
std::string Fetch(int type, const HttpReply& reply, const char* fail = "", size_t capacity = 0) {
    fake::Reset();
    fake::Cam& c = fake::Camera(1);
    c.snapshotPath = "/img/snap.jpg";
    c.snapshotType = type;
    c.snapshotPort = 8081;
    if (*fail) fake::Fail(fail);
    fake::SetHttpReply(reply);
    unsigned char* buffer = kUntouched;
    int size = 42;
    CameraAPI* api = newCameraAPI("cam1", 80, "admin", "pw", "onvif", "m", "0");
    const int rc = SnapshotGet("cam1", 80, "admin", "pw", *api, "640x480", &buffer, &size);
    releaseCameraAPI(api);
    std::string out = std::to_string(rc) + (rc == 0 ? " " + std::to_string(size) : "") +
                      (buffer == kUntouched && size == 42 ? " untouched" : "") + ":";
    const Calls calls = fake::Calls();
    EXPECT_EQ(calls[1], "SetReso 640x480");
    for (size_t i = 4; i + 2 < calls.size(); ++i) out += " " + calls[i];
    if (calls.size() > 5) {
        EXPECT_EQ(calls[3], type == 1 ? "http cam1 8081 /img/snap.jpg admin pw 30"
                                      : "stream cam1 8081 /img/snap.jpg admin pw 10");
        EXPECT_EQ(calls[calls.size() - 2], type == 1 ? "~http" : "~stream");
    }
    if (rc == 0) {
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(buffer), size) == fake::Body(size));
        EXPECT_GE(malloc_usable_size(buffer), capacity);
        EXPECT_LT(malloc_usable_size(buffer), capacity + 8192);
    }
    EXPECT_TRUE(rc == 0 || buffer == nullptr || buffer == kUntouched);
    if (buffer != kUntouched) SnapshotFree(buffer);
    EXPECT_TRUE(fake::Logs().empty());
    return out;
}

TEST(SnapshotGetTest, FetchesOfEveryKind) {
    unsigned char* buffer = nullptr;
    int size = 0;
    CameraAPI* api = newCameraAPI("cam1", 80, "admin", "pw", "onvif", "m", "0");
    EXPECT_EQ(SnapshotGet("cam1", 80, "u", "p", *api, "r", nullptr, &size), -1);
    EXPECT_EQ(SnapshotGet("cam1", 80, "u", "p", *api, "r", &buffer, nullptr), -1);
    releaseCameraAPI(api);
    EXPECT_EQ(fake::Calls().size(), 2u);  // no call on the control object
    const std::string head = " SendRequest 0 CheckResponse", length = head + " GetHttpContent 1";
    std::string doubling = " ReadData 131072";  // one read per capacity from 128 KiB to 64 MiB
    for (long long capacity = 262144; capacity <= kMax; capacity *= 2)
        doubling += " ReadData " + std::to_string(capacity / 2);
    // Failures before the fetch: outputs untouched, no transport.
    for (const char* fail : {"SetReso", "GetSnapshotPath"})
        EXPECT_EQ(Fetch(1, {}, fail), "-1 untouched:");
    for (int type : {0, 3}) EXPECT_EQ(Fetch(type, {}), "-1 untouched:");
    // With a Content-Length: one buffer of that size and one read; without:
    // 128 KiB doubled only when full, never beyond 64 MiB (a small probe sees
    // the end there); bodies of exactly 64 MiB pass.
    const std::tuple<HttpReply, std::string, size_t> cases[] = {
        {Reply("2048abc", 2048), "0 2048:" + length + " ReadData 2048", 2048},
        // An empty image has a buffer.
        {Reply({}, 0), "0 0:" + length + " ReadData 131072", 131072},
        {Reply({}, 131071), "0 131071:" + length + " ReadData 131072 ReadData 1", 131072},
        {Reply({}, 131072), "0 131072:" + length + " ReadData 131072 ReadData 131072", 262144},
        {Reply({}, 300000),
         "0 300000:" + length + " ReadData 131072 ReadData 131072 ReadData 262144 ReadData 224288",
         524288},
        {Reply({}, kMax), "0 67108864:" + length + doubling + " ReadData 16", kMax},
        {Reply(std::to_string(kMax), kMax), "0 67108864:" + length + " ReadData 67108864", kMax},
        {Reply({}, kMax + 1), "-1:" + length + doubling + " ReadData 16", 0},
        {Reply("20", 10), "-1:" + length + " ReadData 20", 0},  // the body ends before its length
        {Reply("10", 10, 0), "-1:" + length + " ReadData 10", 0},
        {Reply({}, 400000, 200000), "-1:" + length + " ReadData 131072 ReadData 131072", 0},
    };
    for (const auto& [reply, expected, capacity] : cases)
        EXPECT_EQ(Fetch(1, reply, "", capacity), expected);
    EXPECT_EQ(Fetch(1, Reply("5", 5), "SendRequest"), "-1: SendRequest 0");
    EXPECT_EQ(Fetch(1, Reply("5", 5), "CheckResponse"), "-1:" + head);
    for (int status : {302, 401, 404}) EXPECT_EQ(Fetch(1, Reply("5", 5, -1, status)), "-1:" + head);
    for (const char* bad : {"0", "abc", "-5", "4294967296", "67108865"})  // beyond int, 64 MiB
        EXPECT_EQ(Fetch(1, Reply(bad, 1)), "-1:" + length) << bad;
    // A stream: its first part only, at most 64 MiB (a larger one is not even allocated).
    EXPECT_EQ(Fetch(2, Reply({}, 5)), "0 5: NextPartInfo 100 FetchContent 5");
    EXPECT_EQ(Fetch(2, Reply({}, kMax), "", kMax),
              "0 67108864: NextPartInfo 100 FetchContent 67108864");
    EXPECT_EQ(Fetch(2, Reply({}, 4, 2)), "-1: NextPartInfo 100 FetchContent 4");
    EXPECT_EQ(Fetch(2, Reply({}, kMax + 1)), "-1: NextPartInfo 100");
    EXPECT_EQ(Fetch(2, Reply({}, 5), "NextPartInfo"), "-1: NextPartInfo 100");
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
        EXPECT_EQ(fake::Outstanding(), 0);
        EXPECT_TRUE(fake::Logs().empty());
        glob_t temps;  // no temp file left
        EXPECT_EQ(glob((path_ + ".*").c_str(), 0, nullptr, &temps), GLOB_NOMATCH);
        globfree(&temps);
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

// The image is written with whichever control object the factories give,
// replacing the file whole or not at all.
TEST_F(SnapshotFileTest, WritesTheImageWholeOrNotAtAllAndDeletesIt) {
    EXPECT_EQ(SnapshotFileGet(nullptr), -1);
    EXPECT_TRUE(fake::Calls().empty());
    const std::string vendor = "newCameraAPI cam1 8000 admin pw onvif M1 2";
    const std::string user = "newUserDefinedAPI cam1 8000 admin pw /user/path.jpg 1";
    for (bool vendorApi : {false, true}) {
        fake::Reset();
        if (!vendorApi) fake::Fail("newCameraAPI");
        Serve(vendorApi ? 12 : 10);
        mode_t old = umask(0);
        ASSERT_EQ(SnapshotFileGet(&camera_), 0);
        umask(old);
        EXPECT_EQ(FileContent(path_), fake::Body(vendorApi ? 12 : 10));
        Calls calls = {vendor, user, "SetReso 1280x720", "GetSnapshotPath"};
        if (vendorApi) calls.erase(calls.begin() + 1);
        calls.push_back("releaseCameraAPI");
        Calls got = fake::Calls();
        got.erase(got.begin() + calls.size() - 1, got.end() - 1);  // the transport
        EXPECT_EQ(got, calls);
        EXPECT_EQ(Mode(), S_IFREG | 0600u);  // never readable by others, whatever the umask
    }
    fake::SetHttpReply(Reply({}, 0));  // an empty image without Content-Length: an empty file
    ASSERT_EQ(SnapshotFileGet(&camera_), 0);
    EXPECT_EQ(FileContent(path_), "");

    // Failures leave the old file as it was and no temp file (TearDown); a
    // planted symlink, directory or file with a second name is refused, not
    // followed; delete removes the file (a dangling symlink too), missing or not.
    fake::Reset();
    std::ofstream(path_) << "old image";
    fake::Fail("new");  // no control object of either kind
    EXPECT_EQ(SnapshotFileGet(&camera_), -1);
    EXPECT_TRUE(fake::Calls("http").empty());
    fake::Fail("new", 0);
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
    EXPECT_EQ(SnapshotFileGet(&camera_), -1);
    EXPECT_EQ(Mode() & S_IFMT, S_IFLNK);
    EXPECT_EQ(FileContent(victim), "precious");
    unlink(path_.c_str());
    ASSERT_EQ(link(victim.c_str(), path_.c_str()), 0);
    EXPECT_EQ(SnapshotFileGet(&camera_), -1);
    unlink(victim.c_str());
    ASSERT_EQ(SnapshotFileGet(&camera_), 0);
    EXPECT_EQ(FileContent(path_), fake::Body(9));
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
