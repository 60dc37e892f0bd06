// Request bodies against the OpenAPI document's schemas (see request_body.h).
#include "request_body.h"

#define VALIJSON_USE_EXCEPTIONS 1
#include <set>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

extern const char kOpenApiJson[];  // openapi.json, embedded at build time

namespace ptzd {

namespace {

using nlohmann::json;

// What judges a value rather than the structure.
const std::set<std::string> kValueKeywords = {
    "minimum",   "maximum",   "exclusiveMinimum", "exclusiveMaximum", "enum",        "pattern",
    "minLength", "maxLength", "minItems",         "maxItems",         "uniqueItems", "multipleOf"};
// OpenAPI's own words, or words for people only.
const std::set<std::string> kDropped = {"nullable", "description", "format", "example"};

// Each nesting and each reference followed adds one to depth, so a cycle of $ref (A refers to B, B
// to A) ends in this throw after 32 steps instead of running out of stack.
json Convert(const json& document, const json& schema, bool values, int depth) {
    if (depth > 32) throw std::runtime_error("openapi.json: schemas nest too deep");
    // An array, such as the list under allOf, is converted element by element.
    if (schema.is_array()) {
        json out = json::array();
        for (const json& s : schema) out.push_back(Convert(document, s, values, depth + 1));
        return out;
    }
    // A scalar, such as a type name or a boolean, is returned as it is.
    if (!schema.is_object()) return schema;
    // The schema is replaced by its converted target, so any key beside $ref (nullable too) is not
    // kept.
    if (schema.contains("$ref")) {
        const std::string ref = schema["$ref"].get<std::string>();
        const std::string prefix = "#/components/schemas/";
        // Only local component references are followed: "#/components/schemas/MoveBody" looks up
        // "MoveBody", and at() throws when that name is absent.
        if (ref.compare(0, prefix.size(), prefix) != 0)
            throw std::runtime_error("openapi.json: unknown reference " + ref);
        return Convert(document,
                       document.at("components").at("schemas").at(ref.substr(prefix.size())),
                       values, depth + 1);
    }
    json out = json::object();
    for (const auto& item : schema.items()) {
        const std::string& key = item.key();
        // nullable is dropped from the output but still read from the source schema below.
        if (kDropped.count(key) != 0 || (!values && kValueKeywords.count(key) != 0)) continue;
        // The keys of properties are field names, not keywords, so only each field's schema is
        // converted.
        if (key == "properties") {
            out[key] = json::object();
            for (const auto& p : item.value().items())
                out[key][p.key()] = Convert(document, p.value(), values, depth + 1);
        } else if (key == "items" || key == "additionalProperties" || key == "allOf" ||
                   key == "anyOf" || key == "oneOf" || key == "not") {
            // These keywords hold a schema or an array of schemas, converted recursively.
            out[key] = Convert(document, item.value(), values, depth + 1);
        } else {
            // Everything else (type, required, x- words) is copied unchanged for the validator and
            // ExplainRefusal.
            out[key] = item.value();
        }
    }
    // Example: type "integer" becomes ["integer","null"] and enum ["a","b"] becomes
    // ["a","b",null], so null meets both; with values false the enum is already gone.
    if (schema.value("nullable", false)) {
        if (out.contains("type")) out["type"] = json::array({out["type"], "null"});
        if (out.contains("enum")) out["enum"].push_back(nullptr);
    }
    return out;
}

std::unique_ptr<valijson::Schema> Compile(const json& jsonSchema) {
    auto schema = std::make_unique<valijson::Schema>();
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft4);
    valijson::adapters::NlohmannJsonAdapter adapter(jsonSchema);
    parser.populateSchema(adapter, *schema);
    return schema;
}

// Whether `value` meets `schema`; else *error: the most specific failure.
bool Accepts(const valijson::Schema& schema, const json& value, std::string* error) {
    valijson::Validator validator;  // per call: it caches regular expressions
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(value);
    if (validator.validate(schema, target, &results)) return true;
    valijson::ValidationResults::Error e, best;
    // Drains every error and keeps the one with the longest context (the deepest path), so a
    // field's own failure beats the root's summary; on a tie the first stays.
    while (results.popError(e))
        if (best.description.empty() || e.context.size() > best.context.size()) best = e;
    std::string where = "body";
    // context[0] names the root, which "body" stands for; the deeper entries are appended as
    // valijson gives them.
    for (size_t i = 1; i < best.context.size(); ++i) where += best.context[i];
    if (error) *error = where + ": " + best.description;
    return false;
}

}  // namespace

