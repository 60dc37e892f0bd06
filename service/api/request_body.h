// The OpenAPI document of the HTTP API (openapi.json, compiled into the
// binary), and request bodies read against the schemas it carries: one source
// for the document, the checks and the tests.
//
// A body is read in two passes over its schema: first its structure (JSON
// at all, types, required and unknown fields: 400), then its values (ranges,
// choices, patterns: 422). Its size is bounded before it is read (64 KiB: 413).
#ifndef SERVICE_API_REQUEST_BODY_H
#define SERVICE_API_REQUEST_BODY_H

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace ptzd {

constexpr size_t kBodyMaxBytes = 64 * 1024;

// The document as text, and parsed.
const std::string& OpenApiText();
const nlohmann::json& OpenApiDocument();

// An OpenAPI schema as a JSON Schema a validator reads: references to
// #/components/schemas of `document` put in place, "nullable" as a type of
// null. `values` false: without the keywords that judge values (minimum,
// maximum, enum, pattern, lengths, item counts).
nlohmann::json JsonSchemaOf(const nlohmann::json& document, const nlohmann::json& schema,
                            bool values = true);

// Whether `value` meets `jsonSchema` (a JsonSchemaOf); else *error says where
// and why, on one line.
bool SchemaAccepts(const nlohmann::json& jsonSchema, const nlohmann::json& value,
                   std::string* error);

// Why `value` does not meet `jsonSchema` (a JsonSchemaOf), in words a person
// acts on: the field, what was given, what is allowed ("seconds must be 1 to
// 86400, got 0"), from the schema's ranges, choices and its x-what (what a
// value is), x-unit and x-noun (what one item or body is called) words; ""
// when it finds nothing to say. `values` false: of the structure only
// (types, required and unknown fields). body_errors.cpp.
std::string ExplainRefusal(const nlohmann::json& jsonSchema, const nlohmann::json& value,
                           bool values);

class RequestBodies {
public:
    // The request schemas of `document`'s components (those ending in "Body").
    explicit RequestBodies(const nlohmann::json& document);
    ~RequestBodies();

    struct Result {
        int status = 0;  // 0 read; else the error reply's status
        std::string error;
        nlohmann::json value;
    };
    // Reads `body` (of `contentType`) against schema `name`. An empty body
    // reads as {} (then judged like any other).
    Result Read(const std::string& name, const std::string& body,
                const std::string& contentType) const;

private:
    struct Compiled;
    std::map<std::string, std::unique_ptr<Compiled>> schemas_;
};

}  // namespace ptzd

#endif  // SERVICE_API_REQUEST_BODY_H
