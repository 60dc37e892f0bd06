// The ownership thread after its database went away and came back, maybe as
// a promoted standby that never had the latest writes (see ownership.h).
#include <syslog.h>

#include <algorithm>

#include "ownership.h"
#include "ownership_times.h"
#include "service_log.h"

namespace ptzd {

namespace {

std::string Ids(const std::vector<int>& ids) {
    std::string out;
    for (int id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

}  // namespace

void Ownership::Reconnected() {
    if (connectedBefore_) reconnectedUs_ = clock_.BootUs();
    connectedBefore_ = true;
}

// Cameras removed from the camera table take their ownership rows with
// them. False: rows of cameras still there are gone, and it fenced.
bool Ownership::ReadOwned(const BeatRow& row) {
    PgSession::Rows rows;
    if (!session_->Exec("SELECT camId FROM camera_owner WHERE instance = " + Me() + ";",
                        SteadyIn(kStatementMs * 1000), &rows))
        return true;
    std::set<int> mine;
    for (const auto& r : rows) mine.insert(atoi(r[0].c_str()));
    if (RowsLost(mine)) return false;
    std::vector<int> extra;  // rows it did not know of: a release the server lost
    for (int cam : mine)
        if (owned_.count(cam) == 0) extra.push_back(cam);
    owned_ = mine;
    ownedDigest_ = row.ownedDigest;
    if (!extra.empty()) AdoptMine("camId IN (" + Ids(extra) + ")");  // they are ours to drive
    return true;
}

// Cameras we drive whose ownership rows are gone while the cameras stay:
// the server lost writes it had confirmed (a standby promoted before they
// reached it), and another instance may claim them. We stop driving all at
// once and take back what the table says at the next beat.
bool Ownership::RowsLost(const std::set<int>& mine) {
    std::vector<int> gone;
    for (int cam : owned_)
        if (mine.count(cam) == 0) gone.push_back(cam);
    if (gone.empty()) return false;
    PgSession::Rows rows;
    // Unreadable: the safe side is to stop.
    if (session_->Exec("SELECT id FROM camera WHERE id IN (" + Ids(gone) + ");",
                       SteadyIn(kStatementMs * 1000), &rows) &&
        rows.empty())
        return false;  // removed from the camera table: the owner drops them
    FenceNow("its ownership rows are gone (the database lost its latest writes)");
    owned_.clear();
    ownedDigest_.clear();
    return true;
}

// After a reconnection, cameras that look free may be driven still by an
// instance whose claim the server lost and whose lease runs on: none is
// claimed until the longest lease in the table has passed.
bool Ownership::ClaimsHeldOff(const std::vector<InstanceBeat>& instances, int64_t nowUs) const {
    if (reconnectedUs_ == 0) return false;
    int leaseMs = times_.leaseMs;
    for (const InstanceBeat& b : instances) leaseMs = std::max(leaseMs, b.leaseMs);
    return nowUs - reconnectedUs_ < static_cast<int64_t>(leaseMs) * 1000;
}

// After a fence nothing runs here: a run this instance had taken and not yet
// answered (or whose answer the server lost) failed, and its sender learns so.
void Ownership::FailStaleRuns() {
    std::string why;
    if (!session_->Exec("UPDATE camera_request SET state = 'failed', result = 'its owner lost the "
                        "database during the run', updated = clock_timestamp() WHERE state = "
                        "'running' AND instance = " + Me() + ";",
                        SteadyIn(kStatementMs * 1000), nullptr, &why))
        Failed(why);
}

}  // namespace ptzd
