// ptzpatrol: the subcommands that store, list and fetch (database, cameras,
// patrols, presets, snapshots).
#include "commands.h"

#include "audit_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "hostlib/camera/onvif_camera.h"
#include "hostlib/db/camera_edit.h"
#include "hostlib/db/camera_records.h"
#include "hostlib/db/camera_status.h"
#include "hostlib/db/schema_version.h"
#include "hostlib/http/camera_link.h"
#include "patrol/patrol.h"
#include "protocol/change.h"
#include "snapshot/snapshot.h"
#include "step_args.h"

// The schema as one SQL text; InitDb runs it in a single Exec.
extern const char kSchemaSql[];  // hostlib/db/schema.sql, embedded at build time

namespace ptztool {
namespace {

using nlohmann::json;

// Every text put into SQL in this file goes through this quoting; numbers go through itos.
std::string Quote(const std::string& text) { return "'" + OvDBEscapeString(text) + "'"; }

// The patrol's row, or kUnknownId.
void RequirePatrol(int id) {
    // Throws kUnknownId when the patrol has no row.
    if (Query("SELECT id FROM patrol WHERE id = " + itos(id) + ";", {"id"}).empty())
        throw Error{kUnknownId, "no patrol " + std::to_string(id)};
}

// Loads a patrol without asking its camera (for deleting it).
Patrol LoadStoredOnly(int id) {
    // The camera id is read first, so the camera can be marked offline in this process before
    // Load; the mark is undone after a successful load.
    const auto rows = Query("SELECT camId FROM patrol WHERE id = " + itos(id) + ";", {"camId"});
    if (rows.empty()) throw Error{kUnknownId, "no patrol " + std::to_string(id)};
    const int camId = atoi(rows[0][0].c_str());
    HostSetCamConnStatus(camId, CAM_CONN_OFFLINE);  // this process only: no preset sync
    Patrol patrol;
    if (patrol.Load(id) != 0)
        throw Error{kDbError, "loading patrol " + std::to_string(id) + " failed"};
    HostSetCamConnStatus(camId, CAM_CONN_ONLINE);
    return patrol;
}

// A camera's password: the first line of `file`, else $PTZ_CAMERA_PASSWORD.
std::string CameraPasswordGiven(const std::string& file) {
    // Only the first line of the file is used, and a trailing CR is removed: "pw\r\n" gives "pw".
    // The environment is used only when no file is given; with neither, the password is empty.
    std::string password;
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in) throw Error{kNoInput, "cannot read the password file " + file};
        std::getline(in, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
    } else if (const char* env = getenv("PTZ_CAMERA_PASSWORD")) {
        password = env;
    }
    // Stored in clear text, such a password would be read as sealed.
    if (!HostCameraKeyIsSet() && HostCameraPasswordIsSealed(password))
        throw Error{kUsage,
                    "a password that begins with 'sealed:' can only be stored sealed: give "
                    "--key-file"};
    return password;
}

json PresetsJson(const Patrol& patrol) { return StepsJson(patrol); }

}  // namespace

// The version is read before the schema runs, so the message can tell an upgrade. A value of 0
// gives no upgrade text; before 3 with kSchemaVersion 5 gives ", upgraded from version 3".
int InitDb() {
    RequireDatabase(false);
    int before = 0;
    if (HostSchemaVersion(&before) != 0) throw Error{kDbError, "reading the tables' version failed"};
    // The schema runs first; the audit tables follow, so RecordAudit can write into them.
    Exec(kSchemaSql);
    Exec(ptzd::kAuditSchemaSql);  // the record of who did what, and who a request acts for
    const std::string upgraded = before > 0 && before < kSchemaVersion
                                     ? ", upgraded from version " + std::to_string(before)
                                     : "";
    Out::Emit("tables ready (patrol, patrol_preset, camera, guard_schedule, audit_log; version " +
                  std::to_string(kSchemaVersion) + upgraded + ")",
              {{"event", "init-db"}, {"ok", true}, {"version", kSchemaVersion}, {"from", before}});
    return kOk;
}

