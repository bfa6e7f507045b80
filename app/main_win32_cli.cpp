// Entry point of the Windows console program, funkwart-cli.exe: the
// command line of funkwart.exe, which as a window program has no console.
// A console program makes the shell wait for it, and its exit status and
// redirected output reach the shell.
#include <iostream>

#include "app/CommandLine.h"
#include "platform/Process.h"
#include "platform/SerialDevice.h"

int main(int argc, char** argv) {
  fw::platform::UseUtf8Console();
  const fw::app::CommandLineContext context{fw::platform::SystemSerialDevices(),
                                            fw::platform::ExecutablePath(),
                                            std::cout,
                                            std::cerr,
                                            fw::platform::StandardErrorIsTerminal(),
                                            "funkwart-cli",
                                            false};
  return fw::app::RunCommandLine(fw::platform::ProgramArguments(argc, argv), context);
}
