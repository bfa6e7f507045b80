#include "platform/win32/WindowWin32.h"

#include <windows.h>

#include <commctrl.h>
#include <commdlg.h>

#include <map>

#include "platform/win32/IconWin32.h"
#include "platform/win32/Win32Dialog.h"
#include "platform/win32/Win32Shared.h"

namespace fw::platform {

namespace {

// The longest path the system has, with room for its terminator: a name
// chosen in a deep folder must not be cut off or refused.
constexpr std::size_t kPathBuffer = 32768;

// "MC18\0*.m18\0All\0*.*\0\0": the classic filter list.
std::wstring FilterList(const std::vector<FileFilter>& filters) {
  std::wstring list;
  for (const FileFilter& f : filters) {
    const std::wstring pattern = win32::WideFromUtf8(f.pattern);
    list += f.description.empty() ? pattern : win32::WideFromUtf8(f.description);
    list += L'\0';
    list += pattern;
    list += L'\0';
  }
  list += L'\0';
  return list;
}

}  // namespace

Win32WindowSystem::Win32WindowSystem(HelpBox help) : m_help(std::move(help)) {
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_BAR_CLASSES;
  ::InitCommonControlsEx(&controls);
}

Win32WindowSystem::~Win32WindowSystem() = default;

int Win32WindowSystem::RunModal(const DialogTemplate& tmpl, DialogHandler& handler) {
  win32::Win32Dialog dialog(tmpl, handler);
  m_running.push_back(&dialog);
  const int result = dialog.Run();
  m_running.pop_back();
  return result;
}

void Win32WindowSystem::ErrorBox(std::string_view text, std::string_view caption) {
  HWND owner = m_running.empty() ? nullptr : m_running.back()->Hwnd();
  ::MessageBoxW(owner, win32::WideFromUtf8(text).c_str(), win32::WideFromUtf8(caption).c_str(),
                MB_OK | MB_ICONHAND);
}

std::optional<std::string> Win32WindowSystem::SaveFileName(const FileDialogRequest& request) {
  return RunFileDialog(request, true);
}

std::optional<std::string> Win32WindowSystem::OpenFileName(const FileDialogRequest& request) {
  return RunFileDialog(request, false);
}

std::optional<std::string> Win32WindowSystem::RunFileDialog(const FileDialogRequest& request,
                                                            bool save) {
  const std::wstring filters = FilterList(request.filters);
  std::wstring file(kPathBuffer, L'\0');
  const std::wstring initial = win32::WideFromUtf8(request.initialName);
  const std::wstring folder = win32::WideFromUtf8(request.initialFolder);
  initial.copy(file.data(), std::min(initial.size(), kPathBuffer - 1));

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  // Modal to the main window: no second transfer and no end while it is open.
  ofn.hwndOwner = m_running.empty() ? nullptr : m_running.back()->Hwnd();
  ofn.lpstrFilter = request.filters.empty() ? nullptr : filters.c_str();
  ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  const bool inRange =
      request.filterIndex >= 1 && request.filterIndex <= static_cast<int>(request.filters.size());
  ofn.nFilterIndex = inRange ? static_cast<DWORD>(request.filterIndex) : 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  // The caller completes a name typed without an extension and asks before
  // replacing a file, so that every back end behaves alike: no default
  // extension and no overwrite question here. The dialog leaves the
  // working folder alone, as everything in the program does.
  ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  if (!save && request.mustExist) ofn.Flags |= OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;

  const BOOL chosen = save ? ::GetSaveFileNameW(&ofn) : ::GetOpenFileNameW(&ofn);
  // Cancelled, or a failure of the dialog itself (CommDlgExtendedError):
  // either way no file was chosen.
  if (!chosen) return std::nullopt;
  file.resize(wcsnlen(file.c_str(), file.size()));
  if (file.empty()) return std::nullopt;
  return win32::Utf8FromWide(file);
}

IconHandle Win32WindowSystem::LoadIcon(int resourceId) {
  // Shared icons stay valid as long as the module is loaded: for the whole
  // process. Each resource is looked up once, at the two sizes of the
  // caption and the task bar.
  static std::map<int, win32::IconPair> loaded;
  const auto it = loaded.find(resourceId);
  if (it != loaded.end()) return &it->second;
  HMODULE module = ::GetModuleHandleW(nullptr);
  win32::IconPair pair{win32::LoadIconAtSize(module, resourceId, ::GetSystemMetrics(SM_CXICON)),
                       win32::LoadIconAtSize(module, resourceId, ::GetSystemMetrics(SM_CXSMICON))};
  if (pair.big == nullptr || pair.small == nullptr) return nullptr;
  return &loaded.emplace(resourceId, pair).first->second;
}

void Win32WindowSystem::ShowHelp() {
  const std::wstring caption = win32::WideFromUtf8(m_help.caption);
  const std::wstring text = win32::WideFromUtf8(m_help.text);
  MSGBOXPARAMSW box{};
  box.cbSize = sizeof box;
  box.hwndOwner = m_running.empty() ? nullptr : m_running.back()->Hwnd();
  box.hInstance = ::GetModuleHandleW(nullptr);
  box.lpszText = text.c_str();
  box.lpszCaption = caption.c_str();
  box.dwStyle = MB_OK | MB_ICONINFORMATION;
  if (m_help.iconResource != 0) {
    box.dwStyle = MB_OK | MB_USERICON;
    box.lpszIcon = MAKEINTRESOURCEW(m_help.iconResource);
  }
  ::MessageBoxIndirectW(&box);
}

}  // namespace fw::platform
