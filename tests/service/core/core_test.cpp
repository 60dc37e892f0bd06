// The service's core in-process, on a fake clock, a scripted database
// session and fake executors: holds, runs and requests as the owner of a
// camera serves them; claims, shedding and fencing as the ownership thread
// does them, one turn of its loop at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "core_fakes.h"
#include "service/core/service.h"

namespace ptzd {
namespace {

using Rows = DbSession::Rows;

// A row of the statement that takes the queued requests.
std::vector<std::string> Taken(int64_t id, const std::string& kind, int patrol, int seconds,
                               const std::string& state, int patrolCam = 1) {
    return {std::to_string(id),        "1", kind, std::to_string(patrol),
            std::to_string(seconds),   "0", "op", state,
            std::to_string(patrolCam), ""};
}

TakenRequest Request(int64_t id, const std::string& kind, int patrol = 0, int seconds = 0) {
    TakenRequest t;
    t.row.id = id;
    t.row.camId = 1;
    t.row.kind = *ParseRequestKind(kind);
    t.row.patrolId = patrol;
    t.row.seconds = seconds;
    t.patrolCamId = patrol != 0 ? 1 : -1;
    t.holdMs = seconds * 1000LL;
    return t;
}

class Core : public ::testing::Test {
protected:
    Core() {
        CoreSeams seams;
        seams.clock = &clock_;
        seams.session = &db_;
        seams.makeExecutor = [this] {
            executor_ = std::make_shared<FakeExecutor>(clock_);
            return std::unique_ptr<CameraExecutor>(new SharedExecutor(executor_));
        };
        seams.goPreset = [this](const CameraSettings&, int position, std::string*) {
            std::lock_guard<std::mutex> lock(movesMu_);
            moves_.push_back(position);
            return true;
        };
        Options options;
        options.name = "test";
        service_ = std::make_unique<Service>(options, seams);
    }

    // Camera 1 is ours and in the tables.
    void Own() {
        service_->Adopt({{1, 0}});
        auto world = std::make_unique<World>();
        world->cameras[1].record.id = 1;
        service_->TablesRead(std::move(world));
        service_->PassForTest();
    }
    void Serve(const TakenRequest& t) {
        service_->Requests({t});
        service_->PassForTest();
    }
    // One second later, one pass (the cameras' once-a-second tick).
    void NextSecond() {
        clock_.AdvanceMs(1000);
        service_->PassForTest();
    }
    // Everything reported so far, in order.
    const std::vector<std::string>& Reported() {
        for (;;) {
            Outbox::Batch b = service_->OwnershipForTest().Reports().Take();
            if (b.statements.empty()) return reported_;
            reported_.insert(reported_.end(), b.statements.begin(), b.statements.end());
        }
    }
    // The answers to request `id`, "state: result" each.
    std::vector<std::string> Answers(int64_t id) {
        std::vector<std::string> out;
        const std::string head = "UPDATE camera_request SET state = E'";
        for (const std::string& s : Reported()) {
            if (s.rfind(head, 0) != 0 ||
                s.find("WHERE id = " + std::to_string(id) + ";") == std::string::npos)
                continue;
            // A result naming its patrol is replace(E'... {patrol} ...', ...).
            const size_t state = head.size();
            size_t result = s.find("result = ") + 9;
            result += s.compare(result, 10, "replace(E'") == 0 ? 10 : 2;
            out.push_back(s.substr(state, s.find('\'', state) - state) + ": " +
                          s.substr(result, s.find("', ", result) - result));
        }
        return out;
    }
    nlohmann::json Camera() { return service_->Status()["cameras"].at(0); }
    bool Held() { return !Camera()["hold"].is_null(); }

