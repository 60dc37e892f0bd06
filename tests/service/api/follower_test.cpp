// A request's answer is read from its row: a notification only wakes the
// follower, so a forged one proves nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/pg_test_util.h"
#include "protocol/events.h"
#include "protocol/installation.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A forged "done" of a request nobody took is not believed: its row says queued.
TEST(Follower, AForgedDoneOfAQueuedRequestIsNotBelieved) {
    pgtest::ResetTables();
    ptzd::RequestFollower follower;
    int64_t id = 0;
    ASSERT_TRUE(follower.Open(5s) && follower.Send(ptzd::RequestRow{}, &id));
    const json forged = ToJson(ptzd::RequestEvent{id, 0, ptzd::RequestState::kDone, "done", ""});
    pgtest::Exec("SELECT pg_notify('ptz_event', '" + forged.dump() + "');");
    ptzd::AwaitOptions o;
    o.takeBound = 1500ms;
    ptzd::RequestAnswer answer;
    EXPECT_EQ(AwaitAnswer(follower, id, o, &answer), ptzd::AwaitEnd::kNotTaken);
}

}  // namespace
