// Saving a backup keeps the file as the user has it: links stay links, hard
// links stay shared, owner, group and rights stay, long names work, and
// nothing changes on disk before Commit or after a failed one. What an
// ordinary user meets runs in a child that gave up root.
//
// fsync and rename are wrapped at link time (-Wl,--wrap, see
// tests/CMakeLists.txt): what a crash would lose shows only in their order,
// and a medium that fails only when asked to make data durable cannot be
// staged otherwise.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/DropRoot.h"
#include "support/FsCalls.h"
#include "transfer/BackupFile.h"

namespace fw::transfer {
namespace {

namespace fs = std::filesystem;
using fw::testing::FsCall;
using fw::testing::FsCalls;
using Bytes = std::vector<std::uint8_t>;
using testing::RunAsUser;

// Ids of ordinary users that need not exist in the user database.
constexpr uid_t kUser = 65533;  // saves
constexpr gid_t kUserGroup = 65533;
constexpr gid_t kSharedGroup = 65532;  // a further group of kUser
constexpr uid_t kOther = 65534;        // owns what kUser does not
constexpr gid_t kOtherGroup = 65534;

// Larger than the 4096-byte limit that stands in for a full disk further down, so a save of this
// size fails partway there. It is also longer than kOneModel, so a save over an old image has to
// grow the file.
constexpr std::size_t kAllModels = 8194;
constexpr std::size_t kOneModel = 258;

// The value wraps at 256: with seed 1, index 36 gives 253 and index 37 gives 260, stored as 4.
// Images with seeds 1 and 2 differ at every index, so a byte left over from the old content cannot
// pass for a new one.
Bytes Image(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// A file that cannot be opened reads as empty, so a comparison with a non-empty image fails
// without a separate check.
Bytes ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary that closes at the end of its statement, so the bytes are written
// before the mode is set. That order lets a caller ask for 0444, and setting the mode explicitly
// keeps the umask out of it.
void WriteAll(const fs::path& p, const Bytes& bytes, fs::perms mode = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  fs::permissions(p, mode);
}

// Follows links. On failure the test is marked as failed but goes on with a zeroed struct.
struct stat Stat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Changes a link itself, not its target. The assertion leaves only this function, so a caller
// carries on after a failure.
void Own(const fs::path& p, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p;
}

// Everything under a folder: names, with the bytes of plain files and the
// target of links. Two equal snapshots mean nothing was added, removed or
// changed.
using Snapshot = std::map<std::string, std::string>;
// Owners and modes are not recorded, so tests that care about them must check them separately.
// Folders reached through links are not entered.
Snapshot Take(const fs::path& folder) {
  Snapshot s;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = e.path().lexically_relative(folder).string();
    // Links must be tested first: is_regular_file follows them, so a link to a file would be
    // recorded as a plain file and its replacement by a real one would go unseen.
    if (e.is_symlink()) {
      s[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      const Bytes b = ReadAll(e.path());
      s[name] = std::string(b.begin(), b.end());
    } else {
      // Folders, pipes and devices are noted by name alone. Opening a pipe to read it would block.
      s[name] = "(other)";
    }
  }
  return s;
}

// The names come out sorted because the map orders them, so expected lists must be sorted too.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& [name, content] : Take(folder)) names.push_back(name);
  return names;
}

// How a save as the transfer does it ended; a number, so that a child can
// hand it back as its exit code.
enum Saved { kDone = 0, kRefused = 1, kFailed = 2 };

// Ignores what Write returns and lets Commit decide, which must report failure if a byte was
// refused. Gives an int, not a Saved, to fit the bodies that run in a child.
int Save(const fs::path& target, const Bytes& bytes) {
  std::unique_ptr<BackupFile> file = BackupFile::Create(target);
  if (!file) return kRefused;
  for (std::uint8_t b : bytes) file->Write(b);
  return file->Commit() ? kDone : kFailed;
}

bool IsRoot() {
  return ::geteuid() == 0;
}

// Gives each test a folder of its own, named after the process id and the test, so that parallel
// runs do not meet. The tests may empty and recreate it between rows.
class BackupFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("funkwart-backup-file-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Children that gave up root must reach their folders inside.
    fs::permissions(dir_, fs::perms(0755));
  }
  void TearDown() override {
    // Folders made read-only must take removals again.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_, ec)) {
      // Setting permissions follows links, so links are skipped to keep the change from reaching a
      // folder outside the test's own.
      if (!e.is_symlink(ec) && e.is_directory(ec)) fs::permissions(e.path(), fs::perms(0755), ec);
    }
    fs::remove_all(dir_, ec);
  }

