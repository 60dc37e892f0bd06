// How the host layer reaches each camera: plain HTTP or HTTPS, whether HTTP
// Basic may carry its password, and how its certificate is checked. Every
// libcurl request to a camera (ONVIF calls, event pulls, snapshot probes and
// fetches) takes its options from here, so none of them can send a password
// in clear by its own choice.
//
// What a camera's record says (the camera table's https, allowBasic and
// certSha256 columns) is noted under its host and port whenever records are
// read (HostCameraRecordsRead). A request names only a host and a port (the
// snapshot calls of the library give no more), so it is looked up by those:
// the record of that host and port, else, for a port no record names (a
// snapshot URI on another port of the camera), what every record of that
// host agrees on, Basic never allowed. An address no record names gets the default: plain HTTP,
// Digest only. Records of one host and port that disagree give the stricter
// of each: HTTPS if any says so, Basic only if all allow it, and two
// different pins refuse every certificate.
//
// Credentials: HTTP Digest only, unless the record allows Basic; then the
// camera's choice (Digest when it offers both). A request that went out with
// Basic is written to stderr once per camera, without the password.
//
// HTTPS: TLS 1.2 at least. With a pinned fingerprint (SHA-256 of the
// certificate, 64 hexadecimal digits) the camera must present exactly that
// certificate, whatever signed it and whatever names it carries; without one
// it must verify against the CA file set (HostCameraCaFileSet), or the
// system's CA store when none is set, and name the host. The check is part
// of the TLS handshake, so nothing is sent to a camera that fails it.
// Thread-safe.
#ifndef HOSTLIB_CAMERA_LINK_H
#define HOSTLIB_CAMERA_LINK_H

#include <string>

struct CameraLink {
    bool https = false;
    bool allowBasic = false;
    std::string certSha256;  // lower-case hex; "" none pinned
};

// Notes the link of camera record `camId` at host:port (replacing what that
// record said before).
void HostCameraLinkNote(int camId, const std::string& host, int port, const CameraLink& link);
// The link a request to host:port uses (see above).
CameraLink HostCameraLinkOf(const std::string& host, int port);
// Forgets every noted link (tests).
void HostCameraLinksClear();

// The CA certificates (PEM file) that cameras' certificates are verified
// against when none is pinned; "" the system's store. Set once at start:
// connections already kept keep what they verified with. 0, or -1 with
// *error when the file cannot be read.
int HostCameraCaFileSet(const std::string& path, std::string* error);

// "http" or "https" for host:port.
std::string HostCameraScheme(const std::string& host, int port);
// "scheme://host:port" for host:port, an IPv6 address in brackets.
std::string HostCameraBaseUrl(const std::string& host, int port);

// The SHA-256 fingerprint (lower-case hex) of the certificate host:port
// presents in a TLS handshake (1.2 at least), nothing verified and nothing
// sent after it. 0, or -1 with *error.
int HostCameraFetchCertSha256(const std::string& host, int port, int timeoutMs, std::string* sha256,
                              std::string* error);

#endif  // HOSTLIB_CAMERA_LINK_H
