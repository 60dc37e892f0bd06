// The event ring and its Server-Sent Events stream (see events_feed.h).
#include "events_feed.h"

#include <httplib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "hostlib/db/pg_session.h"
#include "protocol/events.h"
#include "protocol/protocol.h"
#include "service/core/service_log.h"

namespace ptzd {

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(15);

}  // namespace

EventsFeed::EventsFeed() {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Between 2^40 and 2^41: far from any other instance's ids, and exact as
    // a JavaScript number for as long as anyone runs.
    std::random_device random;
    next_ = (uint64_t{1} << 40) + ((uint64_t{random()} << 8) & ((uint64_t{1} << 40) - 1));
}

EventsFeed::~EventsFeed() {
    Stop();
    if (wakeFd_ >= 0) close(wakeFd_);
}

void EventsFeed::Start() { thread_ = std::thread(&EventsFeed::Main, this); }

void EventsFeed::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
        cv_.notify_all();
    }
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // The counter is full: the thread is awake anyway.
    }
    if (thread_.joinable()) thread_.join();
}

bool EventsFeed::Listening() {
    std::lock_guard<std::mutex> lock(mu_);
    return listening_;
}

uint64_t EventsFeed::Cursor(const std::string& lastEventId, uint64_t* replayUpTo) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t newest = next_ - 1;
    const uint64_t oldest = ring_.empty() ? next_ : ring_.front().id;
    if (replayUpTo) *replayUpTo = 0;
    if (lastEventId.empty()) return newest;
    char* end = nullptr;
    const unsigned long long id = strtoull(lastEventId.c_str(), &end, 10);
    const bool number =
        *end == '\0' && lastEventId.find_first_not_of("0123456789") == std::string::npos;
    if (number && id + 1 >= oldest && id <= newest) return id;
    if (replayUpTo) *replayUpTo = newest;
    return oldest - 1;
}

EventsFeed::Delivery EventsFeed::Wait(uint64_t* cursor, std::vector<Event>* out,
                                      Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return stopped_ || next_ - 1 > *cursor; });
    if (stopped_) return Delivery::kStopped;
    if (ring_.empty() || next_ - 1 <= *cursor) return Delivery::kEvents;
    const uint64_t oldest = ring_.front().id;
    const size_t at = static_cast<size_t>(*cursor + 1 - std::min(oldest, *cursor + 1));
    // Behind the ring (events lost), or more not sent than a stream may hold.
    const uint64_t sent = at == 0 ? ring_.front().upTo - ring_.front().data.size()
                                  : ring_[at - 1].upTo;
    if (*cursor + 1 < oldest || pushedBytes_ - sent > kStreamLagBytes) {
        *cursor = next_ - 1;
        return Delivery::kBehind;
    }
    for (size_t i = at; i < ring_.size(); ++i) out->push_back(ring_[i]);
    *cursor = next_ - 1;
    return Delivery::kEvents;
}

bool EventsFeed::Join() {
    std::lock_guard<std::mutex> lock(mu_);
    if (streams_ >= kMaxStreams) return false;
    ++streams_;
    return true;
}

void EventsFeed::Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    --streams_;
}

size_t EventsFeed::Streams() {
    std::lock_guard<std::mutex> lock(mu_);
    return streams_;
}

