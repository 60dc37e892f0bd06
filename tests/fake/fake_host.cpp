/*
 * Stands in for the host's database, syslog, camera and HTTP layers, so the library can run
 * against one process-wide state that tests shape and then inspect. Tests register SQL answers
 * (OnSql), failing call prefixes (Fail), cameras (Camera) and an HTTP reply, and the host
 * functions below consult them when called. Each host call goes through Record, which appends it
 * to the call or SQL log and returns any rc registered for its prefix. The counters results and
 * apis rise when a DB result or a camera API is handed out and fall when it is freed, so
 * Outstanding() shows what was not released. Reset clears everything except the mutex, and WaitFor
 * polls a condition until it holds or times out.
 */
#include "fake/fake_host.h"

#include <stdarg.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/database.h"
#include "host/http.h"

namespace fake {
namespace {

// An answer for any statement that contains match. When times is above 0 the rule is used that
// many times and then erased (with 2: the first use leaves 1, the second erases it); 0 or less
// keeps it forever.
struct Rule {
    std::string match;
    Answer answer;
    int times;
};

struct Data {
    std::vector<Rule> rules;
    std::vector<std::string> sql, calls, logs;
    std::function<void(const std::string&)> hook;
    std::map<std::string, int> failing;  // prefix -> rc
    int results = 0, apis = 0;
    std::map<int, Cam> cameras;
    HttpReply http;
};

struct State : Data {
    std::mutex mu;
};

// The state, locked while this lives: Locked().s.calls in one expression,
// or a named Locked for several.
struct Locked {
    static State& Instance() {
        static State* state = new State;  // never destroyed: workers may outlive main's statics
        return *state;
    }
    State& s = Instance();
    std::lock_guard<std::mutex> lock{s.mu};
};

// Records a call (a statement when `sql`) and runs the hook on it, outside the
// lock; what the call is to return when it fails (see Fail), else 0.
int Record(const std::string& what, bool sql = false) {
    int rc = 0;
    std::function<void(const std::string&)> hook;
    {
        Locked l;
        (sql ? l.s.sql : l.s.calls).push_back(what);
        // std::map iterates in key order and a prefix sorts before its own extensions, so when
        // "Go" and "GoPreset" both match, the longer prefix's rc wins.
        for (const auto& f : l.s.failing)
            if (what.compare(0, f.first.size(), f.first) == 0) rc = f.second;
        hook = l.s.hook;
    }
    // The hook runs after the lock is released, so it may call the fake's own functions;
    // std::mutex is not recursive, and calling them under the lock would deadlock.
    if (hook) hook(what);
    return rc;
}

Answer AnswerFor(const std::string& sql) {
    Record(sql, true);
    Locked l;
    // Newest rules are searched first, so a later OnSql for the same text overrides an earlier
    // one.
    for (auto it = l.s.rules.rbegin(); it != l.s.rules.rend(); ++it) {
        if (sql.find(it->match) == std::string::npos) continue;
        Answer a = it->answer;
        // For a reverse iterator, std::next(it).base() addresses the same element, so the rule
        // erased is the one that was just used up.
        if (it->times > 0 && --it->times == 0) l.s.rules.erase(std::next(it).base());
        return a;
    }
    // With no matching rule the statement gets a default-constructed Answer.
    return Answer{};
}

// What the control objects for `host` answer (a camera's, else the defaults).
Cam ByHost(const std::string& host) {
    Locked l;
    // The first camera in id order with this host is used, and it is returned as a copy; an
    // unknown host gets a default Cam.
    for (const auto& c : l.s.cameras)
        if (c.second.settings.host == host) return c.second;
    return Cam();
}

class FakeApi : public CameraAPI {
public:
    explicit FakeApi(std::string host) : host_(std::move(host)) {}
    int SetReso(std::string reso) override { return Record("SetReso " + reso); }
    int GetPresetList(std::map<int, std::string>& presets) override {
        const int rc = Record("GetPresetList");
        if (rc == 0) presets = ByHost(host_).presets;
        return rc;
    }
    int GetSnapshotPath(std::string& path, int& port, int& type) override {
        if (const int rc = Record("GetSnapshotPath")) return rc;
        const Cam c = ByHost(host_);
        path = c.snapshotPath;
        // A snapshotPort of 0 leaves the caller's port unchanged.
        port = c.snapshotPort ? c.snapshotPort : port;
        type = c.snapshotType;
        return 0;
    }
    int GoPreset(int position, std::string name) override {
        return Record("GoPreset " + std::to_string(position) + " " + name);
    }
    int LastFailure() const override { return ByHost(host_).failure; }

private:
    std::string host_;
};

// Bytes depend only on their offset, so Body(n) equals the first n bytes that any reader delivers.
char ByteAt(long long i) { return static_cast<char>((i * 7 + i / 251) & 0xff); }

// A body as OvHttpClient::ReadData and MultipartFetch::FetchContent hand it out.
struct BodyReader {
    HttpReply reply;
    long long delivered = 0;
    int Read(char* buffer, long long length) {
        const long long n = std::min(length, reply.size - delivered);
        // A read fails with -1 once it would pass byte failAt. With size 100 and failAt 50, a
        // 40-byte read succeeds, but the next 40 would reach byte 80 and fails. A zero-length read
        // at the end still returns 0.
        if (reply.failAt >= 0 && n > 0 && delivered + n > reply.failAt) return -1;
        for (long long i = 0; i < n; ++i) buffer[i] = ByteAt(delivered++);
        return static_cast<int>(n);
    }
};

BodyReader Open(const std::string& what, const std::string& host, int port, const std::string& path,
                const std::string& user, const std::string& password, int timeout) {
    Record(what + " " + host + " " + std::to_string(port) + " " + path + " " + user + " " +
           password + " " + std::to_string(timeout));
    // The reply is copied when the stream is opened, so a later SetHttpReply does not affect
    // readers that are already open.
    return BodyReader{Locked().s.http};
}

}  // namespace

std::vector<std::string> Sql() { return Locked().s.sql; }
std::vector<std::string> Logs() { return Locked().s.logs; }
void OnCall(std::function<void(const std::string&)> hook) { Locked().s.hook = std::move(hook); }
void Fail(const std::string& prefix, int rc) { Locked().s.failing[prefix] = rc; }
void OnSql(const std::string& match, Answer answer, int times) {
    Locked().s.rules.push_back({match, std::move(answer), times});
}
void SetHttpReply(const HttpReply& reply) { Locked().s.http = reply; }

int Outstanding() {
    Locked l;
    return l.s.results + l.s.apis;
}

std::vector<std::string> Calls(const std::string& prefix) {
    // The calls are copied under the lock and filtered after it is released.
    std::vector<std::string> out, calls = Locked().s.calls;
    for (const auto& c : calls)
        if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
}

Cam& Camera(int id) {
    Locked l;
    Cam& c = l.s.cameras[id];
    c.settings.id = id;
    // The default host "cam<id>" lets ByHost find this camera through the API objects created for
    // that host.
    if (c.settings.host.empty()) c.settings.host = "cam" + std::to_string(id);
    return c;
}

std::string Body(long long size) {
    std::string s(static_cast<size_t>(size), '\0');
    for (long long i = 0; i < size; ++i) s[i] = ByteAt(i);
    return s;
}

// Only the Data base is reassigned, because the mutex cannot be assigned and stays as it is.
void Reset() { static_cast<Data&>(Locked().s) = Data(); }

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    // Under emulation (PTZ_TEST_SLOW=N) every thread runs several times slower.
    static const int slow = [] {
        const char* factor = getenv("PTZ_TEST_SLOW");
        // Values of 1 or less, or text that atoi does not read, give 1. With PTZ_TEST_SLOW=4 a
        // 3000 ms timeout becomes 12 s.
        return factor && atoi(factor) > 1 ? atoi(factor) : 1;
    }();
    const auto deadline = std::chrono::steady_clock::now() + timeout * slow;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The condition is polled about once per millisecond.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace fake

using fake::Locked;
using fake::Record;

// ---- the host's database layer ----

struct DBResult_tag {
    std::vector<fake::Row> rows;
    // A cursor for KELODBFetchRow: the index of the next row to hand out.
    unsigned int next = 0;
};

const char* gszTablePatrol = "patrol";
const char* gszTablePatrolPresetData = "patrol_preset";

int OvDBExecute(const std::string& sql, DBResult_tag** result) {
    fake::Answer a = fake::AnswerFor(sql);
    // A failing answer produces no result object and leaves the counter unchanged.
    if (a.rc != 0) return a.rc;
    *result = new DBResult_tag{std::move(a.rows), 0};
    // Balanced by KELODBFreeResult, so a result that is never freed stays counted in Outstanding.
    ++Locked().s.results;
    return 0;
}

// Statements run without a result are recorded and answered but not counted.
int OvDBExecute(const std::string& sql) { return fake::AnswerFor(sql).rc; }

std::string OvDBEscapeString(const std::string& text) {
    std::string out;
    // Single quotes are doubled, so "it's" becomes "it''s".
    for (char c : text) out += c == '\'' ? "''" : std::string(1, c);
    return out;
}

std::string itos(long long value) { return std::to_string(value); }

extern "C" {

int KELODBNumRows(DBResult_tag* result) {
    return result ? static_cast<int>(result->rows.size()) : 0;
}

int KELODBFetchRow(DBResult_tag* result, unsigned int* row) {
    // Rows are handed out in order, and the call returns -1 after the last one.
    if (!result || !row || result->next >= result->rows.size()) return -1;
    *row = result->next++;
    return 0;
}

const char* KELODBFetchField(DBResult_tag* result, unsigned int row, const char* column) {
    if (!result || row >= result->rows.size() || !column) return nullptr;
    auto it = result->rows[row].find(column);
    // A column that is absent from the row, or present but without a value, gives nullptr.
    return it == result->rows[row].end() || !it->second ? nullptr : it->second->c_str();
}

void KELODBFreeResult(DBResult_tag* result) {
    // A null free is recorded as a call so tests can spot it, and the counter is left unchanged.
    if (!result) return (void)Record("KELODBFreeResult(null)");
    --Locked().s.results;
    delete result;
}

// ---- syslog, interposed ----

static void CaptureLog(int priority, const char* format, va_list args) {
    char buf[4096];
    // LOG_ERR messages are stored bare and others get a "priority N: " prefix, so a LOG_INFO line
    // starts "priority 6: ". Logged() matches only at the start of a line, so it sees error
    // messages only.
    int n = priority == LOG_ERR ? 0 : snprintf(buf, sizeof buf, "priority %d: ", priority);
    // Longer messages are cut to fit the 4096-byte buffer.
    vsnprintf(buf + n, sizeof buf - n, format, args);
    Locked().s.logs.push_back(buf);
}

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    CaptureLog(priority, format, args);
    va_end(args);
}

// glibc's fortified entry point, which callers built with _FORTIFY_SOURCE reach; its flag argument
// is ignored.
void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    CaptureLog(priority, format, args);
    va_end(args);
}

}  // extern "C"