  // A folder `name` in the test's folder that belongs to the ordinary user.
  fs::path SaversFolder(const std::string& name) {
    const fs::path f = dir_ / name;
    fs::create_directories(f);
    if (IsRoot()) Own(f, kUser, kUserGroup);
    return f;
  }

  // Runs `body` as an ordinary user: in a child as kUser when the test runs
  // as root, else right here.
  static int AsOrdinaryUser(const std::function<int()>& body) {
    // The body has to answer through its return value, as that is what comes back from a child.
    if (!IsRoot()) return body();
    return RunAsUser(kUser, kUserGroup, {kUserGroup}, body);
  }

  fs::path dir_;
  const Bytes old_ = Image(kOneModel, 1);
  const Bytes new_ = Image(kAllModels, 2);
};

// Each row builds a small tree, saves through the chosen name and then checks which file received
// the bytes. Reading through every listed name shows the content; the separate link check catches
// a save that replaced a link by a file.
TEST_F(BackupFileTest, KeepsLinksAndRightsOfTheFile) {
  const fs::path d = dir_;
  struct Case {
    const char* what;
    std::function<fs::path()> setUp;   // returns the name the user chose
    std::vector<std::string> showNew;  // the first is the file receiving the bytes
    std::vector<std::string> links;    // must still be symbolic links
    // Empty for a file that did not exist, which has no earlier mode to keep.
    std::optional<fs::perms> mode;
    std::optional<std::string> twin;  // a further hard link of the first
  };
  const Case cases[] = {
      {"a symbolic link",
       [&] {
         WriteAll(d / "data.m18", old_);
         fs::create_symlink("data.m18", d / "link.m18");
         return d / "link.m18";
       },
       {"data.m18", "link.m18"},
       {"link.m18"},
       fs::perms(0644),
       std::nullopt},
      {"a chain of links, absolute and relative to their folders",
       [&] {
         WriteAll(d / "data.m18", old_);
         fs::create_directory(d / "sub");
         // A relative target counts from the link's own folder, so this one leads from sub up to
         // data.m18. The whole chain runs abs.m18, top.m18, sub/mid.m18, data.m18, and only the
         // last may receive bytes.
         fs::create_symlink("../data.m18", d / "sub" / "mid.m18");
         fs::create_symlink("sub/mid.m18", d / "top.m18");
         fs::create_symlink(d / "top.m18", d / "abs.m18");
         return d / "abs.m18";
       },
       {"data.m18", "abs.m18", "top.m18", "sub/mid.m18"},
       {"abs.m18", "top.m18", "sub/mid.m18"},
       fs::perms(0644),
       std::nullopt},
      {"a link to a file not there yet",
       [&] {
         fs::create_directory(d / "sub");
         // The target does not exist, so the save must create sub/new.m18 and leave the link
         // pointing to it.
         fs::create_symlink("sub/new.m18", d / "link.m18");
         return d / "link.m18";
       },
       {"sub/new.m18", "link.m18"},
       {"link.m18"},
       std::nullopt,
       std::nullopt},
      {"mode 0600",
       [&] {
         WriteAll(d / "data.m18", old_, fs::perms(0600));
         return d / "data.m18";
       },
       {"data.m18"},
       {},
       fs::perms(0600),
       std::nullopt},
      {"mode 0640",
       [&] {
         WriteAll(d / "data.m18", old_, fs::perms(0640));
         return d / "data.m18";
       },
       {"data.m18"},
       {},
       fs::perms(0640),
       std::nullopt},
      {"a hard link",
       [&] {
         WriteAll(d / "data.m18", old_);
         fs::create_hard_link(d / "data.m18", d / "twin.m18");
         return d / "data.m18";
       },
       {"data.m18", "twin.m18"},
       {},
       fs::perms(0644),
       "twin.m18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(d);
    fs::create_directory(d);
    const fs::path chosen = c.setUp();
    const Snapshot before = Take(d);
    const fs::path file = d / c.showNew.front();
    // Zero marks a file that is not there yet; the list of expected names below relies on it.
    const ino_t inode = fs::exists(file) ? Stat(file).st_ino : 0;

    ASSERT_EQ(Save(chosen, new_), kDone);

    for (const std::string& name : c.showNew) EXPECT_EQ(ReadAll(d / name), new_) << name;
    for (const std::string& name : c.links) EXPECT_TRUE(fs::is_symlink(d / name)) << name;
    if (c.mode) {
      EXPECT_EQ(fs::status(file).permissions(), *c.mode);
    }
    if (c.twin) {
      EXPECT_TRUE(fs::equivalent(file, d / *c.twin)) << "the hard links were split";
      // Equivalence alone would also hold if both names had been moved to a new file, so the inode
      // must be the old one as well.
      EXPECT_EQ(Stat(file).st_ino, inode);
    }
    // The same names as before, plus the new file: no temporary stays.
    std::vector<std::string> expected;
    for (const auto& [name, content] : before) expected.push_back(name);
    // For the link to a missing file, the names before are link.m18 and sub, and sub/new.m18 is
    // added. Sorting then matches the order Names returns.
    if (inode == 0) expected.push_back(c.showNew.front());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(d), expected);
  }
}

