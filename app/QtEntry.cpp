#include "app/QtEntry.h"

#include <QApplication>

#include "app/ToolboxApp.h"
#include "platform/Process.h"
#include "platform/qt/WindowQt.h"
#include "res/Version.h"

namespace fw::app {

int RunQtProgram(int argc, char** argv, platform::SerialDeviceOpener& devices) {
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(version::kInternalName);
  QApplication::setApplicationDisplayName(version::kInternalName);
  QApplication::setApplicationVersion(version::kFileVersion);
  QApplication::setDesktopFileName("funkwart");
  platform::InstallGermanTranslations(qapp);

  platform::QtWindowSystem windows;
  const DialogContext context{windows, devices, platform::ExecutablePath()};
  theApp.Run(context);
  return 0;
}

}  // namespace fw::app
