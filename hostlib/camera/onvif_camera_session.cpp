// ONVIF camera driver: the per-camera entries and the session that sends one
// request (see onvif_camera_session.h).
#include "hostlib/camera/onvif_camera_session.h"

#include <stdlib.h>
#include <strings.h>
#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <mutex>

#include "hostlib/camera/camera_gate.h"
#include "hostlib/http/curl_global.h"
#include "hostlib/http/camera_link.h"
#include "hostlib/http/curl_options.h"

namespace onvif {
namespace driver {

// Read by each call when it starts, to set its deadline. It is atomic, so SetCallTimeoutMs on one
// thread does not race with calls running on others.
std::atomic<int> gCallTimeoutMs{5000};

namespace {

// Connecting may take at most 3 s, or less when less of the call's bound remains (the min in
// SetRequestOptions).
const long kConnectTimeoutMs = 3000;
// A reply may be at most 4 << 20 bytes (4 MiB); Collect refuses anything past that.
const size_t kMaxReply = 4 << 20;
// At most this many idle handles are kept per camera; KeepHandle cleans up any beyond it.
const size_t kKeptHandles = 4;

std::mutex gCamerasMu;
// The map is allocated once and never destroyed, and gCamerasMu guards it. Entries are shared_ptr,
// so a session keeps its entry alive even after ForgetCameras removes it from the map.
std::map<std::string, std::shared_ptr<CameraEntry>>& Cameras() {
    static auto* cameras = new std::map<std::string, std::shared_ptr<CameraEntry>>;
    return *cameras;
}

// Returning 0 (less than size * n) makes curl end the transfer with CURLE_WRITE_ERROR, which Judge
// reports as kRefused.
size_t Collect(char* data, size_t size, size_t n, void* out) {
    auto* s = static_cast<std::string*>(out);
    if (s->size() + size * n > kMaxReply) return 0;  // a camera flooding us is a failure
    s->append(data, size * n);
    return size * n;
}

// Headers of a probe: the Content-Type, lower case.
size_t ProbeHeader(char* data, size_t size, size_t n, void* out) {
    // curl passes one header line per call, with its CRLF. The kept value therefore keeps a
    // leading space and the line end, and callers only search it. A later Content-Type, such as
    // the one after a 401 challenge, overwrites an earlier one.
    std::string line(data, size * n);
    // 13 is the length of "content-type:".
    if (strncasecmp(line.c_str(), "content-type:", 13) == 0) {
        std::string value = line.substr(13);
        for (char& c : value) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        *static_cast<std::string*>(out) = value;
    }
    return size * n;
}

// The body of a probe is not wanted: the first byte ends the transfer.
size_t ProbeBody(char*, size_t, size_t, void*) { return 0; }

}  // namespace

// The same key always yields the same entry, so every session of one host:port shares its
// discovery and handle pool. operator[] inserts a null pointer on first use, which is then filled.
std::shared_ptr<CameraEntry> EntryFor(const std::string& key) {
    HostCurlGlobalInit();
    std::lock_guard<std::mutex> lock(gCamerasMu);
    auto& e = Cameras()[key];
    if (!e) e = std::make_shared<CameraEntry>();
    return e;
}

CameraSession::CameraSession(const std::string& host, int port, const std::string& user,
                             const std::string& password)
    : host_(host),
      port_(port),
      user_(user),
      password_(password),
      entry_(EntryFor(host + ":" + std::to_string(port))) {}

// Replaces the whole shared Discovery; when sessions store concurrently, the last one wins.
void CameraSession::Store(const Discovery& d) {
    ptz::MutexLock lock(entry_->mu);
    entry_->known = d;
}

void CameraSession::Forget() {
    ptz::MutexLock lock(entry_->mu);
    // A default Discovery has valid false, so the next RunOnce discovers the camera again; idle
    // handles are kept.
    entry_->known = Discovery();
}

Outcome CameraSession::Call(const std::string& path, const std::string& body, bool sign,
                            long offset, Reply& reply) {
    // Each request gets only what remains of the call's bound, so several requests together never
    // exceed it.
    long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count());
    if (left <= 0) {
        Fail(Failure::kUnreachable,
             "no answer within " + std::to_string(gCallTimeoutMs.load()) + " ms");
        return Outcome::kTransport;
    }
    std::string xml;
    // This fails only when no nonce could be drawn, and it notes no diagnosis here.
    if (!BuildEnvelope(body, sign, offset, xml)) return Outcome::kRefused;