// The file must end with the owner, group and mode it started with, whether root or an ordinary
// user saves it.
TEST_F(BackupFileTest, KeepsOwnerGroupAndRightsWhoeverSaves) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give files to other users and to drop root";
  struct Owned {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  struct Case {
    const char* what;
    Owned folder;
    Owned file;
    uid_t saver;  // 0: root saves
    // The first entry is the saver's main group, the others are his further groups.
    std::vector<gid_t> saverGroups;
  };
  // Putting a fresh file in place of the old one is not enough in several rows. An ordinary user
  // cannot give a new file to kOther, cannot replace another user's file in root's sticky folder,
  // and cannot add a name to a folder with mode 0555. In these rows the existing file has to take
  // the bytes. In the root row a new file would belong to root unless its owner were set.
  const Case cases[] = {
      {"root saves another user's file", {0, 0, 0755}, {kOther, kOtherGroup, 0644}, 0, {0}},
      {"a user's file in a further group of his",
       {kUser, kUserGroup, 0755},
       {kUser, kSharedGroup, 0640},
       kUser,
       {kUserGroup, kSharedGroup}},
      {"another user's file the saver writes through a shared group",
       {kUser, kUserGroup, 0755},
       {kOther, kSharedGroup, 0664},
       kUser,
       {kUserGroup, kSharedGroup}},
      {"another user's writable file in a sticky folder",
       {0, 0, 01777},
       {kOther, kOtherGroup, 0666},
       kUser,
       {kUserGroup}},
      {"the saver's file in a folder he may not change",
       {kUser, kUserGroup, 0555},
       {kUser, kUserGroup, 0644},
       kUser,
       {kUserGroup}},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_ / ("case" + std::to_string(row++));
    fs::create_directory(folder);
    const fs::path file = folder / "keep.m18";
    WriteAll(file, old_);
    Own(file, c.file.uid, c.file.gid);
    fs::permissions(file, fs::perms(c.file.mode));  // after the chown, which drops set-id bits
    Own(folder, c.folder.uid, c.folder.gid);
    fs::permissions(folder, fs::perms(c.folder.mode));

    const gid_t saverGid = c.saverGroups.front();
    EXPECT_EQ(RunAsUser(c.saver, saverGid, c.saverGroups, [&] { return Save(file, new_); }), kDone);

    EXPECT_EQ(ReadAll(file), new_);
    const struct stat st = Stat(file);
    EXPECT_EQ(st.st_uid, c.file.uid);
    EXPECT_EQ(st.st_gid, c.file.gid);
    // The mask drops the file type and keeps the rights with the set-id and sticky bits: 0100640
    // becomes 0640.
    EXPECT_EQ(st.st_mode & 07777, c.file.mode);
    EXPECT_EQ(Names(folder), std::vector<std::string>{"keep.m18"});
  }
}