struct RequestBodies::Compiled {
    json valuesSchema;  // the whole schema, for the words of a refusal
    std::unique_ptr<valijson::Schema> structure, values;
};

const std::string& OpenApiText() {
    // Built on first call; OpenApiText reads it as a NUL-terminated string.
    static const std::string text = kOpenApiJson;
    return text;
}

const json& OpenApiDocument() {
    // Parsed once, on first call; unparsable text throws there.
    static const json document = json::parse(OpenApiText());
    return document;
}

json JsonSchemaOf(const json& document, const json& schema, bool values) {
    return Convert(document, schema, values, 0);
}

bool SchemaAccepts(const json& jsonSchema, const json& value, std::string* error) {
    return Accepts(*Compile(jsonSchema), value, error);
}

// Both passes of every body schema are compiled here, so a bad schema throws at construction and
// Read never parses a schema.
RequestBodies::RequestBodies(const json& document) {
    for (const auto& s : document.at("components").at("schemas").items()) {
        const std::string& name = s.key();
        // The length check comes first because compare throws when its position lies beyond the
        // name.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, "Body") != 0) continue;
        auto compiled = std::make_unique<Compiled>();
        compiled->valuesSchema = JsonSchemaOf(document, s.value(), true);
        compiled->structure = Compile(JsonSchemaOf(document, s.value(), false));
        compiled->values = Compile(compiled->valuesSchema);
        schemas_[name] = std::move(compiled);
    }
}

RequestBodies::~RequestBodies() = default;

RequestBodies::Result RequestBodies::Read(const std::string& name, const std::string& body,
                                          const std::string& contentType) const {
    Result r;
    const auto it = schemas_.find(name);
    // An unknown name is the caller's error, not the client's, hence 500.
    if (it == schemas_.end()) return {500, "no schema " + name, nullptr};
    // Checked before parsing: a 70000-byte body gets 413 "the body is over 64 KiB".
    if (body.size() > kBodyMaxBytes)
        return {413, "the body is over " + std::to_string(kBodyMaxBytes / 1024) + " KiB", nullptr};
    // An empty body becomes {}, so required fields are still refused.
    if (body.empty()) {
        r.value = json::object();
    } else {
        // Only JSON: a cross-site form can send text/plain without asking.
        std::string type = contentType.substr(0, contentType.find(';'));
        type.erase(0, type.find_first_not_of(" \t"));
        // "Application/JSON ; charset=utf-8" becomes "application/json"; an all-blank or missing
        // type becomes "" and gets 415.
        type.erase(type.find_last_not_of(" \t") + 1);
        for (char& c : type) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (type != "application/json")
            return {415, "the body must be application/json, not '" + type + "'", nullptr};
        try {
            r.value = json::parse(body);
        } catch (const json::parse_error& e) {
            // parse_error is caught before json::exception, from which it derives.
            return {400, "the body is not JSON (at byte " + std::to_string(e.byte) + ")", nullptr};
        } catch (const json::exception&) {  // a number beyond a double's range
            return {400, "the body is not JSON (a number out of range)", nullptr};
        }
    }
    const Compiled& c = *it->second;
    // Values are judged only once the structure passes, so a body with both faults gets 400.
    if (!Accepts(*c.structure, r.value, &r.error))
        r.status = 400;
    else if (!Accepts(*c.values, r.value, &r.error))
        r.status = 422;
    if (r.status == 0) return r;
    // The validator's words stand only where the schema's own are not found.
    const std::string words = ExplainRefusal(c.valuesSchema, r.value, r.status == 422);
    if (!words.empty()) r.error = words;
    // A refused body's value is cleared so no caller uses it.
    r.value = nullptr;
    return r;
}

}  // namespace ptzd
