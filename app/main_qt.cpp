// Entry point of the Qt build: the platform pieces, then the application.
#include <QApplication>

#include "app/ToolboxApp.h"
#include "platform/Process.h"
#include "platform/SerialDevice.h"
#include "platform/qt/WindowQt.h"
#include "res/Version.h"

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(fw::version::kInternalName);
  QApplication::setApplicationDisplayName(fw::version::kInternalName);
  QApplication::setApplicationVersion(fw::version::kFileVersion);
  QApplication::setDesktopFileName("funkwart");
  fw::platform::InstallGermanTranslations(qapp);

  fw::platform::QtWindowSystem windows;
  const fw::app::DialogContext context{windows, fw::platform::SystemSerialDevices(),
                                       fw::platform::ExecutablePath()};
  fw::app::theApp.Run(context);
  return 0;
}
