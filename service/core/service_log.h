// ptzpatrold's log (the system log, ident ptzpatrold) and its time texts.
#ifndef SERVICE_CORE_SERVICE_LOG_H
#define SERVICE_CORE_SERVICE_LOG_H

#include <time.h>

#include <cstdint>
#include <string>

#include "protocol/words.h"  // LocalIso

namespace ptzd {

// Logs one line to the system log.
void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Wall-clock time in microseconds.
int64_t WallMicros();

}  // namespace ptzd

#endif  // SERVICE_CORE_SERVICE_LOG_H
