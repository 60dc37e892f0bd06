// camsim: HTTP authentication (Digest, or Basic alone with --basic-only),
// and the record of what each request carried for the auth control endpoint.
#include <httplib.h>
#include <stdio.h>

#include <random>

#include "camsim.h"

namespace camsim {
namespace {

// Caps State::auths; once it holds this many schemes, later requests are no longer listed, though
// clearPasswords still counts them.
const size_t kAuthsKept = 1000;

// Splits the parameters after the scheme word into key/value pairs: a quoted value loses its
// quotes, an unquoted one runs to the next comma. For `Digest username="admin", nc=00000001` this
// gives username=admin and nc=00000001. A header with no space yields nothing; a key without '='
// or an unclosed quote ends parsing, keeping the pairs found so far; a repeated key keeps its last
// value.
std::map<std::string, std::string> ParseDigest(const std::string& header) {
    std::map<std::string, std::string> out;
    size_t i = header.find(' ');
    while (i != std::string::npos && i < header.size()) {
        while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
        size_t eq = header.find('=', i);
        if (eq == std::string::npos) break;
        std::string key = header.substr(i, eq - i);
        std::string value;
        i = eq + 1;
        if (i < header.size() && header[i] == '"') {
            size_t end = header.find('"', i + 1);
            if (end == std::string::npos) break;
            value = header.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            size_t end = header.find(',', i);
            value = header.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end;
        }
        out[key] = value;
    }
    return out;
}

// Recomputes the MD5 Digest response, HA1 over user, realm and password and HA2 over method and
// uri, and compares it with the client's "response". Realm, uri and nonce are taken from the
// header as sent; the nonce only has to be non-empty.
bool DigestOk(const httplib::Request& req, const std::string& user, const std::string& password) {
    std::string header = req.get_header_value("Authorization");
    if (header.rfind("Digest ", 0) != 0) return false;
    auto p = ParseDigest(header);
    // operator[] inserts "" for any absent key, so a missing field takes part in the hash as an
    // empty string rather than failing on its own.
    if (p["username"] != user || p["nonce"].empty()) return false;
    std::string ha1 = Md5Hex(user + ":" + p["realm"] + ":" + password);
    std::string ha2 = Md5Hex(req.method + ":" + p["uri"]);
    // With qop present, nc, cnonce and qop join the hash; without it the shorter form is used.
    std::string expected = p["qop"].empty() ? Md5Hex(ha1 + ":" + p["nonce"] + ":" + ha2)
                                            : Md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" +
                                                     p["cnonce"] + ":" + p["qop"] + ":" + ha2);
    return expected == p["response"];
}

// Whether the password itself is anywhere in the request: a header, the
// body, or the decoded credentials of Basic.
bool CarriesPassword(const httplib::Request& req, const std::string& password) {
    // An empty password would be found in every string, so it is never counted.
    if (password.empty()) return false;
    if (req.body.find(password) != std::string::npos) return true;
    for (const auto& h : req.headers) {
        if (h.second.find(password) != std::string::npos) return true;
        // Basic credentials are Base64, which the plain search above cannot see, so they are
        // decoded first; substr(6) skips "Basic ".
        if (h.second.rfind("Basic ", 0) == 0 &&
            Base64Decode(h.second.substr(6)).find(password) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

bool Authorized(State& state, const httplib::Request& req) {
    std::string user, password;
    bool basic = false;
    {
        std::lock_guard<std::mutex> lock(state.mu);
        user = state.user;
        password = state.password;
        basic = state.basicOnly;
    }
    const std::string header = req.get_header_value("Authorization");
    // The prefixes are case-sensitive and include the space, so "digest x" is recorded as "other".
    const std::string scheme = header.empty()                       ? "none"
                               : header.rfind("Digest ", 0) == 0    ? "Digest"
                               : header.rfind("Basic ", 0) == 0     ? "Basic"
                                                                    : "other";
    {
        std::lock_guard<std::mutex> lock(state.mu);
        if (state.auths.size() < kAuthsKept) state.auths.push_back(scheme);
        // Counted whatever the scheme and whether or not the credentials turn out valid.
        if (CarriesPassword(req, password)) ++state.clearPasswords;
    }
    // Without basicOnly only Digest can pass; correct Basic credentials are still refused.
    if (!basic) return DigestOk(req, user, password);
    // With basicOnly the decoded credentials must equal "user:password" exactly.
    return scheme == "Basic" && Base64Decode(header.substr(6)) == user + ":" + password;
}

void Challenge(State& state, httplib::Response& res) {
    // The engine is shared by every handler thread and mt19937_64 is not thread-safe, hence its
    // own mutex.
    static std::mutex mu;
    static std::mt19937_64 rng(std::random_device{}());
    char nonce[40];
    {
        std::lock_guard<std::mutex> lock(mu);
        // Two 64-bit draws as 16 hex digits each: 32 characters plus the terminator fit in the 40
        // bytes.
        snprintf(nonce, sizeof nonce, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                 static_cast<unsigned long long>(rng()));
    }
    bool basic = false;
    {
        std::lock_guard<std::mutex> lock(state.mu);
        basic = state.basicOnly;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate",
                   basic ? std::string("Basic realm=\"camsim\"")
                         : std::string("Digest realm=\"camsim\", qop=\"auth\", nonce=\"") + nonce +
                               "\", algorithm=MD5");
    res.set_content("Unauthorized\n", "text/plain");
}

void ServeAuthControl(State& state, httplib::Server& svr) {
    // One scheme per line in arrival order, then "clear N" with the clearPasswords count.
    svr.Get("/control/auth", [&state](const httplib::Request&, httplib::Response& res) {
        std::string out;
        std::lock_guard<std::mutex> lock(state.mu);
        for (const std::string& a : state.auths) out += a + "\n";
        out += "clear " + std::to_string(state.clearPasswords) + "\n";
        res.set_content(out, "text/plain");
    });
}

}  // namespace camsim
