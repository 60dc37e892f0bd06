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

#endif  // HOSTLIB_CURL_OPTIONS_H
