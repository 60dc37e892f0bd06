// What the owner of the cameras reports to the database: request outcomes,
// events on ptz_event, camera statuses, holds that ran out, and cameras given
// up. Any thread queues; the ownership thread takes bounded batches and sends
// them (Ownership::Flush), in the order they were queued, the latest status
// of each camera after them.
#ifndef SERVICE_CORE_OUTBOX_H
#define SERVICE_CORE_OUTBOX_H

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace ptzd {

class Outbox {
public:
    // `wake`: called after each report is queued (wakes the sending thread).
    explicit Outbox(std::function<void()> wake) : wake_(std::move(wake)) {}

    // The instance the statuses are written for; 0: not registered (none is).
    void SetInstance(int64_t id);

    // `outcome`: a run's outcome name (PatrolOutcomeName), "" for others.
    // `patrolId`: "{patrol}" in `result` is that patrol's name (looked up by
    // the statement that sends it).
    void Answer(int64_t request, int camId, RequestState state, const std::string& result,
                const std::string& outcome = "", int patrolId = 0);
    void Notify(const nlohmann::json& event);  // on ptz_event
    // A run's progress on ptz_event, with the name of the preset the camera
    // is at (looked up by the statement that sends it: the owner's loop
    // never waits for the database).
    void NotifyRun(int camId, int64_t request, const PATROL_RUN_PROGRESS& p);
    // The camera_state row and a "camera" event, the run's preset name and
    // its progress in words added (run.presetName, run.text).
    void PublishState(int camId, const nlohmann::json& status);
    // A "head" record on ptz_event, the name of preset `preset` (0: none)
    // looked up among the camera's patrols' presets.
    void NotifyHead(int camId, const nlohmann::json& event, int preset);
    // A hold the owner took itself (a drift, the operator's steering): its row.
    void Held(int camId, int seconds, const std::string& holder);
    void HoldEnded(int camId);                       // a hold ran out: its row goes
    void Released(const std::vector<int>& cameras);  // stopped: free them

    struct Batch {
        std::vector<int> released;
        std::vector<std::string> statements;
        bool Empty() const { return released.empty() && statements.empty(); }
    };
    // The next batch: every camera released, then at most kFlushBatch
    // statements (reports in order, then the latest status of each camera).
    Batch Take();
    // Nothing of `batch` took effect: it goes first again.
    void PutBack(Batch batch);

    static constexpr size_t kFlushBatch = 64;

private:
    void Push(std::string sql);

    const std::function<void()> wake_;
    std::mutex mu_;
    int64_t id_ = 0;
    std::vector<int> released_;
    std::deque<std::string> statements_;  // answers, notifications, holds, in order
    std::map<int, std::string> states_;   // each camera's latest status to write
};

}  // namespace ptzd

#endif  // SERVICE_CORE_OUTBOX_H
