// Ending a thread's requests to cameras early. A thread that may have to give
// up a fetch (a live view nobody watches any more, the service stopping)
// sets its cancel flag for a scope; while the flag is set, every request to a
// camera that thread makes (ONVIF calls, snapshot and stream fetches) fails
// within ~1 s instead of waiting for its own timeout: CurlTransfer checks it
// between its waits, which are then at most kCancelPollMs long, and the ONVIF
// calls through libcurl's progress callback (called about once a second on an
// idle connection, or at each piece of data).
#ifndef HOSTLIB_CURL_CANCEL_H
#define HOSTLIB_CURL_CANCEL_H

#include <curl/curl.h>

#include <atomic>

constexpr int kCancelPollMs = 100;

// The calling thread's flag, from construction to destruction (scopes nest:
// the inner one's flag counts while it lasts). The flag outlives the scope.
class CurlCancelScope {
public:
    explicit CurlCancelScope(const std::atomic<bool>* flag);
    ~CurlCancelScope();
    CurlCancelScope(const CurlCancelScope&) = delete;
    CurlCancelScope& operator=(const CurlCancelScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// The calling thread has a cancel flag (whether set or not).
bool CurlCancelWatched();
// The calling thread's flag is set.
bool CurlCancelled();
// Makes `curl`'s transfers fail once the calling thread's flag is set (or
// turns the progress callback off when the thread has no flag: a kept handle
// carries no earlier thread's choice).
void SetCurlCancel(CURL* curl);

#endif  // HOSTLIB_CURL_CANCEL_H
