// conf.ini on Linux as users keep it: a pipe, a folder or a device under the
// name holds up neither the start nor the end; a link stays a link; the file
// is replaced whole, its bytes on the disk before they take its name; and
// what the user set up (a read-only file, hard links, a file shared with a
// group) stays as it is. What an ordinary user meets runs in a child that
// gave up root.
//
// fsync and rename are wrapped at link time (-Wl,--wrap, see
// tests/CMakeLists.txt): what a crash would lose shows only in their order,
// and a medium that fails only when asked to make data durable cannot be
// staged otherwise.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "app/Settings.h"
#include "support/DropRoot.h"
#include "support/FsCalls.h"
#include "support/TempDir.h"

namespace fw::app {
namespace {

namespace fs = std::filesystem;
using fw::testing::FsCall;
using fw::testing::FsCalls;
using namespace std::chrono_literals;
using fw::testing::RunAsUser;

// Ids of ordinary users that need not exist in the user database.
constexpr uid_t kUser = 65533;  // runs the program
constexpr gid_t kUserGroup = 65533;
constexpr gid_t kSharedGroup = 65532;  // a further group of kUser
constexpr uid_t kOther = 65534;        // owns what kUser does not

const std::string kIdentity = "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Store(const fs::path& p, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(p, mode);
}

struct stat Lstat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    names.push_back(e.path().lexically_relative(folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `op` on a thread of its own. An `op` still waiting after a bound far
// beyond what a few bytes of a file take is freed by `unblock`, called until
// it returns, so that the test fails instead of hanging. Whether `op`
// returned by itself.
bool ReturnsByItself(const std::function<void()>& op, const std::function<void()>& unblock) {
  std::future<void> done = std::async(std::launch::async, op);
  if (done.wait_for(5s) == std::future_status::ready) return true;
  do {
    unblock();
  } while (done.wait_for(10ms) != std::future_status::ready);
  return false;
}

bool IsRoot() {
  return ::geteuid() == 0;
}

class SettingsFilePosix : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / "conf.ini"; }

  const fw::testing::TempDir temp_{"funkwart-settings-file"};
  const fs::path dir_ = temp_.Path();
  fs::path path_;
};

// A pipe opened for reading waits for a writer, one opened for writing for a
// reader: the window would never come up, or never go.
TEST_F(SettingsFilePosix, APipeNamedConfIniHoldsUpNeitherTheStartNorTheEnd) {
  const fs::path pipe = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink("pipe", dir_ / "link.ini");
  for (const fs::path& name : {pipe, dir_ / "link.ini"}) {
    SCOPED_TRACE(name.filename().string());
    const std::string path = name.string();
    StoredSelection s;
    // A writer that comes and goes lets a waiting open through, and then
    // ends the file for it.
    EXPECT_TRUE(ReturnsByItself([&] { s = ReadSettings(path); },
                                [&] {
                                  const int fd =
                                      ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                                  if (fd >= 0) ::close(fd);
                                }))
        << "the start waited for a writer of the pipe";
    EXPECT_FALSE(s.found);
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.type, 0);

    // A reader held open takes what a waiting writer writes.
    int reader = -1;
    EXPECT_TRUE(ReturnsByItself([&] { WriteSettings(path, 1, 3, kIdentity); },
                                [&] {
                                  if (reader < 0) {
                                    reader =
                                        ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                                  }
                                }))
        << "the end waited for a reader of the pipe";
    if (reader >= 0) ::close(reader);
    EXPECT_TRUE(fs::is_fifo(pipe)) << "the pipe was replaced";
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.ini"));
}

// What is read is what a plain file holds, also through links; anything else
// under the name is no settings file, as on a first start.
TEST_F(SettingsFilePosix, OnlyAPlainFileIsReadAlsoThroughLinks) {
  const std::string content = "13\n" + kIdentity + "\n";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool found;
  };
  const fs::path elsewhere = dir_ / "elsewhere";
  const Case cases[] = {
      {"a plain file", [&] { Store(path_, content); }, true},
      {"a link to a link to one",
       [&] {
         fs::create_directory(elsewhere);
         Store(elsewhere / "settings.ini", content);
         fs::create_symlink("elsewhere/next", path_);
         fs::create_symlink("settings.ini", elsewhere / "next");
       },
       true},
      {"a folder", [&] { fs::create_directory(path_); }, false},
      {"a link to a folder",
       [&] {
         fs::create_directory(elsewhere);
         fs::create_symlink(elsewhere, path_);
       },
       false},
      {"a link to nothing", [&] { fs::create_symlink(dir_ / "gone.ini", path_); }, false},
      {"a link to a device", [&] { fs::create_symlink("/dev/null", path_); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path_);
    fs::remove_all(elsewhere);
    c.make();
    const StoredSelection s = ReadSettings(path_.string());
    EXPECT_EQ(s.found, c.found);
    EXPECT_EQ(s.port, c.found ? 1 : 0);
    EXPECT_EQ(s.type, c.found ? 3 : 0);
    EXPECT_EQ(s.adapter, c.found ? kIdentity : "");
  }
}

// A crash right after the write must find the old settings or all of the
// new ones: the bytes are on the disk before they take the file's name, and
// the name is on the disk after. A link to the file the user keeps
// elsewhere stays a link; the file it leads to is the one replaced.
TEST_F(SettingsFilePosix, TheFileIsReplacedWholeAfterItsBytesAreOnTheDisk) {
  struct Case {
    const char* what;
    bool existing;
    bool linked;
  } const cases[] = {
      {"a new file", false, false},
      {"over an existing file", true, false},
      {"through a link to a file elsewhere", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(c.linked ? dir_ / "elsewhere" : dir_);
    const fs::path file = c.linked ? dir_ / "elsewhere" / "settings.ini" : path_;
    if (c.linked) fs::create_symlink("elsewhere/settings.ini", path_);
    if (c.existing) Store(file, "02", fs::perms(0640));
    const ino_t before = c.existing ? Lstat(file).st_ino : 0;

    FsCalls log;
    WriteSettings(path_.string(), 1, 3, kIdentity);
    const std::vector<FsCall>& calls = log.calls();
    const auto rename = std::find_if(calls.begin(), calls.end(), [&](const FsCall& call) {
      return call.kind == FsCall::Rename && call.path == file.string();
    });
    ASSERT_NE(rename, calls.end()) << "not saved through a rename";
    EXPECT_EQ(fs::path(rename->from).parent_path(), file.parent_path())
        << "the temporary is not beside the file";
    EXPECT_TRUE(std::any_of(calls.begin(), rename, [&](const FsCall& call) {
      return call.kind == FsCall::SyncFile && call.path == rename->from;
    })) << "the bytes were not synced before the rename";
    EXPECT_TRUE(std::any_of(rename, calls.end(), [&](const FsCall& call) {
      return call.kind == FsCall::SyncFolder && call.path == file.parent_path().string();
    })) << "the folder was not synced after the rename";

    EXPECT_EQ(ReadAll(file), "13\n" + kIdentity + "\n");
    const struct stat after = Lstat(file);
    if (c.existing) {
      EXPECT_NE(after.st_ino, before) << "written in place";
      EXPECT_EQ(after.st_mode & 07777, 0640u) << "the rights were lost";
    }
    if (c.linked) {
      EXPECT_TRUE(fs::is_symlink(path_)) << "the link was replaced";
      EXPECT_EQ(fs::read_symlink(path_), "elsewhere/settings.ini");
    }
    const std::vector<std::string> left =
        c.linked ? std::vector<std::string>{"conf.ini", "elsewhere", "elsewhere/settings.ini"}
                 : std::vector<std::string>{"conf.ini"};
    EXPECT_EQ(Names(dir_), left) << "a temporary was left";
  }
}

// The medium refuses to make the bytes durable (EIO: a failing disk, a
// network file system that lost the write): the old settings stay, and no
// temporary is left beside them.
TEST_F(SettingsFilePosix, AFailingSyncKeepsTheOldSettingsAndLeavesNoTemporary) {
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "over an existing file" : "a new file");
    fs::remove(path_);
    if (existing) Store(path_, "13\n" + kIdentity + "\n");
    {
      FsCalls failing(EIO);
      WriteSettings(path_.string(), 0, 2);
    }
    EXPECT_EQ(Names(dir_),
              existing ? std::vector<std::string>{"conf.ini"} : std::vector<std::string>{});
    if (existing) {
      EXPECT_EQ(ReadAll(path_), "13\n" + kIdentity + "\n");
    }
  }
}

