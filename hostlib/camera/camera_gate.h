// The camera request gate: one process-wide check that every request our
// ONVIF driver (onvif_camera.h) and our event sources (onvif_events.h) send
// to a camera passes right before it goes out. A service that may drive a
// camera only while it holds the camera's ownership lease sets a gate that
// answers whether the lease still holds, so that no request leaves once it
// may have lapsed. The HTTP snapshot transfers (host/http.h) do not ask it.
//
// When: libcurl calls the gate after the connection for the request is set
// up (or an open one taken) and just before it writes the request, so the
// window between the answer and the send is as short as libcurl allows.
// Every request asks anew, the second request of an HTTP authentication
// round included.
//
// Threads: the gate is called from any thread, several at once: a driver's
// requests from the thread that called the CameraAPI method, every event
// source's from the one event hub thread. It must be cheap and never block
// (an atomic load and a clock read): the hub waits for it, and so does every
// camera's events.
//
// A refusal (false): not a byte of the request is sent and the connection
// made for it is closed. The driver's call fails (-1; GoPreset, GetPresetList,
// GetSnapshotPath alike) and onvif::LastDiagnosis() has heldBack set, so a
// held-back request is told apart from a camera that did not answer or
// refused. An event source takes it as a failed step: its events read as
// absent, its last error says it was held back, and it starts its dialogue
// again after its backoff, asking the gate again. An event source's
// Unsubscribe does not ask: it only gives back a subscription of its own,
// which the camera's next owner needs (cameras have few subscription slots).
#ifndef HOSTLIB_CAMERA_GATE_H
#define HOSTLIB_CAMERA_GATE_H

// Sets the gate every request to a camera passes: null (the default) lets every request through.
// The gate answers true to let the request go, false to hold it back. Any
// thread, any time; requests that reach the check after it returns ask the new gate.
void HostSetCameraGate(bool (*gate)());

// For the host layer's requests to cameras: the CURLOPT_PREREQFUNCTION
// callback that asks the gate (CURL_PREREQFUNC_OK, or CURL_PREREQFUNC_ABORT
// when refused: the transfer ends with CURLE_ABORTED_BY_CALLBACK).
int HostCameraGatePrereq(void* data, char* primaryIp, char* localIp, int primaryPort,
                         int localPort);

#endif  // HOSTLIB_CAMERA_GATE_H
