// Why a body does not meet its schema, in words a person acts on: the
// field, what was given and what is allowed, all read from the schema (its
// ranges, choices and the x-what, x-unit and x-noun words the document
// gives), so that a change of the document keeps the words true.
#include <cmath>
#include <regex>

#include "request_body.h"

namespace ptzd {

namespace {

using nlohmann::json;

// Whether `v` nests at most `levels` deep (written out without deep recursion).
bool Shallow(const json& v, int levels) {
    if (!v.is_structured()) return true;
    if (levels == 0) return false;
    for (const json& child : v)
        if (!Shallow(child, levels - 1)) return false;
    return true;
}

// A value as the message shows it: JSON, at most 40 characters; a deep one
// only named (a body may nest thousands deep, more than a worker's stack
// would take to write out).
std::string Given(const json& value) {
    if (!Shallow(value, 3)) return value.is_array() ? "a list" : "an object";
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text;
}

std::string Number(const json& n) {
    return n.is_number_float() ? n.dump() : std::to_string(n.get<long long>());
}

// "a, b or c" of an enum's values (their text without quotes).
std::string Choices(const json& values, const char* last) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += i + 1 == values.size() ? last : ", ";
        out += values[i].is_string() ? values[i].get<std::string>() : values[i].dump();
    }
    return out;
}

bool IsType(const json& value, const std::string& type) {
    if (type == "integer")
        // A whole float (2.0) is an integer too; no cast, so 1e23 is judged safely.
        return value.is_number_integer() ||
               (value.is_number_float() && std::isfinite(value.get<double>()) &&
                std::trunc(value.get<double>()) == value.get<double>());
    if (type == "number") return value.is_number();
    if (type == "string") return value.is_string();
    if (type == "boolean") return value.is_boolean();
    if (type == "array") return value.is_array();
    if (type == "object") return value.is_object();
    return type == "null" && value.is_null();
}

const char* TypeWord(const std::string& type) {
    if (type == "integer" || type == "number") return "a number";
    if (type == "string") return "text";
    if (type == "boolean") return "true or false";
    if (type == "array") return "a list";
    if (type == "object") return "an object";
    return "null";
}

// "1 to 86400 seconds", "at least 0", "" of a schema's range.
std::string Range(const json& s) {
    const std::string unit = s.contains("x-unit") ? " " + s["x-unit"].get<std::string>() : "";
    const bool low = s.contains("minimum"), high = s.contains("maximum");
    if (low && high) return Number(s["minimum"]) + " to " + Number(s["maximum"]) + unit;
    if (low) return "at least " + Number(s["minimum"]) + unit;
    if (high) return "at most " + Number(s["maximum"]) + unit;
    return "";
}

// What a schema takes: "a number (a patrol id)", "one of on, off", ...
std::string Takes(const json& s, bool withRange) {
    if (s.contains("enum")) return "one of " + Choices(s["enum"], ", ");
    std::string out;
    if (s.contains("type")) {
        const json& t = s["type"];
        out = TypeWord(t.is_array() ? t[0].get<std::string>() : t.get<std::string>());
    }
    if (s.contains("x-what")) out += (out.empty() ? "" : " ") + ("(" + s["x-what"].get<std::string>() + ")");
    const std::string range = withRange ? Range(s) : "";
    // Ranges that are only the width of the type say nothing.
    if (!range.empty() && s.value("maximum", 0LL) < 2147483647LL) out += ", " + range;
    return out;
}

// Where in the body: "seconds", "presets[2].position"; the body itself when empty.
std::string Field(const std::string& path) { return path.empty() ? "the body" : path; }

std::string Prefix(const std::string& path) { return path.empty() ? "" : path + ": "; }

struct Explainer {
    bool values;  // judge values too (ranges, choices, patterns, lengths, counts)

    std::string Type(const json& s, const json& v, const std::string& path) const {
        if (!s.contains("type")) return "";
        const json types = s["type"].is_array() ? s["type"] : json::array({s["type"]});
        for (const json& t : types)
            if (IsType(v, t.get<std::string>())) return "";
        const std::string first = types[0].get<std::string>();
        if (first == "integer" && v.is_number())
            return Field(path) + " must be a whole number, got " + Given(v);
        if (path.empty() && first == "object") return "the body must be a JSON object, got " + Given(v);
        return Field(path) + " must be " + Takes(s, false) + ", got " + Given(v);
    }