int CameraAdd(const CameraAddOptions& o) {
    // All argument checks come before the password, the database and the audit mark, so a usage
    // error leaves no record.
    if (o.vendor != "onvif" && o.vendor != "userdefined")
        throw Error{kUsage, "--vendor must be onvif or userdefined"};
    if (o.vendor == "userdefined" && o.path.empty())
        throw Error{kUsage, "a userdefined camera needs --path (where it serves its image)"};
    if (o.port < 1 || o.port > 65535) throw Error{kUsage, "--port must be 1 to 65535"};
    if (o.fetch != "image" && o.fetch != "stream")
        throw Error{kUsage, "--fetch must be image or stream"};
    CameraSettings c;
    c.id = o.id;
    c.host = o.host;
    c.port = o.port;
    c.username = o.user;
    c.vendor = o.vendor;
    c.channel = o.channel;
    c.path = o.path;
    c.liveReso = o.reso;
    // Stream is stored as 2 and image as 1; CameraList maps only 2 back to "stream".
    c.snapshotType = o.fetch == "stream" ? 2 : 1;
    const std::string problem = HostCameraProblem(c, o.name);
    if (!problem.empty()) throw Error{kUsage, problem};
    // The password is read before the database, so an unreadable file fails with kNoInput and
    // leaves no record.
    const std::string password = CameraPasswordGiven(o.passwordFile);
    RequireDatabase(true);
    // Marked before the add, with camera id 0, so a failed add is still recorded with its host and
    // port; the new id is filled in after success.
    MarkAudit(ptzd::AuditAction::kCameraAdd, 0, o.host + ":" + std::to_string(o.port));
    CameraLink link;
    link.https = o.https;
    link.allowBasic = o.allowBasic;
    int newId = 0;
    std::string error;
    const int added = HostCameraAdd(c, link, o.name, password, &newId, &error);
    // A result of 1 means the id given already exists; any other nonzero result is a database
    // error with its message.
    if (added == 1) throw Error{kUsage, "camera " + std::to_string(o.id) + " exists already"};
    if (added != 0) throw Error{kDbError, error};
    Out::Emit("camera " + std::to_string(newId) + (o.name.empty() ? "" : " '" + o.name + "'") +
                  " added: " + o.vendor + " at " + o.host + ":" + std::to_string(o.port),
              {{"event", "camera-added"}, {"id", newId}, {"name", o.name}});
    MarkAuditCamera(newId);
    // Other processes are told of the new camera only after the add succeeded and was printed.
    ptzd::NotifyChange({"camera", newId, newId, "add"});
    return kOk;
}

int CameraList() {
    RequireDatabase(true);
    std::vector<CameraRecord> records;
    if (HostCameraRecordsRead("", &records) != 0)
        throw Error{kDbError, "reading the cameras failed"};
    // In JSON mode an empty list prints nothing.
    if (records.empty() && !Out::Json()) Out::Emit("no cameras", {});
    for (const CameraRecord& r : records) {
        const CameraSettings& c = r.settings;
        // Chosen in order: a password that will not open, then sealed, then empty, else clear
        // text.
        const char* password = !r.error.empty()   ? "sealed, does not open"
                               : r.sealed         ? "sealed"
                               : r.stored.empty() ? "none"
                                                  : "clear text";
        std::string text = std::to_string(c.id) + (r.name.empty() ? "" : " '" + r.name + "'") +
                           "\t" + c.vendor + "\t" + c.host + ":" +
                           std::to_string(c.port) +
                           (c.username.empty() ? "" : "\tuser " + c.username);
        if (!c.channel.empty()) text += "\tchannel " + c.channel;
        if (!c.path.empty()) text += "\tpath " + c.path + (c.snapshotType == 2 ? " (stream)" : "");
        text += std::string("\tpassword ") + password;
        Out::Emit(text, {{"id", c.id},
                         {"name", r.name},
                         {"host", c.host},
                         {"port", c.port},
                         {"user", c.username},
                         {"vendor", c.vendor},
                         {"channel", c.channel},
                         {"path", c.path},
                         {"fetch", c.snapshotType == 2 ? "stream" : "image"},
                         {"password", password}});
    }
    return kOk;
}