    FakeClock clock_;
    FakeSession db_;
    std::shared_ptr<FakeExecutor> executor_;
    std::unique_ptr<Service> service_;
    std::vector<std::string> reported_;
    std::mutex movesMu_;
    std::vector<int> moves_;  // event actions' moves, by preset position
};

TEST_F(Core, AHoldOfSSecondsEndsAfterSSeconds) {
    Own();
    for (int seconds : {3, 20}) {
        SCOPED_TRACE(seconds);
        reported_.clear();
        Serve(Request(10 + seconds, "hold", 0, seconds));
        EXPECT_EQ(Answers(10 + seconds).at(0).substr(0, 16), "done: held until");
        int endedAfter = 0;
        for (int s = 1; s <= 2 * seconds && endedAfter == 0; ++s) {
            NextSecond();
            if (!Held()) endedAfter = s;
        }
        EXPECT_EQ(endedAfter, seconds);
        int rowsDeleted = 0;
        for (const std::string& s : Reported())
            rowsDeleted += s.rfind("DELETE FROM camera_hold WHERE camId = 1 ", 0) == 0;
        EXPECT_EQ(rowsDeleted, 1);
    }
}

TEST_F(Core, AHoldEndsADirectRunThatMovesTheCamera) {
    Own();
    Serve(Request(21, "run", 3));
    ASSERT_TRUE(executor_);
    EXPECT_EQ(executor_->Calls(), std::vector<std::string>{"Execute 3 direct"});
    executor_->Start(4);
    service_->PassForTest();
    EXPECT_TRUE(Camera()["run"]["running"].get<bool>());

    Serve(Request(22, "hold", 0, 60));
    EXPECT_EQ(executor_->Calls().back(), "Remove direct");
    EXPECT_FALSE(Camera()["run"]["running"].get<bool>());
    EXPECT_EQ(Answers(21),
              (std::vector<std::string>{
                  "running: run of patrol {patrol} started",
                  "stopped: patrol {patrol} stopped after preset 1 of 4: the camera is held"}));
    EXPECT_EQ(Answers(22).size(), 1u);
    // While held, a run is refused and nothing is posted.
    Serve(Request(23, "run", 3));
    EXPECT_EQ(Answers(23).at(0).substr(0, 20), "refused: held until ");
    EXPECT_EQ(executor_->Calls().size(), 2u);
}

TEST_F(Core, ARunRequestIsTakenRefusedDisplacedOrEnded) {
    Own();
    TakenRequest other = Request(30, "run", 8);
    other.patrolCamId = 2;
    Serve(other);
    EXPECT_EQ(Answers(30), std::vector<std::string>{"refused: patrol 8 is of camera 2"});
    Serve(Request(31, "run", 3));
    executor_->Start(2);
    service_->PassForTest();
    // A newer run takes the direct slot: the older one stops when the executor moves on.
    Serve(Request(32, "run", 4));
    executor_->RemovePatrol(PATROL_EXEC_DIRECT);  // the executor withdrew it for the new one
    service_->PassForTest();
    EXPECT_EQ(Answers(31).back(),
              "stopped: patrol {patrol} stopped after preset 1 of 2: request 32 took its place");
    executor_->Start(2);
    executor_->Finish();
    service_->PassForTest();
    EXPECT_EQ(Answers(32).back(), "done: patrol {patrol} finished: back at its first preset");
    // One that never starts fails after its bound.
    Serve(Request(33, "run", 5));
    for (int s = 0; s < 16; ++s) NextSecond();
    EXPECT_EQ(Answers(33).back(), "failed: patrol {patrol} did not start within 15 s");
}

// The executor takes a removal at its next pass, and a post before then
// overtakes it: a run of the patrol just stopped is posted once the stopped
// run is gone, and is a run of its own from the first preset.
TEST_F(Core, ARunOfThePatrolJustStoppedWaitsForThatRunToEnd) {
    Own();
    Serve(Request(41, "run", 3));
    executor_->TakeLater();
    executor_->Start(4);
    service_->PassForTest();
    Serve(Request(42, "stop"));
    Serve(Request(43, "run", 3));
    EXPECT_EQ(executor_->Calls(), (std::vector<std::string>{"Execute 3 direct", "Remove direct"}));
    executor_->Take();
    service_->PassForTest();
    EXPECT_EQ(executor_->Calls().back(), "Execute 3 direct");
    EXPECT_EQ(Answers(41).back(),
              "stopped: patrol {patrol} stopped after preset 1 of 4: request 42 asked it to stop");
    executor_->Start(4);
    executor_->Finish();
    service_->PassForTest();
    EXPECT_EQ(Answers(43).back(), "done: patrol {patrol} finished: back at its first preset");
}

TEST_F(Core, TheLoopWaitsForTheTablesThenStartsServesOrDropsCameras) {
    service_->Adopt({{1, 0}, {2, 0}});
    service_->Requests({Request(50, "stop")});
    TakenRequest notOurs = Request(51, "stop");
    notOurs.row.camId = 3;
    service_->Requests({notOurs});
    service_->PassForTest();
    EXPECT_TRUE(service_->Status()["cameras"].empty());  // no tables read yet
    EXPECT_EQ(Answers(51), std::vector<std::string>{"failed: its owner gave the camera up"});
    EXPECT_TRUE(Answers(50).empty());
    // Camera 2 has no record: it never starts, and a request for it fails after 5 s.
    auto world = std::make_unique<World>();
    world->cameras[1].record.id = 1;
    service_->TablesRead(std::move(world));
    TakenRequest noRecord = Request(52, "stop");
    noRecord.row.camId = 2;
    service_->Requests({noRecord});
    service_->PassForTest();
    EXPECT_EQ(Answers(50), std::vector<std::string>{"done: no direct run to stop"});
    for (int s = 0; s < 5; ++s) NextSecond();
    EXPECT_TRUE(Answers(52).empty());
    NextSecond();
    EXPECT_EQ(Answers(52), std::vector<std::string>{"failed: camera 2 has no camera record"});
    EXPECT_EQ(service_->Status()["cameras"].size(), 1u);
    // Gone from the tables: it stops.
    service_->TablesRead(std::make_unique<World>());
    service_->PassForTest();
    EXPECT_TRUE(service_->Status()["cameras"].empty());
}

// The ownership thread's statements, one turn at a time.
class Owner : public Core {
protected:
    // The beat's reading: instances "id:beat:leaseMs,...", the cameras, those
    // free, and the cameras this instance holds.
    void Beat(const std::string& instances, int cameras, int free, const Rows& owned = {}) {
        db_.On("WITH me AS (UPDATE ptz_instance",
               {{"2", instances, std::to_string(cameras), std::to_string(free), "x", "0"}});
        db_.On("SELECT camId FROM camera_owner WHERE instance", owned);
    }
    void Join(const std::string& instances, int cameras, const Rows& claimed) {
        db_.On("INSERT INTO ptz_instance", {{"7"}});
        Beat(instances, cameras, cameras);
        Claimed(claimed);
        Turn();
    }
    void Claimed(const Rows& cameras) {
        Rows adopted;
        for (const auto& c : cameras) adopted.push_back({c[0], "0"});
        db_.On("INSERT INTO camera_owner", cameras, 1);
        db_.On("SELECT o.camId, coalesce", adopted, 1);
    }
    void Turn() { ASSERT_TRUE(service_->OwnershipForTest().Turn()); }
    bool GateOpen() { return Ownership::GateOpenAt(clock_.BootUs()); }
    // Polls (bounded) until the cameras' teardown threads are done with `done`.
    bool Until(const std::function<bool()>& done) {
        for (int i = 0; i < 5000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

TEST_F(Owner, ANewOwnerAnswersExpiredRequestsAndNeverRunsThem) {
    db_.On("WITH taken AS", {Taken(5, "run", 3, 0, "expired"), Taken(6, "run", 4, 0, "running")},
           1);
    Join("7:2:2400", 1, {{"1"}});
    Own();
    const std::vector<std::string> taking = db_.Sent("WITH taken AS");
    ASSERT_EQ(taking.size(), 1u);
    EXPECT_NE(taking[0].find("CASE WHEN r.created < clock_timestamp() - interval '30 seconds' THEN "
                             "'expired'"),
              std::string::npos);
    ASSERT_TRUE(executor_);
    EXPECT_EQ(executor_->Calls(), std::vector<std::string>{"Execute 4 direct"});
    EXPECT_TRUE(Answers(5).empty());  // the statement that took it answered it
    EXPECT_EQ(Answers(6).size(), 1u);
}

TEST_F(Owner, ClaimsItsShareTakesOverTheDeadAndShedsIdleCamerasFirst) {
    Join("3:5:2400,7:2:2400", 4, {{"1"}, {"2"}});
    ASSERT_EQ(db_.Sent("INSERT INTO camera_owner").size(), 1u);
    EXPECT_NE(db_.Sent("INSERT INTO camera_owner")[0].find("LIMIT 2 "), std::string::npos);
    // Instance 3's beat stands still for its lease: it goes, its cameras come here.
    Claimed({{"3"}, {"4"}});
    for (int beat = 3; db_.Sent("DELETE FROM ptz_instance").empty() && beat < 20; ++beat) {
        clock_.AdvanceMs(400);
        Beat("3:5:2400,7:" + std::to_string(beat) + ":2400", 4, 0, {{"1"}, {"2"}});
        Turn();
    }
    ASSERT_EQ(db_.Sent("DELETE FROM ptz_instance WHERE (id = 3 AND beat = 5)").size(), 1u);
    EXPECT_EQ(service_->OwnershipInfo().owned, 4);
    // Instance 1 joins: two cameras go, idle ones, not camera 1 that runs a patrol.
    clock_.AdvanceMs(400);
    Beat("1:1:2400,7:30:2400", 4, 0, {{"1"}, {"2"}, {"3"}, {"4"}});
    Turn();
    EXPECT_EQ(service_->OwnershipInfo().target, 2);
    auto world = std::make_unique<World>();
    for (int cam = 1; cam <= 4; ++cam) world->cameras[cam].record.id = cam;
    service_->TablesRead(std::move(world));
    Serve(Request(40, "run", 3));
    const nlohmann::json cameras = service_->Status()["cameras"];
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0]["camera"], 1);
    EXPECT_EQ(cameras[1]["camera"], 4);
    // Their rows go once they are stopped (each as its teardown ends: one
    // statement or two), and no other camera's.
    std::set<int> released;
    EXPECT_TRUE(Until([&] {
        Turn();
        released.clear();
        for (const std::string& sql : db_.Sent("DELETE FROM camera_owner")) {
            const size_t in = sql.find("camId IN (");
            if (in == std::string::npos) continue;
            std::istringstream ids(sql.substr(in + 10));
            for (int id; ids >> id;) {
                released.insert(id);
                if (ids.peek() == ',') ids.ignore();
            }
        }
        return released.size() >= 2;
    }));
    EXPECT_EQ(released, (std::set<int>{2, 3}));
}

TEST_F(Owner, TheGateShutsAtTheLeaseDeadlineUntilTheFencedCamerasStopped) {
    Join("7:2:2400", 1, {{"1"}});
    Own();
    ASSERT_EQ(service_->Status()["cameras"].size(), 1u);
    const int64_t renewedUs = clock_.BootUs();
    db_.Fail("WITH me AS", false);  // no renewal from now
    while (GateOpen() && clock_.BootUs() < renewedUs + 10 * 1000000LL) {
        clock_.AdvanceMs(100);
        Turn();
    }
    const LeaseTimes lease;
    EXPECT_EQ(clock_.BootUs() - renewedUs, (lease.leaseMs - lease.marginMs) * 1000LL);
    service_->PassForTest();  // the fence: the camera stops
    EXPECT_TRUE(service_->Status()["cameras"].empty());
    // Renewed again: the camera is adopted again, but the gate stays shut
    // until the fenced camera has stopped.
    clock_.AdvanceMs(400);
    Beat("7:9:2400", 1, 0, {{"1"}});
    db_.On("SELECT o.camId, coalesce", {{"1", "0"}}, 1);
    Turn();
    EXPECT_FALSE(GateOpen());
    EXPECT_EQ(db_.Sent("WHERE o.instance = 7 AND o.instance = 7").size(), 1u);
    EXPECT_TRUE(Until([&] {
        service_->PassForTest();
        return !service_->Status()["cameras"].empty();  // started again once the old one stopped
    }));
    Turn();
    EXPECT_TRUE(GateOpen());
}

// The server came back without our ownership row (a standby promoted early): the gate shuts,
// the camera stops, its runs fail; a free camera waits out the longest lease in the table.
TEST_F(Owner, RowsLostWithTheOldPrimaryFenceAndHoldOffClaims) {
    Join("7:2:2400", 1, {{"1"}});
    Own();
    db_.Fail("WITH me AS", true, 1);  // the connection breaks
    clock_.AdvanceMs(400);
    Turn();
    db_.Forget();
    Beat("7:3:2400,8:4:3000", 1, 1, {});
    db_.On("SELECT id FROM camera WHERE id IN (1)", {{"1"}});
    Turn();  // reconnects and beats
    EXPECT_FALSE(GateOpen());
    service_->PassForTest();
    EXPECT_TRUE(Until([&] { return service_->Status()["cameras"].empty(); }));
    for (int ms = 400; db_.Sent("INSERT INTO camera_owner").empty() && ms < 4000; ms += 400) {
        clock_.AdvanceMs(400);
        Beat("7:" + std::to_string(ms) + ":2400,8:" + std::to_string(ms) + ":3000", 1, 1, {});
        Turn();
        EXPECT_TRUE(db_.Sent("INSERT INTO camera_owner").empty() || ms >= 3000) << ms;
    }
    EXPECT_EQ(db_.Sent("INSERT INTO camera_owner").size(), 1u);
    clock_.AdvanceMs(400);
    db_.On("WITH me AS", {{"2", "7:9000:2400,8:9000:3000", "1", "0", "1:1", "0"}});
    db_.On("SELECT camId FROM camera_owner WHERE", {{"1"}});  // a row it did not know of: driven
    Turn();
    EXPECT_EQ(db_.Sent("AND o.camId IN (1)").size(), 1u);
    EXPECT_EQ(db_.Sent("SET state = 'failed', result = 'its owner lost the database during "
                       "the run', updated = clock_timestamp() WHERE state = 'running' AND "
                       "instance = 7;").size(), 1u);
}

// Event 1 from the webhook with an action; event 2 from the camera's own
// events. Priority: a hold over an action over a direct run.
class Events : public Owner {
protected:
    void Own(int seconds) {
        service_->Adopt({{1, 0}});
        auto world = std::make_unique<World>();
        world->cameras[1].record.id = 1;
        world->cameras[1].events.source[0] = "webhook";
        world->cameras[1].events.actions = {{5, 1, 7, seconds}};
        service_->TablesRead(std::move(world));
        service_->PassForTest();
    }
    void Event(int64_t id, int event, bool active) {
        TakenRequest t = Request(id, "event");
        t.row.args = nlohmann::json{{"event", event}, {"active", active}}.dump();
        Serve(t);
    }
    size_t Moves() {
        std::lock_guard<std::mutex> lock(movesMu_);
        return moves_.size();
    }
    bool MovedTo(size_t count) {
        return Until([&] {
            service_->PassForTest();
            return Moves() == count;
        });
    }
};

TEST_F(Events, AnActionEndsARunGoesToItsPresetRefusesRunsAndEndsAfterItsSeconds) {
    Own(10);
    Serve(Request(31, "run", 3));
    executor_->Start(4);
    service_->PassForTest();
    Event(32, 1, true);
    EXPECT_EQ(Answers(32), std::vector<std::string>{"done: event 1 on"});
    EXPECT_EQ(Answers(31).back(),
              "stopped: patrol {patrol} stopped after preset 1 of 4: event 1 set off action 5");
    ASSERT_TRUE(MovedTo(1));
    EXPECT_EQ(moves_.at(0), 7);
    EXPECT_EQ(Camera()["action"]["position"], 7);
    EXPECT_EQ(Camera()["events"]["first"]["source"], "webhook");
    EXPECT_TRUE(Camera()["events"]["first"]["state"].get<bool>());
    Serve(Request(33, "run", 3));
    EXPECT_EQ(Answers(33).at(0).substr(0, 58),
              "refused: an event action has the camera: preset 7 until 20");
    // Event 2 comes from the camera: what the webhook says of it is not read.
    Event(34, 2, true);
    EXPECT_FALSE(Camera()["events"]["second"]["state"].get<bool>());
    int endedAfter = 0;
    for (int s = 1; s <= 12 && endedAfter == 0; ++s) {
        NextSecond();
        if (Camera()["action"].is_null()) endedAfter = s;
    }
    EXPECT_EQ(endedAfter, 10);
    EXPECT_EQ(Moves(), 1u);
    Serve(Request(35, "run", 3));
    EXPECT_EQ(Answers(35).at(0), "running: run of patrol {patrol} started");
}

TEST_F(Events, AWhileActiveActionEndsWithItsEventAndAHoldOutranksIt) {
    Own(0);
    Event(40, 1, true);
    ASSERT_TRUE(MovedTo(1));
    EXPECT_TRUE(Camera()["action"]["until"].is_null());
    NextSecond();
    EXPECT_FALSE(Camera()["action"].is_null());
    Event(41, 1, false);
    EXPECT_TRUE(Camera()["action"].is_null());
    // On again: a new action; a hold ends it and keeps the next from starting.
    Event(42, 1, true);
    ASSERT_TRUE(MovedTo(2));
    Serve(Request(43, "hold", 0, 60));
    EXPECT_TRUE(Camera()["action"].is_null());
    Event(44, 1, false);
    Event(45, 1, true);
    NextSecond();
    EXPECT_TRUE(Camera()["action"].is_null());
    EXPECT_EQ(Moves(), 2u);
}

}  // namespace
}  // namespace ptzd
