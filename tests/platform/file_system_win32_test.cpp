// Saving a backup where Windows differs: files other programs hold open,
// attributes, long paths with any letters, and the old device names.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Hash.h"
#include "transfer/BackupFile.h"
#include "transfer/History.h"

namespace fw::transfer {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The standard library's folder operations stop at 260 characters on
// Windows; these take the long form of a path.
std::wstring Long(const fs::path& path) {
  return L"\\\\?\\" + fs::absolute(path).make_preferred().native();
}

void MakeFolders(const fs::path& path) {
  if (path.has_parent_path() && path.parent_path() != path) MakeFolders(path.parent_path());
  ::CreateDirectoryW(Long(path).c_str(), nullptr);
}

void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring full = path + L"\\" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveTree(full);
      } else {
        ::SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(full.c_str());
      }
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(path.c_str());
}

class SaveOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fs::path(u8"funkwart-sichern Ω-" +
                    std::u8string(reinterpret_cast<const char8_t*>(
                        ::testing::UnitTest::GetInstance()->current_test_info()->name())));
    RemoveTree(Long(dir_));
    MakeFolders(dir_);
  }
  void TearDown() override { RemoveTree(Long(dir_)); }

  static void Store(const fs::path& file, const Bytes& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  static Bytes Stored(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // The folder's names: a temporary left behind shows here.
  std::vector<fs::path> Names() const {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static bool Save(const fs::path& file, const Bytes& bytes) {
    std::unique_ptr<BackupFile> backup = BackupFile::Create(file);
    if (!backup) return false;
    for (std::uint8_t b : bytes) backup->Write(b);
    return backup->Commit();
  }

  fs::path dir_;
};

// Another program (an editor) that holds the file, letting others only
// read it, for longer than a save waits for it: neither the replace nor the
// write in place may cost the old bytes. Once it lets go, the new file
// takes the old one's place with the attributes the user gave it.
TEST_F(SaveOnWindows, HeldFileKeepsItsBytesUntilItIsFree) {
  const fs::path file = dir_ / fs::path(u8"Modell Jürgen.m18");
  const Bytes old = {1, 2, 3, 4};
  const Bytes fresh(258, 0x5A);
  Store(file, old);
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN));

  std::unique_ptr<BackupFile> backup = BackupFile::Create(file);
  ASSERT_NE(backup, nullptr);
  for (std::uint8_t b : fresh) backup->Write(b);
  HANDLE holder = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(backup->Commit());
  ::CloseHandle(holder);
  EXPECT_EQ(Stored(file), old);
  EXPECT_EQ(Names(), std::vector<fs::path>{file.filename()});

  EXPECT_TRUE(Save(file, fresh));
  EXPECT_EQ(Stored(file), fresh);
  EXPECT_EQ(Names(), std::vector<fs::path>{file.filename()});
  const DWORD attributes = ::GetFileAttributesW(file.c_str());
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
}

// Another program that has the file open for a moment while the backup is
// saved (a virus scanner or the indexer reading it, a sync client): the
// save waits for it and then succeeds, replacing the file or, for a file
// with a second name, writing into it. (A region locked for a moment is
// waited for too; wine does not enforce such locks, so that one is on the
// Windows checklist.)
TEST_F(SaveOnWindows, FileHeldForAMomentIsSavedOnceItIsFree) {
  struct Case {
    const char* what;
    DWORD share;
    bool secondName;  // saved in place: a rename would split the names
  } const cases[] = {
      {"read by another, who lets others only read", FILE_SHARE_READ, false},
      {"read by another, who shares nothing", 0, false},
      {"with a second name, read by another", FILE_SHARE_READ, true},
  };
  const Bytes old = {1, 2, 3, 4};
  const Bytes fresh(258, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir_ / fs::path(u8"Modell Jürgen.m18");
    const fs::path other = dir_ / "Zweitname.m18";
    Store(file, old);
    if (c.secondName) {
      ASSERT_TRUE(::CreateHardLinkW(other.c_str(), file.c_str(), nullptr));
    }
    std::unique_ptr<BackupFile> backup = BackupFile::Create(file);
    ASSERT_NE(backup, nullptr);
    for (std::uint8_t b : fresh) backup->Write(b);

    const HANDLE holder = ::CreateFileW(file.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // Lets go a moment after the save began, well inside the time a save
    // waits for another program.
    std::thread letGo([holder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::CloseHandle(holder);
    });
    const bool saved = backup->Commit();
    letGo.join();
    EXPECT_TRUE(saved);
    EXPECT_EQ(Stored(file), fresh);
    if (c.secondName) {
      EXPECT_EQ(Stored(other), fresh);
      EXPECT_EQ(Names(), (std::vector<fs::path>{file.filename(), other.filename()}));
      ::DeleteFileW(other.c_str());
    } else {
      EXPECT_EQ(Names(), std::vector<fs::path>{file.filename()});
    }
  }
}

// The number of a process that has ended.
std::uint32_t EndedProcessNumber() {
  wchar_t command[] = L"cmd.exe /c exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &child)) {
    return 0;
  }
  ::WaitForSingleObject(child.hProcess, 30000);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  return static_cast<std::uint32_t>(child.dwProcessId);
}

