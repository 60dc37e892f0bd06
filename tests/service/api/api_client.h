// A client of ptzpatrold's HTTP API for the tests: every reply checked
// against the OpenAPI document the service serves, and the event stream read
// by curl, each event checked too.
#ifndef TESTS_SERVICE_API_API_CLIENT_H
#define TESTS_SERVICE_API_API_CLIENT_H

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "service/api/request_body.h"
#include "tool_util.h"

namespace apitest {

using namespace tooltest;

// A client of one service that checks every reply against its document.
class Api {
public:
    explicit Api(const std::string& address, const std::string& token = "") {
        const size_t colon = address.rfind(':');
        client_ = std::make_unique<httplib::Client>(address.substr(0, colon),
                                                    std::stoi(address.substr(colon + 1)));
        client_->set_read_timeout(20, 0);
        if (!token.empty()) headers_ = {{"Authorization", "Bearer " + token}};
        const auto res = client_->Get("/api/v1/openapi.json", headers_);
        document_ = json::parse(res ? res->body : "", nullptr, false);
    }

    // The reply of METHOD PATH (with a body of `type`), checked.
    httplib::Response Call(const std::string& method, const std::string& path,
                           const std::string& body = "",
                           const std::string& type = "application/json",
                           httplib::Headers more = {}) {
        httplib::Request req;
        req.method = method;
        req.path = path;
        req.headers = headers_;
        req.headers.insert(more.begin(), more.end());
        if (method != "GET") {
            req.body = body;
            req.set_header("Content-Type", type);
        }
        const auto res = client_->send(req);
        EXPECT_TRUE(res) << method << " " << path;
        if (!res) return {};
        Check(method, path, *res);
        return *res;
    }
    // The JSON reply of a call that must answer `status`.
    json Json(const std::string& method, const std::string& path, const std::string& body,
              int status) {
        const httplib::Response res = Call(method, path, body);
        EXPECT_EQ(res.status, status) << method << " " << path << ": " << res.body;
        return json::parse(res.body, nullptr, false);
    }
    const json& Document() const { return document_; }
    std::set<std::string> called;  // operation ids

private:
    // The document's operation for the reply: its schema of the status (or
    // the default) must accept the body.
    void Check(const std::string& method, const std::string& path, const httplib::Response& res) {
        SCOPED_TRACE(method + " " + path + " -> " + std::to_string(res.status) + ": " +
                     res.body.substr(0, 300));
        json responses = {
            {"default",
             {{"content",
               {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Error"}}}}}}}}}};
        for (const auto& p : document_["paths"].items()) {
            const std::regex pattern(
                std::regex_replace(p.key(), std::regex("\\{[^}]+\\}"), "[^/]+"));
            std::string m = method;
            for (char& c : m) c = static_cast<char>(tolower(c));
            if (!std::regex_match(path, pattern) || !p.value().contains(m)) continue;
            responses = p.value()[m]["responses"];
            if (res.status < 400) called.insert(p.value()[m]["operationId"].get<std::string>());
        }
        const std::string status = std::to_string(res.status);
        ASSERT_TRUE(responses.contains(status) ||
                    (res.status >= 400 && responses.contains("default")));
        const json& reply = responses.contains(status) ? responses[status] : responses["default"];
        if (!reply.contains("content")) {
            EXPECT_EQ(res.body, "");
            return;
        }
        const std::string type = reply["content"].begin().key();
        EXPECT_EQ(res.get_header_value("Content-Type").rfind(type, 0), 0u) << type;
        if (type != "application/json") return;
        std::string error;
        EXPECT_TRUE(
            ptzd::SchemaAccepts(ptzd::JsonSchemaOf(document_, reply["content"][type]["schema"]),
                                json::parse(res.body, nullptr, false), &error))
            << error;
    }

    std::unique_ptr<httplib::Client> client_;
    httplib::Headers headers_;
    json document_;
};

// The event stream, read by curl; Next: the next event of `type` ("" any) that `ok` accepts.
// The data of every event read must meet the schema the document names for its type.
struct Events : Process {
    Events(const std::string& address, const json& doc, const std::string& lastId = "")
        : Process({"curl", "-sN", "-H", "Last-Event-ID: " + lastId,
                   "http://" + address + "/api/v1/events"},
                  kOut),
          document(doc) {
        EXPECT_EQ(ReadLine(5s), "retry: 1000");
    }
    void Check(const std::string& event, const json& data) {
        const json& schemas = document["paths"]["/api/v1/events"]["get"]["responses"]["200"]
                                      ["content"]["text/event-stream"]["x-events"];
        ASSERT_TRUE(schemas.contains(event)) << event;
        std::string error;
        EXPECT_TRUE(ptzd::SchemaAccepts(ptzd::JsonSchemaOf(document, schemas[event]), data, &error))
            << event << ": " << data.dump() << ": " << error;
    }
    json Next(const std::string& type, const std::function<bool(const json&)>& ok = {}) {
        std::string event;
        for (std::string line; Running() || !line.empty();) {
            line = ReadLine(10s);
            if (line.empty() && !Running()) break;
            if (line.rfind("id: ", 0) == 0) lastId = line.substr(4);
            if (line.rfind("event: ", 0) == 0) event = line.substr(7);
            if (line.rfind("data: ", 0) != 0 || (!type.empty() && event != type)) continue;
            const json data = json::parse(line.substr(6), nullptr, false);
            Check(event, data);
            if (!ok || ok(data)) return data;
        }
        ADD_FAILURE() << "no " << type << " event";
        return nullptr;
    }
    std::string lastId;
    const json document;
};

// The cameras added, changed and removed through the API on `api`'s service,
// which has no key (camera_edit_test.cpp); `port`: the simulator's.
void CameraEditsWithoutAKey(Api& api, int port);
// Webhook events, event actions and preset data on camera 1 (events_api_test.cpp).
void EventRoutes(Api& api);

}  // namespace apitest

#endif  // TESTS_SERVICE_API_API_CLIENT_H
