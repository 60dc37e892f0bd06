// What the host layer's libcurl requests to a camera share: the host as a
// URL carries it, and the camera's credentials.
#ifndef HOSTLIB_CURL_OPTIONS_H
#define HOSTLIB_CURL_OPTIONS_H

#include <curl/curl.h>

#include <string>

// The host as it stands in a URL: an IPv6 address (it has a colon) in
// brackets, unless it is in brackets already; names and IPv4 addresses as
// they are.
std::string UrlHost(const std::string& host);

// Answers the camera's challenge as `user` with HTTP Digest, or with
// `allowBasic` Digest or Basic, whichever it asks for (Digest when it offers
// both); a challenge for Basic alone is otherwise not answered and the
// password is not sent. With an empty user name no credentials (a kept
// handle forgets earlier ones). CURLE_OK, or the error of the option that
// failed. Requests to cameras set this through SetCurlCameraLink.
CURLcode SetCurlCredentials(CURL* curl, const std::string& user, const std::string& password,
                            bool allowBasic);

// Requests to cameras: how each is reached (hostlib/http/camera_link.h).
// Sets the credentials (none with an empty user), the allowed protocol and
// the TLS checks of a request to host:port on `curl`. CURLE_OK, or the
// error of the option that failed.
CURLcode SetCurlCameraLink(CURL* curl, const std::string& host, int port, const std::string& user,
                           const std::string& password);
// After a request set up by SetCurlCameraLink: writes the one line about
// Basic when this request used it and no line was written for this camera yet.
void NoteCameraAuthUsed(CURL* curl, const std::string& host, int port);
// After a request that failed with `rc`: why, in words; for a certificate
// that does not match its pin, "certificate changed: pinned OLD, presented
// NEW" (the presented one fetched again without credentials).
std::string CameraTransportError(CURLcode rc, const std::string& host, int port);

#endif  // HOSTLIB_CURL_OPTIONS_H