// ---- the host's camera layer ----

int Camera::Load(int id, int) {
    // The load is recorded before the lookup, so even failed loads appear in the calls. The method
    // returns -1 for an unknown camera or a failing prefix.
    const int failed = Record("Camera::Load " + std::to_string(id));
    Locked l;
    auto it = l.s.cameras.find(id);
    if (it == l.s.cameras.end() || failed) return -1;
    settings_ = it->second.settings;
    return 0;
}

int GetCamConnStatus(int camId) {
    Record("GetCamConnStatus " + std::to_string(camId));
    Locked l;
    auto it = l.s.cameras.find(camId);
    // An unknown camera reports 1.
    return it == l.s.cameras.end() ? 1 : it->second.connStatus;
}

static CameraAPI* NewApi(const std::string& call, const std::string& host) {
    // A Fail registered on the call's prefix makes the factory return null, and nothing is
    // counted.
    if (Record(call) != 0) return nullptr;
    ++Locked().s.apis;
    return new fake::FakeApi(host);
}

CameraAPI* newCameraAPI(const std::string& host, int port, const std::string& username,
                        const std::string& password, const std::string& vendor,
                        const std::string& model, const std::string& channel) {
    return NewApi("newCameraAPI " + host + " " + std::to_string(port) + " " + username + " " +
                      password + " " + vendor + " " + model + " " + channel,
                  host);
}

