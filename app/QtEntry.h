// The Qt program around the main window: application object, translations,
// window system, and the window run against the serial devices given.
#pragma once

#include "platform/SerialDevice.h"

namespace fw::app {

int RunQtProgram(int argc, char** argv, platform::SerialDeviceOpener& devices);

}  // namespace fw::app
