// The camera table's writer (see camera_edit.h).
#include "hostlib/db/camera_edit.h"

#include <stdlib.h>

#include <vector>

#include "host/database.h"
#include "hostlib/db/camera_records.h"
#include "hostlib/db/database_config.h"

namespace {

// Every text value reaches the SQL statements through this, as a single-quoted literal escaped by
// OvDBEscapeString; an empty text becomes ''.
std::string Quote(const std::string& text) { return "'" + OvDBEscapeString(text) + "'"; }
const char* Bool(bool b) { return b ? "true" : "false"; }

// Always returns -1, so callers can write `return Fail(...)`; *error is filled only when the
// caller passed one.
int Fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return -1;
}

// Rows of `sql` (columns `columns`); false when the statement failed, *error
// naming `what` (the statement carries a password: never its text).
bool Rows(const std::string& sql, const std::vector<const char*>& columns, const std::string& what,
          std::vector<std::vector<std::string>>* rows, std::string* error) {
    std::string why;
    // HostDBQuery returns 0 on success; otherwise *error gets `what` and the database's reason,
    // never the statement text.
    if (HostDBQuery(sql, columns, rows, &why) == 0) return true;
    Fail(error, what + " failed in the database: " + why);
    return false;
}

}  // namespace

// Checks run in order and the first problem found is returned, so settings with both a bad vendor
// and an empty host report only the vendor; the vendor is cut to 64 characters in the message.
std::string HostCameraProblem(const CameraSettings& c, const std::string& name) {
    if (c.vendor != "onvif" && c.vendor != "userdefined")
        return "vendor must be onvif or userdefined, got '" + c.vendor.substr(0, 64) + "'";
    if (c.vendor == "userdefined" && c.path.empty())
        return "a userdefined camera needs a path (where it serves its image)";
    if (c.host.empty()) return "host must not be empty";
    // For example port 0 gives "port must be 1 to 65535, got 0".
    if (c.port < 1 || c.port > 65535) return "port must be 1 to 65535, got " + std::to_string(c.port);
    if (name.size() > 256) return "name must be 256 characters at most";
    return "";
}

int HostCameraAdd(const CameraSettings& camera, const CameraLink& link, const std::string& name,
                  const std::string& password, int* id, std::string* error) {
    // A sealed password is bound to its camera's id, so the id comes first; a
    // camera added meanwhile under the same id makes us take the next.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt picks an id when none was given, seals the password to it and inserts; ON
        // CONFLICT DO NOTHING makes a taken id return no row, so the loop tries again with a fresh
        // MAX(id) + 1, five times at most.
        std::vector<std::vector<std::string>> rows;
        CameraSettings bound = camera;
        // With a caller-given id no id is chosen, and one conflict ends the call with 1 below.
        if (bound.id <= 0) {
            if (!Rows("SELECT COALESCE(MAX(id), 0) + 1 AS id FROM camera;", {"id"},
                      "choosing the camera's id", &rows, error) ||
                rows.empty())
                return -1;
            // For example ids 1, 2 and 7 in the table give 8; an empty table gives 1 through
            // COALESCE.
            bound.id = atoi(rows[0][0].c_str());
            // rows is reused for the INSERT's RETURNING result, whose emptiness decides below
            // whether the insert took place.
            rows.clear();
        }
        std::string stored;  // none stays '' (nothing to seal; read as none)
        // Sealed against `bound`, so the seal carries the chosen id together with host, port and
        // user; a new id on the next attempt reseals.
        if (!password.empty() && HostCameraPasswordToStore(bound, password, &stored) != 0)
            return Fail(error, "sealing the password failed (OpenSSL)");
        const std::string c = itos(bound.id);
        // snapshotType is stored as 2 only when 2 was asked; any other value is stored as 1.
        if (!Rows("INSERT INTO camera (id, host, port, username, password, vendor, channel, path, "
                  "liveReso, snapshotType, https, allowBasic, name) VALUES (" +
                      c + ", " + Quote(bound.host) + ", " + itos(bound.port) + ", " +
                      Quote(bound.username) + ", " + Quote(stored) + ", " + Quote(bound.vendor) +
                      ", " + Quote(bound.channel) + ", " + Quote(bound.path) + ", " +
                      Quote(bound.liveReso) + ", " + itos(bound.snapshotType == 2 ? 2 : 1) + ", " +
                      Bool(link.https) + ", " + Bool(link.allowBasic) + ", " + Quote(name) +
                      ") ON CONFLICT (id) DO NOTHING RETURNING id;",
                  {"id"}, "adding the camera to the camera table", &rows, error))
            return -1;
        if (!rows.empty()) {
            *id = bound.id;
            return 0;
        }
        // Tests the caller's camera.id, not bound.id: only an id chosen here is worth retrying.
        if (camera.id > 0) return 1;
    }
    return Fail(error, "no free camera id: cameras are being added meanwhile");
}

