#include "app/Win32Entry.h"

#include <string>

#include "app/CommandLine.h"
#include "app/ToolboxApp.h"
#include "app/TransferWindow.h"
#include "platform/Process.h"
#include "platform/win32/WindowWin32.h"
#include "res/Version.h"

namespace fw::app {

int RunWin32Program(platform::SerialDeviceOpener& devices, const std::vector<std::string>& args) {
  platform::Win32WindowSystem windows(ProgramHelp());
  if (!args.empty()) {
    // A window program has no console to answer on: an argument is never
    // ignored behind an open window, it is told where the commands are.
    windows.ErrorBox(
        "funkwart.exe öffnet das Fenster und nimmt keine Argumente.\n"
        "Die Befehle (backup, restore, ports) hat funkwart-cli.exe im selben Ordner; "
        "„funkwart-cli --help“ zeigt sie.",
        version::kInternalName);
    return kExitUsage;
  }
  const DialogContext context{windows, devices, platform::ExecutablePath()};
  theApp.Run(context);
  return 0;
}

}  // namespace fw::app