    std::string Scalar(const json& s, const json& v, const std::string& path,
                       const std::string& list) const {
        if (s.contains("enum") && std::find(s["enum"].begin(), s["enum"].end(), v) == s["enum"].end()) {
            if (!list.empty() && s.contains("x-noun"))
                return list + ": " + Given(v) + " is not a " + s["x-noun"].get<std::string>() + " (" +
                       Choices(s["enum"], " or ") + ")";
            return Field(path) + " must be one of " + Choices(s["enum"], ", ") + ", got " + Given(v);
        }
        if (v.is_number() && ((s.contains("minimum") && v < s["minimum"]) ||
                              (s.contains("maximum") && v > s["maximum"])))
            return Field(path) + " must be " + Range(s) + ", got " + Given(v);
        if (!v.is_string()) return "";
        const std::string text = v.get<std::string>();
        size_t chars = 0;  // code points, as the validator counts them
        for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
        // The pattern first (its words say more), but not over text longer than allowed.
        const bool tooLong = s.contains("maxLength") && chars > s["maxLength"].get<size_t>();
        if (s.contains("pattern") && !tooLong &&
            !std::regex_search(text, std::regex(s["pattern"].get<std::string>()))) {
            const bool plain = !text.empty() && text.find_first_of(" \t\"") == std::string::npos &&
                               text.size() <= 40;
            return Prefix(path) + (plain ? text : Given(v)) + " is not " +
                   (s.contains("x-what") ? s["x-what"].get<std::string>()
                                         : "of the form " + s["pattern"].get<std::string>());
        }
        if (s.contains("minLength") && chars < s["minLength"].get<size_t>())
            return s["minLength"] == 1 ? Field(path) + " must not be empty"
                                       : Field(path) + " must be at least " + s["minLength"].dump() +
                                             " characters, got " + std::to_string(chars);
        if (tooLong)
            return Field(path) + " must be at most " + s["maxLength"].dump() + " characters, got " +
                   std::to_string(chars);
        return "";
    }

    std::string List(const json& s, const json& v, const std::string& path, const json& owner) const {
        const json items = s.value("items", json::object());
        const std::string noun = items.value("x-noun", "");
        const size_t n = v.size();
        if (!values) return Items(items, v, path, s);
        if (s.contains("minItems") && n < s["minItems"].get<size_t>()) {
            const size_t least = s["minItems"].get<size_t>();
            if (!noun.empty() && owner.contains("x-noun"))
                return Prefix(path) + "a " + owner["x-noun"].get<std::string>() + " needs at least " +
                       (least == 1 ? "one " + noun : std::to_string(least) + " " + noun + "s");
            return Field(path) + " needs at least " + std::to_string(least) + " items, got " +
                   std::to_string(n);
        }
        if (s.contains("maxItems") && n > s["maxItems"].get<size_t>())
            return Prefix(path) + "at most " + s["maxItems"].dump() + " " +
                   (noun.empty() ? "items" : noun + "s") + ", got " + std::to_string(n);
        if (s.value("uniqueItems", false))
            for (size_t i = 0; i < n; ++i)
                for (size_t j = i + 1; j < n; ++j)
                    if (v[i] == v[j]) return Prefix(path) + Given(v[i]) + " is given twice";
        return Items(items, v, path, s);
    }

    std::string Items(const json& items, const json& v, const std::string& path, const json& s) const {
        for (size_t i = 0; i < v.size(); ++i) {
            const std::string why =
                Explain(items, v[i], path + "[" + std::to_string(i) + "]", path, s);
            if (!why.empty()) return why;
        }
        return "";
    }

    std::string Object(const json& s, const json& v, const std::string& path) const {
        const json properties = s.value("properties", json::object());
        if (s.contains("additionalProperties") && s["additionalProperties"] == false)
            for (const auto& item : v.items())
                if (!properties.contains(item.key())) {
                    std::string allowed;
                    for (const auto& p : properties.items())
                        allowed += (allowed.empty() ? "" : ", ") + p.key();
                    return Prefix(path) + "unknown field " + json(item.key()).dump() +
                           (allowed.empty() ? " (it takes none)" : " (allowed: " + allowed + ")");
                }
        for (const json& name : s.value("required", json::array()))
            if (!v.contains(name.get<std::string>())) {
                const std::string takes = Takes(properties.value(name.get<std::string>(), json::object()), true);
                return Prefix(path) + "missing field " + name.dump() + (takes.empty() ? "" : " (" + takes + ")");
            }
        for (const auto& p : properties.items())
            if (v.contains(p.key())) {
                const std::string why =
                    Explain(p.value(), v[p.key()], (path.empty() ? "" : path + ".") + p.key(), "", s);
                if (!why.empty()) return why;
            }
        return "";
    }

    // The first thing of `v` that `s` refuses, or "" (then the validator's words stand).
    std::string Explain(const json& s, const json& v, const std::string& path, const std::string& list,
                        const json& owner) const {
        if (!s.is_object()) return "";
        std::string why = Type(s, v, path);
        if (why.empty() && values) why = Scalar(s, v, path, list);
        if (why.empty() && v.is_array()) why = List(s, v, path, owner);
        if (why.empty() && v.is_object()) why = Object(s, v, path);
        return why;
    }
};

}  // namespace

std::string ExplainRefusal(const json& jsonSchema, const json& value, bool values) {
    try {
        return Explainer{values}.Explain(jsonSchema, value, "", "", json::object());
    } catch (const std::exception&) {
        return "";  // a schema of a form not read here: the validator's words
    }
}

}  // namespace ptzd
