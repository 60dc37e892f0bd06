// Stand-ins for what the service's core reaches outside the process: a clock
// the test moves, a database session that records statements and answers
// them from a script, and camera executors that record what they are asked
// and run as the test says.
#ifndef TESTS_SERVICE_CORE_CORE_FAKES_H
#define TESTS_SERVICE_CORE_CORE_FAKES_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/core/camera_work.h"
#include "service/core/core_clock.h"
#include "service/core/db_session.h"

namespace ptzd {

class FakeClock : public CoreClock {
public:
    int64_t BootUs() const override { return bootUs_; }
    int64_t WallUs() const override { return wallUs_; }
    void AdvanceMs(int64_t ms) {
        bootUs_ += ms * 1000;
        wallUs_ += ms * 1000;
    }

private:
    std::atomic<int64_t> bootUs_{1000 * 1000000LL};
    std::atomic<int64_t> wallUs_{1800000000 * 1000000LL};
};

// Answers a statement by the latest rule whose `match` it contains (`times`
// > 0: that many times); no rule: success without rows.
class FakeSession : public DbSession {
public:
    struct Rule {
        std::string match;
        Rows rows;
        bool ok = true;
        bool breaks = false;  // a failure closes the connection
        int times = 0;
    };
    void On(const std::string& match, Rows rows, int times = 0) {
        rules_.push_back({match, rows, true, false, times});
    }
    void Fail(const std::string& match, bool breaks, int times = 0) {
        rules_.push_back({match, {}, false, breaks, times});
    }
    void Note(const std::string& channel) { notes_.push_back({channel, ""}); }

    bool Open(Clock::time_point, std::string* = nullptr) override { return open_ = true; }
    bool IsOpen() const override { return open_; }
    bool Exec(const std::string& sql, Clock::time_point, Rows* rows = nullptr,
              std::string* error = nullptr) override {
        sent_.push_back(sql);
        for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
            if (sql.find(it->match) == std::string::npos) continue;
            const Rule rule = *it;
            if (rule.times > 0 && --it->times == 0) rules_.erase(std::next(it).base());
            if (!rule.ok) {
                if (error) *error = "refused: " + rule.match;
                if (rule.breaks) open_ = false;
                return false;
            }
            if (rows) *rows = rule.rows;
            return true;
        }
        if (rows) rows->clear();
        return true;
    }
    bool Wait(Clock::time_point, int, std::vector<Notification>* out,
              std::string* error = nullptr) override {
        out->insert(out->end(), notes_.begin(), notes_.end());
        notes_.clear();
        if (!open_ && error) *error = "not connected";
        return open_;
    }

    // The statements sent that contain `text`, in order.
    std::vector<std::string> Sent(const std::string& text) const {
        std::vector<std::string> out;
        for (const std::string& s : sent_)
            if (s.find(text) != std::string::npos) out.push_back(s);
        return out;
    }
    void Forget() { sent_.clear(); }

private:
    bool open_ = false;
    std::vector<Rule> rules_;
    std::vector<Notification> notes_;
    std::vector<std::string> sent_;
};

// An executor that runs what it is asked only as far as the test moves it.
// Withdrawing the running request's kind ends its run as the library's does.
class FakeExecutor : public CameraExecutor {
public:
    explicit FakeExecutor(const CoreClock& clock) : clock_(clock) {}
    int Execute(int patrolId, PATROL_EXEC_TYPE type) override {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back("Execute " + std::to_string(patrolId) +
                         (type == PATROL_EXEC_DIRECT ? " direct" : " guard"));
        posted_ = patrolId;
        removal_ = PATROL_EXEC_NONE;  // overtaken, as in the library's one command word
        return 0;
    }
    int RemovePatrol(PATROL_EXEC_TYPE type) override {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(type == PATROL_EXEC_DIRECT ? "Remove direct" : "Remove guard");
        removal_ = type;
        if (!later_) TakeLocked();
        return 0;
    }
    // From now on a removal takes effect when the test calls Take (the
    // worker's next pass), and an Execute posted before then overtakes it.
    void TakeLater() {
        std::lock_guard<std::mutex> lock(mu_);
        later_ = true;
    }
    void Take() {
        std::lock_guard<std::mutex> lock(mu_);
        TakeLocked();
    }
    int GetStatus() override {
        std::lock_guard<std::mutex> lock(mu_);
        return p_.running ? PATROL_STATUS_RUNNING
               : posted_  ? PATROL_STATUS_LOADING
                          : PATROL_STATUS_IDLE;
    }
    PATROL_RUN_PROGRESS GetRunProgress() const override {
        std::lock_guard<std::mutex> lock(mu_);
        return p_;
    }
    PatrolExecutor* Library() override { return nullptr; }

    // The posted direct patrol starts (presets: its count) and makes its first move.
    void Start(int presets) {
        std::lock_guard<std::mutex> lock(mu_);
        p_.running = 1;
        p_.patrolId = posted_;
        p_.type = PATROL_EXEC_DIRECT;
        p_.presetCount = presets;
        p_.presetIndex = 0;
        p_.position = 1;
        p_.runMoves = 1;
        ++p_.moves;
        ++p_.runs;
        posted_ = 0;
    }
    // The run makes its other moves and closes the tour.
    void Finish() {
        std::lock_guard<std::mutex> lock(mu_);
        p_.moves += static_cast<unsigned int>(p_.presetCount);
        p_.runMoves = p_.presetCount + 1;
        p_.presetIndex = 0;
        End(PATROL_OUTCOME_ENDED);
    }
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }

private:
    void TakeLocked() {
        if (p_.running && p_.type == removal_) End(PATROL_OUTCOME_STOPPED);
        removal_ = PATROL_EXEC_NONE;
    }
    void End(int outcome) {
        p_.running = 0;
        p_.outcome = outcome;
        p_.outcomeType = p_.type;
        p_.outcomePatrolId = p_.patrolId;
        const int64_t wall = clock_.WallUs();
        p_.outcomeTime.tv_sec = static_cast<time_t>(wall / 1000000);
        p_.outcomeTime.tv_usec = static_cast<suseconds_t>(wall % 1000000);
    }

    const CoreClock& clock_;
    mutable std::mutex mu_;
    PATROL_RUN_PROGRESS p_ = NoRun();
    int posted_ = 0;
    PATROL_EXEC_TYPE removal_ = PATROL_EXEC_NONE;  // posted, not yet taken
    bool later_ = false;
    std::vector<std::string> calls_;
};

// A camera's executor made for the service: the test keeps the fake.
class SharedExecutor : public CameraExecutor {
public:
    explicit SharedExecutor(std::shared_ptr<FakeExecutor> e) : e_(std::move(e)) {}
    int Execute(int patrolId, PATROL_EXEC_TYPE type) override {
        return e_->Execute(patrolId, type);
    }
    int RemovePatrol(PATROL_EXEC_TYPE type) override { return e_->RemovePatrol(type); }
    int GetStatus() override { return e_->GetStatus(); }
    PATROL_RUN_PROGRESS GetRunProgress() const override { return e_->GetRunProgress(); }
    PatrolExecutor* Library() override { return nullptr; }

private:
    std::shared_ptr<FakeExecutor> e_;
};

}  // namespace ptzd

#endif  // TESTS_SERVICE_CORE_CORE_FAKES_H
