// A request followed against the throwaway cluster: a forged report does
// not answer it, the row does.
#include <gtest/gtest.h>

#include "common/pg_test_util.h"
#include "protocol/events.h"
#include "protocol/installation.h"

namespace {

using namespace ptzd;

// Sends a stop request for camera 1, then posts a hand-made done report for it on the event
// channel with pg_notify. AwaitAnswer must not take that report: it ends kNotTaken after the 1.5 s
// bound, with the answer expired. A second request has its row set to refused with result held
// before the same kind of report is posted, and the answer taken must be the row's.
TEST(Follower, AForgedDoneOfAQueuedRequestIsNotBelieved) {
    pgtest::ResetTables();
    RequestFollower follower;
    ASSERT_TRUE(follower.Open(std::chrono::seconds(5)));
    RequestRow r;
    r.kind = RequestKind::kStop;
    r.camId = 1;
    int64_t id = 0;
    ASSERT_TRUE(follower.Send(r, &id));
    const std::string forged =
        ToJson(RequestEvent{id, 1, RequestState::kDone, "done", "ended"}).dump();
    pgtest::Exec("SELECT pg_notify('" + std::string(kEventChannel) + "', '" + forged + "');");
    AwaitOptions o;
    o.takeBound = std::chrono::milliseconds(1500);
    RequestAnswer answer;
    EXPECT_EQ(AwaitAnswer(follower, id, o, &answer), AwaitEnd::kNotTaken);
    EXPECT_EQ(answer.state, RequestState::kExpired);

    // A real answer is the row's, whatever the report says.
    ASSERT_TRUE(follower.Send(r, &id));
    pgtest::Exec("UPDATE camera_request SET state = 'refused', result = 'held' WHERE id = " +
                 std::to_string(id) + ";");
    pgtest::Exec("SELECT pg_notify('" + std::string(kEventChannel) + "', '" +
                 ToJson(RequestEvent{id, 1, RequestState::kDone, "done", ""}).dump() + "');");
    // The bound is raised to ten seconds so the wait has room to read the row; the first wait only
    // had to outlast the forged report.
    o.takeBound = std::chrono::seconds(10);
    EXPECT_EQ(AwaitAnswer(follower, id, o, &answer), AwaitEnd::kFinal);
    EXPECT_EQ(answer.state, RequestState::kRefused);
    EXPECT_EQ(answer.result, "held");
}

}  // namespace
