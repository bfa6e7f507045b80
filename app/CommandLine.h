// `funkwart` with arguments: the transfers, the port list, help and version
// on the command line, without a window.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/SerialDevice.h"

namespace fw::app {

// The exit status, as --help and the manual page give it.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;  // nothing saved, or the transmitter got less than the file
inline constexpr int kExitUsage = 2;   // the command line was wrong
inline constexpr int kExitPortFailed = 3;  // the port could not be opened
// The adapter cannot carry the type's line, and --force was not given.
inline constexpr int kExitUnfitAdapter = 4;
// Ended by a stop request, as a shell reports a program ended by its signal.
inline constexpr int kExitHangUp = 129;     // the terminal went (SIGHUP)
inline constexpr int kExitInterrupt = 130;  // Ctrl-C (SIGINT)
inline constexpr int kExitTerminate = 143;  // SIGTERM

struct CommandLineContext {
  platform::SerialDeviceOpener& devices;
  std::string executablePath;  // conf.ini is looked for from here
  std::ostream& out;           // help, version, the port list
  std::ostream& err;           // everything else
  bool errIsTerminal = false;  // progress drawn in place
  // What the help and the messages call the program; whether it opens the
  // window without arguments (the Windows console twin does not).
  std::string program = "funkwart";
  bool windowWithoutArguments = true;
};

// Runs the command that `args` (the arguments after the program's name, in
// UTF-8) give; returns the exit status.
int RunCommandLine(const std::vector<std::string>& args, const CommandLineContext& context);

}  // namespace fw::app
