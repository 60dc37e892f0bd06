// The console: the service's web page, whose files (service/console)
// are compiled into the binary by embed.cmake, and the handlers that serve
// them.
#ifndef SERVICE_CONSOLE_CONSOLE_H
#define SERVICE_CONSOLE_CONSOLE_H

#include <cstddef>
#include <string>

namespace httplib {
class Server;
}

namespace ptzd {

struct ConsoleFile {
    const char* name;         // "app.js"
    const char* contentType;  // "text/javascript; charset=utf-8"
    const char* etag;         // quoted, as the header carries it
    const unsigned char* data;
    size_t size;
};

// Generated (console_files.cpp).
extern const ConsoleFile kConsoleFiles[];
extern const size_t kConsoleFileCount;

// The file served at a request path: "/", "/console" and "/console/" are
// index.html, "/console/NAME" the file NAME; nullptr for anything else.
const ConsoleFile* FindConsoleFile(const std::string& path);

// Adds the GET handlers of "/" and "/console..." to `server` (the service
// calls it with its routes; this definition replaces its weak one). Every file goes
// out with Cache-Control: no-cache (revalidated by its ETag, so a new binary
// is seen at once) and a Content-Security-Policy that allows nothing but this
// origin's scripts, styles and images (and blob: images, the thumbnails).
void ServeStatic(httplib::Server& server);

}  // namespace ptzd

#endif  // SERVICE_CONSOLE_CONSOLE_H
