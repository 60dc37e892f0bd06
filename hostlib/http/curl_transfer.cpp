#include "hostlib/http/curl_transfer.h"

#include "common/mutex_lock.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "hostlib/http/camera_link.h"
#include "hostlib/http/curl_cancel.h"
#include "hostlib/http/curl_global.h"
#include "hostlib/http/curl_handle.h"
#include "hostlib/http/curl_options.h"

namespace {

constexpr long kCurlBufferBytes = 65536;
constexpr auto kMaxPollWait = std::chrono::milliseconds(1000);
constexpr size_t kIdleMultis = 4;

// Multi handles between exchanges. Making one and cleaning it up costs about
// 20 us (hash tables sized for thousands of sockets, a wakeup socket pair),
// a few percent of a whole snapshot; a handle that comes back waits here for
// the next exchange, at most kIdleMultis of them. An exchange leaves nothing
// in its handle: its connection is closed at its end and names are not
// cached (Start), and the easy handle is removed before the handle comes back.
// Never destroyed: a thread still in an exchange at exit may give one back.
class MultiPool {
public:
    CURLM* Take() {
        {
            ptz::MutexLock lock(mu_);
            if (!idle_.empty()) {
                CURLM* multi = idle_.back();
                idle_.pop_back();
                return multi;
            }
        }
        return curl_multi_init();
    }
    void Give(CURLM* multi) {
        {
            ptz::MutexLock lock(mu_);
            if (idle_.size() < kIdleMultis) {
                idle_.push_back(multi);
                return;
            }
        }
        curl_multi_cleanup(multi);
    }

private:
    ptz::Mutex mu_;
    std::vector<CURLM*> idle_ PTZ_GUARDED_BY(mu_);
};

MultiPool& Multis() {
    static MultiPool* pool = new MultiPool;
    return *pool;
}

int FixReceiveBuffer(void*, curl_socket_t fd, curlsocktype purpose) {
    const int bytes = CurlTransfer::kReceiveBufferBytes;
    if (purpose == CURLSOCKTYPE_IPCXN) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return CURL_SOCKOPT_OK;
}

}  // namespace

struct CurlTransfer::Curl {
    CURLM* multi = nullptr;
    CurlEasy easy;
    bool added = false;
    ~Curl() {
        const bool clean = !added || curl_multi_remove_handle(multi, easy.get()) == CURLM_OK;
        easy.reset();  // before its multi handle goes back or is cleaned up
        if (multi && clean) {
            Multis().Give(multi);
        } else if (multi) {
            curl_multi_cleanup(multi);
        }
    }
};

CurlTransfer::CurlTransfer() = default;
CurlTransfer::~CurlTransfer() = default;

int CurlTransfer::Start(const Request& request) {
    if (started_) return -1;
    started_ = true;
    timeout_ = std::chrono::seconds(std::max(1, request.timeoutSeconds));
    host_ = request.host;
    port_ = request.port;
    deadline_ = Clock::now() + timeout_;
    HostCurlGlobalInit();

    curl_ = std::make_unique<Curl>();
    curl_->multi = Multis().Take();
    curl_->easy.reset(curl_easy_init());
    if (!curl_->multi || !curl_->easy) {
        failed_ = true;
        return -1;
    }
    std::string path = request.path;
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    std::string url = HostCameraBaseUrl(request.host, request.port) + path;

    CURL* e = curl_->easy.get();
    bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    // Cameras are reached directly; a proxy from the environment is not used.
    ok = ok && curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
    // One connection and one name lookup per exchange, the multi handle
    // going back to the pool clean.
    ok = ok && curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBufferBytes) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &FixReceiveBuffer) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HEADERDATA, this) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnBody) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, this) == CURLE_OK;
    ok = ok && SetCurlCameraLink(e, request.host, request.port, request.username,
                                 request.password) == CURLE_OK;
    if (request.post) {
        ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDS, "") == CURLE_OK;
    }
    ok = ok && curl_multi_add_handle(curl_->multi, e) == CURLM_OK;
    if (!ok) {
        failed_ = true;
        return -1;
    }
    curl_->added = true;
    kick_ = true;
    return 0;
}

