// The window seam on Qt 6 Widgets.
#pragma once

#include <QRect>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Window.h"

class QApplication;
class QFont;
class QWidget;
class QPaintDevice;

namespace fw::platform {

class QtDialog;

// Dialog base units of a font, as the classic dialog manager derives them:
// x from the average width of the 52 letters, y from the line height.
struct DialogBaseUnits {
  int x = 0;
  int y = 0;
};

// Measured on the device the font is shown on (the screen's DPI by default).
DialogBaseUnits DialogBaseUnitsOf(const QFont& font, const QPaintDevice* device = nullptr);

// Dialog units to pixels, each value on its own and rounded to nearest
// (x by base x / 4, y by base y / 8).
int DialogUnitsToPixelsX(int dlu, DialogBaseUnits base);
int DialogUnitsToPixelsY(int dlu, DialogBaseUnits base);
QRect DialogUnitsToPixels(const QRect& dlu, DialogBaseUnits base);

// Loads Qt's German texts for standard buttons and dialogs. A missing
// translation is no error: the texts then stay English. True when loaded.
bool InstallGermanTranslations(QApplication& app);

class QtWindowSystem : public WindowSystem {
 public:
  // `programIcon`: the resource id that stands for the program's icon, the
  // one icon this back end has (0: none); `help`: what the help box shows.
  explicit QtWindowSystem(int programIcon = 0, HelpBox help = {})
      : m_programIcon(programIcon), m_help(std::move(help)) {}
  ~QtWindowSystem() override = default;
  QtWindowSystem(const QtWindowSystem&) = delete;
  QtWindowSystem& operator=(const QtWindowSystem&) = delete;

  int RunModal(const DialogTemplate& tmpl, DialogHandler& handler) override;
  void ErrorBox(std::string_view text, std::string_view caption) override;
  std::optional<std::string> SaveFileName(const FileDialogRequest& request) override;
  std::optional<std::string> OpenFileName(const FileDialogRequest& request) override;
  IconHandle LoadIcon(int resourceId) override;
  void ShowHelp() override;

 private:
  // The dialog that runs, which owns boxes and file dialogs; null if none.
  QWidget* Owner() const;

  std::vector<QtDialog*> m_running;  // innermost last
  int m_programIcon;
  HelpBox m_help;
};

}  // namespace fw::platform
