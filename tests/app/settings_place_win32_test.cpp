// What the Windows back ends answer for the rule that places conf.ini.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/Settings.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "transfer/History.h"

namespace fw::app {
namespace {

namespace fs = std::filesystem;

// Sets a variable of the process's environment for a scope, in UTF-16 as
// the system keeps it.
class ScopedWideEnv {
 public:
  ScopedWideEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    // 32767 characters is the most a variable's value can hold, so this buffer has room for the
    // longest one and its terminator.
    wchar_t old[32768];
    const DWORD n = ::GetEnvironmentVariableW(name, old, 32768);
    // On success n is the length without the terminator. It is 0 for a variable that is unset or
    // empty, and old_ then stays without a value.
    if (n > 0 && n < 32768) old_ = std::wstring(old, n);
    ::SetEnvironmentVariableW(name, value);
  }
  // A null value removes the variable, so one that had no value before the scope is gone again
  // after it.
  ~ScopedWideEnv() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  // A copy would put the old value back a second time, at the end of its own life.
  ScopedWideEnv(const ScopedWideEnv&) = delete;
  ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the
  // object; the string literals passed here do.
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(SettingsPlaceWin32, ExecutablePathIsTheModulesInUtf8) {
  const std::string exe = platform::ExecutablePath();
  const fs::path path = platform::PathFromUtf8(exe);
  EXPECT_TRUE(path.is_absolute()) << exe;
  EXPECT_EQ(path.filename(), "settings_place_win32_test.exe");
  EXPECT_TRUE(fs::is_regular_file(path)) << exe;
  EXPECT_EQ(BuildSettingsPath(exe), platform::Utf8FromPath(path.parent_path() / "conf.ini"));
}

TEST(SettingsPlaceWin32, ProgramFoldersAreSystemFoldersWhateverTheirCase) {
  struct Case {
    // "Program Filesx" begins with the letters of a system folder yet is not one: the match has to
    // end where a folder name ends.
    const char* folder;
    bool system;
  } const cases[] = {
      {"C:\\Program Files", true},
      {"c:\\program files\\Funkwart", true},
      {"C:/Program Files/Funkwart/", true},
      {"C:\\Windows\\System32", true},
      {"C:\\Program Filesx\\Funkwart", false},
      {"C:\\Users\\Public\\Funkwart", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::IsSystemFolder(platform::PathFromUtf8(c.folder)), c.system) << c.folder;
  }
  EXPECT_FALSE(platform::IsSystemFolder(fs::temp_directory_path()));
  EXPECT_TRUE(platform::IsWritableFolder(fs::temp_directory_path()));
  EXPECT_FALSE(platform::IsWritableFolder("C:\\no\\such\\folder"));
}

// The copies of every backup stay on this machine: %LOCALAPPDATA%, not the
// roaming folder.
TEST(SettingsPlaceWin32, CopiesOfBackupsInTheLocalAppData) {
  ScopedWideEnv local(L"LOCALAPPDATA", L"C:\\Users\\J\u00f6rg \u03a9\\AppData\\Local");
  EXPECT_EQ(platform::UserDataFolder(), "C:\\Users\\Jörg Ω\\AppData\\Local");
  EXPECT_EQ(platform::Utf8FromPath(transfer::History::UserFolder()),
            "C:\\Users\\Jörg Ω\\AppData\\Local\\Funkwart");
}

// An installed program keeps conf.ini in %APPDATA%, a portable copy beside
// itself; both in folders whose names the ANSI code page cannot spell.
TEST(SettingsPlaceWin32, InstalledInAppDataPortableBesideItself) {
  ScopedWideEnv appData(L"APPDATA", L"C:\\Users\\J\u00f6rg \u03a9\\AppData\\Roaming");
  EXPECT_EQ(platform::UserConfigFolder(), "C:\\Users\\Jörg Ω\\AppData\\Roaming");
  // No file is needed at this path: the folder counts as a system folder, so the answer comes from
  // the APPDATA value set above.
  EXPECT_EQ(SettingsPathFor("C:\\Program Files\\Funkwart\\funkwart.exe"),
            "C:\\Users\\Jörg Ω\\AppData\\Roaming\\Funkwart\\conf.ini");

  const fs::path portable = fs::temp_directory_path() / fs::path(u8"Fünkwart Ω portabel");
  // The folder must exist before the question is put, since a missing one does not count as
  // writable and conf.ini would then not go beside the program.
  fs::create_directories(portable);
  const std::string exe = platform::Utf8FromPath(portable / "funkwart.exe");
  EXPECT_EQ(SettingsPathFor(exe), platform::Utf8FromPath(portable / "conf.ini"));
  fs::remove_all(portable);
}

TEST(SettingsPlaceWin32, ProcessRunsUntilItEnds) {
  EXPECT_TRUE(platform::ProcessRuns(platform::CurrentProcessNumber()));
  EXPECT_FALSE(platform::ProcessRuns(0));

  // CreateProcessW may write into its command line, so this is an array of its own and not a
  // pointer to a literal.
  wchar_t command[] = L"cmd.exe /c exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // Without a child the handles below would be null, so the test stops here on failure.
  ASSERT_TRUE(::CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &startup, &child));
  ::WaitForSingleObject(child.hProcess, 30000);
  const auto number = static_cast<std::uint32_t>(child.dwProcessId);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  EXPECT_FALSE(platform::ProcessRuns(number));
}

}  // namespace
}  // namespace fw::app
