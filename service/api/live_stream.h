// A camera's MJPEG stream (multipart/x-mixed-replace) read frame by frame for
// its live view: one connection, kept while frames come. Each frame has
// kPartSeconds to arrive whole (the first one from the connect); a frame over
// maxFrame bytes, a stream that is not multipart, ends or breaks, fails, and
// the reader is then done. Memory: the frame being read and one 64 KiB piece.
// Used by one thread; the thread's cancel flag (curl_cancel.h) ends a wait.
#ifndef SERVICE_API_LIVE_STREAM_H
#define SERVICE_API_LIVE_STREAM_H

#include <memory>
#include <string>

#include "hostlib/http/curl_transfer.h"
#include "hostlib/http/multipart_parser.h"
#include "snapshot_cache.h"

namespace ptzd {

class LiveStream {
public:
    static constexpr int kPartSeconds = 10;

    // The stream at `path` on host:port, with the camera's credentials.
    // `camId` names the camera in failures.
    LiveStream(int camId, const std::string& host, int port, const std::string& path,
               const std::string& username, const std::string& password, size_t maxFrame);

    // The next frame (status 200), or why there is none (status 502; the
    // reader is done). The first call connects.
    SnapshotCache::Image Next();
    bool Done() const { return failed_; }

private:
    SnapshotCache::Image Fail(const std::string& why);

    const int camId_;
    const size_t maxFrame_;
    CurlTransfer::Request request_;
    CurlTransfer transfer_;
    std::unique_ptr<MultipartParser> parser_;
    bool failed_ = false;
};

}  // namespace ptzd

#endif  // SERVICE_API_LIVE_STREAM_H
