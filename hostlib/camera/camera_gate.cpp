#include "hostlib/camera/camera_gate.h"
void HostSetCameraGate(bool (*)()) {}
