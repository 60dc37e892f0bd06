// How soon a patrol's move sees its camera arrive, and what following the
// heads costs, in this process:
//   - M cameras (default 64), each on a camera simulator of its own, moving
//     at once as a patrol's GoPreset moves them (the host layer's closed-loop
//     CameraAPI, one thread per camera as the executor's workers are, a short
//     stay between moves): for every move, the time from the simulator's
//     head coming to rest (its GET /control/head "restedAt") to GoPreset
//     returning with the head settled; p50, p99 (goal at most 200 ms), max.
//     CPU of this process in % of one core, and the requests it made;
//   - the same moves on heads that travel in memory (no network): the part
//     of that CPU that is our own following (the loop and the head board);
//   - the M moving cameras with the other cameras of N (default 1000) still
//     and guarded (a park far in the future: looked at every 2 s by the
//     service's core, driven pass by pass as in head_bench) on 4 simulators.
//
//   build/bench/arrival/arrival_bench [moving] [cameras] [seconds per phase]
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "bench_result.h"
#include "host/camera.h"
#include "hostlib/camera/arriving_camera.h"
#include "hostlib/camera/head_arrival.h"
#include "hostlib/camera/head_board.h"
#include "proc_usage.h"
#include "service/core/core_fakes.h"
#include "service/core/service.h"
#include "support/camsim.h"

namespace {

using namespace ptzd;
using Clock = std::chrono::steady_clock;
using Sims = std::vector<std::unique_ptr<CamSim>>;

double MonoMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A stay between moves, 100..400 ms, different per camera and move.
void Stay(int camId, size_t k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + (camId * 37 + k * 101) % 300));
}

struct Tally {
    std::mutex mu;
    std::vector<double> delaysMs;  // rest to arrival seen, per settled move
    long settled = 0, stuck = 0, failed = 0, early = 0;
    double benchCpuS = 0;  // the bench's own asking the simulator where its head rests
    void Add(double delay) {
        std::lock_guard<std::mutex> lock(mu);
        if (delay < 0) ++early;  // seen before the head was still: a wrong arrival
        delaysMs.push_back(delay);
        ++settled;
    }
};

// Camera `camId` on `sim`, moved from preset to preset until `end`.
void MoveOnSim(int camId, CamSim& sim, Clock::time_point end, Tally& tally) {
    onvif::NoteCameraId("127.0.0.1", sim.Port(), "", camId);
    CameraAPI* cam = newCameraAPI("127.0.0.1", sim.Port(), "admin", "secret", "onvif", "", "");
    std::map<int, std::string> presets;
    if (cam == nullptr || cam->GetPresetList(presets) != 0 || presets.empty()) {
        std::lock_guard<std::mutex> lock(tally.mu);
        ++tally.failed;
        if (cam) releaseCameraAPI(cam);
        return;
    }
    std::vector<int> order;
    for (const auto& p : presets) order.push_back(p.first);
    for (size_t k = camId; Clock::now() < end; ++k) {
        const int position = order[k % order.size()];
        const int rc = cam->GoPreset(position, presets[position]);
        const double seen = MonoMs();
        const onvif::HeadReport report = onvif::HeadBoard::Get().Read(camId);
        const double cpu0 = ThreadCpuSeconds();
        const CamSim::Head head = sim.GetHead();
        {
            std::lock_guard<std::mutex> lock(tally.mu);
            tally.benchCpuS += ThreadCpuSeconds() - cpu0;
        }
        if (rc != 0 || report.state != onvif::HeadState::kSettled || std::isnan(head.restedAtMs)) {
            std::lock_guard<std::mutex> lock(tally.mu);
            ++(rc != 0 ? tally.failed : tally.stuck);
        } else {
            tally.Add(seen - head.restedAtMs);
        }
        Stay(camId, k);
    }
    releaseCameraAPI(cam);
}

// A head that travels in memory at 0.5 units a second to presets at pan
// -0.9, -0.6, -0.3, 0, stating where they lie.
class MemoryHead : public onvif::Head {
public:
    int GetStatus(onvif::HeadPosition* out) override {
        std::lock_guard<std::mutex> lock(mu_);
        const double t = (MonoMs() - t0_) / 1000;
        const double d = to_ - from_;
        const double pan = std::fabs(d) <= 0.5 * t ? to_ : from_ + (d < 0 ? -0.5 : 0.5) * t;
        *out = {pan, 0, 0, pan != to_};
        return 0;
    }
    int GotoPreset(int position, double) override {
        onvif::HeadPosition now;
        GetStatus(&now);
        std::lock_guard<std::mutex> lock(mu_);
        from_ = now.pan;
        to_ = Place(position);
        t0_ = MonoMs();
        return 0;
    }
    int PresetPlace(int position, bool, std::optional<onvif::HeadPosition>* out) override {
        *out = onvif::HeadPosition{Place(position), 0, 0, false};
        return 0;
    }
    int Abilities(onvif::HeadAbilities*) override { return 0; }
    int ContinuousMove(double, double, double, int) override { return 0; }
    int Stop() override { return 0; }
    int RelativeMove(double, double, double, double) override { return 0; }
    int AbsoluteMove(double, double, double, double) override { return 0; }
    int SetPreset(const std::string&, int, int*) override { return 0; }
    int RemovePreset(int) override { return 0; }

private:
    static double Place(int position) { return -0.9 + 0.3 * (position % 4); }
    std::mutex mu_;
    double from_ = 0, to_ = 0, t0_ = 0;
};

