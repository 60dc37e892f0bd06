// Connection statuses of cameras, as the host's monitor sets them (see
// camera_status.h); GetCamConnStatus is the library's reader.
#include "hostlib/db/camera_status.h"

#include <map>
#include <mutex>

#include "host/camera.h"

namespace {

std::mutex& StatusMutex() {
    static std::mutex mu;
    return mu;
}

std::map<int, int>& Statuses() {
    static std::map<int, int> statuses;
    return statuses;
}

}  // namespace

void HostSetCamConnStatus(int camId, int status) {
    std::lock_guard<std::mutex> lock(StatusMutex());
    Statuses()[camId] = status;
}

void HostResetCamConnStatus() {
    std::lock_guard<std::mutex> lock(StatusMutex());
    Statuses().clear();
}

int GetCamConnStatus(int camId) {
    std::lock_guard<std::mutex> lock(StatusMutex());
    auto it = Statuses().find(camId);
    return it == Statuses().end() ? CAM_CONN_ONLINE : it->second;
}