    CurlEasy handle = TakeHandle();
    // curl_easy_init failed; kTransport ends the call without a retry.
    if (!handle) return Outcome::kTransport;
    CURL* const curl = handle.get();
    // A kept handle is not reset: it keeps what HTTP authentication
    // learnt (a reset costs every POST an extra wait). Every option that
    // can differ between requests is set below, each time.

    std::string url = HostCameraBaseUrl(host_, port_) + path;
    std::string contentType =
        "Content-Type: application/soap+xml; charset=utf-8; action=\"" + ActionOf(body) + "\"";
    CurlSlist headers;
    CurlSlistAppend(headers, contentType.c_str());
    // An empty Expect header stops libcurl from sending Expect: 100-continue and waiting for the
    // server before a large POST body.
    CurlSlistAppend(headers, "Expect:");
    std::string text;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, xml.c_str());
    // An explicit size means curl does not take strlen of the body; xml must stay alive until
    // curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(xml.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
    SetRequestOptions(curl, port_, left);
    CURLcode rc = curl_easy_perform(curl);
    NoteCameraAuthUsed(curl, host_, port_);
    long status = 0;
    // status stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // No pointer into this call's buffers stays in a kept handle.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    headers.reset();
    // Only the curl code decides whether the handle is kept, so a handle whose reply is a fault
    // still goes back to the pool.
    KeepHandle(handle, rc);
    return Judge(rc, status, url, body, text, reply);
}

bool CameraSession::BuildEnvelope(const std::string& body, bool sign, long offset,
                                  std::string& xml) const {
    // With no user set, every request goes unsigned even when `sign` asks for a signature.
    if (sign && !user_.empty()) {
        UsernameToken token;
        token.user = user_;
        token.password = password_;
        // The kernel's random bytes: a fresh, unpredictable nonce without
        // the cost of a user-space generator per request.
        unsigned char nonce[16];
        // With flags 0, getrandom blocks until the kernel pool is ready; a short read fails the
        // envelope.
        if (getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) return false;
        token.nonce.assign(reinterpret_cast<char*>(nonce), sizeof nonce);
        // If the camera's clock is 120 s ahead, offset is 120 and Created matches the camera's own
        // time.
        token.created = FormatUtc(time(nullptr) + offset);
        xml = Envelope(body, &token);
    } else {
        xml = Envelope(body, nullptr);
    }
    return true;
}

CurlEasy CameraSession::TakeHandle() {
    CurlEasy handle;
    {
        ptz::MutexLock lock(entry_->mu);
        if (!entry_->handles.empty()) {
            // The most recently returned handle is taken first, as its connection is the likeliest
            // still to be open; curl_easy_init runs outside the lock.
            handle = std::move(entry_->handles.back());
            entry_->handles.pop_back();
        }
    }
    if (!handle) handle.reset(curl_easy_init());
    return handle;
}

void CameraSession::KeepHandle(CurlEasy& handle, CURLcode rc) {
    {
        ptz::MutexLock lock(entry_->mu);
        // A handle whose transfer failed is dropped, because its connection state is unknown.
        if (rc == CURLE_OK && entry_->handles.size() < kKeptHandles) {
            entry_->handles.push_back(std::move(handle));
        }
    }
    // A moved-from handle is already empty, so this cleans up only a handle that was not kept.
    handle.reset();  // not kept: cleaned up outside the lock
}

