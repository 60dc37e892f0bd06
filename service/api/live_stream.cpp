// A camera's MJPEG stream for its live view (see live_stream.h).
#include "live_stream.h"

namespace ptzd {

// Nothing connects here: the request is only filled in, and the first Next starts it. The
// request's timeout is kPartSeconds, which bounds the wait for the answer's headers.
LiveStream::LiveStream(int camId, const std::string& host, int port, const std::string& path,
                       const std::string& username, const std::string& password, size_t maxFrame)
    : camId_(camId), maxFrame_(maxFrame) {
    request_.host = host;
    request_.port = port;
    request_.path = path;
    request_.username = username;
    request_.password = password;
    request_.timeoutSeconds = kPartSeconds;
}

// Once failed_ is set, every later Next returns a 502 "closed" at once without touching the
// connection, and Done turns true.
SnapshotCache::Image LiveStream::Fail(const std::string& why) {
    failed_ = true;
    return {502, nullptr, "camera " + std::to_string(camId_) + "'s stream: " + why};
}

SnapshotCache::Image LiveStream::Next() {
    if (failed_) return Fail("closed");
    // The parser exists only after an accepted answer, so on each later call just the deadline is
    // restarted, giving every frame its own kPartSeconds.
    if (parser_) {
        transfer_.RestartDeadline();
    } else {
        if (transfer_.Start(request_) != 0 || transfer_.WaitHeaders() != 0)
            return Fail("no answer within " + std::to_string(kPartSeconds) + " s");
        if (transfer_.Status() != 200)
            return Fail("status " + std::to_string(transfer_.Status()));
        const std::string* type = transfer_.Header("content-type");
        if (type == nullptr || type->find("multipart/") == std::string::npos)
            return Fail("not a multipart stream");
        // The parser keeps each part to maxFrame_ bytes and reports a larger one as kError.
        parser_ = std::make_unique<MultipartParser>(MultipartBoundary(*type), maxFrame_);
    }
    std::string piece(65536, '\0');
    MultipartPart part;
    for (;;) {
        // The parser is asked before any read, so a frame already buffered by an earlier read is
        // returned without waiting on the camera.
        switch (parser_->Next(part)) {
        case MultipartParser::Result::kPart:
            return {200, std::make_shared<const std::string>(std::move(part.content)), ""};
        case MultipartParser::Result::kEnd:
            return Fail("ended");
        case MultipartParser::Result::kError:
            return Fail("malformed, or a frame over " + std::to_string(maxFrame_) + " bytes");
        case MultipartParser::Result::kNeedMore:
            break;
        }
        // Negative means the deadline passed, the wait was cancelled or the transfer failed. Zero
        // is the end of the body, which the parser is told so that its next answer is kEnd or
        // kError.
        const long n = transfer_.Read(&piece[0], piece.size(), false);
        if (n < 0) return Fail("no frame within " + std::to_string(kPartSeconds) + " s");
        if (n == 0)
            parser_->End();
        else
            parser_->Feed(piece.data(), static_cast<size_t>(n));
    }
}

}  // namespace ptzd
