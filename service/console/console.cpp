// Serving the console's embedded files (console.h).
#include "console.h"

#include <httplib.h>

namespace ptzd {

namespace {

// Scripts, styles, images and requests from this origin only (no inline
// script or style), snapshots shown through blob: URLs, no framing, no
// plugins, no forms posted elsewhere.
constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' blob:; script-src 'self'; style-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

}  // namespace

const ConsoleFile* FindConsoleFile(const std::string& path) {
    std::string name;
    if (path == "/" || path == "/console" || path == "/console/") {
        name = "index.html";
    } else if (path.compare(0, 9, "/console/") == 0) {
        name = path.substr(9);
    } else {
        return nullptr;
    }
    // Names are matched whole against the table: nothing else is reachable.
    for (size_t i = 0; i < kConsoleFileCount; ++i)
        if (name == kConsoleFiles[i].name) return &kConsoleFiles[i];
    return nullptr;
}

void ServeStatic(httplib::Server& server) {
    auto serve = [](const httplib::Request& req, httplib::Response& res) {
        const ConsoleFile* file = FindConsoleFile(req.path);
        if (file == nullptr) {
            res.status = 404;
            res.set_content("{\"error\": \"no such file of the console\"}\n", "application/json");
            return;
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_header("ETag", file->etag);
        res.set_header("Content-Security-Policy", kPolicy);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        if (req.get_header_value("If-None-Match") == file->etag) {
            res.status = 304;
            return;
        }
        res.set_content(reinterpret_cast<const char*>(file->data), file->size, file->contentType);
    };
    server.Get("/", serve);
    server.Get("/console(/.*)?", serve);
}

}  // namespace ptzd
