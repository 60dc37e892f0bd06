#include "hostlib/http/curl_options.h"

std::string UrlHost(const std::string& host) {
    if (host.find(':') == std::string::npos || host.front() == '[') return host;
    return "[" + host + "]";
}

CURLcode SetCurlCredentials(CURL* curl, const std::string& user, const std::string& password,
                            bool allowBasic) {
    const bool any = !user.empty();
    // CURLAUTH_ONLY: the first request goes without credentials and with its
    // whole body (a signed SOAP request is often all the camera wants);
    // Digest alone would send an empty probe first, a round trip more and a
    // request some cameras answer without a challenge.
    const unsigned long schemes =
        allowBasic ? CURLAUTH_DIGEST | CURLAUTH_BASIC : CURLAUTH_DIGEST | CURLAUTH_ONLY;
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_HTTPAUTH, any ? schemes : CURLAUTH_NONE);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_USERNAME, any ? user.c_str() : nullptr);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_PASSWORD, any ? password.c_str() : nullptr);
    return rc;
}
