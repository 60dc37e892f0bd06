// What an owned camera's head does as its owner sees it: the head board's
// state reported (status, "head" events, metrics), looks at a still camera
// every `lookSeconds` where a guard, a park or a hold can act on what is
// seen, a drift found while no move of ours is under way (someone steered
// the camera elsewhere), the move to park after `parkAfter` idle seconds,
// and the move and preset requests, each served on the head pool.
//
// Driven by the camera's work on the service's loop thread only; the pool's
// jobs reach it through a shared slot.
#ifndef SERVICE_CORE_CAMERA_HEAD_H
#define SERVICE_CORE_CAMERA_HEAD_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "head_pool.h"
#include "host/camera.h"
#include "hostlib/camera/head_board.h"
#include "outbox.h"
#include "ownership.h"
#include "world.h"

namespace ptzd {


// How far (generic space, on any axis) the head may be from where it was
// left before it counts as moved by someone else.
constexpr double kDriftTolerance = 0.02;
// The holder of a hold taken for a drift.
constexpr const char* kMovedOutside = "moved outside ptzpatrol";

struct HeadOutcome;  // what a job on the pool found
using MakeHead = std::function<std::unique_ptr<onvif::Head>(const CameraSettings&)>;

struct HeadContext {
    Outbox& outbox;
    HeadPool& pool;
    MakeHead makeHead;  // null: no head (the camera is not looked at)
    int lookSeconds = 2;
};

// What the camera's work tells the head once a second.
struct HeadActivity {
    int64_t bootUs = 0, wallUs = 0;
    bool guarded = false;  // the camera has schedule entries
    bool held = false;
    bool running = false;  // a run of ours goes on or is about to
};

class CameraHead {
public:
    CameraHead(HeadContext& ctx, int camId);
    ~CameraHead();
    CameraHead(const CameraHead&) = delete;
    CameraHead& operator=(const CameraHead&) = delete;

    // The record (a new head when its address changes) and the settings.
    void Configure(const CameraSettings& record, bool usable, const HeadSettings& settings);
    const HeadSettings& Settings() const { return settings_; }

    // The board's changes reported, the jobs' outcomes answered. Returns the
    // holder of a hold to take now ("" none): a drift was seen.
    std::string Watch(const HeadActivity& a);
    // Once a second: a look or the move to park when due.
    void Tick(const HeadActivity& a);
    // A move or preset request, answered once its job ran (refused at once
    // when it cannot be). kSteer: it moves the head (the operator's hold).
    enum class Served { kRefused, kServed, kSteer };
    Served Serve(const TakenRequest& t, int64_t bootUs);
    // Requests waiting behind the camera's job in flight, at most.
    static constexpr size_t kWaiting = 8;
    // Ends every wait for arrival on the camera (a stop, a hold, a teardown).
    void Cancel();

    // Whether a job is under way or an outcome waits to be read.
    bool Pending() const;
    // Whether it has something to do between requests: a job, or a park to keep.
    bool Busy() const { return Pending() || (usable_ && settings_.parkPosition > 0); }
    // Whether the board changed since the last Watch.
    bool Moved() const;
    // The status's "head" object, and the parts of it that move (for StatusChanged).
    nlohmann::json Status() const;
    std::string Key() const;

private:
    struct Slot;
    using Job = std::function<void(onvif::Head&, HeadOutcome*)>;
    void Look();
    void Park(int64_t bootUs);
    bool Post(Job job, int64_t request, bool look);
    void PostWaiting();
    void Judge(const onvif::HeadPosition& p);
    void Report(const onvif::HeadReport& r);

    HeadContext& ctx_;
    const int id_;
    CameraSettings record_;
    bool usable_ = false;
    HeadSettings settings_;
    std::shared_ptr<Slot> slot_;
    unsigned int seen_ = 0;  // the board's change count as last reported
    onvif::HeadState state_ = onvif::HeadState::kUnknown;  // as last reported
    int reported_ = 0;                                     // its preset
    std::deque<std::pair<int64_t, Job>> waiting_;  // requests: id, job
    int64_t nextLookUs_ = 0, activeUs_ = 0;  // boot clock
    int64_t quietUntilUs_ = 0;  // a move of ours may still go on until then
    int64_t bootUs_ = 0;        // as last told
    bool parked_ = false;
    bool ours_ = true;  // a move of ours since the last look: the next look sets where it was left
    bool refKnown_ = false;
    onvif::HeadPosition ref_;  // where the head was left
    std::string drift_;        // a hold to take
};

// The per-camera head gauges and counters, in the Prometheus text format.
std::string HeadMetricsText();

}  // namespace ptzd

#endif  // SERVICE_CORE_CAMERA_HEAD_H
