// ptzpatrold's log and its time texts (see service_log.h).
#include "service_log.h"

#include <stdarg.h>
#include <sys/time.h>
#include <syslog.h>

namespace ptzd {

void Log(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

int64_t WallMicros() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace ptzd
