// The installation's events for the HTTP API's event stream (GET
// /api/v1/events, Server-Sent Events).
//
// A thread with a database session of its own listens to ptz_event, where
// every instance reports what its cameras do (protocol.h), and to ptz_change,
// where the API and the tool announce what they changed, and keeps the
// latest reports in a ring (at most kKeep, and at most kKeepBytes of them:
// a 32-bit host's memory is counted), each with an id one above the one
// before.
// The first id is a random high number, so a client that moves to another
// instance with its Last-Event-ID is not taken for one of ours: an id the
// ring does not know gets everything the ring holds. Each stream waits on the
// ring, and is woken by every new report or by Stop. After the session was
// lost (reports sent meanwhile are gone) a "resync" event tells clients to
// read the state again.
//
// Bounds: at most kMaxStreams streams at once (one more is refused with
// 503); a stream holds at most kStreamLagBytes of event data not yet sent
// (besides what its socket buffers). A stream that falls further behind, or
// behind the ring's oldest event, is too slow: it gets a "resync" event with
// the newest id and is closed, so its client reconnects from there and reads
// the state again.
#ifndef SERVICE_API_EVENTS_FEED_H
#define SERVICE_API_EVENTS_FEED_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace ptzd {

class EventsFeed {
public:
    static constexpr size_t kKeep = 4096;
    static constexpr size_t kKeepBytes = 2 << 20;
    static constexpr size_t kMaxStreams = 256;
    static constexpr size_t kStreamLagBytes = 256 << 10;
    using Clock = std::chrono::steady_clock;
    struct Event {
        uint64_t id;
        std::string type;  // the record's "k" (run, camera, guard, hold, owner, req, change) or resync
        std::string data;  // the record as sent, with "time": when this instance had it (LocalIso)
        uint64_t upTo;     // the data bytes of every event up to this one
    };
    enum class Delivery { kEvents, kBehind, kStopped };

    EventsFeed();
    ~EventsFeed();  // Stop
    EventsFeed(const EventsFeed&) = delete;
    EventsFeed& operator=(const EventsFeed&) = delete;

    void Start();
    // Ends the listening thread and every stream's wait. Idempotent.
    void Stop();

    // Where a stream starts: after `lastEventId` when the ring knows it
    // ("": after the newest; unknown: before the oldest held). *replayUpTo:
    // 0, or for an unknown id the newest id, the last of what is sent again
    // (the stream begins with a "resync" that says so: "all", "upTo").
    uint64_t Cursor(const std::string& lastEventId, uint64_t* replayUpTo = nullptr);
    // Waits until there are events after *cursor, the deadline, or Stop;
    // appends them (oldest first) and moves *cursor past them. kBehind: the
    // stream is too slow (above), *cursor is the newest id and nothing was
    // appended.
    Delivery Wait(uint64_t* cursor, std::vector<Event>* out, Clock::time_point deadline);
    // A stream begins (false: kMaxStreams are open) and ends.
    bool Join();
    void Leave();
    size_t Streams();

    // Adds a record (a ptz_event or ptz_change payload) as the listening thread does.
    void Add(const std::string& payload);
    // Whether the session listens now.
    bool Listening();

private:
    void Main();
    void Push(std::string type, std::string data);

    int wakeFd_ = -1;
    std::thread thread_;
    std::mutex mu_;  // guards what follows
    std::condition_variable cv_;
    std::deque<Event> ring_;
    size_t ringBytes_ = 0;  // the sizes of the events' data in the ring
    uint64_t pushedBytes_ = 0;  // the sizes of every event's data ever pushed
    size_t streams_ = 0;
    uint64_t next_;  // the next event's id
    bool stopped_ = false;
    bool listening_ = false;
};

// GET /api/v1/events on `server`, from `feed`: each event as "id:", "event:"
// and "data:" lines; a comment every 15 s keeps an idle stream open. 503
// past kMaxStreams.
void ServeEvents(httplib::Server& server, EventsFeed& feed);

}  // namespace ptzd

#endif  // SERVICE_API_EVENTS_FEED_H
