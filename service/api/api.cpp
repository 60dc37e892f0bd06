// The HTTP API's routes, error replies and the service's own endpoints (see api.h).
#include "api.h"

#include <httplib.h>
#include <syslog.h>

#include <regex>

#include "events_feed.h"
#include "http_server.h"
#include "hostlib/db/database_config.h"
#include "service/core/metrics.h"
#include "protocol/change.h"
#include "protocol/protocol.h"
#include "protocol/words.h"
#include "request_body.h"
#include "service/core/service.h"

namespace ptzd {

using nlohmann::json;

// Without the console's sources linked in, GET / says so.
__attribute__((weak)) void ServeStatic(httplib::Server& server) {
    // Declared weak, so the console's own ServeStatic takes the place of this one when its sources
    // are linked in.
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ptzpatrold: this build has no console; the API is under /api/v1/\n",
                        "text/plain; charset=utf-8");
    });
}

namespace api {

int PathId(const httplib::Request& req, int index) {
    // A missing capture reads as empty and so fails the checks below.
    const std::string text =
        req.matches.size() > static_cast<size_t>(index) ? req.matches[index].str() : "";
    // Rejects an empty part, more than 10 characters, anything but digits, and a leading zero, so
    // "0" and "007" fail too. The length test before stoll keeps stoll from overflowing, and the
    // stoll test refuses 2147483648 and above so stoi fits an int. The message shows at most 32
    // characters of the text.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos || text[0] == '0' ||
        std::stoll(text) > 2147483647)
        throw ApiError(400, "'" + text.substr(0, 32) + "' is not an id (a positive integer)");
    return std::stoi(text);
}

json Body(const ApiContext& context, const httplib::Request& req, const char* name) {
    RequestBodies::Result r =
        context.bodies.Read(name, req.body, req.get_header_value("Content-Type"));
    // A non-zero status means the body reader's error reply, and no body is returned.
    if (r.status != 0) throw ApiError(r.status, r.error);
    return std::move(r.value);
}

void Reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // error_handler_t::replace puts replacement characters in place of invalid UTF-8, so bad bytes
    // in a text do not make dump throw.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

ApiError DatabaseFailure(const std::string& what) {
    TheMetrics().DatabaseError();
    std::string where, error;
    // HostDBCheck tells a database out of reach (503, with where and why) from a statement that
    // failed on a reachable one (500); each call counts one database error.
    if (HostDBCheck(&where, &error) != 0)
        return ApiError(503, "the database cannot be reached (" + where + "): " + error);
    return ApiError(500, what + " failed in the database");
}

void DatabaseFailed(const std::string& what) { throw DatabaseFailure(what); }

void NotifyChange(const ChangeEvent& change) {
    // Best effort: every instance's digest poll finds the change anyway.
    if (!ptzd::NotifyChange(change)) TheMetrics().DatabaseError();
}

}  // namespace api