size_t CurlTransfer::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    size_t n = size * count;
    t->head_.Line(data, n);
    if (t->head_.Malformed()) return 0;  // curl ends the transfer with an error
    if (t->head_.Final()) t->headersDone_ = true;
    return n;
}

size_t CurlTransfer::OnBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    size_t n = size * count;
    t->head_.Seal();
    t->headersDone_ = true;
    // curl hands the same bytes again after a pause, so take all or nothing.
    // With no read waiting (still in the headers), pause at once: curl keeps
    // the piece and hands it straight to the first read. What a waiting read
    // cannot take is queued only when the queue is empty, so the queue holds
    // at most one piece and body bytes are rarely copied twice.
    if (n > t->targetLeft_ && (t->Queued() > 0 || t->target_ == nullptr)) {
        t->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    size_t direct = std::min(n, t->targetLeft_);
    if (direct > 0) {
        memcpy(t->target_, data, direct);
        t->target_ += direct;
        t->targetLeft_ -= direct;
    }
    if (direct < n) {
        if (t->queueHead_ > 0 && t->queueHead_ >= t->queue_.size() / 2) {
            t->queue_.erase(0, t->queueHead_);
            t->queueHead_ = 0;
        }
        t->queue_.append(data + direct, n - direct);
    }
    return n;
}

int CurlTransfer::Pump(Clock::time_point deadline) {
    // Wait for activity first (as curl's own easy loop does), except when
    // curl has work that needs no socket: just started or just unpaused.
    if (!kick_) {
        Clock::time_point now = Clock::now();
        if (now >= deadline || CurlCancelled()) {
            failed_ = true;
            return -1;
        }
        auto wait = std::min<Clock::duration>(
            deadline - now, CurlCancelWatched() ? std::chrono::milliseconds(kCancelPollMs)
                                                : kMaxPollWait);
        int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        if (curl_multi_poll(curl_->multi, nullptr, 0, ms, nullptr) != CURLM_OK) {
            failed_ = true;
            return -1;
        }
    }
    kick_ = false;
    int running = 0;
    if (curl_multi_perform(curl_->multi, &running) != CURLM_OK) {
        failed_ = true;
        return -1;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(curl_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
            done_ = true;
            doneOk_ = msg->data.result == CURLE_OK;
        }
    }
    return 0;
}

int CurlTransfer::WaitHeaders() {
    if (!started_ || failed_) return -1;
    while (!headersDone_) {
        if (done_) {
            // Ended without a body: the last response's headers are all there is.
            if (!doneOk_ || head_.Status() == 0) failed_ = true;
            headersDone_ = !failed_;
            break;
        }
        if (Pump(deadline_) != 0) break;
        if (!headersDone_ && !done_ && Clock::now() >= deadline_) failed_ = true;
        if (failed_) break;
    }
    if (!headersDone_ || failed_) return -1;
    if (!authNoted_) NoteCameraAuthUsed(curl_->easy.get(), host_, port_);
    authNoted_ = true;
    return 0;
}

long CurlTransfer::Read(char* dst, size_t size, bool fill) {
    if (WaitHeaders() != 0) return -1;
    if (size == 0) return 0;
    size_t got = std::min(size, Queued());
    if (got > 0) {
        memcpy(dst, queue_.data() + queueHead_, got);
        queueHead_ += got;
        if (queueHead_ == queue_.size()) {
            queue_.clear();
            queueHead_ = 0;
        }
        if (got == size || !fill) return static_cast<long>(got);
    }
    // The queue is empty now: further bytes go straight to the caller.
    target_ = dst + got;
    targetLeft_ = size - got;
    if (paused_) {
        paused_ = false;
        curl_easy_pause(curl_->easy.get(), CURLPAUSE_CONT);  // may deliver the held piece at once
        kick_ = true;
    }
    while (targetLeft_ > 0 && (fill || targetLeft_ == size) && !done_ && !failed_) {
        if (Pump(deadline_) != 0) break;
    }
    size_t stored = size - targetLeft_;
    target_ = nullptr;
    targetLeft_ = 0;
    if (failed_ || (done_ && !doneOk_)) return -1;
    return static_cast<long>(stored);
}
