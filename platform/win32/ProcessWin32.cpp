#include <windows.h>

#include <knownfolders.h>
#include <shellapi.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/win32/Win32Shared.h"

namespace fw::platform {

namespace {

// Set by the console's handler thread.
std::atomic<int> g_stopRequest{static_cast<int>(StopRequest::None)};

BOOL WINAPI RecordConsoleEvent(DWORD event) {
  StopRequest request = StopRequest::None;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      request = StopRequest::Interrupt;
      break;
    case CTRL_CLOSE_EVENT:
      request = StopRequest::HangUp;
      break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      request = StopRequest::Terminate;
      break;
    default:
      return FALSE;
  }
  int none = static_cast<int>(StopRequest::None);
  // A second request finds the first recorded and goes on to the default
  // handler, which ends the process.
  return g_stopRequest.compare_exchange_strong(none, static_cast<int>(request)) ? TRUE : FALSE;
}

}  // namespace

std::string ExecutablePath() {
  // The path can be longer than MAX_PATH; a short buffer is filled to its
  // end and the answer cut, so the buffer grows until the path fits.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return win32::Utf8FromWide(path);
    }
    if (path.size() >= 32768) return {};  // the longest path Windows has
    path.resize(path.size() * 2);
  }
}

std::string SettingsFolderName() {
  return "Funkwart";
}

std::string UserConfigFolder() {
  // The roaming application-data folder: %APPDATA% as the user's session
  // has it, else where the shell keeps it.
  if (std::optional<std::wstring> appData = win32::EnvironmentVariable(L"APPDATA")) {
    return win32::Utf8FromWide(*appData);
  }
  if (std::optional<std::wstring> known = win32::KnownFolder(FOLDERID_RoamingAppData)) {
    return win32::Utf8FromWide(*known);
  }
  return {};
}

std::string UserDataFolder() {
  // The local application-data folder: data that stays on this machine,
  // as copies of backups should, rather than roaming with the profile.
  if (std::optional<std::wstring> local = win32::EnvironmentVariable(L"LOCALAPPDATA")) {
    return win32::Utf8FromWide(*local);
  }
  if (std::optional<std::wstring> known = win32::KnownFolder(FOLDERID_LocalAppData)) {
    return win32::Utf8FromWide(*known);
  }
  return {};
}

std::uint32_t CurrentProcessNumber() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

bool ProcessRuns(std::uint32_t number) {
  if (number == 0) return false;  // the idle process, never ours
  win32::Handle process(::OpenProcess(SYNCHRONIZE, FALSE, number));
  if (process.ok()) return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
  // One that exists but belongs to someone else may refuse SYNCHRONIZE; a
  // number nobody has is an invalid parameter.
  if (::GetLastError() == ERROR_INVALID_PARAMETER) return false;
  win32::Handle query(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, number));
  if (!query.ok()) return true;
  DWORD code = 0;
  return !::GetExitCodeProcess(query.get(), &code) || code == STILL_ACTIVE;
}

void RecordStopRequests() {
  ::SetConsoleCtrlHandler(RecordConsoleEvent, TRUE);
}

StopRequest RecordedStopRequest() noexcept {
  return static_cast<StopRequest>(g_stopRequest.load());
}

bool StandardErrorIsTerminal() {
  // A console answers GetConsoleMode; a pipe, a file or wine's redirected
  // output do not.
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::vector<std::string> ProgramArguments(int /*argc*/, char** /*argv*/) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {};
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win32::Utf8FromWide(wide[i]));
  ::LocalFree(wide);
  return args;
}

void UseUtf8Console() {
  ::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace fw::platform