int CameraRekey(const std::string& oldKeyFile) {
    // The key to seal with must be there before the database is even reached.
    if (!HostCameraKeyIsSet())
        throw Error{kKeyFile,
                    "camera rekey needs the key to seal with: --key-file or "
                    "$PTZPATROL_KEY_FILE"};
    std::string error;
    // The old key is added so that passwords sealed with it can still open.
    if (!oldKeyFile.empty() && HostCameraKeyAddOld(oldKeyFile, &error) != 0)
        throw Error{kKeyFile, error};
    RequireDatabase(true);
    std::vector<CameraRecord> records;
    if (HostCameraRecordsRead("", &records) != 0)
        throw Error{kDbError, "reading the cameras failed"};
    // Every password opens before anything is written.
    int clear = 0;
    std::string values;
    // Every record is opened and sealed in memory first; any failure throws before a single row is
    // written.
    for (const CameraRecord& r : records) {
        if (!r.error.empty())
            throw Error{kPasswordSealed, CameraName(r.settings) + ": " + r.error +
                                             "; nothing was changed (give the key it was sealed "
                                             "with as --old-key-file)"};
        std::string sealed;
        if (HostCameraPasswordToStore(r.settings, r.settings.password, &sealed) != 0)
            throw Error{kSoftware, "sealing a password failed (OpenSSL); nothing was changed"};
        clear += r.sealed ? 0 : 1;
        // Builds tuples of id, stored value and new value, for example "(3, 'a', 'b'), (4, 'c',
        // 'd')".
        values += (values.empty() ? "(" : ", (") + itos(r.settings.id) + ", " + Quote(r.stored) +
                  ", " + Quote(sealed) + ")";
    }
    size_t changed = 0;
    if (!records.empty()) {
        // One statement: all rows or none. A row changed since it was read
        // keeps its new value; the count tells.
        changed = Query("WITH v (id, old, new) AS (VALUES " + values +
                            "), changed AS (UPDATE camera AS c SET password = v.new FROM v WHERE "
                            "c.id = v.id AND c.password = v.old RETURNING c.id) SELECT id FROM "
                            "changed;",
                        {"id"}, "sealing the passwords of the camera table")
                      .size();
    }
    // For example, 5 read and 4 updated gives "1 camera(s) changed while rekey ran"; the 4 updated
    // rows stay sealed. With no cameras, both counts are 0 and the command succeeds.
    if (changed != records.size())
        throw Error{kDbError, std::to_string(records.size() - changed) +
                                  " camera(s) changed while rekey ran and kept what they were "
                                  "changed to: run 'ptzpatrol camera rekey' again"};
    Out::Emit(std::to_string(changed) + " camera password(s) sealed with the key (" +
                  std::to_string(clear) + " were in clear text)",
              {{"event", "camera-rekeyed"}, {"cameras", changed}, {"wereClear", clear}});
    ptzd::NotifyChange({"camera", 0, 0, "set"});
    return kOk;
}

int CameraTrust(int camId, bool pin) {
    RequireDatabase(true);
    std::vector<CameraRecord> records;
    if (HostCameraRecordsRead("id = " + itos(camId), &records) != 0)
        throw Error{kDbError, "reading the cameras failed"};
    if (records.empty()) throw Error{kUnknownId, "no camera " + std::to_string(camId)};
    const CameraSettings& s = records[0].settings;
    // Only HTTPS cameras have a certificate; this is checked before the camera is contacted.
    if (!records[0].link.https)
        throw Error{kUsage, "camera " + std::to_string(camId) +
                                " is reached over plain HTTP: it has no certificate to trust"};
    std::string presented, error;
    // Fetches the fingerprint the camera presents now, within the ONVIF call timeout. An
    // unreachable camera gives kCameraAbsent.
    if (HostCameraFetchCertSha256(s.host, s.port, onvif::CallTimeoutMs(), &presented, &error) != 0)
        throw Error{kCameraAbsent, error};
    const std::string& pinned = records[0].link.certSha256;
    const std::string was = pinned.empty() ? "none pinned" : "pinned " + pinned;
    // Without --yes it only reports, pinned or not, and writes nothing.
    if (!pin) {
        Out::Emit("camera " + std::to_string(camId) + " presents SHA-256 " + presented + " (" +
                      was + "); run again with --yes to pin it",
                  {{"event", "camera-certificate"}, {"id", camId}, {"sha256", presented},
                   {"pinned", pinned}});
        return kOk;
    }
    // Stores whatever was presented, replacing any earlier pin.
    Exec("UPDATE camera SET certSha256 = " + Quote(presented) + " WHERE id = " + itos(camId) + ";");
    Out::Emit("camera " + std::to_string(camId) + " pinned to SHA-256 " + presented + " (" + was +
                  " before)",
              {{"event", "camera-trusted"}, {"id", camId}, {"sha256", presented},
               {"pinned", pinned}});
    ptzd::NotifyChange({"camera", camId, camId, "set"});
    return kOk;
}

