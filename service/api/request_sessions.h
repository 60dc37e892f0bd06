// The database sessions that the HTTP API's requests to camera owners share
// (run, stop, hold, release: api_requests.cpp). However many HTTP requests
// come at once, at most `size` sessions are open (4 by default), so a burst
// of requests never takes the server's connections from the instances'
// leases; a request waits at most `wait` (1 s) for a free one and is
// otherwise answered 503 with Retry-After. A session stays open between
// requests, not listening (it gathers no reports while idle); one that broke
// is closed and its place freed. Their application_name is kApplicationName.
#ifndef SERVICE_API_REQUEST_SESSIONS_H
#define SERVICE_API_REQUEST_SESSIONS_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/installation.h"

namespace ptzd {

class RequestSessions {
public:
    static constexpr int kSize = 4;
    static constexpr std::chrono::milliseconds kWait{1000};
    static constexpr const char* kApplicationName = "ptzpatrold api requests";

    RequestSessions() : RequestSessions(kSize, kWait) {}
    RequestSessions(int size, std::chrono::milliseconds wait) : size_(size), wait_(wait) {}
    RequestSessions(const RequestSessions&) = delete;
    RequestSessions& operator=(const RequestSessions&) = delete;

    // A borrowed session, listening to the owners' reports; given back when it goes.
    class Session {
    public:
        Session(RequestSessions& pool, std::unique_ptr<RequestFollower> follower)
            : pool_(pool), follower_(std::move(follower)) {}
        ~Session() { pool_.Give(std::move(follower_)); }
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;
        RequestFollower& operator*() { return *follower_; }

    private:
        RequestSessions& pool_;
        std::unique_ptr<RequestFollower> follower_;
    };

    enum class Got { kOk, kBusy, kFailed };
    // kOk: *session is one; kBusy: none became free within the wait;
    // kFailed: none could be opened (*error says why).
    Got Take(std::unique_ptr<Session>* session, std::string* error);
    std::chrono::milliseconds Wait() const { return wait_; }

private:
    void Give(std::unique_ptr<RequestFollower> follower);

    const int size_;
    const std::chrono::milliseconds wait_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<RequestFollower>> idle_;
    int open_ = 0;  // idle and borrowed, and those being opened
};

}  // namespace ptzd

#endif  // SERVICE_API_REQUEST_SESSIONS_H