// Create alone must refuse these names, and the folder must look the same afterwards. It runs as
// an ordinary user because root passes the permission checks that several rows depend on.
TEST_F(BackupFileTest, RefusesWhatCannotBeSavedBeforeAnyByte) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& folder)> setUp;  // returns the chosen name
    bool needsRoot = false;
    fs::perms folderMode = fs::perms(0755);
  };
  const Case cases[] = {
      {"a folder",
       [](const fs::path& f) {
         fs::create_directory(f / "sub");
         return f / "sub";
       }},
      {"a pipe",
       [](const fs::path& f) {
         // Nobody reads this pipe, so an ordinary blocking open for writing would hang the test
         // instead of failing.
         EXPECT_EQ(::mkfifo((f / "pipe.m18").c_str(), 0666), 0);
         return f / "pipe.m18";
       }},
      {"a device",
       [](const fs::path& f) {
         // A node of its own where root may make one, so that only its kind
         // refuses it, not the rights of /dev.
         if (::mknod((f / "null.m18").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
           fs::create_symlink("/dev/null", f / "null.m18");
         }
         return f / "null.m18";
       }},
      {"a missing folder", [](const fs::path& f) { return f / "none" / "new.m18"; }},
      {"a link into a missing folder",
       [](const fs::path& f) {
         fs::create_symlink("none/new.m18", f / "link.m18");
         return f / "link.m18";
       }},
      {"a loop of links",
       [](const fs::path& f) {
         // Each link names the other, so following them never reaches a file.
         fs::create_symlink("b.m18", f / "a.m18");
         fs::create_symlink("a.m18", f / "b.m18");
         return f / "a.m18";
       }},
      {"a file made read-only",
       [&](const fs::path& f) {
         // The saver owns both the file and its folder, so he could replace the file by a rename.
         // The refusal has to come from the file's own mode.
         WriteAll(f / "keep.m18", old_, fs::perms(0444));
         if (IsRoot()) Own(f / "keep.m18", kUser, kUserGroup);
         return f / "keep.m18";
       }},
      {"another user's file",
       [&](const fs::path& f) {
         WriteAll(f / "keep.m18", old_, fs::perms(0644));
         // The folder still belongs to the saver, so the folder's rights would let him replace
         // this file. Mode 0644 gives him no right to write it, and that must decide.
         Own(f / "keep.m18", kOther, kOtherGroup);
         return f / "keep.m18";
       },
       true},
      {"a new file in a folder that takes none", [](const fs::path& f) { return f / "new.m18"; },
       false, fs::perms(0555)},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !IsRoot()) continue;
    const fs::path folder = SaversFolder("case" + std::to_string(row++));
    const fs::path chosen = c.setUp(folder);
    // Set only after the setup, which could not add its entries to a folder with mode 0555 when
    // the test runs without root.
    fs::permissions(folder, c.folderMode);
    const Snapshot before = Take(folder);

    EXPECT_EQ(AsOrdinaryUser([&] { return BackupFile::Create(chosen) ? 1 : 0; }), 0) << "accepted";
    EXPECT_EQ(Take(folder), before);
  }
}

// 255 bytes is the usual limit for one name on Linux file systems. A temporary named by adding a
// suffix to the target's name would go past it, while the fixed pattern below stays short whatever
// the target is called.
TEST_F(BackupFileTest, NamesUpToTheLongestAllowedWork) {
  for (const std::size_t length : {250u, 255u}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (existing ? " bytes, over a file" : " bytes, new"));
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      const std::string name = std::string(length - 4, 'x') + ".m18";
      if (existing) WriteAll(dir_ / name, old_);

      ASSERT_EQ(Save(dir_ / name, new_), kDone);
      EXPECT_EQ(ReadAll(dir_ / name), new_);
      EXPECT_EQ(Names(dir_), std::vector<std::string>{name});
    }
  }
}