int CameraPassword(int camId, const std::string& passwordFile) {
    // The password is read before the database, so a bad password file fails first.
    const std::string password = CameraPasswordGiven(passwordFile);
    RequireDatabase(true);
    MarkAudit(ptzd::AuditAction::kCameraChange, camId, "password");
    std::vector<CameraRecord> records;
    if (HostCameraRecordsRead("id = " + itos(camId), &records) != 0)
        throw Error{kDbError, "reading the camera failed"};
    if (records.empty()) throw Error{kUnknownId, "no camera " + std::to_string(camId)};
    const CameraSettings& c = records[0].settings;
    std::string stored;
    if (HostCameraPasswordToStore(c, password, &stored) != 0)
        throw Error{kSoftware, "sealing the password failed (OpenSSL)"};
    // Bound to the host, port and user read: a row changed meanwhile keeps
    // its value.
    if (Query("UPDATE camera SET password = " + Quote(stored) + " WHERE id = " + itos(camId) +
                  " AND host = " + Quote(c.host) + " AND port = " + itos(c.port) +
                  " AND username = " + Quote(c.username) + " RETURNING id;",
              {"id"}, "storing the password")
            .empty())
        throw Error{kDbError, CameraName(c) + " changed meanwhile: run the command again"};
    // Whether the stored value is sealed depends on whether a key was set.
    Out::Emit(CameraName(c) + ": password stored" +
                  (HostCameraPasswordIsSealed(stored) ? " sealed" : " in clear text"),
              {{"event", "camera-password"},
               {"id", camId},
               {"sealed", HostCameraPasswordIsSealed(stored)}});
    ptzd::NotifyChange({"camera", camId, camId, "set"});
    return kOk;
}

// Maps a camera edit result to the tool's errors. A result of 0 returns normally, so callers can
// pass every result through this function.
void ThrowCameraEditFailure(int rc, int camId, const std::string& error) {
    switch (rc) {
        case 0:
            return;
        case kCameraEditNoCamera:
            throw Error{kUnknownId, "no camera " + std::to_string(camId)};
        case kCameraEditInvalid:
            throw Error{kUsage, error};
        case kCameraEditNeedPassword:
            throw Error{kUsage, error + ": give it with --password-file or $PTZ_CAMERA_PASSWORD"};
        default:
            throw Error{kDbError, error};
    }
}

int CameraSet(int camId, CameraEdit edit, const std::string& passwordFile) {
    // A password is read only when a file or the environment gives one; otherwise edit.password
    // stays as the caller set it.
    if (!passwordFile.empty() || getenv("PTZ_CAMERA_PASSWORD") != nullptr)
        edit.password = CameraPasswordGiven(passwordFile);
    RequireDatabase(true);
    MarkAudit(ptzd::AuditAction::kCameraChange, camId, edit.password ? "password" : "");
    std::string error;
    CameraSettings c;
    // On success `c` holds the camera's settings, which give its name for the message.
    ThrowCameraEditFailure(HostCameraEdit(camId, edit, &error, &c), camId, error);
    Out::Emit(CameraName(c) + " changed" + (edit.name ? ", named '" + *edit.name + "'" : "") +
                  (edit.password ? ", password stored" : ""),
              {{"event", "camera-changed"}, {"id", camId}, {"password", edit.password.has_value()}});
    ptzd::NotifyChange({"camera", camId, camId, "set"});
    return kOk;
}

