// TEMPORARY stub until the gate lands from the hstruct branch.
#ifndef HOSTLIB_CAMERA_CAMERA_GATE_H
#define HOSTLIB_CAMERA_CAMERA_GATE_H
void HostSetCameraGate(bool (*gate)());
#endif
