// ptzpatrol status --daemon: what one ptzpatrold instance says of its own
// cameras, asked over HTTP or HTTPS (the certificate verified), with the
// instance's token when one is given.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "commands.h"
#include "hostlib/db/camera_records.h"
#include "hostlib/http/curl_global.h"
#include "hostlib/http/curl_handle.h"

namespace ptztool {
namespace {

using nlohmann::json;

constexpr size_t kTokenMin = 32;

size_t Collect(char* data, size_t size, size_t count, void* into) {
    auto* body = static_cast<std::string*>(into);
    if (body->size() + size * count > (16u << 20)) return 0;  // no status is that large
    body->append(data, size * count);
    return size * count;
}

// Overwrites a secret's bytes before they are freed.
void Wipe(std::string& s) {
    volatile char* p = s.empty() ? nullptr : &s[0];
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

struct Target {
    bool https = false;
    std::string host, hostPort;  // the host as given (brackets kept), and HOST:PORT
};

// The --daemon argument: https://HOST:PORT, http://HOST:PORT or HOST:PORT.
Target ParseDaemon(const std::string& daemon) {
    Target t;
    std::string rest = daemon;
    for (const char* scheme : {"https://", "http://"}) {
        if (rest.compare(0, strlen(scheme), scheme) != 0) continue;
        t.https = scheme[4] == 's';
        rest = rest.substr(strlen(scheme));
    }
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size() ||
        rest.find_first_not_of("0123456789", colon + 1) != std::string::npos ||
        rest.find_first_of("/?#@ ") != std::string::npos)
        throw Error{kUsage,
                    "--daemon must be https://HOST:PORT, http://HOST:PORT or HOST:PORT, not '" +
                        daemon + "'"};
    t.host = rest.substr(0, colon);
    t.hostPort = rest;
    return t;
}

bool Loopback(const std::string& host) {
    return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// The token in `path`: a file only its owner may read, its first token line
// (blank lines and lines beginning with '#' skipped; after "NAME:" when the
// line names it) of at least kTokenMin characters without blanks, as
// ptzpatrold reads its own.
std::string ReadToken(const std::string& path) {
    std::string text, why;
    if (HostReadSecretFile(path, 65536, &text, &why) != 0)
        throw Error{kNoInput, "token file " + why};
    size_t at = 0;
    while (at < text.size() && (text[at] == '#' || text[at] == '\n' || text[at] == '\r'))
        at = text[at] == '#' ? std::min(text.find('\n', at), text.size()) : at + 1;
    const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    const size_t colon = text.substr(at, end - at).find(':');
    const size_t begin = colon == std::string::npos ? at : at + colon + 1;
    std::string token = text.substr(begin, end - begin);
    Wipe(text);
    if (token.size() < kTokenMin || token.find_first_of(" \t") != std::string::npos) {
        Wipe(token);
        throw Error{kNoInput, "token file " + path + ": the token must be one line of at least " +
                                  std::to_string(kTokenMin) + " characters without blanks"};
    }
    return token;
}

// GET /status of the instance; its body, and the HTTP status in *http.
std::string Fetch(const DaemonOptions& d, const Target& t, long* http) {
    if (!d.tokenFile.empty() && !t.https && !Loopback(t.host))
        throw Error{kUsage, "refusing to send the token in clear to " + t.host +
                                ": use --daemon https://" + t.hostPort};
    if (!d.caFile.empty() && !t.https)
        throw Error{kUsage, "--ca-file goes with --daemon https://HOST:PORT"};
    std::string token = d.tokenFile.empty() ? "" : ReadToken(d.tokenFile);
    HostCurlGlobalInit();
    const CurlEasy handle(curl_easy_init());
    CURL* const curl = handle.get();
    CurlSlist headers;
    std::string line = "Authorization: Bearer " + token;
    Wipe(token);
    const bool headed = d.tokenFile.empty() || CurlSlistAppend(headers, line.c_str()) == 0;
    Wipe(line);
    if (curl == nullptr || !headed) throw Error{kServiceUnreachable, "cannot make an HTTP request"};
    std::string body;
    char detail[CURL_ERROR_SIZE] = "";
    const std::string url = (t.https ? "https://" : "http://") + t.hostPort + "/status";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, t.https ? "https" : "http");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // The certificate is always verified: against --ca-file, else the system's CAs.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    if (!d.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, d.caFile.c_str());
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, http);
    if (rc != CURLE_OK)
        throw Error{kServiceUnreachable, "cannot reach ptzpatrold at " + t.hostPort + ": " +
                                             (detail[0] ? detail : curl_easy_strerror(rc))};
    return body;
}

}  // namespace

int Status(const DaemonOptions& d) {
    const Target t = ParseDaemon(d.address);
    const std::string& daemon = t.hostPort;
    long http = 0;
    const json status = json::parse(Fetch(d, t, &http), nullptr, false);
    if (http == 401)
        throw Error{kServiceNoStatus, "ptzpatrold at " + daemon +
                                          " wants its token (HTTP 401): give it with --token-file"};
    if (http != 200 || !status.is_object() || !status["cameras"].is_array())
        throw Error{kServiceNoStatus, "ptzpatrold at " + daemon + " answered HTTP " +
                                          std::to_string(http) + " without its status"};
    // The service says so when it cannot read the tables for want of PostgreSQL.
    const json& schedule = status["schedule"];
    const std::string readError =
        schedule["error"].is_string() ? schedule["error"].get<std::string>() : "";
    const bool noDatabase = readError.rfind("cannot reach PostgreSQL", 0) == 0;
    if (Out::Json()) {
        Out::Emit("", status);
    } else {
        Out::Emit("ptzpatrold at " + daemon + ": " + std::to_string(status["cameras"].size()) +
                      " camera(s), tables read " + Clock(schedule["readAt"]),
                  {});
        if (schedule["error"].is_string())
            Out::Emit("schedule: " + schedule["error"].get<std::string>(), {});
        for (const json& p : schedule["problems"])
            Out::Emit("left out: " + p.get<std::string>(), {});
        PrintCameraTable(status["cameras"]);
    }
    if (noDatabase) throw Error{kDbUnavailable, "ptzpatrold at " + daemon + ": " + readError};
    return kOk;
}

}  // namespace ptztool
