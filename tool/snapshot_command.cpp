// ptzpatrol snapshot: a camera's still image, into the camera's snapshot
// file as the library writes it or into a file the operator names.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "commands.h"
#include "hostlib/camera/onvif_camera.h"
#include "hostlib/http/camera_link.h"
#include "snapshot/snapshot.h"

namespace ptztool {

using nlohmann::json;

namespace {

// Why the snapshot file at `path` is not one the library replaces ("": it is).
std::string PlantedFile(const std::string& path) {
    // lstat, not stat, so a symbolic link is judged itself and not by its target. A file that does
    // not exist yields "", meaning nothing is in the way.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != geteuid()) return "it belongs to user id " + std::to_string(st.st_uid);
    if (st.st_nlink != 1) return "it has other names (hard links)";
    return "";
}

}  // namespace

// Sets the live resolution and then asks the camera where it serves snapshots. Any failure in that
// sequence becomes the camera's diagnosed error. The URL is used only for messages and JSON.
SnapshotTaken TakeSnapshot(const Camera& camera, const std::string& file) {
    Api api = MakeApi(camera);
    std::string path;
    int port = camera.GetPort(), type = 0;
    if (!api || api->SetReso(camera.GetLiveReso()) != 0 ||
        api->GetSnapshotPath(path, port, type) != 0)
        ThrowCameraError(camera, "asking where its snapshot is served");
    const std::string url = HostCameraBaseUrl(camera.GetHost(), port) + path;
    SnapshotTaken taken{file, 0, type, url};
    // With no file named, the library writes to a fixed path per camera id. When it fails, a file
    // already there that the checks reject is named as the cause ahead of the camera.
    if (file.empty()) {
        taken.file = "/tmp/ov_snapshot_id_" + std::to_string(camera.GetId()) + ".jpg";
        // The copy exists because SnapshotFileGet takes a non-const record.
        Camera record = camera;
        if (SnapshotFileGet(&record) != 0) {
            const std::string planted = PlantedFile(taken.file);
            if (!planted.empty())
                throw Error{kCantCreate, "refusing to write " + taken.file + ": " + planted +
                                             " (remove it if it is yours)"};
            throw Error{kCameraRefused, "snapshot from " + url + " failed"};
        }
        struct stat st;
        // The size is read back from disk, and if stat fails it is 0.
        taken.bytes = stat(taken.file.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
        return taken;
    }
    unsigned char* buffer = nullptr;
    int size = 0;
    if (SnapshotGet(camera.GetHost(), camera.GetPort(), camera.GetUsername(), camera.GetPassword(),
                    *api, camera.GetLiveReso(), &buffer, &size) != 0)
        throw Error{kCameraRefused, "snapshot from " + url + " failed"};
    // The buffer is released through SnapshotFree on every path below, including the throw.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> hold(buffer, SnapshotFree);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(buffer), size);
    // The stream is closed before it is tested so that a failure while flushing also counts as a
    // write failure.
    out.close();
    if (!out) throw Error{kCantCreate, "cannot write " + file};
    taken.bytes = size;
    return taken;
}

// A type of 2 is an MJPEG part; every other type is reported as a single image.
json SnapshotJson(const SnapshotTaken& s) {
    return {{"file", s.file},
            {"bytes", s.bytes},
            {"type", s.type == 2 ? "mjpeg-part" : "image"},
            {"url", s.url}};
}

std::string SnapshotText(const SnapshotTaken& s) {
    return s.file + " (" + std::to_string(s.bytes) + " bytes, " +
           (s.type == 2 ? "first part of an MJPEG stream" : "single image") + ")";
}

int Snapshot(int camId, const std::string& file) {
    RequireDatabase(true);
    const Camera camera = LoadCamera(camId);
    const SnapshotTaken s = TakeSnapshot(camera, file);
    json j = SnapshotJson(s);
    j["event"] = "snapshot";
    j["camera"] = camId;
    j["time"] = IsoTime();
    Out::Emit(
        ClockText() + "  snapshot of camera " + std::to_string(camId) + ": " + SnapshotText(s), j);
    return kOk;
}

}  // namespace ptztool
