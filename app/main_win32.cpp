// Entry point of the Windows build: the window on the system's serial
// devices. Linked for the window subsystem, so no console comes with it.
#include "app/Win32Entry.h"
#include "platform/SerialDevice.h"

int main() {
  return fw::app::RunWin32Program(fw::platform::SystemSerialDevices());
}
