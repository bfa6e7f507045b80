// The Windows program around the main window: the Win32 window system, and
// the window run against the serial devices given.
#pragma once

#include <string>
#include <vector>

#include "platform/SerialDevice.h"

namespace fw::app {

// With arguments it opens no window: a box points to funkwart-cli.exe, and
// the exit status is that of a wrong command line.
int RunWin32Program(platform::SerialDeviceOpener& devices, const std::vector<std::string>& args);

}  // namespace fw::app
