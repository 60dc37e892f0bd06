// The ptz_event records (protocol/events.h): each read back as written, and a
// broken one refused rather than read with zeros.
#include <gtest/gtest.h>

#include "protocol/events.h"

namespace {

using nlohmann::json;
using namespace ptzd;

// Checks that each ptz_event record survives a round trip through ToJson and its reader, and that
// a broken record is refused. Moving starts from NoRun and sets every progress field to a
// non-default value, so a field dropped or swapped in the run record shows up as a mismatch.
// BrokenOnesRefused takes one well-formed record and changes one thing at a time; each reader must
// then give nothing rather than a record filled with zeros.
PATROL_RUN_PROGRESS Moving() {
    PATROL_RUN_PROGRESS p = NoRun();
    p.running = 1;
    p.patrolId = 7;
    p.type = PATROL_EXEC_DIRECT;
    p.presetCount = 3;
    p.presetIndex = 1;
    p.position = 9;
    p.runMoves = 2;
    p.moves = 4000000000u;  // past INT_MAX: read as the unsigned it is
    p.runs = 5;
    p.outcome = PATROL_OUTCOME_CAMERA_REFUSED;
    p.outcomePatrolId = -5;
    p.outcomeType = PATROL_EXEC_GUARD;
    return p;
}

TEST(Records, ReadBackAsWritten) {
    for (RequestKind k :
         {RequestKind::kRun, RequestKind::kStop, RequestKind::kHold, RequestKind::kRelease})
        EXPECT_EQ(ParseRequestKind(Name(k)), k);
    // Each int from 0 to 6 is cast to a RequestState and must read back from its name, so this
    // loop covers seven states.
    for (int s = 0; s < 7; ++s)
        EXPECT_EQ(ParseRequestState(Name(static_cast<RequestState>(s))),
                  static_cast<RequestState>(s));
    EXPECT_STREQ(Name(RequestState::kExpired), "expired");  // the table's spelling

    const auto req = ReadRequestEvent(
        ToJson(RequestEvent{12, 3, RequestState::kFailed, "a move failed", "camera-refused"}));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->id, 12);
    EXPECT_EQ(req->state, RequestState::kFailed);
    EXPECT_EQ(req->outcome, "camera-refused");

    // Both the busy progress and NoRun's are tried, so set values and default values each survive
    // the trip.
    for (const PATROL_RUN_PROGRESS& p : {Moving(), NoRun()}) {
        const auto run = ReadRunEvent(ToJson(RunEvent{3, 12, p, "gate"}));
        ASSERT_TRUE(run);
        EXPECT_EQ(run->name, "gate");
        const PATROL_RUN_PROGRESS& q = run->progress;
        // The twelve fields are packed into tuples so that one failure prints all of them side by
        // side.
        EXPECT_EQ(std::make_tuple(q.running, q.patrolId, q.type, q.presetCount, q.presetIndex,
                                  q.position, q.runMoves, q.moves, q.runs, q.outcome,
                                  q.outcomePatrolId, q.outcomeType),
                  std::make_tuple(p.running, p.patrolId, p.type, p.presetCount, p.presetIndex,
                                  p.position, p.runMoves, p.moves, p.runs, p.outcome,
                                  p.outcomePatrolId, p.outcomeType));
    }

    // An absent until and an absent inst must come back as nullopt, not as an empty string or a
    // zero.
    EXPECT_EQ(ReadHoldEvent(ToJson(HoldEvent{2, std::nullopt}))->until, std::nullopt);
    EXPECT_EQ(ReadHoldEvent(ToJson(HoldEvent{2, "2026-12-07T16:32:54Z"}))->until,
              "2026-12-07T16:32:54Z");
    EXPECT_EQ(ReadOwnerEvent(ToJson(OwnerEvent{2, 44}))->inst, 44);
    EXPECT_EQ(ReadOwnerEvent(ToJson(OwnerEvent{2, std::nullopt}))->inst, std::nullopt);
    EXPECT_EQ(ReadGuardEvent(ToJson(GuardEvent{2, "holdoff"}))->state, "holdoff");
    EXPECT_EQ(ReadCameraEvent(ToJson(CameraEvent{2, {{"guard", "idle"}}}))->status["guard"],
              "idle");
    // EventKind gives the kind name the record carries, without parsing the rest of the record.
    EXPECT_EQ(EventKind(ToJson(OwnerEvent{2, 44})), "owner");
    EXPECT_EQ(EventKind(ToJson(ChangeEvent{"settings", 0, 0, "set"})), "change");
}

TEST(Records, BrokenOnesRefused) {
    const json run = ToJson(RunEvent{3, 12, Moving(), ""});
    // The record is taken by value, so run stays whole for every variant; the member named by the
    // pointer's last token is erased from its parent object.
    const auto without = [](json j, const json::json_pointer& at) {
        j[at.parent_pointer()].erase(at.back());
        return j;
    };
    // Sets or replaces the value at the pointer in a copy, leaving the original record as written.
    const auto with = [](json j, const json::json_pointer& at, const json& v) {
        j[at] = v;
        return j;
    };
    // Each variant breaks the run record in one way: a field removed, a value of another JSON type
    // or out of range (moves of -1 for an unsigned count), progress given as a bare array, or the
    // kind changed to another record's. The dump names the variant that was wrongly read.
    for (const json& j : {
             without(run, "/progress/position"_json_pointer),
             without(run, "/progress/outcome"_json_pointer),
             with(run, "/progress/position"_json_pointer, "9"),
             with(run, "/progress/moves"_json_pointer, -1),
             with(run, "/progress/type"_json_pointer, 1),
             with(run, "/progress/outcome/name"_json_pointer, "none"),
             with(run, "/progress"_json_pointer,
                  json::array({1, 7, 1, 3, 1, 9, 2, 4, 5, 6, -5, 0})),
             with(run, "/k"_json_pointer, "req"),
         })
        EXPECT_FALSE(ReadRunEvent(j)) << j.dump();

    const json req = ToJson(RequestEvent{12, 3, RequestState::kDone, "", ""});
    // An unknown state name, a missing outcome and a non-integer id each make the request record
    // unreadable.
    EXPECT_FALSE(ReadRequestEvent(with(req, "/state"_json_pointer, "finished")));
    EXPECT_FALSE(ReadRequestEvent(without(req, "/outcome"_json_pointer)));
    EXPECT_FALSE(ReadRequestEvent(with(req, "/id"_json_pointer, 12.5)));
    EXPECT_FALSE(ReadOwnerEvent(with(ToJson(OwnerEvent{2, 44}), "/inst"_json_pointer, "44")));
    EXPECT_FALSE(ReadHoldEvent(without(ToJson(HoldEvent{2, std::nullopt}), "/until"_json_pointer)));
    const json change = ToJson(ChangeEvent{"patrol", 2, 7, "add"});
    EXPECT_FALSE(ReadChangeEvent(with(change, "/kind"_json_pointer, "patrols")));
    EXPECT_FALSE(ReadChangeEvent(with(change, "/op"_json_pointer, "delete")));
    EXPECT_FALSE(ReadChangeEvent(without(change, "/id"_json_pointer)));
    // An unknown kind and a record that is not an object both give an empty kind.
    EXPECT_EQ(EventKind({{"k", "moved"}, {"cam", 1}}), "");
    EXPECT_EQ(EventKind(json::array()), "");
    // Kind names are matched exactly, so a capitalised spelling is refused.
    EXPECT_FALSE(ParseRequestKind("Run"));
}

}  // namespace
