// The window seam on Win32: dialogs built in memory from the seam's
// templates and run by the system's dialog manager, the system's message
// boxes and its open and save dialogs. Includes no <windows.h>.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Window.h"

namespace fw::platform::win32 {
class Win32Dialog;
}

namespace fw::platform {

class Win32WindowSystem final : public WindowSystem {
 public:
  explicit Win32WindowSystem(HelpBox help);
  ~Win32WindowSystem() override;
  Win32WindowSystem(const Win32WindowSystem&) = delete;
  Win32WindowSystem& operator=(const Win32WindowSystem&) = delete;

  int RunModal(const DialogTemplate& tmpl, DialogHandler& handler) override;
  void ErrorBox(std::string_view text, std::string_view caption) override;
  std::optional<std::string> SaveFileName(const FileDialogRequest& request) override;
  std::optional<std::string> OpenFileName(const FileDialogRequest& request) override;
  IconHandle LoadIcon(int resourceId) override;
  void ShowHelp() override;

 private:
  std::optional<std::string> RunFileDialog(const FileDialogRequest& request, bool save);

  HelpBox m_help;
  std::vector<win32::Win32Dialog*> m_running;  // innermost last
};

}  // namespace fw::platform
