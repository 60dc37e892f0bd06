// The status of one event as the host hands it to the guard
// (GuardExecutor::AnalyzeSchedule), shared by the library and the host's
// event sources without either depending on the other.
#ifndef HOST_EVENT_STATUS_H
#define HOST_EVENT_STATUS_H

#include <sys/time.h>

// The struct carries a timeval: library and host must agree on the width of
// time_t, and a host compiled with the other width stops here.
#include "common/ptzpatrol_config.h"

typedef struct __tag_EVENT_STATUS {
    unsigned char active;      // 1: the event is present
    int reserved;              // the host's own; not read by the guard
    struct timeval timestamp;  // wall-clock time of the status
} EVENT_STATUS;

#endif  // HOST_EVENT_STATUS_H