// The name a run of process `pid` gives its temporary in slot `slot`.
std::string TemporaryOf(pid_t pid, int slot) {
  // Process 1 in slot 0 gives .funkwart-0000000001-00, which is 23 characters and fits with its
  // terminator. The pattern must match the names BackupFile uses, or the leftover test below
  // checks nothing.
  char name[32];
  std::snprintf(name, sizeof name, ".funkwart-%010d-%02d", static_cast<int>(pid), slot);
  return name;
}

// One save meets five files named like temporaries, which differ in process, owner and kind. Only
// a plain file of the saver's own, from a process that has ended, is expected to go.
TEST_F(BackupFileTest, RemovesOnlyTheLeftoversOfTheUsersEndedRuns) {
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  // Leaves at once, so the child does not run the rest of the tests or flush output buffers copied
  // from the parent.
  if (ended == 0) ::_exit(0);
  // Until it is waited for, an ended child keeps its process id and would still look present.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  const fs::path stale = dir_ / TemporaryOf(ended, 0);
  const fs::path ofInit = dir_ / TemporaryOf(1, 0);
  // Takes this process's slot 0 in advance, so the save must succeed without using or removing
  // this file.
  const fs::path ofSelf = dir_ / TemporaryOf(::getpid(), 0);
  const fs::path ofOther = dir_ / TemporaryOf(ended, 1);
  const fs::path linked = dir_ / TemporaryOf(ended, 2);
  for (const fs::path& p : {stale, ofInit, ofSelf, ofOther}) WriteAll(p, old_);
  // Without root the file cannot be given away and remains the user's own leftover, which is why
  // its check below applies to root only.
  if (IsRoot()) Own(ofOther, kOther, kOtherGroup);
  WriteAll(dir_ / "outside.m18", old_);
  fs::create_symlink("outside.m18", linked);
  WriteAll(dir_ / "keep.m18", old_);

  ASSERT_EQ(Save(dir_ / "keep.m18", new_), kDone);

  EXPECT_EQ(ReadAll(dir_ / "keep.m18"), new_);
  EXPECT_FALSE(fs::exists(stale)) << "a leftover of an ended run stays";
  EXPECT_TRUE(fs::exists(ofInit)) << "a running process lost its temporary";
  EXPECT_TRUE(fs::exists(ofSelf)) << "this process lost its temporary";
  if (IsRoot()) {
    EXPECT_TRUE(fs::exists(ofOther)) << "another user's file was removed";
  }
  EXPECT_EQ(ReadAll(dir_ / "outside.m18"), old_) << "a link was followed";
}

// Creating, writing and dropping a file without Commit must leave no trace, not even a temporary.
// Zero bytes covers a drop right after Create, the full image a drop after all writes.
TEST_F(BackupFileTest, NothingChangesOnDiskUntilCommit) {
  struct Case {
    const char* what;
    const char* chosen;
    // Null when the row needs no files beforehand.
    std::function<void()> setUp;
  };
  const Case cases[] = {
      {"a plain file", "keep.m18", [&] { WriteAll(dir_ / "keep.m18", old_); }},
      {"a hard-linked file", "keep.m18",
       [&] {
         WriteAll(dir_ / "keep.m18", old_);
         fs::create_hard_link(dir_ / "keep.m18", dir_ / "twin.m18");
       }},
      {"a link", "link.m18",
       [&] {
         WriteAll(dir_ / "keep.m18", old_);
         fs::create_symlink("keep.m18", dir_ / "link.m18");
       }},
      {"a new file", "new.m18", nullptr},
  };
  for (const Case& c : cases) {
    for (const std::size_t count : {std::size_t{0}, kAllModels}) {
      SCOPED_TRACE(std::string(c.what) + ", dropped after " + std::to_string(count) + " bytes");
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      if (c.setUp) c.setUp();
      const Snapshot before = Take(dir_);

      std::unique_ptr<BackupFile> file = BackupFile::Create(dir_ / c.chosen);
      ASSERT_TRUE(file);
      for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(file->Write(new_[i]));
      EXPECT_EQ(Take(dir_), before) << "changed before Commit";
      // Destroying the object without Commit has to abandon the save, not finish it.
      file.reset();
      EXPECT_EQ(Take(dir_), before) << "changed by dropping the file";
    }
  }
}

