// The closed-loop wrapper of the ONVIF driver (see arriving_camera.h).
#include "hostlib/camera/arriving_camera.h"

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "hostlib/camera/head_arrival.h"
#include "hostlib/camera/head_board.h"
#include "hostlib/camera/onvif_camera.h"
#include "hostlib/camera/onvif_head.h"

namespace onvif {
namespace {

using Address = std::tuple<std::string, int, std::string>;  // host, port, channel

std::mutex gIdsMu;
// Maps a camera's host, port and channel to its id, as NoteCameraId records it; WrapArrival wraps
// only addresses found here.
std::map<Address, int>& Ids() {  // guarded by gIdsMu
    static auto* ids = new std::map<Address, int>;
    return *ids;
}

// Owns both the inner driver (released in its destructor) and the head; only GoPreset differs from
// the inner driver.
class ArrivingCamera : public CameraAPI {
public:
    ArrivingCamera(CameraAPI* inner, int camId, std::unique_ptr<Head> head)
        : inner_(inner), camId_(camId), head_(std::move(head)) {}
    ~ArrivingCamera() override { releaseCameraAPI(inner_); }

    int SetReso(std::string reso) override { return inner_->SetReso(reso); }
    int GetPresetList(std::map<int, std::string>& presets) override {
        // Cleared so that a LastFailure after this call reports the inner driver's reason.
        viaHead_ = false;
        return inner_->GetPresetList(presets);
    }
    int GetSnapshotPath(std::string& path, int& port, int& type) override {
        viaHead_ = false;
        return inner_->GetSnapshotPath(path, port, type);
    }

    int GoPreset(int position, std::string name) override {
        const double speed = HeadBoard::Get().TakeNextSpeed(camId_);
        const ArrivalWait wait = PrepareArrival(camId_, position, *head_);
        // Without a speed the driver's own GotoPreset goes, exactly as an
        // open-loop move would.
        viaHead_ = speed >= 0;
        // A speed >= 0 from HeadBoard sends the move through the head; a negative one uses the
        // inner driver.
        const int rc = viaHead_ ? head_->GotoPreset(position, speed) : inner_->GoPreset(position, name);
        if (rc != 0) {
            // After a failed driver move, failure_ is unused: viaHead_ is false, so LastFailure
            // asks the inner driver.
            failure_ = viaHead_ ? LastDiagnosis().failure : Failure::kNone;
            return rc;
        }
        HeadPosition last;
        // Only runs after an accepted move; what FollowArrival returns is handed to NoteArrival
        // and does not change the result, which stays 0.
        const Arrival result = FollowArrival(*head_, wait, RealArrivalClock(), &last);
        NoteArrival(wait, result, last);
        viaHead_ = false;  // the move was accepted: LastFailure says so
        return 0;
    }

    int LastFailure() const override {
        if (!viaHead_) return inner_->LastFailure();
        // kRefused and kNoSuchPreset both map to REFUSED; kNone falls through to UNKNOWN.
        switch (failure_) {
            case Failure::kUnreachable: return CAMERA_FAILURE_UNREACHABLE;
            case Failure::kUnauthorized: return CAMERA_FAILURE_LOGIN;
            case Failure::kRefused:
            case Failure::kNoSuchPreset: return CAMERA_FAILURE_REFUSED;
            case Failure::kNone: break;
        }
        return CAMERA_FAILURE_UNKNOWN;
    }

private:
    CameraAPI* inner_;
    int camId_;
    std::unique_ptr<Head> head_;
    bool viaHead_ = false;  // the latest call went through head_
    Failure failure_ = Failure::kNone;
};

}  // namespace

void NoteCameraId(const std::string& host, int port, const std::string& channel, int camId) {
    std::lock_guard<std::mutex> lock(gIdsMu);
    // A later call for the same address replaces the id.
    Ids()[Address(host, port, channel)] = camId;
}

CameraAPI* WrapArrival(CameraAPI* inner, const std::string& host, int port,
                       const std::string& username, const std::string& password,
                       const std::string& channel) {
    if (inner == nullptr) return nullptr;
    int camId = 0;
    {
        std::lock_guard<std::mutex> lock(gIdsMu);
        auto it = Ids().find(Address(host, port, channel));
        // An address with no recorded id gets the inner driver back unwrapped, so its moves stay
        // open-loop.
        if (it == Ids().end()) return inner;
        camId = it->second;
    }
    std::unique_ptr<Head> head = NewHead(host, port, username, password, channel);
    // Also unwrapped when no head can be made for the camera.
    if (!head) return inner;
    // From here the wrapper owns `inner`: callers release only the wrapper.
    return new ArrivingCamera(inner, camId, std::move(head));
}

}  // namespace onvif
