// ptzpatrol: what the subcommands share. Errors, exit codes, output for a
// person or as JSON lines, and the checks of the database and of a camera.
#ifndef TOOL_TOOL_H
#define TOOL_TOOL_H

#include <csignal>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/camera.h"
#include "host/database.h"

namespace ptztool {

// Exit codes, sysexits(3) style: one per kind of failure, no two causes
// sharing one (the help text and README.md list them).
enum Exit {
    kOk = 0,
    kUsage = 64,               // bad arguments
    kUnknownId = 65,           // no camera or patrol of that id, or data the camera does not have
    kNoInput = 66,             // the password or token file cannot be used
    kCameraAbsent = 68,        // the camera does not answer (refused, timeout, no route)
    kDbUnavailable = 69,       // PostgreSQL cannot be reached (also as ptzpatrold reports it)
    kSoftware = 70,            // an internal error (an exception)
    kCantCreate = 73,          // the output file cannot be written
    kDbError = 74,             // a database statement failed
    kServiceUnreachable = 75,  // status: ptzpatrold cannot be reached
    kCameraRefused = 76,       // the camera answered but refused the request, or its image
    kCameraAuth = 77,          // the camera refused the user name or password
    kNoTables = 78,            // the database has no ptzpatrol tables (run init-db)
    kServiceNoStatus = 79,     // status: ptzpatrold answered something else than its status
    kKeyFile = 80,         // the key file cannot be used (unreadable, not a key, open to others)
    kPasswordSealed = 81,  // a camera's password is sealed and does not open with the key given
    kBusy = 82,            // the camera is driven by ptzpatrold, held, or its run was stopped
    kInterrupted = 130,    // Ctrl-C
};

// The tool's one exception: a failure as one line for stderr (what()) and its
// exit code. Commands throw it; main alone prints it and exits with the code.
struct Error : std::runtime_error {
    Error(int exitCode, const std::string& message) : std::runtime_error(message), code(exitCode) {}
    int code;
};

// Set by SIGINT and SIGTERM (installed by the commands that run until stopped).
extern volatile std::sig_atomic_t gStopSignal;
void CatchStopSignals();

// Output: a line for a person, or one JSON object per line with --json.
class Out {
public:
    static void SetJson(bool json);
    static bool Json();
    // Prints `text` (person) or `object` (JSON), then flushes.
    static void Emit(const std::string& text, const nlohmann::json& object);
};

// Wall-clock time of day with the local zone named ("12:04:05 CET"), ISO
// 8601 with the local offset and milliseconds for JSON
// ("2026-12-07T12:04:05.123+01:00"), and the monotonic clock in seconds
// (comparable across processes).
std::string ClockText();
std::string IsoTime();
double Monotonic();

// Database: reachable (else kDbUnavailable, with where it looked) and holding
// our tables (else kNoTables).
void RequireDatabase(bool tables);
// Rows of one statement, each a map of the named columns; throws kDbError,
// naming the statement, or `what` instead when given (a statement that
// carries a password names it).
std::vector<std::vector<std::string>> Query(const std::string& sql,
                                            const std::vector<const char*>& columns,
                                            const std::string& what = "");
void Exec(const std::string& sql);

// Sets the key that seals and opens camera passwords; throws kKeyFile.
void UseKeyFile(const std::string& path);
// The camera record of `camId`; throws kUnknownId, or, `forCamera` (its
// password to be used), kPasswordSealed when the password does not open.
Camera LoadCamera(int camId, bool forCamera = true);
// "camera 7 (192.0.2.7:80)".
std::string CameraName(const CameraSettings& camera);
bool IsOnvif(const Camera& camera);

struct ApiDeleter {
    void operator()(CameraAPI* api) const { releaseCameraAPI(api); }
};
using Api = std::unique_ptr<CameraAPI, ApiDeleter>;
// The control object the snapshot code would make for this record.
Api MakeApi(const Camera& camera);
// Throws the error of the camera's last failed call: kCameraAbsent,
// kCameraAuth or kCameraRefused, naming the camera and `what` failed.
[[noreturn]] void ThrowCameraError(const Camera& camera, const std::string& what);
// The camera's preset list (position -> name); throws on failure.
std::map<int, std::string> CameraPresets(const Camera& camera);

// Prints rows as columns (text output only).
void PrintTable(const std::vector<std::vector<std::string>>& rows);

// Name of a request type ("guard", "direct").
const char* TypeName(int type);
// How a request ended, for a person, from its PatrolOutcomeName: "ended",
// "failed: camera refused the login", ...
std::string OutcomeText(const std::string& name);

}  // namespace ptztool

#endif  // TOOL_TOOL_H
