// ptzpatrold's log (the system log, ident ptzpatrold) and its time texts.
#ifndef SERVICE_CORE_SERVICE_LOG_H
#define SERVICE_CORE_SERVICE_LOG_H

#include <time.h>

#include <cstdint>
#include <string>

namespace ptzd {

// Logs one line to the system log.
void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Local time as ISO 8601 with the zone's offset ("2024-10-27T02:30:00+02:00").
std::string LocalIso(time_t t);
// Wall-clock time in microseconds.
int64_t WallMicros();

}  // namespace ptzd

#endif  // SERVICE_CORE_SERVICE_LOG_H
