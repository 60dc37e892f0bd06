// In-process fake of the host services for unit tests: the database, the
// camera layer, the HTTP transport and syslog. Every call the library makes is
// recorded as one line of text, and one hook sees each before it is answered;
// answers come from a small script (SQL rules, camera settings, one HTTP reply).
// All state is global (the library calls free functions): Reset() at the start
// of every test. Thread-safe: executor workers call in too.
#ifndef TESTS_FAKE_FAKE_HOST_H
#define TESTS_FAKE_FAKE_HOST_H

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/camera.h"

namespace fake {

// ---- what the library called ----

// Statements given to OvDBExecute, in order.
std::vector<std::string> Sql();
// The other calls, in order, those starting with `prefix`: "GetCamConnStatus 7",
// "Camera::Load 7", "newCameraAPI cam7 80 user pw vendor model ch",
// "newUserDefinedAPI cam7 80 user pw path 1", "SetReso 640x480", "GetPresetList",
// "GetSnapshotPath", "GoPreset 5 kelo5", "releaseCameraAPI", "KELODBFreeResult(null)",
// "http cam7 80 /snap.jpg user pw 30", "SendRequest 0", "CheckResponse",
// "GetHttpContent 1", "ReadData 2048", "~http", "stream cam7 80 /m user pw 10",
// "NextPartInfo 100", "FetchContent 5", "~stream".
std::vector<std::string> Calls(const std::string& prefix = "");
// Runs inside every statement and call above, before it is answered (to block
// or count it); null: none.
void OnCall(std::function<void(const std::string& call)> hook);
// The calls above that start with `prefix` fail from now on: they return `rc`
// (positive, which a check for < 0 would miss), a factory null, Camera::Load
// -1. `rc` 0 lifts that.
void Fail(const std::string& prefix, int rc = 1);
// Database results made minus freed, plus control objects made minus released.
int Outstanding();
// Syslog lines as formatted; a priority other than LOG_ERR is put in front.
std::vector<std::string> Logs();

// ---- the script ----

using Row = std::map<std::string, std::optional<std::string>>;  // column -> text (nullopt: NULL)
struct Answer {
    int rc = 0;             // what OvDBExecute returns
    std::vector<Row> rows;  // rows of the result
};
// The latest rule whose `match` the statement contains answers it; `times` > 0:
// that many times. No rule: success without rows.
void OnSql(const std::string& match, Answer answer, int times = 0);

// Camera `settings.id`: its record, its status and what its control objects
// (found by settings.host) answer.
struct Cam {
    CameraSettings settings;
    int connStatus = 1;
    std::map<int, std::string> presets;  // what GetPresetList reports
    std::string snapshotPath = "/snap.jpg";
    int snapshotPort = 0;  // replaces the port when not 0
    int snapshotType = 1;
    int failure = CAMERA_FAILURE_UNKNOWN;  // what LastFailure says (not recorded as a call)
};
// Camera `id`, made on first use with host "cam<id>". Configure before threads use it.
Cam& Camera(int id);

// What every OvHttpClient and MultipartFetch answers. The body (a stream's
// first part) is Body(size); Content-Length is `length` when set.
struct HttpReply {
    int status = 200;
    std::optional<std::string> length;
    long long size = 0;
    long long failAt = -1;  // >= 0: a read that would hand out byte `failAt` fails
};
void SetHttpReply(const HttpReply& reply);
// Body bytes the fake hands out.
std::string Body(long long size);

// ---- clocks ----

// While alive, what the calling thread reads from the wall clock
// (gettimeofday) is shifted by `wall`: code
// runs as it would at moments the machine has not reached (2039). Other
// threads are left alone. A shifted time that does not fit time_t fails as
// the C library's does (-1, EOVERFLOW), after storing it cut to time_t's
// width. Not nested.
class ClockShift {
public:
    explicit ClockShift(std::chrono::microseconds wall);
    ~ClockShift();
    ClockShift(const ClockShift&) = delete;
    ClockShift& operator=(const ClockShift&) = delete;
};

// Forgets the script, the records and the hook.
void Reset();
// Polls `condition` every millisecond until it holds or `timeout` passes
// (times PTZ_TEST_SLOW, when set, for an emulated target).
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace fake

#endif  // TESTS_FAKE_FAKE_HOST_H