void EventsFeed::Add(const std::string& payload) {
    // Only records as owners send them, read by their kind's reader (anyone
    // who may NOTIFY could send other text). Dumped again, so no line break
    // of the payload can end an event early.
    const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    std::string kind = EventKind(j);
    if (kind.empty()) return;
    nlohmann::json timed = j;
    timed["time"] = LocalIso(time(nullptr));  // when it reached this instance: a reloaded page's log
    Push(std::move(kind), timed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void EventsFeed::Push(std::string type, std::string data) {
    std::lock_guard<std::mutex> lock(mu_);
    ringBytes_ += data.size();
    pushedBytes_ += data.size();
    ring_.push_back({next_++, std::move(type), std::move(data), pushedBytes_});
    while (ring_.size() > kKeep || (ringBytes_ > kKeepBytes && ring_.size() > 1)) {
        ringBytes_ -= ring_.front().data.size();
        ring_.pop_front();
    }
    cv_.notify_all();
}

void EventsFeed::Main() {
    PgSession session;
    bool lost = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopped_) return;
        }
        const auto in = [](int ms) { return Clock::now() + std::chrono::milliseconds(ms); };
        if (!session.IsOpen()) {
            std::string why;
            if (session.Open(in(2000), &why) != 0 ||
                session.Exec(std::string("LISTEN ") + kEventChannel + "; LISTEN " +
                                 kChangeChannel + ";",
                             in(2000), nullptr, &why) != 0) {
                if (!lost) Log(LOG_WARNING, "events: cannot listen: %s", why.c_str());
                lost = true;
                struct pollfd wake = {wakeFd_, POLLIN, 0};
                poll(&wake, 1, 1000);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                listening_ = true;
            }
            if (lost) {
                Log(LOG_NOTICE, "events: listening again");
                // Reports sent meanwhile are lost: read the state again.
                Push("resync", nlohmann::json{{"time", LocalIso(time(nullptr))}}.dump());
            }
            lost = false;
        }
        std::vector<PgSession::Notification> notes;
        if (session.Wait(in(60000), wakeFd_, &notes) != 0) {
            std::lock_guard<std::mutex> lock(mu_);
            listening_ = false;
            lost = true;
        }
        uint64_t n;
        if (read(wakeFd_, &n, sizeof n) < 0) {
            // Nothing was written: a notification or the time woke us.
        }
        for (const auto& note : notes) Add(note.payload);
    }
}

void ServeEvents(httplib::Server& server, EventsFeed& feed) {
    server.Get("/api/v1/events", [&feed](const httplib::Request& req, httplib::Response& res) {
        if (!feed.Join()) {
            res.status = 503;
            res.set_header("Retry-After", "5");
            res.set_content("{\"error\":\"too many event streams\"}", "application/json");
            return;
        }
        uint64_t replayUpTo = 0;
        uint64_t cursor = feed.Cursor(req.get_header_value("Last-Event-ID"), &replayUpTo);
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");  // a proxy passes each event on at once
        bool opened = false, closing = false;
        res.set_chunked_content_provider(
            "text/event-stream",
            [&feed, cursor, replayUpTo, opened, closing](size_t, httplib::DataSink& sink) mutable {
                std::string out;
                if (closing) {
                    sink.done();
                    return true;
                }
                if (!opened) {
                    // At once, so the client knows it is connected; it
                    // reconnects a second after a drop.
                    opened = true;
                    out = "retry: 1000\n: connected\n\n";
                    // The client's last event is not held: what follows is
                    // all that is, and it reads the state again.
                    if (replayUpTo != 0)
                        out += "event: resync\ndata: {\"all\":true,\"upTo\":" +
                               std::to_string(replayUpTo) + ",\"time\":\"" +
                               LocalIso(time(nullptr)) + "\"}\n\n";
                } else {
                    std::vector<EventsFeed::Event> events;
                    const EventsFeed::Delivery d =
                        feed.Wait(&cursor, &events, EventsFeed::Clock::now() + kKeepAlive);
                    if (d == EventsFeed::Delivery::kStopped) {
                        sink.done();
                        return true;
                    }
                    if (d == EventsFeed::Delivery::kBehind) {
                        // Too slow: the client comes back from the newest and reads the state.
                        closing = true;
                        out = "id: " + std::to_string(cursor) +
                              "\nevent: resync\ndata: {\"time\":\"" + LocalIso(time(nullptr)) +
                              "\"}\n\n";
                    }
                    for (const EventsFeed::Event& e : events)
                        out += "id: " + std::to_string(e.id) + "\nevent: " + e.type +
                               "\ndata: " + e.data + "\n\n";
                    if (out.empty()) out = ": keep-alive\n\n";
                }
                return sink.write(out.data(), out.size());
            },
            [&feed](bool) { feed.Leave(); });
    });
}

}  // namespace ptzd
