// How the host layer reaches each camera (see camera_link.h).
#include "hostlib/http/camera_link.h"

#include "hostlib/http/curl_cancel.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "hostlib/http/curl_global.h"
#include "hostlib/http/curl_handle.h"
#include "hostlib/http/curl_options.h"

namespace {

// One camera record's address and link, kept under its camera id, so noting the record again
// replaces it.
struct Noted {
    std::string host;
    int port = 0;
    CameraLink link;
};

// What the certificate check of a TLS handshake does: accept only the
// certificate with fingerprint `pin`, or (with `seen`) accept any and write
// its fingerprint there. Pins live in Pins() for the whole process: a
// kept handle's options may still point at one.
struct CertCheck {
    std::string pin;
    std::string* seen = nullptr;
};

// Guards Links, BasicLogged, Pins and CaFile. Their accessors hand out bare references, so every
// use holds this lock.
std::mutex gMu;
std::map<int, Noted>& Links() {  // by camera id
    static auto* links = new std::map<int, Noted>;
    return *links;
}
std::set<std::string>& BasicLogged() {  // host:port written about
    static auto* logged = new std::set<std::string>;
    return *logged;
}
std::map<std::string, CertCheck>& Pins() {
    static auto* pins = new std::map<std::string, CertCheck>;
    return *pins;
}
std::string& CaFile() {
    static auto* path = new std::string;
    return *path;
}

// Two different pins: no certificate has this fingerprint.
const char* const kNoCertificate = "-";

// Merges two links into one at least as strict as each. For pins: pin P and none give P; P and P
// give P; P and a different Q give kNoCertificate, which no hex fingerprint equals.
CameraLink Stricter(const CameraLink& a, const CameraLink& b) {
    CameraLink c;
    c.https = a.https || b.https;
    c.allowBasic = a.allowBasic && b.allowBasic;
    if (a.certSha256.empty() || b.certSha256.empty() || a.certSha256 == b.certSha256)
        c.certSha256 = a.certSha256.empty() ? b.certSha256 : a.certSha256;
    else
        c.certSha256 = kNoCertificate;
    return c;
}

// Two lower-case digits per byte, high nibble first, so SHA-256's 32 bytes give 64 digits. It
// returns "" when there is no certificate or the digest fails, and CheckCertificate rejects that.
std::string Sha256Hex(X509* cert) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), d, &len) != 1) return "";
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

// Replaces the chain verification of the handshake: the camera's own
// certificate is judged by its fingerprint alone.
int CheckCertificate(X509_STORE_CTX* store, void* arg) {
    auto* check = static_cast<CertCheck*>(arg);
    const std::string presented = Sha256Hex(X509_STORE_CTX_get0_cert(store));
    // Fetch mode: any certificate passes once its fingerprint is recorded, so the handshake
    // completes for the caller to read `seen`.
    if (check->seen != nullptr) {
        *check->seen = presented;
        return presented.empty() ? 0 : 1;
    }
    if (!presented.empty() && presented == check->pin) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// libcurl calls this while it builds a connection's TLS context. It puts CheckCertificate in place
// of OpenSSL's chain check, with CURLOPT_SSL_CTX_DATA as its argument.
CURLcode SetCertCheck(CURL*, void* sslCtx, void* check) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslCtx), CheckCertificate, check);
    return CURLE_OK;
}

// libcurl keeps this address for as long as a handle keeps its options. Each pin therefore gets
// one Pins entry that is never erased, and std::map never moves its elements.
CertCheck* PinnedCheck(const std::string& pin) {
    std::lock_guard<std::mutex> lock(gMu);
    CertCheck& check = Pins()[pin];
    check.pin = pin;
    return &check;
}

CURLcode SetTls(CURL* curl, const CameraLink& link) {
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    const bool pinned = !link.certSha256.empty();
    // A pinned certificate is the camera's identity; its names are not checked.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, pinned ? 0L : 2L);
    // A resumed session skips the certificate: every connection shows it.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    std::string ca;
    {
        std::lock_guard<std::mutex> lock(gMu);
        ca = CaFile();
    }
    // None set: libcurl's own default, the system's store.
    if (rc == CURLE_OK && !ca.empty()) rc = curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    // A kept handle may still carry an earlier pinned request's callback, so an unpinned request
    // clears both options to get OpenSSL's own chain check.
    if (!pinned) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, nullptr);
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, nullptr);
        return rc;
    }
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &SetCertCheck);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, PinnedCheck(link.certSha256));
    return rc;
}

}  // namespace

void HostCameraLinkNote(int camId, const std::string& host, int port, const CameraLink& link) {
    std::lock_guard<std::mutex> lock(gMu);
    Links()[camId] = Noted{host, port, link};
}

void HostCameraLinksClear() {
    std::lock_guard<std::mutex> lock(gMu);
    Links().clear();
    BasicLogged().clear();
}

