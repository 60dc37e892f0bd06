// Requests and notifications between the tool and the instances (protocol.h).
#include "protocol.h"

#include <unistd.h>

#include "hostlib/db/pg_session.h"

namespace ptzd {

bool IsFinalState(const std::string& state) {
    return state == "done" || state == "stopped" || state == "failed" || state == "refused" ||
           state == "expired";
}

std::string QueueRequestSql(const RequestRow& r) {
    const std::string cam = std::to_string(r.camId);
    return "INSERT INTO camera_request (camId, kind, patrolId, seconds, target, sender) VALUES (" +
           cam + ", " + PgSession::Literal(r.kind) + ", " + std::to_string(r.patrolId) + ", " +
           std::to_string(r.seconds) + ", " + std::to_string(r.target) + ", " +
           PgSession::Literal(r.sender) + ");\nSELECT pg_notify('" + kRequestChannel + "', '" + cam +
           "');\nSELECT currval(pg_get_serial_sequence('camera_request', 'id'));";
}

nlohmann::json RunProgressArray(const PATROL_RUN_PROGRESS& p) {
    return {p.running,  p.patrolId,        static_cast<int>(p.type),        p.presetCount,
            p.presetIndex, p.position,     p.runMoves,                      p.moves,
            p.runs,     p.outcome,         p.outcomePatrolId, static_cast<int>(p.outcomeType)};
}

PATROL_RUN_PROGRESS RunProgressFromArray(const nlohmann::json& a) {
    PATROL_RUN_PROGRESS p = NoRun();
    if (!a.is_array() || a.size() < 12) return p;
    for (const auto& v : a)
        if (!v.is_number_integer()) return p;
    p.running = a[0].get<int>();
    p.patrolId = a[1].get<int>();
    const int type = a[2].get<int>();
    p.type = type == PATROL_EXEC_GUARD || type == PATROL_EXEC_DIRECT ? static_cast<PATROL_EXEC_TYPE>(type)
                                                                     : PATROL_EXEC_NONE;
    p.presetCount = a[3].get<int>();
    p.presetIndex = a[4].get<int>();
    p.position = a[5].get<int>();
    p.runMoves = a[6].get<int>();
    p.moves = a[7].get<unsigned int>();
    p.runs = a[8].get<unsigned int>();
    p.outcome = a[9].get<int>();
    p.outcomePatrolId = a[10].get<int>();
    const int outcomeType = a[11].get<int>();
    p.outcomeType = outcomeType == PATROL_EXEC_GUARD || outcomeType == PATROL_EXEC_DIRECT
                        ? static_cast<PATROL_EXEC_TYPE>(outcomeType)
                        : PATROL_EXEC_NONE;
    return p;
}

std::string IsoSql(const std::string& expr) {
    return "to_char(" + expr + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";
}

std::string ProcessName() {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::string(host) + ":" + std::to_string(getpid());
}

}  // namespace ptzd
