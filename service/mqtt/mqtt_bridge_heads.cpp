// ptzpatrold on MQTT: the head topic, every change of the head in order,
// named, with the preset's data when settled (see mqtt_bridge.h).
#include <ctime>

#include "hostlib/camera/head_board.h"
#include "hostlib/db/database_config.h"
#include "mqtt_bridge.h"
#include "service/core/event_setup.h"
#include "service/core/service_log.h"

namespace ptzd {
namespace mqtt {

using nlohmann::json;

namespace {

// A run's move with no head reported is taken as settled after this long.
constexpr int64_t kAssumedTravelUs = 1000 * 1000;

json Raw(const char* state, int preset, int64_t sinceWallUs) {
    return HeadJson(state, preset, "",
                    sinceWallUs > 0 ? LocalIso(static_cast<time_t>(sinceWallUs / 1000000)) : "");
}

void Push(std::deque<json>& heads, json head) {
    if (heads.size() >= Bridge::kMaxHeads) heads.pop_front();
    heads.push_back(std::move(head));
}

}  // namespace

// mu_ held: the head's changes since the last call, queued. From the head
// board when it knows the head; else from the run's moves (moving from a
// move, settled a moment later at its preset).
void Bridge::Track(int camId, Camera& c, int64_t nowUs) {
    const onvif::HeadReport board = onvif::HeadBoard::Get().Read(camId);
    if (board.state != onvif::HeadState::kUnknown || board.changes != 0) {
        if (c.boardSeen && board.changes == c.boardChanges) return;
        // Changes missed since the last read: the count moved by more than one.
        const bool missed = c.boardSeen && board.changes - c.boardChanges > 1;
        const json last = c.heads.empty() ? c.head : c.heads.back();
        c.boardSeen = true;
        c.boardChanges = board.changes;
        for (json& h : HeadSteps(Raw(onvif::HeadStateName(board.state), board.preset, board.sinceWallUs),
                                 missed, last))
            Push(c.heads, std::move(h));
        return;
    }
    // The run's moves: read again only from a new status (this runs for every
    // camera ten times a second).
    if (c.seq == c.trackedSeq && c.moveUs == 0) return;
    c.trackedSeq = c.seq;
    const auto run = c.status.find("run");
    const bool known = run != c.status.end() && run->is_object();
    const int moves = known ? run->value("moves", 0) : 0, position = known ? run->value("position", 0) : 0;
    if (c.moves >= 0 && moves != c.moves && position > 0) {
        c.moveUs = nowUs;
        Push(c.heads, Raw("moving", position, time(nullptr) * 1000000LL));
    } else if (c.moveUs != 0 && nowUs - c.moveUs >= kAssumedTravelUs) {
        c.moveUs = 0;
        Push(c.heads, Raw("settled", position, time(nullptr) * 1000000LL));
    }
    c.moves = moves;
}

// The head with its preset's name (as the camera's patrols name it) and,
// settled, the preset's data as stored now ("data": null otherwise).
json Bridge::Named(int camId, const json& head) {
    json named = head;
    named["data"] = nullptr;
    if (!head["preset"].is_number_integer()) return named;
    const std::pair<int, int> key{camId, head["preset"].get<int>()};
    auto it = presets_.find(key);
    if (it == presets_.end()) {
        LoadPresets(std::to_string(camId));
        it = presets_.find(key);
        if (it == presets_.end() && presets_.size() < kMaxMirror) it = presets_.emplace(key, "").first;
    }
    if (it != presets_.end() && !it->second.empty()) named["name"] = it->second;
    if (head.value("state", "") == "settled") {
        const std::optional<json> data = PresetData(key.first, key.second);
        if (data) named["data"] = *data;
    }
    return named;
}

// The names of the presets of cameras `ids` (a list of ids), added. A
// position several patrols name takes the name of the first patrol's first
// step, as the service's own records do.
void Bridge::LoadPresets(const std::string& ids) {
    std::vector<std::vector<std::string>> rows;
    if (HostDBQuery("SELECT p.camId AS cam, pp.position AS pos, pp.name AS name FROM patrol_preset pp "
                    "JOIN patrol p ON p.id = pp.patrolId WHERE p.camId IN (" + ids +
                        ") AND pp.name <> '' ORDER BY p.id, pp.sequence;",
                    {"cam", "pos", "name"}, &rows) != 0)
        return;
    for (const auto& r : rows)
        if (presets_.size() < kMaxMirror)
            presets_.emplace(std::make_pair(atoi(r[0].c_str()), atoi(r[1].c_str())), r[2]);
}

}  // namespace mqtt
}  // namespace ptzd
