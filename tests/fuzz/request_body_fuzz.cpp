// Fuzz target: a body of the HTTP API read against one request schema of
// the OpenAPI document (the first byte picks the schema and, with its top
// bit, a Content-Type other than JSON). Never a crash; every refusal has its
// status and a reason; every body accepted holds what the handlers take
// from it without further checks (integers of the range they read, the
// strings and lists they walk).
#include <climits>
#include <cstdint>
#include <string>

#include "fuzz.h"
#include "service/api/request_body.h"

namespace {

using nlohmann::json;

bool IntIn(const json& v, long long low, long long high) {
    return v.is_number_integer() && v.get<long long>() >= low && v.get<long long>() <= high;
}

bool Optional(const json& body, const char* key, long long low, long long high) {
    return !body.contains(key) || IntIn(body[key], low, high);
}

// What the handlers of each body take for granted once it is accepted.
bool Usable(const std::string& name, const json& b) {
    if (!b.is_object()) return false;
    if (name == "RunBody") return IntIn(b["patrol"], 1, INT_MAX);
    if (name == "HoldBody") return IntIn(b["seconds"], 1, 86400);
    if (name == "EmptyBody") return b.empty();
    if (name == "PatrolBody") {
        if (!b["name"].is_string() || !IntIn(b["stay"], 0, 2147) || !b["presets"].is_array())
            return false;
        for (const json& p : b["presets"])
            if (!IntIn(p["position"], INT_MIN, INT_MAX) ||
                !(!p.contains("name") || p["name"].is_string()))
                return false;
        return true;
    }
    // EntryBody
    if (!IntIn(b["patrol"], 1, INT_MAX) || !b["mode"].is_string() ||
        !Optional(b, "repeat", 0, INT_MAX) || !Optional(b, "pause", 0, 35) ||
        !Optional(b, "eventValid", 0, 2147))
        return false;
    for (const char* time : {"from", "to"})
        if (b.contains(time) && !b[time].is_string()) return false;
    if (!b.contains("days")) return true;
    if (!b["days"].is_array() || b["days"].empty()) return false;
    for (const json& d : b["days"])
        if (!d.is_string()) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ptzd::RequestBodies bodies(ptzd::OpenApiDocument());
    static const char* const names[] = {"PatrolBody", "EntryBody", "RunBody", "HoldBody",
                                        "EmptyBody"};
    if (size == 0) return 0;
    const std::string name = names[(data[0] & 0x7f) % 5];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const ptzd::RequestBodies::Result r =
        bodies.Read(name, body, data[0] & 0x80 ? "text/plain" : "application/json; charset=utf-8");
    Check(r.status == 0 || r.status == 400 || r.status == 413 || r.status == 415 ||
          r.status == 422);
    Check((r.status == 0) == r.error.empty());
    Check(r.status != 0 || Usable(name, r.value));
    Check(r.status != 415 || (!body.empty() && (data[0] & 0x80) != 0));
    return 0;
}