// byHost merges every record of this host, and byPort only those on this port too. Example: cam:80
// (HTTP, Basic) and cam:443 (HTTPS) give cam:80 its own link, while cam:554 gets HTTPS without
// Basic.
CameraLink HostCameraLinkOf(const std::string& host, int port) {
    std::lock_guard<std::mutex> lock(gMu);
    bool exact = false, any = false;
    CameraLink byPort, byHost;
    for (const auto& entry : Links()) {
        const Noted& n = entry.second;
        if (n.host != host) continue;
        byHost = any ? Stricter(byHost, n.link) : n.link;
        any = true;
        if (n.port != port) continue;
        byPort = exact ? Stricter(byPort, n.link) : n.link;
        exact = true;
    }
    byHost.allowBasic = false;  // only the record of the very address allows Basic
    return exact ? byPort : any ? byHost : CameraLink();
}

int HostCameraCaFileSet(const std::string& path, std::string* error) {
    // An empty path needs no check. A non-empty one only has to open; its contents are not parsed
    // here.
    if (!path.empty() && !std::ifstream(path)) {
        if (error) *error = path + ": cannot be read";
        return -1;
    }
    std::lock_guard<std::mutex> lock(gMu);
    CaFile() = path;
    return 0;
}

std::string HostCameraScheme(const std::string& host, int port) {
    return HostCameraLinkOf(host, port).https ? "https" : "http";
}

std::string HostCameraBaseUrl(const std::string& host, int port) {
    return HostCameraScheme(host, port) + "://" + UrlHost(host) + ":" + std::to_string(port);
}

// Each option is set only while the previous ones succeeded. SetCurlCancel runs even after a
// failure, so a kept handle never keeps an earlier thread's progress callback.
CURLcode SetCurlCameraLink(CURL* curl, const std::string& host, int port, const std::string& user,
                           const std::string& password) {
    const CameraLink link = HostCameraLinkOf(host, port);
    CURLcode rc = SetCurlCredentials(curl, user, password, link.allowBasic);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, link.https ? "https" : "http");
    if (rc == CURLE_OK && link.https) rc = SetTls(curl, link);
    SetCurlCancel(curl);
    return rc;
}

void NoteCameraAuthUsed(CURL* curl, const std::string& host, int port) {
    long offered = 0;
    if (curl_easy_getinfo(curl, CURLINFO_HTTPAUTH_AVAIL, &offered) != CURLE_OK) return;
    // Logs only when the camera offered Basic without Digest, since with both offered Digest is
    // chosen.
    if ((offered & CURLAUTH_BASIC) == 0 || (offered & CURLAUTH_DIGEST) != 0) return;
    if (!HostCameraLinkOf(host, port).allowBasic) return;
    const std::string key = UrlHost(host) + ":" + std::to_string(port);
    {
        std::lock_guard<std::mutex> lock(gMu);
        // The key is host:port, so the line is written once per address until HostCameraLinksClear
        // empties the set.
        if (!BasicLogged().insert(key).second) return;
    }
    fprintf(stderr,
            "ptzpatrol: camera %s offers only HTTP Basic: its password goes to it with Basic, as "
            "its record allows\n",
            key.c_str());
}

std::string CameraTransportError(CURLcode rc, const std::string& host, int port) {
    std::string why = curl_easy_strerror(rc);
    if (rc != CURLE_PEER_FAILED_VERIFICATION && rc != CURLE_SSL_CONNECT_ERROR &&
        rc != CURLE_SSL_CACERT_BADFILE)
        return why;
    const CameraLink link = HostCameraLinkOf(host, port);
    if (!link.https) return why;
    std::string presented, error;
    // Only TLS failures on an HTTPS link get here. The certificate is fetched again, bounded at
    // 3000 ms; if that fails too, libcurl's message stands.
    if (HostCameraFetchCertSha256(host, port, 3000, &presented, &error) != 0) return why;
    // Without a pin the chain check failed, so the fingerprint is offered for pinning. With a
    // matching pin the cause lies elsewhere and libcurl's message stays.
    if (link.certSha256.empty())
        return "certificate not verified (SHA-256 " + presented +
               "): give its CA file or pin it with 'ptzpatrol camera trust'";
    if (presented != link.certSha256)
        return "certificate changed: pinned " + link.certSha256 + ", presented " + presented;
    return why;
}

// Uses its own handle and a CertCheck in fetch mode, so the noted links, the CA file and Pins play
// no part. `check` lives in this frame, which outlasts the one handshake that uses it.
int HostCameraFetchCertSha256(const std::string& host, int port, int timeoutMs, std::string* sha256,
                              std::string* error) {
    HostCurlGlobalInit();
    const CurlEasy handle(curl_easy_init());
    CURL* const curl = handle.get();
    if (!curl) return -1;
    std::string seen;
    CertCheck check;
    check.seen = &seen;
    const std::string url = "https://" + UrlHost(host) + ":" + std::to_string(port) + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);  // the handshake, no request
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &SetCertCheck);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &check);
    const CURLcode rc = curl_easy_perform(curl);
    // `seen` stays empty when the handshake never reached the certificate check, for example when
    // the connection was refused.
    if (rc != CURLE_OK || seen.empty()) {
        if (error) *error = url + ": no TLS handshake (" + curl_easy_strerror(rc) + ")";
        return -1;
    }
    *sha256 = seen;
    return 0;
}