// What the user set up stays: a file made read-only is left as it is, and
// where a new file cannot take the old one's place (the folder forbids it,
// another user owns the file, more names share it) the file itself takes
// the bytes, as it always did.
TEST_F(SettingsFilePosix, WhatTheUserSetUpStays) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to set owners and give up root";
  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    fs::perms mode;
    bool folderReadOnly;
    bool hardLinked;
    std::string after;
  } const cases[] = {
      {"a file made read-only", kUser, kUserGroup, fs::perms(0444), false, false, "13"},
      {"a folder that takes no new file", kUser, kUserGroup, fs::perms(0644), true, false, "02"},
      {"another user's file the group may write", kOther, kSharedGroup, fs::perms(0664), false,
       false, "02"},
      {"a file with a second name", kUser, kUserGroup, fs::perms(0644), false, true, "02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_ / "funkwart";
    fs::remove_all(folder);
    fs::create_directory(folder);
    const fs::path file = folder / "conf.ini";
    Store(file, "13", c.mode);
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
    if (c.hardLinked) fs::create_hard_link(file, folder / "twin.ini");
    ASSERT_EQ(::chown(folder.c_str(), kUser, kUserGroup), 0);
    fs::permissions(folder, c.folderReadOnly ? fs::perms(0555) : fs::perms(0755));
    const ino_t before = Lstat(file).st_ino;

    EXPECT_EQ(RunAsUser(kUser, kUserGroup, {kUserGroup, kSharedGroup},
                        [&] {
                          WriteSettings(file.string(), 0, 2);
                          return 0;
                        }),
              0);
    EXPECT_EQ(ReadAll(file), c.after);
    const struct stat after = Lstat(file);
    EXPECT_EQ(after.st_ino, before) << "the file was replaced";
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_gid, c.group);
    EXPECT_EQ(fs::status(file).permissions(), c.mode);
    if (c.hardLinked) {
      EXPECT_EQ(ReadAll(folder / "twin.ini"), c.after);
    }
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(Names(folder).size(), c.hardLinked ? 2u : 1u) << "a temporary was left";
  }
}

// A run that ended while it saved leaves its temporary; the next save takes
// it away, but not that of a run still saving, nor a file of the user's.
TEST_F(SettingsFilePosix, ASaveTakesAwayTheTemporariesOfEndedRuns) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The names of temporaries: the process's number in ten digits, a slot.
  const auto temporary = [](long process) {
    std::string digits = std::to_string(process);
    return ".funkwart-" + std::string(10 - digits.size(), '0') + digits + "-00";
  };
  const std::string ended = temporary(child);
  const std::string running = temporary(1);  // init outlives the test
  for (const std::string& name : {ended, running, std::string(".funkwart-mine")}) {
    Store(dir_ / name, "0");
  }
  WriteSettings(path_.string(), 1, 2);
  EXPECT_EQ(ReadAll(path_), "12");
  EXPECT_EQ(Names(dir_),
            (std::vector<std::string>{".funkwart-0000000001-00", ".funkwart-mine", "conf.ini"}));
}

}  // namespace
}  // namespace fw::app