// The same moves as MoveOnSim, as ArrivingCamera::GoPreset makes them, on a MemoryHead.
void MoveInMemory(int camId, Clock::time_point end, Tally& tally) {
    MemoryHead head;
    for (size_t k = camId; Clock::now() < end; ++k) {
        const int position = static_cast<int>(k % 4);
        const onvif::ArrivalWait wait = onvif::PrepareArrival(camId, position, head);
        head.GotoPreset(position, -1);
        onvif::HeadPosition last;
        const onvif::Arrival result = onvif::FollowArrival(head, wait, onvif::RealArrivalClock(), &last);
        onvif::NoteArrival(wait, result, last);
        {
            std::lock_guard<std::mutex> lock(tally.mu);
            ++(result == onvif::Arrival::kSettled ? tally.settled : tally.stuck);
        }
        Stay(camId, k);
    }
}

// The service's core owning cameras first..last, each with a park far in
// the future (looked at every 2 s), on `sims`, until `end`.
void LookAtStill(int first, int last, const Sims& sims, size_t firstSim, Clock::time_point end) {
    FakeSession db;
    CoreSeams seams;
    seams.session = &db;
    seams.makeHead = [](const CameraSettings& c) -> std::unique_ptr<onvif::Head> {
        return onvif::NewHead(c.host, c.port, c.username, c.password, "");
    };
    Options options;
    options.name = "bench";
    Service service(options, seams);
    std::map<int, int64_t> owned;
    auto world = std::make_unique<World>();
    for (int id = first; id <= last; ++id) {
        owned[id] = 0;
        World::Camera& c = world->cameras[id];
        c.record.id = id;
        c.record.vendor = "onvif";
        c.record.host = "127.0.0.1";
        c.record.port = sims[firstSim + id % (sims.size() - firstSim)]->Port();
        c.record.username = "admin";
        c.record.password = "secret";
        c.head.parkPosition = 1;
        c.head.parkAfter = 86400;
    }
    service.Adopt(owned);
    service.TablesRead(std::move(world));
    while (Clock::now() < end) {
        service.PassForTest();
        while (!service.OwnershipForTest().Reports().Take().Empty()) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loop's pace
    }
}

struct Phase {
    double cpuPct = 0, requestsPerS = 0;
    double benchPct = 0;  // the bench's own part, taken off cpuPct
};

// Runs `moving` movers (on their simulators, or in memory), and the still
// cameras when `still` > 0, for `seconds`.
Phase Run(int moving, int still, const Sims& sims, bool memory, int seconds, Tally& tally) {
    const auto requests = [&] {
        long n = 0;
        for (const auto& s : sims) n += s->Requests();
        return n;
    };
    const long r0 = requests();
    const CpuTimes before = CpuSeconds();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int id = 1; id <= moving; ++id)
        threads.emplace_back([&, id] {
            if (memory) MoveInMemory(id, end, tally);
            else MoveOnSim(id, *sims[id - 1], end, tally);
        });
    if (still > 0) LookAtStill(moving + 1, moving + still, sims, moving, end);
    for (std::thread& t : threads) t.join();
    Phase p;
    // Without the bench's own control requests to the simulators (a new
    // connection each), which no camera would get.
    p.cpuPct = 100 * (CpuSeconds().Total() - before.Total() - tally.benchCpuS) / seconds;
    p.benchPct = 100 * tally.benchCpuS / seconds;
    p.requestsPerS = static_cast<double>(requests() - r0) / seconds;
    return p;
}

void Print(const char* what, const Phase& p, const Tally& t) {
    std::printf("%s: %ld moves settled", what, t.settled);
    if (!t.delaysMs.empty())
        std::printf(" (p50 %.0f ms, p99 %.0f ms, max %.0f ms from rest to arrival seen; %ld seen early)",
                    Percentile(t.delaysMs, 50), Percentile(t.delaysMs, 99), Percentile(t.delaysMs, 100),
                    t.early);
    std::printf(", %ld stuck, %ld failed; %.0f requests/s, %.2f %% of a core (and %.2f %% the bench's own "
                "asking the simulators where their heads rest)\n",
                t.stuck, t.failed, p.requestsPerS, p.cpuPct, p.benchPct);
}

}  // namespace

int main(int argc, char** argv) {
    const int moving = argc > 1 ? atoi(argv[1]) : 64;
    const int cameras = argc > 2 ? atoi(argv[2]) : 1000;
    const int seconds = argc > 3 ? atoi(argv[3]) : 15;
    if (moving < 1 || cameras < moving || seconds < 1) {
        std::fprintf(stderr, "usage: arrival_bench [moving] [cameras] [seconds per phase]\n");
        return 64;
    }
    setenv("CAMSIM_QUIET", "1", 1);  // no line per move from the simulators
    Sims sims;
    CamSim::Options o;
    o.threads = 4;
    o.clock = false;
    for (int i = 0; i < moving + 4; ++i) sims.push_back(std::make_unique<CamSim>(o));

    Tally alone, memory, mixed;
    const Phase a = Run(moving, 0, sims, false, seconds, alone);
    const Phase m = Run(moving, 0, sims, true, seconds, memory);
    const Phase x = Run(moving, cameras - moving, sims, false, seconds, mixed);
    Print((std::to_string(moving) + " cameras moving").c_str(), a, alone);
    Print("the same on heads in memory (our own following)", m, memory);
    Print((std::to_string(moving) + " moving, " + std::to_string(cameras - moving) + " still and guarded").c_str(),
          x, mixed);
    ReportAbsolute("arrival seen after rest, p99, 64 moving", Percentile(alone.delaysMs, 99), "ms", "<= 200");
    ReportAbsolute("following 64 moving cameras", a.cpuPct, "% core", "-");
    ReportAbsolute("64 of 1000 moving, the rest guarded", x.cpuPct, "% core", "-");
    return alone.early + mixed.early > 0 ? 1 : 0;
}
