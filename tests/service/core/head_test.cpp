// A camera's head as its owner follows it, on a fake clock and a fake head:
// a drift while nothing of ours moves it is a hold that ends by itself, park
// after idle, move and preset requests answered or refused.
#include <gtest/gtest.h>
#include <sys/time.h>

#include "core_fakes.h"
#include "service/core/service.h"

namespace ptzd {
namespace {

struct FakeHead : onvif::Head {
    onvif::HeadPosition at;
    std::vector<std::string> calls;
    int GetStatus(onvif::HeadPosition* out) override { return *out = at, 0; }
    int Abilities(onvif::HeadAbilities*) override { return 0; }
    int GotoPreset(int p, double) override { return calls.push_back("goto " + std::to_string(p)), 0; }
    int ContinuousMove(double pan, double, double, int) override {
        at.pan += pan;  // a move of ours: never a drift
        return calls.push_back("continuous"), 0;
    }
    int Stop() override { return 0; }
    int RelativeMove(double, double, double, double) override { return 0; }
    int AbsoluteMove(double, double, double, double) override { return 0; }
    int SetPreset(const std::string& n, int p, int* made) override {
        *made = p == 0 ? 7 : p;
        return calls.push_back("set " + n), 0;
    }
    int RemovePreset(int) override { return 0; }
};

class Head : public ::testing::Test {
protected:
    Head() {
        CoreSeams seams;
        seams.clock = &clock_;
        seams.session = &db_;
        seams.headThreads = 0;
        seams.makeHead = [this](const CameraSettings&) {
            return std::unique_ptr<onvif::Head>(new Shared(head_));
        };
        service_ = std::make_unique<Service>(Options(), seams);
    }
    struct Shared : onvif::Head {  // the test keeps the fake
        explicit Shared(FakeHead& h) : h(h) {}
        int GetStatus(onvif::HeadPosition* o) override { return h.GetStatus(o); }
        int Abilities(onvif::HeadAbilities* o) override { return h.Abilities(o); }
        int GotoPreset(int p, double s) override { return h.GotoPreset(p, s); }
        int ContinuousMove(double a, double b, double c, int t) override { return h.ContinuousMove(a, b, c, t); }
        int Stop() override { return h.Stop(); }
        int RelativeMove(double a, double b, double c, double s) override { return h.RelativeMove(a, b, c, s); }
        int AbsoluteMove(double a, double b, double c, double s) override { return h.AbsoluteMove(a, b, c, s); }
        int SetPreset(const std::string& n, int p, int* m) override { return h.SetPreset(n, p, m); }
        int RemovePreset(int p) override { return h.RemovePreset(p); }
        FakeHead& h;
    };
    void Own(const std::string& vendor, HeadSettings settings) {
        service_->Adopt({{1, 0}});
        auto world = std::make_unique<World>();
        world->cameras[1].record.id = 1;
        world->cameras[1].record.vendor = vendor;
        world->cameras[1].head = settings;
        service_->TablesRead(std::move(world));
        service_->PassForTest();
    }
    void Seconds(int n) {
        for (int i = 0; i < n; ++i) {
            clock_.AdvanceMs(1000);
            service_->PassForTest();
        }
    }
    std::string Answer(int64_t id, const std::string& kind, const std::string& args) {
        TakenRequest t;
        t.row.id = id;
        t.row.camId = 1;
        t.row.kind = *ParseRequestKind(kind);
        t.row.args = args;
        t.row.actor = "ana";
        service_->Requests({t});
        service_->PassForTest();
        service_->PassForTest();
        std::string last;
        for (const std::string& s : Reported("WHERE id = " + std::to_string(id) + ";")) {
            const size_t at = s.find("state = E'") + 10;
            last = s.substr(at, s.find('\'', at) - at);
        }
        return last;
    }
    // The reports sent since the last call that contain `text`.
    std::vector<std::string> Reported(const std::string& text) {
        std::vector<std::string> out;
        for (Outbox::Batch b = service_->OwnershipForTest().Reports().Take(); !b.statements.empty();
             b = service_->OwnershipForTest().Reports().Take())
            for (const std::string& s : b.statements)
                if (s.find(text) != std::string::npos) out.push_back(s);
        return out;
    }
    nlohmann::json Hold() { return service_->Status()["cameras"].at(0)["hold"]; }

    FakeClock clock_;
    FakeSession db_;
    FakeHead head_;
    std::unique_ptr<Service> service_;
};

TEST_F(Head, AMoveFromOutsideIsAHoldThatEndsByItself) {
    HeadSettings s;
    s.parkPosition = 3;
    s.parkAfter = 86400;
    s.manualHold = 5;
    Own("onvif", s);
    Seconds(6);  // looks every 2 s: the head stays where it was left
    EXPECT_TRUE(Hold().is_null());
    head_.at.pan = 0.5;  // someone at the camera's own page
    Seconds(3);
    ASSERT_FALSE(Hold().is_null());
    EXPECT_EQ(Hold()["by"], kMovedOutside);
    Seconds(6);  // the hold ran out; the head rests where it was steered
    EXPECT_TRUE(Hold().is_null());
    Seconds(6);
    EXPECT_TRUE(Hold().is_null());
    EXPECT_EQ(Reported("INSERT INTO camera_hold").size(), 1u);  // written for the other instances
}

TEST_F(Head, ParkAfterIdleOnceAndNoLooksWhereNothingActs) {
    HeadSettings s;
    s.parkPosition = 3;
    s.parkAfter = 10;
    Own("onvif", s);
    Seconds(8);
    EXPECT_TRUE(head_.calls.empty());
    Seconds(4);
    EXPECT_EQ(head_.calls, std::vector<std::string>{"goto 3"});
    Seconds(30);
    EXPECT_EQ(head_.calls, std::vector<std::string>{"goto 3"});
}

TEST_F(Head, MovesAndPresetsAnsweredOrRefused) {
    Own("userdefined", HeadSettings());
    EXPECT_EQ(Answer(1, "move", R"({"mode":"stop"})"), "refused");
    Own("onvif", HeadSettings());
    EXPECT_EQ(Answer(2, "move", R"({"mode":"spin"})"), "refused");
    EXPECT_EQ(Answer(3, "preset", R"({"op":"set","position":4,"name":"x"})"), "refused");
    EXPECT_EQ(Answer(4, "preset", R"({"op":"save","name":"gate"})"), "done");
    EXPECT_TRUE(Hold().is_null());  // a preset saved moves nothing
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const int64_t before = tv.tv_sec * 1000000LL + tv.tv_usec - 1000;
    EXPECT_EQ(Answer(5, "move", R"({"mode":"continuous","pan":0.5,"seconds":1})"), "done");
    ASSERT_FALSE(Hold().is_null());
    EXPECT_EQ(Hold()["by"], "ana");  // the operator's, and a travel of ours ends at once
    EXPECT_TRUE(onvif::HeadBoard::Get().Cancelled(1, before));
    Seconds(4);
    EXPECT_EQ(Hold()["by"], "ana");  // the operator's own move is no drift
}

}  // namespace
}  // namespace ptzd
