// Entry point of the Windows build: the window on the system's serial
// devices. Linked for the window subsystem, so no console comes with it;
// its command line is funkwart-cli.exe.
#include "app/Win32Entry.h"
#include "platform/Process.h"
#include "platform/SerialDevice.h"

int main(int argc, char** argv) {
  return fw::app::RunWin32Program(fw::platform::SystemSerialDevices(),
                                  fw::platform::ProgramArguments(argc, argv));
}
