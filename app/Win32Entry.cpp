#include "app/Win32Entry.h"

#include <string>

#include "app/ToolboxApp.h"
#include "platform/Process.h"
#include "platform/win32/WindowWin32.h"
#include "res/Version.h"
#include "res/resource.h"

namespace fw::app {

int RunWin32Program(platform::SerialDeviceOpener& devices) {
  platform::HelpBox help;
  help.caption = std::string("Info über ") + version::kInternalName;
  help.text = std::string(version::kProductName) + "\nVersion " + version::kFileVersion;
  help.iconResource = IDR_MAINFRAME;
  platform::Win32WindowSystem windows(std::move(help));
  const DialogContext context{windows, devices, platform::ExecutablePath()};
  theApp.Run(context);
  return 0;
}

}  // namespace fw::app