int CameraRemove(int camId) {
    RequireDatabase(true);
    MarkAudit(ptzd::AuditAction::kCameraRemove, camId);
    int patrols = 0, entries = 0;
    std::string error;
    // A result of 1 means no such camera; the patrols and schedule entries removed with it are
    // counted.
    const int removed = HostCameraRemove(camId, &patrols, &entries, &error);
    if (removed == 1) throw Error{kUnknownId, "no camera " + std::to_string(camId)};
    if (removed != 0) throw Error{kDbError, error};
    // The snapshot file is deleted only after the database removal succeeded.
    SnapshotFileDelete(camId);
    Out::Emit("camera " + std::to_string(camId) + " removed, with " + std::to_string(patrols) +
                  " patrol(s) and " + std::to_string(entries) + " schedule entries",
              {{"event", "camera-removed"},
               {"id", camId},
               {"patrols", patrols},
               {"scheduleEntries", entries}});
    ptzd::NotifyChange({"camera", camId, camId, "remove"});
    return kOk;
}

int Presets(int camId) {
    RequireDatabase(true);
    // The presets come from the camera as a map, so they print in order of position.
    const Camera camera = LoadCamera(camId);
    for (const auto& p : CameraPresets(camera))
        Out::Emit(std::to_string(p.first) + "\t" + p.second,
                  {{"position", p.first}, {"name", p.second}});
    return kOk;
}

int PatrolCreate(int camId, const std::string& name, int stay,
                 const std::vector<std::string>& presetArgs) {
    // The stay is checked before any preset argument is parsed or the database is reached.
    if (stay < 0 || stay > 2147)
        throw Error{kUsage, "--stay must be 0 to 2147 seconds, got " + std::to_string(stay)};
    std::vector<PRESET_INFO> presets;
    std::vector<PatrolStep> steps;
    for (const std::string& given : presetArgs) {
        // Each argument is parsed with its index, so steps[i] always belongs to presets[i].
        const StepArg arg = ParseStepArg(given, static_cast<int>(presets.size()));
        presets.push_back(arg.preset);
        steps.push_back(arg.step);
    }
    RequireDatabase(true);
    MarkAudit(ptzd::AuditAction::kPatrolCreate, camId, name);
    // The camera is asked for its presets; a position it lacks refuses the whole patrol before
    // anything is saved.
    const Camera camera = LoadCamera(camId);
    // Positions the camera has; names it gives where none was given.
    const std::map<int, std::string> known = CameraPresets(camera);
    Patrol patrol(camId, name, static_cast<unsigned int>(stay));
    for (PRESET_INFO& p : presets) {
        auto it = known.find(p.position);
        if (it == known.end())
            throw Error{kUnknownId, "camera " + std::to_string(camId) + " has no preset " +
                                        std::to_string(p.position) + " (see 'ptzpatrol presets " +
                                        std::to_string(camId) + "')"};
        // A preset given without a name takes the name the camera gives it.
        if (p.name.empty()) p.name = it->second;
        patrol.AddPresetToList(p);
    }
    if (patrol.Save() != 0) throw Error{kDbError, "saving the patrol failed"};
    // Step values are saved after Save, which gives the patrol its id.
    SaveStepValues(patrol.GetId(), steps);
    // The audit detail is replaced now that the patrol's id is known.
    MarkAuditDetail("patrol " + std::to_string(patrol.GetId()) + " " + name);
    Out::Emit("patrol " + std::to_string(patrol.GetId()) + " '" + patrol.GetName() +
                  "' saved: " + std::to_string(patrol.GetPresetListNum()) +
                  (patrol.GetPresetListNum() == 1 ? " preset, stay " : " presets, stay ") +
                  std::to_string(stay) + " s",
              {{"event", "patrol-created"},
               {"id", patrol.GetId()},
               {"camera", camId},
               {"name", patrol.GetName()},
               {"stay", stay},
               {"presets", PresetsJson(patrol)}});
    ptzd::NotifyChange({"patrol", camId, patrol.GetId(), "add"});
    return kOk;
}

int PatrolList(int camId) {
    RequireDatabase(true);
    LoadCamera(camId, false);
    const auto list = PatrolPartialGetAll(camId);
    if (list.empty() && !Out::Json())
        Out::Emit("camera " + std::to_string(camId) + " has no patrols", {});
    for (const PATROL_PARTIAL_INFO& p : list)
        Out::Emit(std::to_string(p.id) + "\t" + p.name, {{"id", p.id}, {"name", p.name}});
    return kOk;
}

