// ptzpatrold: the loop that ties ownership, tables and cameras together (see service.h).
#include "service.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>

namespace ptzd {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

namespace {

// Stop gives the cameras, the table reader and the ownership this long in all.
constexpr auto kStopBound = std::chrono::milliseconds(900);
// A request for a camera adopted but not yet known from the tables waits
// this long for the tables to be read.
constexpr int64_t kPendingBoundUs = 5 * 1000000;

}  // namespace

// Cameras being stopped, on a few threads of their own: stopping an executor
// waits for its camera call in flight, which must hold up neither the loop
// nor the other cameras. The threads may outlive the service when Stop gives
// up on a call in flight; they then own what they stop.
class Service::Retirer {
public:
    using Done = std::function<void(int id)>;

    void Add(std::unique_ptr<CameraWork> camera, Done done) {
        std::lock_guard<std::mutex> lock(shared_->mu);
        shared_->queue.push_back({std::move(camera), std::move(done)});
        ++shared_->pending;
        if (shared_->workers < kWorkers && shared_->workers < shared_->pending) {
            ++shared_->workers;
            std::thread(&Retirer::Work, shared_).detach();
        }
    }

    // Waits until every camera handed over is stopped, or the deadline.
    bool Wait(Steady::time_point deadline) {
        std::unique_lock<std::mutex> lock(shared_->mu);
        return shared_->cv.wait_until(lock, deadline,
                                      [&] { return shared_->pending == 0 && shared_->workers == 0; });
    }

private:
    static constexpr int kWorkers = 8;
    struct Item {
        std::unique_ptr<CameraWork> camera;
        Done done;
    };
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Item> queue;
        int pending = 0, workers = 0;
    };

    static void Work(std::shared_ptr<Shared> shared) {
        std::unique_lock<std::mutex> lock(shared->mu);
        while (!shared->queue.empty()) {
            Item item = std::move(shared->queue.front());
            shared->queue.pop_front();
            lock.unlock();
            const int id = item.camera->Id();
            item.camera->Teardown();
            item.camera.reset();
            if (item.done) item.done(id);
            lock.lock();
            --shared->pending;
            shared->cv.notify_all();
        }
        --shared->workers;
        shared->cv.notify_all();
    }

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

Service::Service(const Options& options, const CoreSeams& seams)
    : options_(options),
      clock_(seams.clock ? *seams.clock : TheSystemClock()),
      hub_(std::make_unique<onvif::EventHub>()),
      reader_(options.pollSeconds),
      ownership_(options.lease, options.name.empty() ? ProcessName() : options.name, this, clock_,
                 seams.session),
      headPool_(seams.makeHead ? seams.headThreads : 0),
      headContext_{ownership_.Reports(), headPool_, seams.makeHead, options.headLookSeconds},
      context_{options_, *hub_, ownership_.Reports(), clock_, seams.makeExecutor,
               seams.makeHead ? &headContext_ : nullptr},
      retirer_(std::make_unique<Retirer>()) {}

Service::~Service() { Stop(); }

void Service::Start() {
    reader_.Start();
    ownership_.Start();
    loop_ = std::thread(&Service::Main, this);
}

void Service::Reload() { reader_.Reload(); }

void Service::Adopt(const std::map<int, int64_t>& cameras) {
    std::lock_guard<std::mutex> lock(inMu_);
    inbox_.push_back({Message::kAdopt, cameras, 0, {}});
    inCv_.notify_all();
}

void Service::Fence() {
    std::lock_guard<std::mutex> lock(inMu_);
    inbox_.push_back({Message::kFence, {}, 0, {}});
    inCv_.notify_all();
}

void Service::Shed(int count) {
    std::lock_guard<std::mutex> lock(inMu_);
    inbox_.push_back({Message::kShed, {}, count, {}});
    inCv_.notify_all();
}

void Service::Requests(std::vector<TakenRequest> requests) {
    std::lock_guard<std::mutex> lock(inMu_);
    inbox_.push_back({Message::kRequests, {}, 0, std::move(requests)});
    inCv_.notify_all();
}

// Takes the camera out of the loop's hands and stops it on a teardown
// thread; with `release`, its ownership row goes once it is stopped.
void Service::Retire(int id, bool release) {
    auto it = cameras_.find(id);
    if (it == cameras_.end()) return;
    std::unique_ptr<CameraWork> camera = std::move(it->second);
    if (camera->ToBeGivenUp()) --leaving_;
    cameras_.erase(it);
    active_.erase(id);
    retiring_.insert(id);
    retirer_->Add(std::move(camera), [this, release](int gone) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            retiring_.erase(gone);
            reconcile_ = true;  // adopted again meanwhile: it may start now
        }
        if (release) ownership_.Released({gone});
        std::lock_guard<std::mutex> lock(inMu_);
        inCv_.notify_all();
    });
}

