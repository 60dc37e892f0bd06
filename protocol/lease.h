// The lease every driver of a camera holds, ptzpatrold instances and an
// in-process run or guard of the ptzpatrol tool alike: the holder's own
// deadline, which holders are alive by their beats, and the statements that
// register, remove and retire holders in the instance table. No clock and
// no session of its own: times are given (microseconds on CLOCK_BOOTTIME,
// which also counts a suspended machine), so the logic is tested against a
// fake clock.
//
// A holder proves it is alive by raising its `beat` in the instance table
// about every half second. Nobody compares clocks: an observer declares a
// holder dead when its beat has not changed for that holder's lease, timed on
// the observer's own clock from when the observer first saw that beat. The
// holder stops driving (the camera gate closes) at the send time of its last
// successful renewal plus the lease, less a margin. The renewal that raised
// the beat was sent before any observer could see it, so every observer's
// deadline lies after the holder's: a frozen or cut-off holder has stopped
// before anyone may start.
//
// A holder is either balanced (a ptzpatrold instance: it takes its share of
// the cameras) or not (the tool: it owns the one camera it claimed, and the
// instances neither count it in the spread nor take its camera while it
// lives). Both are removed by the same rule when their beat stands still.
#ifndef PROTOCOL_LEASE_H
#define PROTOCOL_LEASE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ptzd {

struct LeaseTimes {
    int leaseMs = 2400;  // how long a beat keeps a holder's cameras its own
    int beatMs = 400;    // how often it renews
    int marginMs = 400;  // the holder stops this long before anyone may take over
};

// The holder's side: until when it may send requests to its cameras.
class HolderLease {
public:
    explicit HolderLease(const LeaseTimes& times) : times_(times) {}
    // A renewal sent at `sentUs` (read before the statement went out) succeeded.
    void Renewed(int64_t sentUs);
    // The holder's row is gone (taken over): nothing is held any more.
    void Lost() { deadlineUs_ = 0; }
    bool Valid(int64_t nowUs) const { return nowUs < deadlineUs_; }
    int64_t DeadlineUs() const { return deadlineUs_; }

private:
    LeaseTimes times_;
    int64_t deadlineUs_ = 0;
};

// The observer's side: every holder's beat as this observer reads it.
struct InstanceBeat {
    int64_t id = 0;
    int64_t beat = 0;
    int leaseMs = 0;
    bool balanced = true;  // false: it owns cameras only by explicit claim
};

class InstanceWatch {
public:
    // The instance table as read at `nowUs` (after the statement's answer came).
    void Observe(const std::vector<InstanceBeat>& instances, int64_t nowUs);
    // Holders whose beat has stood still for their lease: id -> the beat
    // seen (a takeover deletes the row only if the beat is still that).
    std::map<int64_t, int64_t> Dead(int64_t nowUs) const;
    // Ids of the balanced holders not dead, ascending: those that share the cameras.
    std::vector<int64_t> Live(int64_t nowUs) const;

private:
    struct Seen {
        int64_t beat;
        int leaseMs;
        int64_t sinceUs;  // when this beat was first seen here
        bool balanced;
    };
    std::map<int64_t, Seen> seen_;
};

// "id:beat:leaseMs[:balanced],..." as the statements below spell the table.
std::vector<InstanceBeat> ParseInstances(const std::string& text);
// SQL for that text over the instance table (a scalar subquery's select list).
std::string InstancesSql();

// Serialises every change of ownership (a transaction lock: released at the
// end of the statement batch, also when it fails).
constexpr const char* kOwnershipLock = "SELECT pg_advisory_xact_lock(7478001);";

// Registers a holder named `name`; its id comes back as the one value.
std::string RegisterSql(const std::string& nameLiteral, int leaseMs, bool balanced);
// Removes the holders of `dead` (id -> beat seen), each only while its beat
// is still the one seen; the runs they had taken are answered as failed; the
// others are told to look (their cameras are free). Run after kOwnershipLock.
std::string RemoveDeadSql(const std::map<int64_t, int64_t>& dead);
// A holder leaves: its row (and with it its cameras) goes, the others look at once.
std::string LeaveSql(int64_t id);

}  // namespace ptzd

#endif  // PROTOCOL_LEASE_H
