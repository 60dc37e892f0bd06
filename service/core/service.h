// ptzpatrold: the one driver of each camera it owns, among any number of
// instances on one database.
//
// Parts, each in files of its own:
//   ownership.h   the lease, the spread of cameras over the live instances,
//                 requests taken from the database and reports sent to it;
//   outbox.h      the reports queued until the ownership thread sends them;
//   core_clock.h, db_session.h  the clocks and the database session the
//                 core reads through (a test's fakes in tests/service/core);
//   world.h       the camera records and schedules, read when they change;
//   camera_work.h one owned camera: guard, events, hold, requests, status;
//   service.h     this: the loop that ties them together.
//
// The loop thread alone makes, drives and ends cameras: it applies what the
// ownership thread hands over (cameras adopted, fenced or to shed, requests)
// and what the tables say, judges every camera's entry in force once a
// second, passes a changed event on at once, and watches the runs of busy
// cameras every 10 ms (idle ones every 100 ms) so that each move is reported
// as it happens. A camera leaves on teardown threads, since stopping an
// executor waits for a camera call in flight: a shed camera is released in
// the database only once nothing of it runs any more.
#ifndef SERVICE_CORE_SERVICE_H
#define SERVICE_CORE_SERVICE_H

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera_work.h"
#include "ownership.h"
#include "service_log.h"
#include "world.h"

namespace ptzd {

// What the core reaches besides the cameras' own calls; null: the machine's.
struct CoreSeams {
    CoreClock* clock = nullptr;    // null: the system's clocks
    DbSession* session = nullptr;  // the ownership thread's; null: a PostgreSQL session
    std::function<std::unique_ptr<CameraExecutor>()> makeExecutor;  // null: the library's
    // Makes a camera's head; null: heads are neither looked at nor moved.
    MakeHead makeHead;
    int headThreads = HeadPool::kThreads;  // 0: head jobs run on the loop thread (tests)
};

class Service : public OwnerSink {
public:
    explicit Service(const Options& options, const CoreSeams& seams = CoreSeams());
    ~Service() override;  // Stop
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts the table reader, the ownership thread and the loop.
    void Start();
    // Reads the tables now (SIGHUP).
    void Reload() override;
    // The state of this instance and of every camera it owns.
    nlohmann::json Status();
    // This instance's lease and cameras (cheap: no camera is looked at).
    Ownership::Info OwnershipInfo() const { return ownership_.Snapshot(); }
    // Stops every camera in parallel (their event sources unsubscribe), then
    // closes the camera gate and leaves the instance table so that the others
    // take the cameras at once. Returns when all is done, or after about a second with
    // a camera or database call still in flight, which is left to run
    // (Abandoned): the owner then ends the process without destroying the
    // service. Idempotent.
    void Stop();
    bool Abandoned() const { return abandoned_; }

    // For a test that runs the core without its threads: the ownership (to
    // call Turn), a reading of the tables handed in, and one pass of the loop.
    Ownership& OwnershipForTest() { return ownership_; }
    void TablesRead(std::unique_ptr<World> world) { reader_.Put(std::move(world)); }
    void PassForTest() {
        std::lock_guard<std::mutex> lock(mu_);
        Pass();
    }

    // OwnerSink: from the ownership thread.
    void Adopt(const std::map<int, int64_t>& cameras) override;
    void Fence() override;
    void Shed(int count) override;
    void Requests(std::vector<TakenRequest> requests) override;

private:
    class Retirer;
    struct Pending {  // a request for a camera not yet started here
        TakenRequest request;
        int64_t sinceUs;
    };

    void Main();
    void Pass();   // one pass of the loop (mu_ held)
    void Apply();  // the inbox and the tables (mu_ held)
    void ApplyInbox();
    void FenceAll();
    void ReadTables(time_t now);
    void DropRemoved();
    void StartAdopted(time_t now);
    void ServePending();
    void ShedCameras();
    void GiveUpFinished();
    void Step(bool second, bool events);
    time_t Now() const { return static_cast<time_t>(clock_.WallUs() / 1000000); }
    void Publish(CameraWork& camera, bool second, bool events);
    void Retire(int id, bool release);

    Options options_;
    CoreClock& clock_;
    std::unique_ptr<onvif::EventHub> hub_;
    WorldReader reader_;
    Ownership ownership_;
    HeadPool headPool_;
    HeadContext headContext_;
    CameraContext context_;
    std::unique_ptr<Retirer> retirer_;

    // Guarded by mu_: the loop's state, read by Status.
    std::mutex mu_;
    std::map<int, std::unique_ptr<CameraWork>> cameras_;
    std::map<int, int64_t> owned_;  // adopted: camera -> hold left at adoption (ms)
    std::set<int> retiring_;
    std::unique_ptr<World> world_;
    std::vector<Pending> pending_;
    int shedding_ = 0;  // cameras still to give up
    int leaving_ = 0;   // cameras to give up once they run nothing
    bool reconcile_ = false;  // cameras may have to start or stop
    bool fenceWait_ = false;  // a fence's cameras are being stopped
    std::set<int> active_;    // cameras watched every 10 ms
    bool stopped_ = false;
    // The loop's pace: when it last stepped and ticked, the event changes
    // seen, and whether a camera is watched every 10 ms.
    int64_t lastStepUs_ = 0;
    time_t lastTick_ = 0;
    uint64_t eventChanges_ = 0, watchedChanges_ = 0;
    bool watchClosely_ = false;

    // The inbox, filled by the ownership thread and Reload. Guarded by inMu_.
    std::mutex inMu_;
    std::condition_variable inCv_;
    struct Message {  // in the order the ownership thread sent them
        enum Kind { kAdopt, kFence, kShed, kRequests } kind;
        std::map<int, int64_t> cameras;
        int count = 0;
        std::vector<TakenRequest> requests;
    };
    std::vector<Message> inbox_;
    bool quit_ = false;

    std::thread loop_;
    bool abandoned_ = false;  // Stop left a call in flight (owner thread only)
};

}  // namespace ptzd

#endif  // SERVICE_CORE_SERVICE_H