void Service::Apply() {
    ApplyInbox();
    const time_t now = Now();
    ReadTables(now);
    if (fenceWait_ && retiring_.empty()) {
        fenceWait_ = false;
        ownership_.Stopped();
    }
    if (!reconcile_ && pending_.empty() && shedding_ == 0 && leaving_ == 0) return;
    reconcile_ = false;
    DropRemoved();
    StartAdopted(now);
    ServePending();
    ShedCameras();
    GiveUpFinished();
}

// What the ownership thread sent, in order.
void Service::ApplyInbox() {
    std::vector<Message> inbox;
    {
        std::lock_guard<std::mutex> lock(inMu_);
        inbox.swap(inbox_);
    }
    if (!inbox.empty()) reconcile_ = true;
    for (Message& m : inbox) {
        switch (m.kind) {
            case Message::kAdopt:
                for (const auto& c : m.cameras) owned_[c.first] = c.second;
                break;
            case Message::kFence:
                FenceAll();
                break;
            case Message::kShed:
                shedding_ += m.count;
                break;
            case Message::kRequests:
                for (TakenRequest& r : m.requests)
                    pending_.push_back({std::move(r), clock_.BootUs()});
                break;
        }
    }
}

// Whatever runs stops now; the camera gate is already shut, and stays so
// until none of them is in a call any more.
void Service::FenceAll() {
    for (auto it = cameras_.begin(); it != cameras_.end();) Retire((it++)->first, false);
    fenceWait_ = true;
    for (const Pending& p : pending_)
        ownership_.Reports().Answer(p.request.row.id, p.request.row.camId, RequestState::kFailed,
                                    "its owner lost its lease");
    pending_.clear();
    owned_.clear();
    shedding_ = 0;
}

// A new reading of the tables goes to every camera running here.
void Service::ReadTables(time_t now) {
    std::unique_ptr<World> fresh = reader_.Take();
    if (!fresh) return;
    world_ = std::move(fresh);
    reconcile_ = true;
    for (auto& c : cameras_) {
        auto w = world_->cameras.find(c.first);
        if (w != world_->cameras.end()) c.second->Update(w->second, now);
    }
}

// Cameras gone from the table: their ownership rows went with them.
void Service::DropRemoved() {
    if (!world_) return;
    for (auto it = cameras_.begin(); it != cameras_.end();) {
        const int id = (it++)->first;
        if (world_->cameras.count(id) == 0) {
            Log(LOG_NOTICE, "camera %d: removed from the camera table", id);
            owned_.erase(id);
            Retire(id, false);
        }
    }
}

// Cameras adopted: started once the tables are read and any earlier
// teardown of the same camera is over (never two executors on one camera).
void Service::StartAdopted(time_t now) {
    for (auto it = owned_.begin(); it != owned_.end() && world_;) {
        const int id = it->first;
        auto w = world_->cameras.find(id);
        if (cameras_.count(id) != 0 || retiring_.count(id) != 0 || fenceWait_ ||
            w == world_->cameras.end()) {
            ++it;
            continue;
        }
        auto camera = std::make_unique<CameraWork>(context_, id, w->second, it->second);
        it->second = 0;  // the hold counts from its adoption only
        camera->Tick(now);
        cameras_[id] = std::move(camera);
        ++it;
    }
}

// Requests, in the order taken.
void Service::ServePending() {
    for (auto it = pending_.begin(); it != pending_.end();) {
        const int cam = it->request.row.camId;
        auto c = cameras_.find(cam);
        if (c != cameras_.end()) {
            c->second->Serve(it->request);
            // Watched from the next pass on, not from the next step: the
            // first move of a run comes within milliseconds.
            active_.insert(cam);
            it = pending_.erase(it);
        } else if (clock_.BootUs() - it->sinceUs > kPendingBoundUs || owned_.count(cam) == 0) {
            ownership_.Reports().Answer(
                it->request.row.id, cam, RequestState::kFailed,
                owned_.count(cam) == 0 ? "its owner gave the camera up"
                                       : "camera " + std::to_string(cam) + " has no camera record");
            it = pending_.erase(it);
        } else {
            if (!world_ || world_->cameras.count(cam) == 0) reader_.Reload();
            ++it;
        }
    }
}

// Shedding: idle cameras first; busy ones leave at the end of their run.
void Service::ShedCameras() {
    if (shedding_ == 0) return;
    std::vector<int> idle, busy;
    for (auto& c : cameras_) {
        if (c.second->ToBeGivenUp()) continue;
        (c.second->RunsPatrol() ? busy : idle).push_back(c.first);
    }
    for (int id : idle) {
        if (shedding_ == 0) break;
        --shedding_;
        owned_.erase(id);
        Retire(id, true);
    }
    for (int id : busy) {
        if (shedding_ == 0) break;
        --shedding_;
        cameras_[id]->Leave();
        ++leaving_;
    }
}

// Cameras to give up once they run nothing: those that ended their run go.
void Service::GiveUpFinished() {
    if (leaving_ == 0) return;
    for (auto it = cameras_.begin(); it != cameras_.end();) {
        const int id = (it++)->first;
        CameraWork& c = *cameras_[id];
        if (c.ToBeGivenUp() && !c.RunsPatrol()) {
            --leaving_;
            owned_.erase(id);
            Retire(id, true);
        }
    }
}