// A file-size limit makes writes fail as a full disk would.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, because by default SIGXFSZ ends the process.
  // Ignored, it lets the write fail with an error the code can report.
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &oldAction_);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    // Only the soft limit is lowered. The hard one stays, so the destructor can raise the limit
    // again without root.
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // Undoes the steps in reverse, so the signal is still ignored for as long as the low limit
  // holds.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &oldAction_, nullptr);
  }
  // A copy would restore the old limit and signal action a second time, possibly while the other
  // object still needs its own.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  struct sigaction oldAction_ {};
  bool ok_ = false;
};

// A failed Commit must return false and clean up by itself. An ordinary save must keep the old
// file; one in place only has to keep both names on one file.
TEST_F(BackupFileTest, FailedCommitReportsItAndLeavesNoTemporary) {
  struct Case {
    const char* what;
    bool hardLinked;  // saved in place
    std::size_t count;
    bool diskFull;
    bool oldFileKept;  // in place, a failed write may leave a mix
  };
  const Case cases[] = {
      {"the disk fills", false, kAllModels, true, true},
      {"more bytes than a backup holds", false, BackupFile::kMaxBytes + 1, false, true},
      {"the disk fills while writing in place", true, kAllModels, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    WriteAll(dir_ / "keep.m18", old_);
    if (c.hardLinked) fs::create_hard_link(dir_ / "keep.m18", dir_ / "twin.m18");
    const Snapshot before = Take(dir_);

    std::unique_ptr<BackupFile> file = BackupFile::Create(dir_ / "keep.m18");
    ASSERT_TRUE(file);
    bool allTaken = true;
    for (std::size_t i = 0; i < c.count; ++i) {
      // Write stands before the && so that it is called for each byte, even after one was refused.
      allTaken = file->Write(static_cast<std::uint8_t>(i)) && allTaken;
    }
    // False only for the row with one byte more than kMaxBytes. A full disk must not show here, as
    // the limit is not yet set and nothing is written before Commit.
    EXPECT_EQ(allTaken, c.count <= BackupFile::kMaxBytes);
    bool committed = false;
    {
      // The limit covers Commit alone and ends with this block, so it cannot disturb the checks or
      // the test's own output. Leaving through the failed assertion restores it too.
      std::optional<FileSizeLimit> limit;
      if (c.diskFull) {
        // The new image has 8194 bytes, so writing stops after at most 4096 of them.
        limit.emplace(4096);
        ASSERT_TRUE(limit->ok());
      }
      committed = file->Commit();
    }
    EXPECT_FALSE(committed);
    if (c.oldFileKept) {
      // The BackupFile still exists here, so its temporary must be gone when Commit returns, not
      // only when the object is destroyed.
      EXPECT_EQ(Take(dir_), before);
    } else {
      EXPECT_EQ(Names(dir_), (std::vector<std::string>{"keep.m18", "twin.m18"}));
      EXPECT_TRUE(fs::equivalent(dir_ / "keep.m18", dir_ / "twin.m18"));
    }
  }
}

// A crash right after Commit must find the old file or all of the new one:
// the bytes are on the disk before they take the file's name, and the name
// is on the disk before Commit reports success.
TEST_F(BackupFileTest, CommitSyncsTheBytesBeforeTheRenameAndTheFolderAfterIt) {
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "over an existing file" : "a new file");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const fs::path target = fs::canonical(dir_) / "keep.m18";
    if (existing) WriteAll(target, old_);
    std::unique_ptr<BackupFile> file = BackupFile::Create(target);
    ASSERT_TRUE(file);
    for (std::uint8_t b : new_) file->Write(b);

    FsCalls log;
    ASSERT_TRUE(file->Commit());
    const std::vector<FsCall>& calls = log.calls();
    const auto rename = std::find_if(calls.begin(), calls.end(), [&](const FsCall& c) {
      return c.kind == FsCall::Rename && c.path == target.string();
    });
    ASSERT_NE(rename, calls.end()) << "not saved through a rename";
    const bool dataSynced = std::any_of(calls.begin(), rename, [&](const FsCall& c) {
      return c.kind == FsCall::SyncFile && c.path == rename->from;
    });
    EXPECT_TRUE(dataSynced) << "the bytes were not synced before the rename";
    const bool folderSynced = std::any_of(rename, calls.end(), [&](const FsCall& c) {
      return c.kind == FsCall::SyncFolder && c.path == target.parent_path().string();
    });
    EXPECT_TRUE(folderSynced) << "the folder was not synced after the rename";
    EXPECT_TRUE(ReadAll(target) == new_) << "not the new bytes";
  }
}