CameraAPI* newUserDefinedAPI(const std::string& host, int port, const std::string& username,
                             const std::string& password, const std::string& path,
                             const std::string& type) {
    return NewApi("newUserDefinedAPI " + host + " " + std::to_string(port) + " " + username + " " +
                      password + " " + path + " " + type,
                  host);
}

void releaseCameraAPI(CameraAPI* api) {
    Record("releaseCameraAPI");
    // Balances the count taken in NewApi.
    --Locked().s.apis;
    delete api;
}

// ---- the host's HTTP transport ----

struct OvHttpClient::Impl : fake::BodyReader {};

OvHttpClient::OvHttpClient(const std::string& host, int port, const std::string& path,
                           const std::string& username, const std::string& password,
                           int timeoutSeconds)
    : impl_(new Impl{fake::Open("http", host, port, path, username, password, timeoutSeconds)}) {}

OvHttpClient::~OvHttpClient() { Record("~http"); }

int OvHttpClient::SendRequest(OV_HTTP_METHOD method) {
    return Record("SendRequest " + std::to_string(method));
}

int OvHttpClient::CheckResponse(int& status) {
    const int rc = Record("CheckResponse");
    // status is written only when the call succeeds.
    if (rc == 0) status = impl_->reply.status;
    return rc;
}

