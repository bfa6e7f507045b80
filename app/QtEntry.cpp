/*
 * Sets up the Qt application with its names and translations, then runs theApp with the window
 * system, the serial devices and the executable's path.
 */
#include "app/QtEntry.h"

#include <QApplication>

#include "app/ToolboxApp.h"
#include "app/TransferWindow.h"
#include "platform/Process.h"
#include "platform/qt/WindowQt.h"
#include "res/Version.h"
#include "res/resource.h"

namespace fw::app {

int RunQtProgram(int argc, char** argv, platform::SerialDeviceOpener& devices) {
  QApplication qapp(argc, argv);
  // No display name: the window system would append it to the caption.
  QApplication::setApplicationName(version::kInternalName);
  QApplication::setApplicationVersion(version::kFileVersion);
  QApplication::setDesktopFileName("funkwart");
  platform::InstallGermanTranslations(qapp);

  // Declared after qapp and so destroyed before it, as Qt widgets need a living QApplication.
  platform::QtWindowSystem windows(IDR_MAINFRAME, ProgramHelp());
  const DialogContext context{windows, devices, platform::ExecutablePath()};
  theApp.Run(context);
  return 0;
}

}  // namespace fw::app
