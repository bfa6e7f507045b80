// Entry point of the Qt build: the window on the system's serial devices,
// or with arguments the command line, which needs no display.
#include <iostream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/QtEntry.h"
#include "platform/Process.h"
#include "platform/SerialDevice.h"

int main(int argc, char** argv) {
  fw::platform::SerialDeviceOpener& devices = fw::platform::SystemSerialDevices();
  if (argc > 1) {
    // Arguments the window does not take: an unknown one is a wrong command
    // line, never a window that ignores it.
    const std::vector<std::string> args = fw::platform::ProgramArguments(argc, argv);
    const fw::app::CommandLineContext context{devices, fw::platform::ExecutablePath(), std::cout,
                                              std::cerr, fw::platform::StandardErrorIsTerminal()};
    return fw::app::RunCommandLine(args, context);
  }
  return fw::app::RunQtProgram(argc, argv, devices);
}
