// The outbox's batches: bounded, in the order reported, the latest status of
// each camera after the reports, and a batch that did not take effect first
// again.
#include "service/core/outbox.h"

#include <gtest/gtest.h>

namespace ptzd {
namespace {

nlohmann::json Status(const std::string& v) { return {{"run", {{"running", false}}}, {"v", v}}; }

TEST(Outbox, BatchesAreBoundedInOrderWithTheLatestStatusOfEachCamera) {
    int wakes = 0;
    Outbox out([&] { ++wakes; });
    out.PublishState(1, Status("1"));  // not registered: no status is written
    EXPECT_EQ(wakes, 0);
    out.SetInstance(7);
    const size_t reports = Outbox::kFlushBatch + 6;
    for (size_t i = 0; i < reports; ++i) out.Answer(static_cast<int64_t>(i), 1, RequestState::kDone, "");
    out.PublishState(2, Status("old"));
    out.PublishState(2, Status("new"));
    out.PublishState(1, Status("one"));
    out.Released({4});
    EXPECT_EQ(wakes, static_cast<int>(reports) + 4);

    Outbox::Batch first = out.Take();
    EXPECT_EQ(first.released, std::vector<int>{4});
    ASSERT_EQ(first.statements.size(), Outbox::kFlushBatch);
    EXPECT_NE(first.statements.front().find("WHERE id = 0;"), std::string::npos);
    EXPECT_NE(first.statements.back().find("WHERE id = 63;"), std::string::npos);
    // The connection broke: the batch goes first again.
    out.PutBack(std::move(first));
    first = out.Take();
    ASSERT_EQ(first.statements.size(), Outbox::kFlushBatch);
    EXPECT_EQ(first.released, std::vector<int>{4});
    EXPECT_NE(first.statements.front().find("WHERE id = 0;"), std::string::npos);

    const Outbox::Batch second = out.Take();
    EXPECT_TRUE(second.released.empty());
    ASSERT_EQ(second.statements.size(), 6u + 2u);
    EXPECT_NE(second.statements[5].find("WHERE id = 69;"), std::string::npos);
    EXPECT_NE(second.statements[6].find("SELECT 1, 7,"), std::string::npos);  // camera 1
    EXPECT_NE(second.statements[7].find("\"new\""), std::string::npos);
    EXPECT_EQ(second.statements[7].find("\"old\""), std::string::npos);
    EXPECT_TRUE(out.Take().Empty());
}

}  // namespace
}  // namespace ptzd
