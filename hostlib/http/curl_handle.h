// Owning holders of libcurl's handles: an easy handle is cleaned up and a
// header list freed when its holder goes.
#ifndef HOSTLIB_CURL_HANDLE_H
#define HOSTLIB_CURL_HANDLE_H

#include <curl/curl.h>

#include <memory>

struct CurlEasyCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlSlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

// Appends `line` to the list: 0; on failure the list is left as it was and
// -1 is returned.
inline int CurlSlistAppend(CurlSlist& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (!grown) return -1;
    list.release();  // now the head of `grown`
    list.reset(grown);
    return 0;
}

#endif  // HOSTLIB_CURL_HANDLE_H