// The medium refuses to make the bytes durable (EIO: a failing disk, a
// network file system that lost the write).
TEST_F(BackupFileTest, AFailingSyncFailsTheCommitAndKeepsTheOldFile) {
  struct Case {
    const char* what;
    bool existing;
    bool hardLinked;  // saved in place: the old bytes may be gone
  };
  const Case cases[] = {
      {"over an existing file", true, false},
      {"a new file", false, false},
      {"a hard-linked file, in place", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    if (c.existing) WriteAll(dir_ / "keep.m18", old_);
    if (c.hardLinked) fs::create_hard_link(dir_ / "keep.m18", dir_ / "twin.m18");
    const Snapshot before = Take(dir_);
    const std::vector<std::string> names = Names(dir_);
    std::unique_ptr<BackupFile> file = BackupFile::Create(dir_ / "keep.m18");
    ASSERT_TRUE(file);
    for (std::uint8_t b : new_) file->Write(b);

    bool committed = true;
    {
      FsCalls failing(EIO);
      committed = file->Commit();
    }
    EXPECT_FALSE(committed);
    EXPECT_EQ(Names(dir_), names) << "a temporary was left, or the file went";
    if (!c.hardLinked) {
      EXPECT_TRUE(Take(dir_) == before) << "the old file changed";
    }
  }
}

// The folder's flush after the rename. A file system that flushes no
// folders (EINVAL) is no failure. A failing one (EIO) fails the commit,
// although the new bytes are under the name by then: a crash may undo the
// rename, so the user must not be told the data is saved.
TEST_F(BackupFileTest, AFailedFolderFlushFailsTheCommitWhereTheFileSystemHasOne) {
  struct Case {
    const char* what;
    int error;
    bool committed;
    platform::FileError why;
  };
  const Case cases[] = {
      {"a failing medium", EIO, false, platform::FileError::Other},
      {"a file system without folder flushes", EINVAL, true, platform::FileError::None},
  };
  for (const Case& c : cases) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (existing ? ", over an existing file" : ", a new file"));
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      if (existing) WriteAll(dir_ / "keep.m18", old_);
      std::unique_ptr<BackupFile> file = BackupFile::Create(dir_ / "keep.m18");
      ASSERT_TRUE(file);
      for (std::uint8_t b : new_) file->Write(b);

      bool committed = !c.committed;
      {
        FsCalls failing(0, c.error);
        committed = file->Commit();
      }
      EXPECT_EQ(committed, c.committed);
      EXPECT_EQ(file->CommitError(), c.why);
      EXPECT_EQ(Names(dir_), std::vector<std::string>{"keep.m18"}) << "a temporary was left";
      EXPECT_TRUE(ReadAll(dir_ / "keep.m18") == new_) << "the rename did not happen";
    }
  }
}

}  // namespace
}  // namespace fw::transfer