int PatrolShow(int id) {
    RequireDatabase(true);
    RequirePatrol(id);
    // The presets as stored, to tell which ones the load drops.
    const auto stored =
        Query("SELECT position, name FROM patrol_preset WHERE patrolId = " + itos(id) +
                  " ORDER BY sequence;",
              {"position", "name"});
    Patrol patrol;
    if (patrol.Load(id) != 0)
        throw Error{kDbError, "loading patrol " + std::to_string(id) + " failed"};
    // Taken right after Load, so it describes that load.
    const onvif::Diagnosis sync = onvif::LastDiagnosis();
    const Camera camera = LoadCamera(patrol.GetCamId());

    json dropped = json::array();
    std::vector<std::string> droppedText;
    // Each stored position not among the loaded presets is listed as dropped.
    for (const auto& row : stored) {
        const int position = atoi(row[0].c_str());
        bool kept = false;
        for (int i = 0; i < patrol.GetPresetListNum() && !kept; ++i) {
            PRESET_INFO p{0, ""};
            patrol.GetPresetFromList(i, &p);
            kept = p.position == position;
        }
        if (!kept) {
            dropped.push_back({{"position", position}, {"name", row[1]}});
            droppedText.push_back(row[0] + " (" + row[1] + ")");
        }
    }
    // The camera's kind comes first: a camera that is not ONVIF is never checked, whatever the
    // sync did.
    std::string checked = "checked against the camera";
    if (!IsOnvif(camera)) {
        checked = "not checked: the camera has no PTZ presets";
    } else if (sync.failure != onvif::Failure::kNone) {
        checked = "not checked, the camera did not answer: " + sync.detail;
    }
    // One JSON object; "checked" is true only for an ONVIF camera whose sync did not fail.
    if (Out::Json()) {
        Out::Emit("", {{"id", patrol.GetId()},
                       {"camera", patrol.GetCamId()},
                       {"name", patrol.GetName()},
                       {"stay", patrol.GetStayTime()},
                       {"presets", PresetsJson(patrol)},
                       {"dropped", dropped},
                       {"checked", sync.failure == onvif::Failure::kNone && IsOnvif(camera)}});
        return kOk;
    }
    Out::Emit("patrol " + std::to_string(id) + " '" + patrol.GetName() + "' of camera " +
                  std::to_string(patrol.GetCamId()) + ", stay " +
                  std::to_string(patrol.GetStayTime()) + " s, presets " + checked + ":",
              {});
    for (int i = 0; i < patrol.GetPresetListNum(); ++i) {
        PRESET_INFO p{0, ""};
        patrol.GetPresetFromList(i, &p);
        // Presets are numbered from 1 in the text output.
        Out::Emit("  " + std::to_string(i + 1) + ". position " + std::to_string(p.position) + "\t" +
                      p.name + StepText(patrol, i),
                  {});
    }
    for (const std::string& d : droppedText)
        Out::Emit("  dropped: position " + d + ": the camera no longer has it", {});
    return kOk;
}

int PatrolDelete(int id) {
    RequireDatabase(true);
    // Marked before loading with camera 0, so a missing patrol is still recorded; the camera is
    // filled in once the patrol is loaded.
    MarkAudit(ptzd::AuditAction::kPatrolDelete, 0, "patrol " + std::to_string(id));
    // Throws kUnknownId when the patrol does not exist, which RecordAudit records as refused.
    Patrol patrol = LoadStoredOnly(id);
    MarkAuditCamera(patrol.GetCamId());
    if (patrol.Delete() != 0)
        throw Error{kDbError, "deleting patrol " + std::to_string(id) + " failed"};
    // An empty list removes the patrol's step values.
    SaveStepValues(id, {});
    // Its schedule entries would have nothing to run.
    const int entries = DeleteScheduleEntries("patrolId = " + itos(id));
    Out::Emit("patrol " + std::to_string(id) + " deleted" +
                  (entries > 0 ? ", with " + std::to_string(entries) + " schedule entries" : ""),
              {{"event", "patrol-deleted"}, {"id", id}, {"scheduleEntries", entries}});
    ptzd::NotifyChange({"patrol", patrol.GetCamId(), id, "remove"});
    return kOk;
}

}  // namespace ptztool
