// The framing rules and counts a request's head is judged by.
#include <gtest/gtest.h>

#include "service/api/http_conn.h"

namespace {

// The framing rules a head is judged by before a worker reads its body.
TEST(HeadTest, FramingAndCounts) {
    const std::string start = "POST /api/v1/cameras/1/run HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const auto judge = [&](const std::string& headers) {
        return ptzd::JudgeHead(start + headers + "\r\n");
    };
    EXPECT_EQ(judge("Content-Length: 12\r\n").bodyLimit, 12u);
    EXPECT_EQ(judge("").bodyLimit, 0u);
    EXPECT_FALSE(judge("").framed);  // no body at all: read as empty at once
    EXPECT_TRUE(judge("Content-Length: 0\r\n").framed && judge("Transfer-Encoding: chunked\r\n").framed);
    EXPECT_EQ(judge("Transfer-Encoding: chunked\r\n").bodyLimit, ptzd::HttpLimits::kChunkedBytes);
    EXPECT_EQ(judge("Content-Length: 12\r\ncontent-length: 12\r\n").status, 0);
    for (const char* bad :
         {"Content-Length: 12\r\nContent-Length: 13\r\n", "Content-Length: -1\r\n",
          "Content-Length: 12\r\nTransfer-Encoding: chunked\r\n",
          "Transfer-Encoding: gzip, chunked\r\n", " folded\r\n", "NoColon\r\n"})
        EXPECT_EQ(judge(bad).status, 400) << bad;
    EXPECT_EQ(judge("Content-Length: 65537\r\n").status, 413);
    EXPECT_EQ(judge("Content-Encoding: gzip\r\nContent-Length: 5\r\n").status, 415);
    std::string many;
    for (int i = 0; i < ptzd::HttpLimits::kHeaders; ++i) many += "X-A: 1\r\n";
    EXPECT_EQ(judge(many).status, 431);  // with Host: one over
}

}  // namespace
