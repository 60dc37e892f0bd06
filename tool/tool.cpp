// ptzpatrol: errors, output, database and camera checks (see tool.h).
#include "tool.h"

#include <strings.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "hostlib/camera/onvif_camera.h"
#include "hostlib/db/camera_records.h"
#include "hostlib/db/database_config.h"
#include "hostlib/db/schema_version.h"
#include "protocol/installation.h"
#include "protocol/words.h"

namespace ptztool {

// Holds the number of the last stop signal, or 0 if none has arrived; loops that run until stopped
// poll it.
volatile std::sig_atomic_t gStopSignal = 0;

namespace {

// The output mode for the whole process, set once by Out::SetJson and read by every Emit.
bool gJson = false;

// The handler only stores the number, since a sig_atomic_t write is all it may safely do.
void OnStopSignal(int sig) { gStopSignal = sig; }

std::string CameraName(const Camera& camera) { return ptztool::CameraName(camera.Settings()); }

}  // namespace

std::string CameraName(const CameraSettings& camera) {
    return "camera " + std::to_string(camera.id) + " (" + camera.host + ":" +
           std::to_string(camera.port) + ")";
}

void UseKeyFile(const std::string& path) {
    std::string error;
    if (HostCameraKeySet(path, &error) != 0) throw Error{kKeyFile, error};
}

void CatchStopSignals() {
    // sa_flags stays 0, so SA_RESTART is not set and blocking calls are interrupted rather than
    // resumed.
    struct sigaction sa = {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void Out::SetJson(bool json) { gJson = json; }
bool Out::Json() { return gJson; }

void Out::Emit(const std::string& text, const nlohmann::json& object) {
    if (gJson) {
        // dump(-1) writes the object on one line. The replace handler substitutes invalid UTF-8,
        // for example from camera text, instead of throwing.
        std::cout << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else {
        std::cout << text << '\n';
    }
    // Each line is flushed at once so that a reader of piped output sees events as they happen.
    std::cout.flush();
}

std::string ClockText() { return ptzd::ClockText(time(nullptr)); }

std::string IsoTime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return ptzd::IsoMillis(tv);
}

double Monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 12 s and 500000000 ns give 12.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reachability is checked first so that a down server is reported as kDbUnavailable rather than as
// missing tables.
void RequireDatabase(bool tables) {
    std::string where, error;
    if (HostDBCheck(&where, &error) != 0)
        throw Error{kDbUnavailable, "cannot reach PostgreSQL at " + where + ": " + error};
    if (!tables) return;
    const auto rows = Query(
        "SELECT (to_regclass('patrol') IS NOT NULL AND to_regclass('patrol_preset') IS NOT NULL "
        "AND to_regclass('camera') IS NOT NULL)::int AS ok;",
        {"ok"});
    if (rows.empty() || rows[0][0] != "1")
        throw Error{kNoTables, "the database has no ptzpatrol tables: run 'ptzpatrol init-db'"};
    int version = 0;
    // Tables older than kSchemaVersion are refused, while newer ones pass. A failed version read
    // is not treated as an error here.
    if (HostSchemaVersion(&version) == 0 && version < kSchemaVersion)
        throw Error{kNoTables, "the database's tables are version " + std::to_string(version) +
                                   ", this ptzpatrol needs " + std::to_string(kSchemaVersion) +
                                   ": run 'ptzpatrol init-db' (it upgrades them in place)"};
}

std::vector<std::vector<std::string>> Query(const std::string& sql,
                                            const std::vector<const char*>& columns,
                                            const std::string& what) {
    std::vector<std::vector<std::string>> rows;
    if (HostDBQuery(sql, columns, &rows) != 0)
        throw Error{kDbError, "database statement failed: " + (what.empty() ? sql : what)};
    return rows;
}

void Exec(const std::string& sql) {
    // Unlike Query, the whole statement always appears in the message.
    if (OvDBExecute(sql) != 0) throw Error{kDbError, "database statement failed: " + sql};
}

Camera LoadCamera(int camId, bool forCamera) {
    std::vector<CameraRecord> records;
    if (HostCameraRecordsRead("id = " + itos(camId), &records) != 0)
        throw Error{kDbError, "reading camera " + std::to_string(camId) + " failed"};
    if (records.empty()) throw Error{kUnknownId, "no camera " + std::to_string(camId)};
    // With forCamera false, a sealed password that does not open is let through because only the
    // record is needed.
    if (forCamera && !records[0].error.empty())
        throw Error{
            kPasswordSealed,
            CameraName(records[0].settings) + ": " + records[0].error +
                (HostCameraKeyIsSet() ? "" : " (give the key: --key-file or $PTZPATROL_KEY_FILE)")};
    Camera camera;
    camera.SetSettings(records[0].settings);
    return camera;
}

bool IsOnvif(const Camera& camera) { return strcasecmp(camera.GetVendor().c_str(), "onvif") == 0; }

Api MakeApi(const Camera& camera) { return Api(ptzd::NewCameraApi(camera.Settings())); }

void ThrowCameraError(const Camera& camera, const std::string& what) {
    const onvif::Diagnosis d = onvif::LastDiagnosis();
    const std::string where = CameraName(camera) + ": " + what;
    // The diagnosis comes from the most recent ONVIF call, so this must be called straight after
    // the failing call. kNone falls through to a generic kCameraRefused.
    switch (d.failure) {
        case onvif::Failure::kUnreachable:
            throw Error{kCameraAbsent, where + ": no answer: " + d.detail};
        case onvif::Failure::kUnauthorized:
            throw Error{kCameraAuth, where + ": user name or password refused (" + d.detail + ")"};
        case onvif::Failure::kNoSuchPreset:
            throw Error{kUnknownId, where + ": " + d.detail};
        case onvif::Failure::kRefused:
            throw Error{kCameraRefused, where + ": refused: " + d.detail};
        case onvif::Failure::kNone:
            break;
    }
    throw Error{kCameraRefused, where + " failed"};
}

std::map<int, std::string> CameraPresets(const Camera& camera) {
    // Only a vendor of "onvif", in any letter case, is asked for presets.
    if (!IsOnvif(camera))
        throw Error{kCameraRefused, CameraName(camera) + " has no PTZ presets (vendor '" +
                                        camera.GetVendor() + "')"};
    Api api = MakeApi(camera);
    std::map<int, std::string> presets;
    if (!api || api->GetPresetList(presets) != 0) ThrowCameraError(camera, "reading its presets");
    return presets;
}

// Each column's width is the widest cell in that column over all rows, and every cell but the last
// gets that width plus two spaces. For example, rows {"id","name"} and {"12","gate"} give widths 2
// and 4, so the line is "id  name" with no trailing spaces.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width;
    for (const auto& r : rows) {
        width.resize(std::max(width.size(), r.size()), 0);
        for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
    }
    for (const auto& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i)
            line += i + 1 < r.size() ? r[i] + std::string(width[i] + 2 - r[i].size(), ' ') : r[i];
        Out::Emit(line, {});
    }
}

// Any type other than 0 or 1 is reported as "none".
const char* TypeName(int type) { return type == 0 ? "guard" : type == 1 ? "direct" : "none"; }

std::string OutcomeText(const std::string& name) {
    static const std::map<std::string, std::string> texts = {
        {"ended", "ended"},
        {"stopped", "stopped"},
        {"load-failed", "failed: not loaded (no such patrol, no presets, or the database failed)"},
        {"camera-login", "failed: the camera refused the login"},
        {"camera-unreachable", "failed: the camera did not answer"},
        {"camera-refused", "failed: the camera refused the move"},
        {"move-failed", "failed: a move failed (see the system log)"}};
    auto it = texts.find(name);
    // An outcome name without a text is shown as the name itself.
    return it == texts.end() ? name : it->second;
}

}  // namespace ptztool