int OvHttpClient::GetHttpContent(HTTP_MAP_KEY key, std::string& value) {
    Record("GetHttpContent " + std::to_string(key));
    // Only the content length is known, and it is -1 when the reply carries none.
    if (key != HTTP_CONTENT_LENGTH || !impl_->reply.length) return -1;
    value = *impl_->reply.length;
    return 0;
}

int OvHttpClient::ReadData(char* buffer, int length) {
    Record("ReadData " + std::to_string(length));
    return impl_->Read(buffer, length);
}

struct MultipartFetch::Impl : fake::BodyReader {};

MultipartFetch::MultipartFetch(const char* host, int port, const char* path, const char* username,
                               const char* password, int timeoutSeconds)
    : impl_(new Impl{fake::Open("stream", host, port, path, username, password, timeoutSeconds)}) {}

MultipartFetch::~MultipartFetch() { Record("~stream"); }

int MultipartFetch::NextPartInfo(unsigned int& length, char* info, unsigned int infoSize) {
    if (const int rc = Record("NextPartInfo " + std::to_string(infoSize))) return rc;
    // The reported length is always the whole reply size, however much has already been read.
    length = static_cast<unsigned int>(impl_->reply.size);
    // info receives a fixed header text, truncated to infoSize.
    if (infoSize > 0) snprintf(info, infoSize, "Content-Type: image/jpeg");
    return 0;
}

int MultipartFetch::FetchContent(unsigned char* buffer, unsigned int length) {
    Record("FetchContent " + std::to_string(length));
    // Success requires the full length in one read; a short or failing read gives -1.
    return impl_->Read(reinterpret_cast<char*>(buffer), length) == static_cast<int>(length) ? 0
                                                                                            : -1;
}
