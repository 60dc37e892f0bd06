// The cost of the owner's looks at still cameras, in this process (the
// service's core driven pass by pass as its loop drives it, on the real
// clock, its database a stand-in that answers every statement):
//   - N cameras (default 1000) with a park preset far in the future, so each
//     is looked at every 2 s as a guarded camera is, on S camera simulators
//     (default 4): CPU of this process in % of one core (goal under 10 %),
//     with the same cameras on heads that answer at once (no network) as the
//     part of it that is the owner's own bookkeeping;
//   - the same cameras with nothing that acts on a look: requests the
//     simulators received (goal 0).
//
//   build/bench/head/head_bench [cameras] [simulators] [seconds]
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "bench_result.h"
#include "hostlib/camera/onvif_head.h"
#include "proc_usage.h"
#include "service/core/core_fakes.h"
#include "service/core/service.h"
#include "support/camsim.h"

namespace {

using namespace ptzd;
using Clock = std::chrono::steady_clock;

struct StillHead : onvif::Head {
    int GetStatus(onvif::HeadPosition* out) override { return *out = {}, 0; }
    int Abilities(onvif::HeadAbilities*) override { return 0; }
    int GotoPreset(int, double) override { return 0; }
    int ContinuousMove(double, double, double, int) override { return 0; }
    int Stop() override { return 0; }
    int RelativeMove(double, double, double, double) override { return 0; }
    int AbsoluteMove(double, double, double, double) override { return 0; }
    int SetPreset(const std::string&, int, int*) override { return 0; }
    int RemovePreset(int) override { return 0; }
};

// CPU seconds of this process while `cameras` cameras are owned for `seconds`.
double Run(int cameras, const std::vector<std::unique_ptr<CamSim>>& sims, bool acts, bool fake,
           int seconds) {
    FakeSession db;
    CoreSeams seams;
    seams.session = &db;
    seams.makeHead = [fake](const CameraSettings& c) -> std::unique_ptr<onvif::Head> {
        if (fake) return std::make_unique<StillHead>();
        return onvif::NewHead(c.host, c.port, c.username, c.password, "");
    };
    Options options;
    options.name = "bench";
    Service service(options, seams);
    std::map<int, int64_t> owned;
    auto world = std::make_unique<World>();
    for (int id = 1; id <= cameras; ++id) {
        owned[id] = 0;
        World::Camera& c = world->cameras[id];
        c.record.id = id;
        c.record.vendor = "onvif";
        c.record.host = "127.0.0.1";
        c.record.port = sims[id % sims.size()]->Port();
        c.record.username = "admin";
        c.record.password = "secret";
        if (acts) c.head.parkPosition = 1;
        c.head.parkAfter = 86400;
    }
    service.Adopt(owned);
    service.TablesRead(std::move(world));
    service.PassForTest();
    const CpuTimes before = CpuSeconds();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        service.PassForTest();
        while (!service.OwnershipForTest().Reports().Take().Empty()) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loop's pace
    }
    return CpuSeconds().Total() - before.Total();
}

}  // namespace

int main(int argc, char** argv) {
    const int cameras = argc > 1 ? atoi(argv[1]) : 1000;
    const int simulators = argc > 2 ? atoi(argv[2]) : 4;
    const int seconds = argc > 3 ? atoi(argv[3]) : 20;
    std::vector<std::unique_ptr<CamSim>> sims;
    for (int i = 0; i < simulators; ++i) sims.push_back(std::make_unique<CamSim>());
    const auto requests = [&] {
        long n = 0;
        for (const auto& s : sims) n += s->Requests();
        return n;
    };
    const long r0 = requests();
    const double idle = Run(cameras, sims, false, false, seconds);
    const long unpatrolled = requests() - r0;
    const double own = Run(cameras, sims, true, true, seconds);
    const long r1 = requests();
    const double looks = Run(cameras, sims, true, false, seconds);
    const long looked = requests() - r1;
    const double pct = 100 * looks / seconds, ownPct = 100 * own / seconds;
    std::printf("%d cameras nobody patrols, %d s: %ld camera requests, %.2f %% of a core\n", cameras,
                seconds, unpatrolled, 100 * idle / seconds);
    std::printf("%d guarded still cameras, looks every 2 s: %ld requests (%.0f/s), %.2f %% of a core "
                "(of which the owner's own, heads answering at once: %.2f %%)\n",
                cameras, looked, static_cast<double>(looked) / seconds, pct, ownPct);
    ReportAbsolute("head looks at still cameras", pct, "% core", "< 10");
    ReportAbsolute("head requests to unpatrolled cameras", static_cast<double>(unpatrolled), "requests", "0");
    return 0;
}
