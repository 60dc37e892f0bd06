// Lease deadlines, liveness by beats, and the holders' statements (see lease.h).
#include "lease.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "protocol.h"

namespace ptzd {

void HolderLease::Renewed(int64_t sentUs) {
    // With the defaults, a renewal sent at 10,000,000 µs holds until 10,000,000 + (2400 − 400) ×
    // 1000 = 12,000,000 µs.
    const int64_t until = sentUs + static_cast<int64_t>(times_.leaseMs - times_.marginMs) * 1000;
    // max keeps a renewal that was sent earlier, but reported later, from pulling the deadline
    // back.
    deadlineUs_ = std::max(deadlineUs_, until);
}

void InstanceWatch::Observe(const std::vector<InstanceBeat>& instances, int64_t nowUs) {
    std::map<int64_t, Seen> next;
    for (const InstanceBeat& i : instances) {
        auto it = seen_.find(i.id);
        // An unchanged beat keeps the time it was first seen, and its balanced flag; a new or
        // changed beat restarts the clock at nowUs. Ids missing from `instances` are forgotten.
        if (it != seen_.end() && it->second.beat == i.beat) {
            next[i.id] = it->second;
        } else {
            next[i.id] = Seen{i.beat, i.leaseMs, nowUs, i.balanced};
        }
        next[i.id].leaseMs = i.leaseMs;
    }
    seen_.swap(next);
}

std::map<int64_t, int64_t> InstanceWatch::Dead(int64_t nowUs) const {
    std::map<int64_t, int64_t> dead;
    for (const auto& s : seen_) {
        // With a lease of 2400 ms and a beat first seen at 5,000,000 µs, the holder is dead from
        // 7,400,000 µs on.
        if (nowUs - s.second.sinceUs >= static_cast<int64_t>(s.second.leaseMs) * 1000)
            dead[s.first] = s.second.beat;
    }
    return dead;
}

std::vector<int64_t> InstanceWatch::Live(int64_t nowUs) const {
    std::vector<int64_t> live;
    const auto dead = Dead(nowUs);
    for (const auto& s : seen_)
        if (dead.count(s.first) == 0 && s.second.balanced) live.push_back(s.first);
    return live;
}

std::vector<InstanceBeat> ParseInstances(const std::string& text) {
    std::vector<InstanceBeat> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        InstanceBeat b;
        int balanced = 1;
        // "3:17:2400" gives id 3, beat 17, lease 2400 ms, balanced; an item with fewer than three
        // numbers is skipped.
        if (sscanf(item.c_str(), "%lld:%lld:%d:%d", reinterpret_cast<long long*>(&b.id),
                   reinterpret_cast<long long*>(&b.beat), &b.leaseMs, &balanced) >= 3) {
            b.balanced = balanced != 0;
            out.push_back(b);
        }
    }
    return out;
}

std::string InstancesSql() {
    return "string_agg(id || ':' || beat || ':' || leaseMs || ':' || balanced::int, ',' ORDER BY "
           "id)";
}

std::string RegisterSql(const std::string& nameLiteral, int leaseMs, bool balanced) {
    // The beat starts at 1.
    return "INSERT INTO ptz_instance (name, beat, leaseMs, balanced) VALUES (" + nameLiteral +
           ", 1, " + std::to_string(leaseMs) + ", " + (balanced ? "true" : "false") +
           ") RETURNING id;";
}

std::string RemoveDeadSql(const std::map<int64_t, int64_t>& dead) {
    // An empty map yields "", so there is nothing to run.
    if (dead.empty()) return "";
    std::string which;
    for (const auto& d : dead)
        which += std::string(which.empty() ? "" : " OR ") + "(id = " + std::to_string(d.first) +
                 " AND beat = " + std::to_string(d.second) + ")";
    // The run a removed holder had taken ended with it.
    return "UPDATE camera_request SET state = 'failed', result = 'its owner stopped during the "
           "run', updated = clock_timestamp() WHERE state = 'running' AND instance IN (SELECT id "
           "FROM ptz_instance WHERE " +
           which + ");\nDELETE FROM ptz_instance WHERE " + which + ";\nSELECT pg_notify('" +
           kOwnerChannel + "', '');\n";
}

std::string LeaveSql(int64_t id) {
    return "DELETE FROM ptz_instance WHERE id = " + std::to_string(id) + ";\nSELECT pg_notify('" +
           kOwnerChannel + "', '');";
}

}  // namespace ptzd