void Service::Step(bool second, bool events) {
    // A quiet camera (no executor, guard or events) changes only when
    // touched: by the tables, a request, its adoption, its events. The others
    // are looked at in full each second, and between seconds when their guard
    // or executor moved.
    for (auto& entry : cameras_) {
        CameraWork& c = *entry.second;
        if (c.ReachedSinceWatch() || (!c.NothingToWatch() && (second || c.MovedSinceWatch())))
            Publish(c, second, events);
    }
}

// Watches a camera, reports its status when it changed, and keeps the set
// of cameras watched between steps.
void Service::Publish(CameraWork& c, bool second, bool events) {
    if (second) c.Tick(Now());
    c.Watch(events);
    if (c.WatchedClosely()) {
        active_.insert(c.Id());
    } else {
        active_.erase(c.Id());
    }
    if (!c.StatusChanged()) return;
    ownership_.Reports().PublishState(c.Id(), c.Status());
}

void Service::Main() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(inMu_);
            inCv_.wait_for(
                lock,
                watchClosely_ ? std::chrono::milliseconds(10) : std::chrono::milliseconds(100),
                [this] { return quit_ || !inbox_.empty(); });
            if (quit_) return;
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
        Pass();
    }
}

void Service::Pass() {
    Apply();
    const uint64_t changes = hub_->Changes();
    const bool eventsMoved = changes != eventChanges_;
    eventChanges_ = changes;
    if (eventsMoved)
        for (auto& c : cameras_) c.second->EventsMoved();
    const int64_t nowUs = clock_.BootUs();
    if (nowUs - lastStepUs_ >= 100 * 1000) {
        lastStepUs_ = nowUs;
        const time_t now = Now();
        const bool second = now != lastTick_;
        lastTick_ = now;
        const bool statusMoved = second && changes != watchedChanges_;
        if (statusMoved) watchedChanges_ = changes;
        Step(second, statusMoved);
    } else {
        // Between steps only the cameras with a run or a request.
        const std::set<int> active = active_;
        for (int id : active) Publish(*cameras_.at(id), false, false);
    }
    watchClosely_ = !active_.empty();
}

json Service::Status() {
    json cameras = json::array();
    std::vector<std::string> problems;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& c : cameras_) cameras.push_back(c.second->Status());
        if (world_) problems = world_->problems;
    }
    const WorldReader::Info read = reader_.Snapshot();
    const Ownership::Info own = ownership_.Snapshot();
    return {{"service", "ptzpatrold"},
            {"time", LocalIso(Now())},
            {"instance",
             {{"id", own.id},
              {"name", own.name},
              {"leased", own.leased},
              {"leaseLeftMs", own.leaseLeftMs},
              {"owned", own.owned},
              {"share", own.target},
              {"live", own.live},
              {"error", own.error.empty() ? json(nullptr) : json(own.error)}}},
            {"schedule",
             {{"readAt", read.readAt > 0 ? json(LocalIso(read.readAt)) : json(nullptr)},
              {"error", read.error.empty() ? json(nullptr) : json(read.error)},
              {"pollSeconds", reader_.PollSeconds()},
              {"problems", problems}}},
            {"cameras", cameras}};
}

void Service::Stop() {
    // Real time: the bound of waits for threads and calls in flight.
    const auto deadline = Steady::now() + kStopBound;
    // The cameras are still ours while they stop (their event sources
    // unsubscribe); the gate closes when the ownership goes, below.
    {
        std::lock_guard<std::mutex> lock(inMu_);
        if (quit_) return;
        quit_ = true;
        inCv_.notify_all();
    }
    if (loop_.joinable()) loop_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
        for (auto it = cameras_.begin(); it != cameras_.end();) Retire((it++)->first, false);
    }
    // Head calls in flight are left to end by themselves (each bounded).
    headPool_.Stop(100);
    // The hub stops every subscription at once (their Unsubscribes bounded
    // together) while the cameras stop beside it.
    std::thread hub([hub = std::move(hub_)]() mutable { hub.reset(); });
    bool done = retirer_->Wait(deadline);
    done = reader_.Stop(deadline) && done;
    if (done) {
        hub.join();
    } else {
        hub.detach();
    }
    // Only once nothing drives a camera any more: leave the instance table.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    done = ownership_.Stop(std::max<int>(static_cast<int>(left.count()), 50)) && done;
    if (!done) {
        // A camera or database call is still in flight: the owner ends the
        // process without waiting for it (nothing is left half-written: a
        // statement cut off commits nothing; the others take the cameras
        // when this instance's lease runs out).
        abandoned_ = true;
        retirer_.release();  // its threads own what they stop
        Log(LOG_WARNING, "a camera or database call still in flight is not waited for");
    }
}

}  // namespace ptzd
