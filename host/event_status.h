// The status of one event as the host hands it to the guard
// (GuardExecutor::AnalyzeSchedule), shared by the library and the host's
// event sources without either depending on the other.
#ifndef HOST_EVENT_STATUS_H
#define HOST_EVENT_STATUS_H

#include <sys/time.h>

// The struct carries a timeval: library and host must agree on the width of
// time_t, and a host compiled with the other width stops here.
#include "common/ptzpatrol_config.h"

// The guard counts an event as present while `active` is 1 and `timestamp`
// lies within the guard's event validity (eventValidSeconds, up to 1 s in the
// future for clock skew); an older time reads as absent even with `active` 1.
// So a host refreshes the timestamp of an event that stays present (to the
// time of each AnalyzeSchedule, or of its latest report from the camera), and
// after the event ended leaves its last true time with `active` 1 for the
// validity window (a short pulse then still counts), or sets `active` 0.
// onvif::EventSource hands out both.
typedef struct __tag_EVENT_STATUS {
    unsigned char active;      // 1: the event is present
    int reserved;              // the host's own; not read by the guard
    struct timeval timestamp;  // wall-clock time of the status
} EVENT_STATUS;

#endif  // HOST_EVENT_STATUS_H
