// The head board: one record per camera id under one mutex; every call
// holds it for a few stores and calls nothing.
#include "hostlib/camera/head_board.h"

#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace onvif {

namespace {

// A cancel also ends waits that begin this long after it: a stop asked for
// while the worker is between accepting a step and waiting for its arrival.
constexpr int64_t kCancelReachUs = 1000000;

int64_t WallNowUs() {
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) return 0;
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

struct Entry {
    HeadReport report;
    int64_t cancelWallUs = 0;  // the latest Cancel (0: none)
    double nextSpeed = -1;
};

struct Board {
    mutable std::mutex mu;
    std::map<int, Entry> cams;  // guarded by mu
    std::condition_variable cancelled;  // notified by every Cancel
};

// Whether a wait that began at `startWallUs` is cancelled; b.mu held.
bool CancelledLocked(const Board& b, int camId, int64_t startWallUs) {
    auto it = b.cams.find(camId);
    if (it == b.cams.end() || it->second.cancelWallUs == 0) return false;
    return startWallUs <= it->second.cancelWallUs + kCancelReachUs;
}

Board& TheBoard() {
    static Board* board = new Board();  // never destroyed: readers may outlive main's statics
    return *board;
}

}  // namespace

const char* HeadStateName(HeadState state) {
    switch (state) {
        case HeadState::kMoving: return "moving";
        case HeadState::kSettled: return "settled";
        case HeadState::kStuck: return "stuck";
        case HeadState::kUnknown: break;
    }
    return "unknown";
}

HeadBoard& HeadBoard::Get() {
    static HeadBoard board;
    return board;
}

HeadReport HeadBoard::Read(int camId) const {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.mu);
    auto it = b.cams.find(camId);
    return it == b.cams.end() ? HeadReport() : it->second.report;
}

void HeadBoard::SetState(int camId, HeadState state, int preset, int64_t wallUs) {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.mu);
    HeadReport& r = b.cams[camId].report;
    if (r.state == state && r.preset == preset) return;
    r.state = state;
    r.preset = preset;
    r.sinceWallUs = wallUs;
    ++r.changes;
}

void HeadBoard::SetPosition(int camId, const HeadPosition& position, int64_t wallUs) {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.mu);
    HeadReport& r = b.cams[camId].report;
    r.position = position;
    r.positionKnown = true;
    r.readWallUs = wallUs;
}

void HeadBoard::Cancel(int camId) {
    const int64_t now = WallNowUs();
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.mu);
    Entry& e = b.cams[camId];
    e.cancelWallUs = now;
    e.nextSpeed = -1;
    if (e.report.state == HeadState::kMoving) {
        // Where a cancelled move ends is not known until the head is read again.
        e.report.state = HeadState::kUnknown;
        e.report.sinceWallUs = now;
        ++e.report.changes;
    }
    b.cancelled.notify_all();
}

bool HeadBoard::Cancelled(int camId, int64_t startWallUs) const {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.mu);
    return CancelledLocked(b, camId, startWallUs);
}

bool HeadBoard::WaitCancelled(int camId, int64_t startWallUs, int64_t us) const {
    Board& b = TheBoard();
    std::unique_lock<std::mutex> lock(b.mu);
    return b.cancelled.wait_for(lock, std::chrono::microseconds(us > 0 ? us : 0),
                                [&] { return CancelledLocked(b, camId, startWallUs); });
}

void HeadBoard::SetNextSpeed(int camId, double speed) {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.mu);
    b.cams[camId].nextSpeed = speed;
}

double HeadBoard::TakeNextSpeed(int camId) {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.mu);
    auto it = b.cams.find(camId);
    if (it == b.cams.end()) return -1;
    const double speed = it->second.nextSpeed;
    it->second.nextSpeed = -1;
    return speed;
}

void HeadBoard::SetStep(int camId, int patrolId, int stepIndex) {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.mu);
    HeadReport& r = b.cams[camId].report;
    r.patrolId = patrolId;
    r.stepIndex = stepIndex;
}

void HeadBoard::Forget(int camId) {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.mu);
    b.cams.erase(camId);
}

}  // namespace onvif
