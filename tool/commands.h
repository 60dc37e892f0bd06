// ptzpatrol: the subcommands. Each returns kOk, or kInterrupted when Ctrl-C
// ended a run it follows (not a failure: nothing is printed to stderr), and
// throws Error for every failure.
#ifndef TOOL_COMMANDS_H
#define TOOL_COMMANDS_H

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hostlib/db/camera_edit.h"
#include "protocol/protocol.h"
#include "tool.h"

namespace ptztool {

struct CameraAddOptions {
    int id = 0;  // 0: the next free id
    std::string host;
    int port = 80;
    std::string user, passwordFile;
    std::string vendor = "onvif";
    std::string channel, path, reso;
    std::string fetch = "image";  // userdefined: "image" or "stream"
    bool https = false, allowBasic = false;
    std::string name;
};

int InitDb();
int CameraAdd(const CameraAddOptions& options);
int CameraList();
int CameraRemove(int camId);
// Throws the error a camera edit's result `rc` (hostlib/db/camera_edit.h)
// stands for; nothing when it is 0.
void ThrowCameraEditFailure(int rc, int camId, const std::string& error);
// Changes what `edit` sets of camera `camId`; its password too when
// `passwordFile` is given or $PTZ_CAMERA_PASSWORD is set (needed when the
// host, port or user change while a password is stored).
int CameraSet(int camId, CameraEdit edit, const std::string& passwordFile);
// Where a camera's events come from (event_commands.cpp): each given is set.
struct EventSources {
    std::optional<std::string> event1, event2;
};
int CameraSetEvents(int camId, const EventSources& sources);
// Event actions: on event 1 or 2 to preset `position` for `seconds` (0: while
// the event is active).
int ActionAdd(int camId, int event, int position, int seconds);
int ActionList(int camId);
int ActionRemove(int id);
}  // namespace ptztool
namespace CLI {
class App;
}
namespace ptztool {
// Their options and subcommands on the tool's command line.
void DeclareEventSources(CLI::App* set, EventSources& sources);
void DeclareActions(CLI::App& app, const std::function<void(CLI::App*, std::function<int()>)>& on);

// Shows the fingerprint of the certificate camera `camId` presents and, with
// `pin`, stores it as the one certificate the camera is trusted with.
int CameraTrust(int camId, bool pin);

// Stores camera `camId`'s password anew (from `passwordFile`, else
// $PTZ_CAMERA_PASSWORD), sealed for its host, port and user when a key is set.
int CameraPassword(int camId, const std::string& passwordFile);
// Seals every stored password with the key set, opening them with it or the
// key of `oldKeyFile` ("" none), in one statement.
int CameraRekey(const std::string& oldKeyFile);
int Presets(int camId);
int PatrolCreate(int camId, const std::string& name, int stay,
                 const std::vector<std::string>& presets);
int PatrolList(int camId);
int PatrolShow(int id);
int PatrolDelete(int id);
int Snapshot(int camId, const std::string& file);

struct RunOptions {
    std::string snapshotDir;  // a snapshot after each move, when set
};
int Run(int patrolId, const RunOptions& options);

struct GuardOptions {
    std::string mode = "continuous";
    int repeat = 1;
    int pauseMinutes = 1;
    int eventValidSeconds = 10;
    std::string snapshotDir;
};
int Guard(int patrolId, const GuardOptions& options);

// Weekly guard schedules (schedule.cpp).
struct ScheduleAddOptions {
    int camId = 0, patrolId = 0;
    std::string mode, days = "all", from = "00:00", to = "00:00";
    int repeat = 1, pauseMinutes = 1, eventValidSeconds = 10;
};
int ScheduleAdd(const ScheduleAddOptions& options);
int ScheduleList(int camId);
int ScheduleRemove(int id);
// Deletes the schedule entries that `where` (SQL) selects; how many. None
// when the database predates schedules.
int DeleteScheduleEntries(const std::string& where);
// Where one ptzpatrold instance is asked (status --daemon).
struct DaemonOptions {
    std::string address;    // https://HOST:PORT, http://HOST:PORT or HOST:PORT (plain)
    std::string caFile;     // the CA certificate(s) HTTPS is verified against; "": the system's
    std::string tokenFile;  // the instance's token; never sent in clear off loopback
};
// The status of that instance.
int Status(const DaemonOptions& daemon);
// The cameras' table of `status` and `schedule status`: one row per camera
// status object (as the service publishes it).
void PrintCameraTable(const nlohmann::json& cameras);
// "02:30:00 CEST": an ISO time the service gives ("2024-10-27T02:30:00+02:00")
// on this machine's clock, its zone named; "-" for none.
std::string Clock(const nlohmann::json& iso);

// With ptzpatrold (remote.cpp). Whether a live instance serves the database.
bool ServiceLive();
// Throws kBusy when a live instance drives camera `camId`.
void RefuseOwnedCamera(int camId);
// A direct run through the camera's owner, each move printed as in-process.
int RunThroughService(int patrolId, const RunOptions& options);
// stop, hold (for `seconds`) or release, through the camera's owner.
int CameraRequest(ptzd::RequestKind kind, int camId, int seconds);
// A move or preset request (`args` its JSON) through the camera's live
// owner; its result. Throws kBusy when refused, kCameraRefused when it failed.
std::string OwnerRequest(ptzd::RequestKind kind, int camId, const std::string& args);
// Every camera of the installation, whichever instance owns it.
int InstallationStatus();

// One snapshot: into `file`, or the camera's /tmp file when `file` is empty.
struct SnapshotTaken {
    std::string file;
    long bytes;
    int type;  // 1 single image, 2 first part of a multipart stream
    std::string url;
};
SnapshotTaken TakeSnapshot(const Camera& camera, const std::string& file);
nlohmann::json SnapshotJson(const SnapshotTaken& snapshot);
std::string SnapshotText(const SnapshotTaken& snapshot);

}  // namespace ptztool

#endif  // TOOL_COMMANDS_H
