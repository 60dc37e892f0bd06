// Camera records from the camera table (the one reader).
#include <stdlib.h>

#include <string>

#include "host/camera.h"
#include "host/database.h"
#include "hostlib/camera/arriving_camera.h"
#include "hostlib/camera/user_defined.h"
#include "hostlib/db/camera_records.h"
#include "hostlib/db/camera_seal.h"
#include "hostlib/db/database_config.h"
#include "hostlib/http/camera_link.h"

// `where` is appended after WHERE as given, and an empty one reads every row; on a failed query it
// returns -1 and leaves *records as it was.
int HostCameraRecordsRead(const std::string& where, std::vector<CameraRecord>* records) {
    const std::vector<const char*> columns = {"id",       "host",     "port",        "username",
                                              "password", "vendor",   "model",       "channel",
                                              "path",     "liveReso", "snapshotType",
                                              "https",    "allowBasic", "certSha256",
                                              "name"};
    std::vector<std::vector<std::string>> rows;
    if (HostDBQuery("SELECT id, host, port, username, password, vendor, model, channel, path, "
                     "liveReso, snapshotType, https, allowBasic, certSha256, name FROM camera" +
                         (where.empty() ? std::string() : " WHERE " + where) + " ORDER BY id;",
                     columns, &rows) != 0)
        return -1;
    std::vector<CameraRecord> read;
    for (const auto& r : rows) {
        CameraRecord record;
        CameraSettings& s = record.settings;
        // strtol turns text that is not a number into 0.
        s.id = static_cast<int>(strtol(r[0].c_str(), nullptr, 10));
        s.host = r[1];
        s.port = static_cast<int>(strtol(r[2].c_str(), nullptr, 10));
        s.username = r[3];
        s.vendor = r[5];
        s.model = r[6];
        s.channel = r[7];
        s.path = r[8];
        s.liveReso = r[9];
        s.snapshotType = static_cast<int>(strtol(r[10].c_str(), nullptr, 10));
        record.stored = r[4];
        record.sealed = HostCameraPasswordIsSealed(r[4]);
        // A password that cannot be opened leaves s.password empty and its reason in record.error;
        // the row is still returned.
        if (HostCameraPasswordOpen(s, r[4], &s.password, &record.error) != 0) s.password.clear();
        // Each row read also notes its snapshot type, ONVIF camera id and link settings through
        // these calls.
        HostNoteSnapshotType(s.host, s.port, s.path, s.snapshotType);
        onvif::NoteCameraId(s.host, s.port, s.channel, s.id);
        // The boolean columns read true only as "t"; any other text reads false.
        record.link.https = r[11] == "t";
        record.link.allowBasic = r[12] == "t";
        record.link.certSha256 = r[13];
        record.name = r[14];
        HostCameraLinkNote(s.id, s.host, s.port, record.link);
        read.push_back(std::move(record));
    }
    // *records is replaced as a whole; whatever it held before is dropped.
    records->swap(read);
    return 0;
}

int Camera::Load(int id, int /*option*/) {
    std::vector<CameraRecord> records;
    // Loading fails unless exactly one row is found and its password opened without error.
    if (HostCameraRecordsRead("id = " + itos(id), &records) != 0 || records.size() != 1 ||
        !records[0].error.empty())
        return -1;
    settings_ = records[0].settings;
    return 0;
}
