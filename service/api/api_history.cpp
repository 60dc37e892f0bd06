// GET /api/v1/history: the audit table, newest first, filtered by camera and
// time and paged by id (see audit.h).
#include <httplib.h>

#include <regex>

#include "api.h"
#include "hostlib/db/database_config.h"
#include "hostlib/db/pg_session.h"
#include "service/core/service_log.h"

namespace ptzd {

using nlohmann::json;

namespace api {

namespace {

// A page holds 50 entries when limit is absent and 500 at most.
constexpr int kDefaultLimit = 50, kMaxLimit = 500;

// Query parameter `name` as a positive integer up to `max`; `none` when absent.
int64_t Positive(const httplib::Request& req, const char* name, int64_t max, int64_t none) {
    // Digits only and at most 18 of them, so stoll can neither overflow nor see a sign. e.g. "0",
    // "-5" and "12a" each give 400.
    if (!req.has_param(name)) return none;
    const std::string text = req.get_param_value(name);
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos || std::stoll(text) < 1 ||
        std::stoll(text) > max)
        throw ApiError(400, std::string(name) + " must be a whole number from 1 to " +
                                std::to_string(max) + ", got '" + text.substr(0, 32) + "'");
    return std::stoll(text);
}

// Query parameter `name` as a condition on the record's time (`op` it), or "".
std::string TimeBound(const httplib::Request& req, const char* name, const char* op) {
    if (!req.has_param(name)) return "";
    const std::string text = req.get_param_value(name);
    // Static, so the pattern is compiled once. It accepts a day, optionally with hour and minute
    // and then seconds, each form optionally followed by Z or an offset such as +01:00 or +0100.
    static const std::regex iso(
        R"((\d{4})-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])(T([01]\d|2[0-3]):[0-5]\d(:[0-5]\d)?)?)"
        R"((Z|[+-]([01]\d|2[0-3]):?[0-5]\d)?)");
    // The size is checked first, and the || stops there, so a long text never reaches the regex.
    if (text.size() > 40 || !std::regex_match(text, iso))
        throw ApiError(400, std::string(name) + ": '" + text.substr(0, 40) +
                                "' is not a time (ISO 8601: 2026-12-08T09:30:00+01:00, or a day "
                                "2026-12-08)");
    // The text goes in as a quoted literal and PostgreSQL casts it; a day or time without an
    // offset is read in the session's time zone.
    return " AND at " + std::string(op) + " " + PgSession::Literal(text) + "::timestamptz";
}

json Entry(const std::vector<std::string>& r) {
    // A camId of 0, or an empty text (atoi gives 0), is shown as camera null.
    const int camId = atoi(r[4].c_str());
    return {{"id", atoll(r[0].c_str())},
            {"at", LocalIso(static_cast<time_t>(atoll(r[1].c_str())))},
            {"actor", r[2]},
            {"action", r[3]},
            {"camera", camId > 0 ? json(camId) : json(nullptr)},
            {"detail", r[5]},
            {"outcome", r[6]},
            {"reason", r[7]}};
}

}  // namespace

void ServeHistory(httplib::Server& server) {
    server.Get("/api/v1/history", [](const httplib::Request& req, httplib::Response& res) {
        const int64_t camId = Positive(req, "camera", 2147483647, 0);
        const int64_t before = Positive(req, "before", INT64_C(999999999999999999), 0);
        const int64_t limit = Positive(req, "limit", kMaxLimit, kDefaultLimit);
        // Starting with true lets every condition be appended with AND. camera and before are
        // added only when given, since 0 stands for absent.
        std::string where = "true" + TimeBound(req, "from", ">=") + TimeBound(req, "to", "<");
        if (camId > 0) where += " AND camId = " + std::to_string(camId);
        if (before > 0) where += " AND id < " + std::to_string(before);
        std::string error;
        if (!EnsureAuditSchema(&error)) DatabaseFailed("reading the history");
        std::vector<std::vector<std::string>> rows;
        // One row more than the limit is asked for, and its presence alone shows that an older
        // page exists. e.g. limit 50 reads up to 51 rows, shows 50, and sets older to the 50th id.
        if (HostDBQuery("SELECT id, floor(extract(epoch FROM at))::bigint AS at, actor, action, "
                        "camId, detail, outcome, reason FROM audit_log WHERE " + where +
                            " ORDER BY id DESC LIMIT " + std::to_string(limit + 1) + ";",
                        {"id", "at", "actor", "action", "camid", "detail", "outcome", "reason"},
                        &rows) != 0)
            DatabaseFailed("reading the history");
        json entries = json::array();
        for (size_t i = 0; i < rows.size() && i < static_cast<size_t>(limit); ++i)
            entries.push_back(Entry(rows[i]));
        const bool more = rows.size() > static_cast<size_t>(limit);
        // older is null on the last page. Passed back as before, it continues strictly below that
        // id, since the filter is id < before.
        Reply(res, 200, {{"entries", entries}, {"older", more ? entries.back()["id"] : json(nullptr)}});
    });
}

}  // namespace api

}  // namespace ptzd
