// The API's shared sessions for requests to owners (see request_sessions.h).
#include "request_sessions.h"

namespace ptzd {

RequestSessions::Got RequestSessions::Take(std::unique_ptr<Session>* session, std::string* error) {
    std::unique_ptr<RequestFollower> follower;
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, wait_, [this] { return !idle_.empty() || open_ < size_; }))
            return Got::kBusy;
        if (!idle_.empty()) {
            follower = std::move(idle_.back());
            idle_.pop_back();
        } else {
            ++open_;  // its place, kept while it is opened outside the lock
            follower = std::make_unique<RequestFollower>(kApplicationName);
        }
    }
    if (!follower->Open(std::chrono::seconds(3), error)) {
        Give(nullptr);
        return Got::kFailed;
    }
    *session = std::make_unique<Session>(*this, std::move(follower));
    return Got::kOk;
}

void RequestSessions::Give(std::unique_ptr<RequestFollower> follower) {
    // Outside the lock: it waits for the server.
    const bool keep = follower && follower->Unlisten(std::chrono::milliseconds(500));
    if (!keep) follower.reset();  // closed
    std::lock_guard<std::mutex> lock(mu_);
    if (keep) {
        idle_.push_back(std::move(follower));
    } else {
        --open_;
    }
    cv_.notify_one();
}

}  // namespace ptzd
