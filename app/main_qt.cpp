// Entry point of the Qt build: the window on the system's serial devices.
#include "app/QtEntry.h"
#include "platform/SerialDevice.h"

int main(int argc, char** argv) {
  return fw::app::RunQtProgram(argc, argv, fw::platform::SystemSerialDevices());
}
