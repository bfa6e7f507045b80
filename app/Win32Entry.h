// The Windows program around the main window: the Win32 window system, and
// the window run against the serial devices given.
#pragma once

#include "platform/SerialDevice.h"

namespace fw::app {

int RunWin32Program(platform::SerialDeviceOpener& devices);

}  // namespace fw::app