Outcome CameraSession::Judge(CURLcode rc, long status, const std::string& url,
                             const std::string& body, const std::string& text, Reply& reply) {
    const std::string action = ActionOf(body);
    // This is the last segment of the action: "a/b/GetServices" gives "GetServices". With no '/',
    // npos + 1 wraps to 0 and the whole action is kept.
    const std::string what = action.substr(action.rfind('/') + 1);
    // The gate's prereq callback refusing the request makes curl return CURLE_ABORTED_BY_CALLBACK.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return HeldBack(what);
    if (rc != CURLE_OK) {
        // No connection, or no answer in time; otherwise the camera
        // answered and broke off.
        const bool silent = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                            rc == CURLE_OPERATION_TIMEDOUT;
        Fail(silent ? Failure::kUnreachable : Failure::kRefused,
             url + ": " + CameraTransportError(rc, host_, port_));
        // kTransport makes RunOnce end the call without rediscovering.
        return Outcome::kTransport;
    }
    // libcurl has already answered any Digest or Basic challenge, so 401/403 here means the
    // credentials were refused. This is checked before parsing, because such replies are often not
    // SOAP.
    if (status == 401 || status == 403)
        return Fail(Failure::kUnauthorized, what + ": HTTP " + std::to_string(status));
    if (reply.Parse(text) != 0)
        return Fail(Failure::kRefused,
                    what + ": HTTP " + std::to_string(status) + ", not a SOAP reply");
    // Faults are checked before the status, so a fault sent with HTTP 500 is reported with its own
    // code and reason.
    if (reply.IsFault()) {
        const Fault& f = reply.GetFault();
        // The search covers code and subcode together, so NotAuthorized in either one counts.
        const bool auth = (f.subcode + f.code).find("NotAuthorized") != std::string::npos;
        return Fail(auth ? Failure::kUnauthorized : Failure::kRefused,
                    what + ": SOAP fault " + (f.subcode.empty() ? f.code : f.subcode) +
                        (f.reason.empty() ? "" : " (" + f.reason + ")"));
    }
    if (status < 200 || status > 299)
        return Fail(Failure::kRefused, what + ": HTTP " + std::to_string(status));
    return Outcome::kOk;
}

Outcome CameraSession::Fail(Failure failure, const std::string& detail) {
    // For example, when GetServices got 401, the later "no media service reported" does not
    // replace kUnauthorized. The result is always kRefused; on transport errors, Call ignores it.
    if (!(problem_.failure == Failure::kUnauthorized && failure == Failure::kRefused))
        problem_ = {failure, detail};
    return Outcome::kRefused;
}

Outcome CameraSession::HeldBack(const std::string& what) {
    // This replaces any earlier diagnosis, kUnauthorized included. heldBack makes RunOnce keep
    // what is known.
    problem_ = {Failure::kRefused, what + ": held back by the camera gate, not sent", true};
    return Outcome::kTransport;
}

void CameraSession::SetRequestOptions(CURL* curl, int port, long left) const {
    // Without NOSIGNAL, curl may use signals for timeouts, which is unsafe when several threads
    // run requests.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(left, kConnectTimeoutMs));
    // "*" bypasses every proxy, including those named in the environment.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    SetCurlCameraLink(curl, host_, port, user_, password_);
    // The prereq callback runs once the connection is made or reused, just before the request is
    // written.
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, HostCameraGatePrereq);
}

// A fresh handle, never pooled: ProbeBody breaks off its transfer, and the handle is cleaned up on
// return.
int CameraSession::ProbeSnapshotType(int port, const std::string& path) {
    long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count());
    // The call's time is used up: -1, with no diagnosis noted.
    if (left <= 0) return -1;
    const CurlEasy handle(curl_easy_init());
    CURL* const curl = handle.get();
    if (!curl) return -1;
    std::string url = HostCameraBaseUrl(host_, port) + path;
    std::string contentType;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ProbeHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &contentType);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ProbeBody);
    SetRequestOptions(curl, port, left);
    const CURLcode rc = curl_easy_perform(curl);
    NoteCameraAuthUsed(curl, host_, port);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // -1 is returned anyway; callers tell a held-back probe apart by problem_.heldBack.
    if (rc == CURLE_ABORTED_BY_CALLBACK) HeldBack("snapshot probe");
    // CURLE_WRITE_ERROR is the expected result, because ProbeBody stops at the first body byte; a
    // 200 with an empty body ends with CURLE_OK.
    if ((rc != CURLE_OK && rc != CURLE_WRITE_ERROR) || status != 200) return -1;
    // "multipart/x-mixed-replace" gives 2; "image/jpeg", or no Content-Type at all, gives 1.
    return contentType.find("multipart/") != std::string::npos ? 2 : 1;
}

}  // namespace driver

// A value of 0 or less becomes 1 ms; the new bound applies from the next call's start.
void SetCallTimeoutMs(int ms) { driver::gCallTimeoutMs = ms > 0 ? ms : 1; }
int CallTimeoutMs() { return driver::gCallTimeoutMs.load(); }

void ForgetCameras() {
    std::lock_guard<std::mutex> lock(driver::gCamerasMu);
    // Only the map's references go: an entry still held by a session, with its idle handles, lives
    // until that session ends.
    driver::Cameras().clear();
}

}  // namespace onvif
