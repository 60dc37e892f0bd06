/*
 * Keeps the process-wide gate in an atomic pointer; the libcurl prerequest callback lets each
 * request go unless a set gate answers false.
 */
#include "hostlib/camera/camera_gate.h"

#include <curl/curl.h>

#include <atomic>

namespace {

std::atomic<bool (*)()> gGate{nullptr};

}  // namespace

void HostSetCameraGate(bool (*gate)()) { gGate.store(gate); }

int HostCameraGatePrereq(void*, char*, char*, int, int) {
    bool (*gate)() = gGate.load();
    return gate == nullptr || gate() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}