int HostCameraEdit(int id, const CameraEdit& e, std::string* error, CameraSettings* after) {
    std::vector<CameraRecord> records;
    if (HostCameraRecordsRead("id = " + itos(id), &records) != 0)
        return Fail(error, "reading camera " + std::to_string(id) + " failed in the database");
    // An id with no row is an outcome of its own, not an error.
    if (records.empty()) return kCameraEditNoCamera;
    const CameraRecord& was = records[0];
    CameraSettings now = was.settings;
    // Unset fields keep the stored values; channel, liveReso and snapshotType are never changed
    // here.
    now.host = e.host.value_or(now.host);
    now.port = e.port.value_or(now.port);
    now.username = e.user.value_or(now.username);
    now.vendor = e.vendor.value_or(now.vendor);
    now.path = e.path.value_or(now.path);
    const std::string name = e.name.value_or(was.name);
    const std::string problem = HostCameraProblem(now, name);
    if (!problem.empty()) {
        if (error != nullptr) *error = problem;
        return kCameraEditInvalid;
    }
    // True when any of the three values the sealed password is bound to would change.
    const bool moved = now.host != was.settings.host || now.port != was.settings.port ||
                       now.username != was.settings.username;
    // Without a new password the stored text is written back exactly as read.
    std::string stored = was.stored;
    if (e.password) {
        // A given empty password clears the stored one; a non-empty one is sealed for the new
        // host, port and user.
        stored.clear();
        if (!e.password->empty() && HostCameraPasswordToStore(now, *e.password, &stored) != 0)
            return Fail(error, "sealing the password failed (OpenSSL)");
    } else if (moved && !was.stored.empty()) {
        // A move is refused only when a password is stored; a camera without one can change host,
        // port or user freely.
        if (error != nullptr)
            *error = "changing the host, port or user needs the camera's password again (it is "
                     "bound to them)";
        return kCameraEditNeedPassword;
    }
    // Written only over the row as it was read.
    std::vector<std::vector<std::string>> rows;
    // The WHERE compares the old host, port, username and stored password, so an edit of any of
    // those between the read and this write leaves no row updated; the other columns are not
    // compared.
    if (!Rows("UPDATE camera SET host = " + Quote(now.host) + ", port = " + itos(now.port) +
                  ", username = " + Quote(now.username) + ", password = " + Quote(stored) +
                  ", vendor = " + Quote(now.vendor) + ", path = " + Quote(now.path) +
                  ", name = " + Quote(name) +
                  ", https = " + Bool(e.https.value_or(was.link.https)) +
                  ", allowBasic = " + Bool(e.allowBasic.value_or(was.link.allowBasic)) +
                  " WHERE id = " + itos(id) + " AND host = " + Quote(was.settings.host) +
                  " AND port = " + itos(was.settings.port) +
                  " AND username = " + Quote(was.settings.username) +
                  " AND password = " + Quote(was.stored) + " RETURNING id;",
              {"id"}, "changing camera " + std::to_string(id), &rows, error))
        return -1;
    // No row came back: the row no longer matches what was read, or it is gone.
    if (rows.empty()) {
        if (error != nullptr)
            *error = "camera " + std::to_string(id) + " changed meanwhile: nothing was written";
        return kCameraEditChanged;
    }
    if (after != nullptr) {
        *after = now;
        // The caller gets the new settings without the plain password.
        after->password.clear();
    }
    return 0;
}

int HostCameraRemove(int id, int* patrols, int* entries, std::string* error) {
    const std::string c = itos(id);
    std::vector<std::vector<std::string>> rows;
    // Data-modifying CTEs in one statement: pp removes presets of this camera or of its patrols,
    // st the step values of its patrols, and the final SELECT counts the rows removed from camera,
    // patrol and guard_schedule.
    if (!Rows("WITH p AS (DELETE FROM patrol WHERE camId = " + c +
                  " RETURNING id), pp AS (DELETE FROM patrol_preset WHERE camId = " + c +
                  " OR patrolId IN (SELECT id FROM p)), st AS (DELETE FROM patrol_step WHERE patrolId IN "
                  "(SELECT id FROM p)), s AS (DELETE FROM guard_schedule WHERE "
                  "camId = " + c + " RETURNING id), c AS (DELETE FROM camera WHERE id = " + c +
                  " RETURNING id) SELECT (SELECT count(*) FROM c) AS cameras, (SELECT count(*) "
                  "FROM p) AS patrols, (SELECT count(*) FROM s) AS entries;",
              {"cameras", "patrols", "entries"}, "removing camera " + c, &rows, error) ||
        rows.empty())
        return -1;
    // A zero camera count means no camera had that id; *patrols and *entries are then left
    // untouched.
    if (rows[0][0] == "0") return 1;
    *patrols = atoi(rows[0][1].c_str());
    *entries = atoi(rows[0][2].c_str());
    return 0;
}