fs::path Temporary(std::uint32_t process, int slot) {
  char name[32];
  std::snprintf(name, sizeof name, ".funkwart-%010u-%02d", static_cast<unsigned>(process), slot);
  return name;
}

// A run killed during its save leaves its temporary behind: the next save
// into the folder removes it once that run's process has ended, and leaves
// the temporary of one that still runs.
TEST_F(SaveOnWindows, LeftoverOfAnEndedRunGoes) {
  const std::uint32_t ended = EndedProcessNumber();
  ASSERT_NE(ended, 0u);
  const fs::path running = Temporary(::GetCurrentProcessId(), 99);
  Store(dir_ / Temporary(ended, 0), {9, 9});
  Store(dir_ / running, {8});
  ASSERT_TRUE(Save(dir_ / "Modell.m22", Bytes(10, 1)));
  EXPECT_EQ(Names(), (std::vector<fs::path>{running, "Modell.m22"}));
}

// Past the old 260-character limit, in folders whose names the ANSI code
// page cannot spell.
TEST_F(SaveOnWindows, LongPathWithAnyLettersIsSaved) {
  fs::path folder = dir_;
  while (folder.native().size() < 300) folder /= fs::path(u8"Übertragung Ω Łódź");
  MakeFolders(folder);
  const fs::path file = folder / "Modellxx.m24";
  ASSERT_TRUE(Save(file, Bytes(8194, 0xA5)));
  ASSERT_TRUE(Save(file, Bytes(8194, 0x11)));  // and replaced
  EXPECT_EQ(Stored(Long(file)), Bytes(8194, 0x11));
}

// CON, NUL and their kin name devices in every folder: a save there
// is refused before anything is opened.
TEST_F(SaveOnWindows, DeviceNamesAreNoFiles) {
  for (const char* name : {"NUL", "con", "nul.m18"}) {
    SCOPED_TRACE(name);
    platform::FileFacts facts;
    EXPECT_EQ(platform::Inspect(dir_ / name, facts), platform::FileError::None);
    EXPECT_EQ(facts.kind, platform::FileKind::Other);
    EXPECT_EQ(BackupFile::Create(dir_ / name), nullptr);
  }
  EXPECT_TRUE(Names().empty());
}

// The copies of every backup on Windows: the digest from BCrypt, the folder
// made with the folders on the way, in names the ANSI code page cannot spell,
// and the copy listed again from there.
TEST_F(SaveOnWindows, CopiesAreKeptInAFolderOfAnyName) {
  const Bytes abc{'a', 'b', 'c'};
  const auto digest = platform::Sha256(abc);
  ASSERT_TRUE(digest);
  EXPECT_EQ((*digest)[0], 0xba);
  EXPECT_EQ((*digest)[31], 0xad);

  const fs::path folder = dir_ / fs::path(u8"Jörg Ω") / "Funkwart";
  History history(folder);
  const KeepResult kept = history.Keep(abc, TransmitterType::Mc18Mc20, CopyKind::Sent);
  ASSERT_TRUE(kept.Kept());
  EXPECT_TRUE(kept.name.ends_with("_MC18-MC20.m18")) << kept.name;
  const std::vector<KeptCopy> listed = history.List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(listed[0].kind, CopyKind::Sent);
  EXPECT_EQ(Stored(listed[0].path), abc);

  // Something other than a folder under the name takes no copy.
  Store(dir_ / "Datei", abc);
  EXPECT_EQ(platform::MakePrivateFolder(dir_ / "Datei" / "Funkwart"),
            platform::FileError::NotAFile);
  EXPECT_EQ(platform::MakePrivateFolder(folder), platform::FileError::None);
}

}  // namespace
}  // namespace fw::transfer