namespace {

const char* ReasonOf(int status) {
    switch (status) {
        case 400:
            return "a bad request";
        case 401:
            return "a token is needed";
        case 403:
            return "not allowed";
        case 404:
            return "no such path";
        case 405:
            return "not allowed on this path";
        case 413:
            return "the body is over 64 KiB";
        case 414:
            return "the path is too long";
        default:
            return "the request failed";
    }
}

// The methods path `path` takes by the OpenAPI document ("GET, HEAD, POST"),
// or "" when the document has no such path.
std::string AllowedMethods(const std::string& path) {
    // Built once, on the first call, from the OpenAPI document's paths. Each entry pairs a path
    // pattern with its methods in the order get, post, put, delete, and GET brings HEAD with it.
    static const std::vector<std::pair<std::regex, std::string>> table = [] {
        std::vector<std::pair<std::regex, std::string>> out;
        for (const auto& p : OpenApiDocument().at("paths").items()) {
            std::string allow;
            for (const char* m : {"get", "post", "put", "delete"}) {
                if (!p.value().contains(m)) continue;
                std::string upper = m;
                for (char& c : upper) c = static_cast<char>(toupper(c));
                allow += (allow.empty() ? "" : ", ") + upper + (upper == "GET" ? ", HEAD" : "");
            }
            // Each {param} becomes [^/]+, so "/api/v1/cameras/{id}" matches "/api/v1/cameras/7"
            // but not "/api/v1/cameras/7/presets".
            out.emplace_back(std::regex(std::regex_replace(p.key(), std::regex(R"(\{[^}]+\})"),
                                                           "[^/]+")),
                             allow);
        }
        return out;
    }();
    // The first entry in the document's order whose pattern matches the whole path gives the
    // answer.
    for (const auto& entry : table)
        if (std::regex_match(path, entry.first)) return entry.second;
    return "";
}

void ServeService(httplib::Server& server, ApiContext& context) {
    server.Get("/healthz", [&context](const httplib::Request&, httplib::Response& res) {
        const Ownership::Info own = context.service.OwnershipInfo();
        // The instance counts as in the database when it has a non-zero id and no error; being
        // healthy needs the lease as well, else the reply is 503.
        const bool database = own.id != 0 && own.error.empty();
        const bool ok = database && own.leased;
        api::Reply(res, ok ? 200 : 503,
                   {{"status", ok ? "ok" : "unavailable"},
                    {"instance", own.id},
                    {"leased", own.leased},
                    {"database", database}});
    });
    server.Get("/metrics", [&context](const httplib::Request&, httplib::Response& res) {
        // The Prometheus text, given what OwnershipInfo reports as owned.
        res.set_content(TheMetrics().Text(context.service.OwnershipInfo().owned),
                        "text/plain; version=0.0.4; charset=utf-8");
    });
    // The service's clock: every time it shows is in this zone.
    server.Get("/api/v1/clock", [](const httplib::Request&, httplib::Response& res) {
        api::Reply(res, 200, ZoneJson(time(nullptr)));
    });
    server.Get("/api/v1/openapi.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(OpenApiText(), "application/json");
    });
}

}  // namespace

void ServeApi(httplib::Server& server, ApiContext& context) {
    ServeService(server, context);
    api::ServeCameras(server, context);
    api::ServeRequests(server, context);
    api::ServePatrols(server, context);
    api::ServeSchedules(server, context);
    api::ServeCameraEdits(server, context);
    api::ServeHead(server, context);
    api::ServeEvents(server, context);
    api::ServeHistory(server);
    api::ServeLive(server, context);
    // This is the event stream's overload on context.feed, ptzd::ServeEvents, not api::ServeEvents
    // registered above.
    ServeEvents(server, context.feed);
    ServeStatic(server);
    // Bodies over kBodyMaxBytes are refused by httplib with 413 before any route runs; the error
    // handler below words that reply.
    server.set_payload_max_length(kBodyMaxBytes);
    // A request a route marked (api::Audit) is recorded once answered.
    server.set_post_routing_handler(
        [&context](const httplib::Request&, httplib::Response& res) {
            // Runs after every routed request with the reply's status and body, and FinishAudit
            // gets the request's actor from RequestActor.
            api::FinishAudit(context.audit, RequestActor(), res.status, res.body);
        });
    server.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            // An ApiError carries its own status and message; any other exception is logged with
            // the method and path and becomes a 500.
            try {
                std::rethrow_exception(ep);
            } catch (const ApiError& e) {
                api::Reply(res, e.status, {{"error", e.what()}});
            } catch (const std::exception& e) {
                Log(LOG_ERR, "api: %s %s: %s", req.method.c_str(), req.path.c_str(), e.what());
                api::Reply(res, 500, {{"error", std::string("internal error: ") + e.what()}});
            }
        });
    // Replies that carry no body of their own (httplib's 404, 413, ...) get the JSON shape too.
    // A known path asked with a method it does not take: 405, and the ones it takes.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
            // A reply that already has a body was written by a route or the exception handler, and
            // it is left as it is.
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            // Only a 404 is checked against the document. A known path asked with another method,
            // such as DELETE on a GET-only path, becomes 405 with Allow "GET, HEAD".
            const std::string allow = res.status == 404 ? AllowedMethods(req.path) : "";
            if (!allow.empty()) {
                res.status = 405;
                res.set_header("Allow", allow);
                // The method is cut to 16 characters in the message.
                api::Reply(res, 405, {{"error", req.method.substr(0, 16) + " is not allowed on " +
                                                    req.path + ": it takes " + allow}});
                return httplib::Server::HandlerResponse::Handled;
            }
            // Every other error reply without a body gets {"error": reason} and keeps the status
            // httplib set.
            api::Reply(res, res.status, {{"error", ReasonOf(res.status)}});
            return httplib::Server::HandlerResponse::Handled;
        }));
}

}  // namespace ptzd
