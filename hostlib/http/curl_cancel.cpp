/*
 * Keeps one cancel flag per thread in a thread-local pointer. A scope installs its flag and
 * restores the outer one when it ends. SetCurlCancel hooks a progress callback that aborts the
 * transfer once the flag reads true.
 */
#include "hostlib/http/curl_cancel.h"

namespace {

thread_local const std::atomic<bool>* tFlag = nullptr;

int Progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return CurlCancelled() ? 1 : 0;  // non-zero aborts the transfer
}

}  // namespace

CurlCancelScope::CurlCancelScope(const std::atomic<bool>* flag) : previous_(tFlag) { tFlag = flag; }

CurlCancelScope::~CurlCancelScope() { tFlag = previous_; }

bool CurlCancelWatched() { return tFlag != nullptr; }

bool CurlCancelled() { return tFlag != nullptr && tFlag->load(); }

void SetCurlCancel(CURL* curl) {
    if (tFlag == nullptr) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
        return;
    }
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}
