// The records of ptz_event, written and read (see events.h).
#include "events.h"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "hostlib/db/guard_schedule.h"

namespace ptzd {

namespace {

using nlohmann::json;

// Whether `j` is an object of kind `k`.
bool Of(const json& j, const char* k) {
    // Every record's "k" tag must be a string equal to k; a non-object, a missing tag or a
    // non-string tag gives false.
    if (!j.is_object()) return false;
    const auto it = j.find("k");
    return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == k;
}

// Field `key` of object `j` into *out when it is of the type; false else.
template <typename T>
bool Field(const json& j, const char* key, T* out) {
    // The type is checked before get, so get never throws. For an unsigned T only
    // is_number_unsigned passes, so a negative number is refused. On false, *out is not touched.
    const auto it = j.find(key);
    if (it == j.end()) return false;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else if constexpr (std::is_unsigned_v<T>) {
        if (!it->is_number_unsigned()) return false;
    } else {
        if (!it->is_number_integer()) return false;
    }
    *out = it->get<T>();
    return true;
}

// Field `key`, or none when it is null.
template <typename T>
bool NullOr(const json& j, const char* key, std::optional<T>* out) {
    // An explicit null resets *out. A missing key still fails through Field, so the key must be
    // present.
    const auto it = j.find(key);
    if (it != j.end() && it->is_null()) {
        out->reset();
        return true;
    }
    T value{};
    if (!Field(j, key, &value)) return false;
    *out = std::move(value);
    return true;
}

// Any type other than guard or direct is written as "none".
const char* TypeName(PATROL_EXEC_TYPE type) {
    return type == PATROL_EXEC_GUARD ? "guard" : type == PATROL_EXEC_DIRECT ? "direct" : "none";
}

bool ReadType(const json& j, const char* key, PATROL_EXEC_TYPE* type) {
    std::string name;
    if (!Field(j, key, &name)) return false;
    // Inverts TypeName; a name it never produces gives false and leaves *type as it was.
    for (PATROL_EXEC_TYPE t : {PATROL_EXEC_GUARD, PATROL_EXEC_DIRECT, PATROL_EXEC_NONE}) {
        if (name != TypeName(t)) continue;
        *type = t;
        return true;
    }
    return false;
}

}  // namespace

// running goes out as a boolean. outcome is null for PATROL_OUTCOME_NONE, else an object with the
// outcome's name, patrol and type, which ReadProgress expects back.
json ProgressToJson(const PATROL_RUN_PROGRESS& p) {
    return {
        {"running", p.running != 0},
        {"patrol", p.patrolId},
        {"type", TypeName(p.type)},
        {"count", p.presetCount},
        {"index", p.presetIndex},
        {"position", p.position},
        {"runMoves", p.runMoves},
        {"moves", p.moves},
        {"runs", p.runs},
        {"outcome", p.outcome == PATROL_OUTCOME_NONE ? json(nullptr)
                                                     : json{{"name", PatrolOutcomeName(p.outcome)},
                                                            {"patrol", p.outcomePatrolId},
                                                            {"type", TypeName(p.outcomeType)}}}};
}

// Starts from NoRun(). Every key ProgressToJson writes is required with its type, and "outcome"
// must be present even when null; one bad field rejects the whole record.
std::optional<PATROL_RUN_PROGRESS> ReadProgress(const json& j) {
    PATROL_RUN_PROGRESS p = NoRun();
    bool running = false;
    if (!j.is_object() || !Field(j, "running", &running) || !Field(j, "patrol", &p.patrolId) ||
        !ReadType(j, "type", &p.type) || !Field(j, "count", &p.presetCount) ||
        !Field(j, "index", &p.presetIndex) || !Field(j, "position", &p.position) ||
        !Field(j, "runMoves", &p.runMoves) || !Field(j, "moves", &p.moves) ||
        !Field(j, "runs", &p.runs) || !j.contains("outcome"))
        return std::nullopt;
    p.running = running ? 1 : 0;
    const json& o = j["outcome"];
    if (o.is_null()) return p;
    std::string name;
    if (!o.is_object() || !Field(o, "name", &name) || !Field(o, "patrol", &p.outcomePatrolId) ||
        !ReadType(o, "type", &p.outcomeType))
        return std::nullopt;
    // Looks for the outcome whose name matches among ENDED through MOVE_FAILED. If none matches,
    // outcome stays NONE and the record is rejected just below.
    for (int i = PATROL_OUTCOME_ENDED; i <= PATROL_OUTCOME_MOVE_FAILED; ++i)
        if (name == PatrolOutcomeName(i)) p.outcome = i;
    if (p.outcome == PATROL_OUTCOME_NONE) return std::nullopt;
    return p;
}

// Each record carries its kind under "k"; the matching Read function checks it through Of.
json ToJson(const RequestEvent& e) {
    return {{"k", "req"},         {"id", e.id},          {"cam", e.cam}, {"state", Name(e.state)},
            {"result", e.result}, {"outcome", e.outcome}};
}

json ToJson(const RunEvent& e) {
    return {{"k", "run"},
            {"cam", e.cam},
            {"req", e.req},
            {"progress", ProgressToJson(e.progress)},
            {"name", e.name}};
}

json ToJson(const CameraEvent& e) {
    return {{"k", "camera"}, {"cam", e.cam}, {"status", e.status}};
}

json ToJson(const GuardEvent& e) { return {{"k", "guard"}, {"cam", e.cam}, {"state", e.state}}; }

json ToJson(const HoldEvent& e) {
    // An absent until is written as null, which ReadHoldEvent reads back through NullOr as an
    // empty optional.
    return {{"k", "hold"}, {"cam", e.cam}, {"until", e.until ? json(*e.until) : json(nullptr)}};
}

json ToJson(const OwnerEvent& e) {
    return {{"k", "owner"}, {"cam", e.cam}, {"inst", e.inst ? json(*e.inst) : json(nullptr)}};
}

json ToJson(const ChangeEvent& e) {
    return {{"k", "change"}, {"kind", e.kind}, {"cam", e.cam}, {"id", e.id}, {"op", e.op}};
}

std::optional<RequestEvent> ReadRequestEvent(const json& j) {
    RequestEvent e;
    std::string state;
    if (!Of(j, "req") || !Field(j, "id", &e.id) || !Field(j, "cam", &e.cam) ||
        !Field(j, "state", &state) || !Field(j, "result", &e.result) ||
        !Field(j, "outcome", &e.outcome))
        return std::nullopt;
    // An unknown state spelling rejects the record, like a missing field does.
    const std::optional<RequestState> s = ParseRequestState(state);
    if (!s) return std::nullopt;
    e.state = *s;
    return e;
}

std::optional<RunEvent> ReadRunEvent(const json& j) {
    RunEvent e;
    if (!Of(j, "run") || !Field(j, "cam", &e.cam) || !Field(j, "req", &e.req) ||
        !Field(j, "name", &e.name) || !j.contains("progress"))
        return std::nullopt;
    const std::optional<PATROL_RUN_PROGRESS> p = ReadProgress(j["progress"]);
    if (!p) return std::nullopt;
    e.progress = *p;
    return e;
}

std::optional<CameraEvent> ReadCameraEvent(const json& j) {
    CameraEvent e;
    if (!Of(j, "camera") || !Field(j, "cam", &e.cam)) return std::nullopt;
    const auto it = j.find("status");
    // status may be an object or null and is copied whole, without checking its contents.
    if (it == j.end() || !(it->is_object() || it->is_null())) return std::nullopt;
    e.status = *it;
    return e;
}

std::optional<GuardEvent> ReadGuardEvent(const json& j) {
    GuardEvent e;
    if (!Of(j, "guard") || !Field(j, "cam", &e.cam) || !Field(j, "state", &e.state))
        return std::nullopt;
    return e;
}

std::optional<HoldEvent> ReadHoldEvent(const json& j) {
    HoldEvent e;
    if (!Of(j, "hold") || !Field(j, "cam", &e.cam) || !NullOr(j, "until", &e.until))
        return std::nullopt;
    return e;
}

std::optional<OwnerEvent> ReadOwnerEvent(const json& j) {
    OwnerEvent e;
    if (!Of(j, "owner") || !Field(j, "cam", &e.cam) || !NullOr(j, "inst", &e.inst))
        return std::nullopt;
    return e;
}

std::optional<ChangeEvent> ReadChangeEvent(const json& j) {
    ChangeEvent e;
    if (!Of(j, "change") || !Field(j, "kind", &e.kind) || !Field(j, "cam", &e.cam) ||
        !Field(j, "id", &e.id) || !Field(j, "op", &e.op))
        return std::nullopt;
    // Generic over the array types, so kChangeKinds and kChangeOps share one membership test.
    const auto among = [](const std::string& v, const auto& names) {
        return std::find(std::begin(names), std::end(names), v) != std::end(names);
    };
    // Rejects kinds and ops outside the fixed lists even when the fields are well-typed strings.
    if (!among(e.kind, kChangeKinds) || !among(e.op, kChangeOps)) return std::nullopt;
    return e;
}

// A head record as a camera's owner sends it: {"k": "head", "cam", "state", ...}.
static bool HeadRecord(const json& j) {
    // value("k", "") gives "" when the tag is missing. Only the integer cam and the string state
    // are checked; other fields pass unchecked.
    return j.is_object() && j.value("k", "") == "head" && j.contains("cam") &&
           j["cam"].is_number_integer() && j.contains("state") && j["state"].is_string();
}

// "k" is read only after one reader accepted the whole record, so it is a string here. A record
// that fails its reader gives "", e.g. {"k": "hold", "cam": 3} lacks until.
std::string EventKind(const json& j) {
    const bool read = ReadRequestEvent(j) || ReadRunEvent(j) || ReadCameraEvent(j) ||
                      ReadGuardEvent(j) || ReadHoldEvent(j) || ReadOwnerEvent(j) ||
                      ReadChangeEvent(j) || HeadRecord(j);
    return read ? j["k"].get<std::string>() : "";
}

nlohmann::json EntryToJson(const GuardScheduleEntry& e) {
    using nlohmann::json;
    static const char* const kDays[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    json days = json::array();
    // Bit d of days stands for kDays[d], with bit 0 as Monday; e.g. days 65 (bits 0 and 6) gives
    // ["mon", "sun"].
    for (int d = 0; d < 7; ++d)
        if (e.days & (1 << d)) days.push_back(kDays[d]);
    return {{"id", e.id},
            {"camera", e.camId},
            {"patrol", e.patrolId},
            {"mode", ScheduleModeText(e.mode)},
            {"days", days},
            {"from", ScheduleTimeText(e.startSecond)},
            {"to", ScheduleTimeText(e.endSecond)},
            {"repeat", e.repeatCount},
            {"pause", e.pauseMinutes},
            {"eventValid", e.eventValidSeconds}};
}

}  // namespace ptzd
