// The copies of every backup: each kept under its own name with a line in
// the index, an index that is damaged or foreign rebuilt from the files, a
// folder that cannot take a copy reported, the folder private, and old
// copies pruned by the year-and-fifty rule on a clock the test sets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/DropRoot.h"
#include "support/TempDir.h"
#include "transfer/History.h"

namespace fw::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = History::Clock;
using platform::FileError;

// The ordinary user and group that the access test gives the folder to and then runs as.
constexpr uid_t kUser = 65533;
constexpr gid_t kUserGroup = 65533;

// 2027-01-04 00:31:12 UTC.
const Clock::time_point kNow = std::chrono::sys_days(std::chrono::year(2027) / 1 / 4) + 31min + 12s;

// SHA-256 of "abc", as published with the algorithm.
constexpr std::string_view kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The input that kAbcSha256 belongs to; its three bytes are also the 3 in the index lines expected
// below.
Bytes Abc() {
  return {'a', 'b', 'c'};
}

// A file that is missing or cannot be opened reads as an empty string, so a comparison with real
// content fails instead of throwing.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the code
// that reads the file next sees the whole text. The parent folder must exist already.
void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Element 0 is the header and the copies follow from element 1. A missing index gives no lines at
// all.
std::vector<std::string> IndexLines(const fs::path& folder) {
  std::vector<std::string> lines;
  std::ifstream in(folder / std::string(History::kIndexName));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HistoryTest : public ::testing::Test {
 protected:
  // Only names the folder. Neither "data" nor "funkwart" exists yet, so the first Keep has to make
  // both.
  void SetUp() override { folder_ = dir_ / "data" / "funkwart"; }

  // A new History on a clock that stands still at t. Since tests call this anew for each step,
  // what a later one lists must have come from the disk and not from an object's memory.
  History At(Clock::time_point t) {
    return History(folder_, [t] { return t; });
  }

  // Must stay declared before dir_, which is initialised from it; members are built in the order
  // of declaration.
  const fw::testing::TempDir temp_{"funkwart-history"};
  const fs::path dir_ = temp_.Path();
  fs::path folder_;
};

TEST_F(HistoryTest, KeepsTheCopyWithItsIndexLine) {
  const KeepResult kept = At(kNow).Keep(Abc(), TransmitterType::Mc24, CopyKind::Received);
  ASSERT_TRUE(kept.Kept());
  EXPECT_EQ(kept.name, "2027-01-04_00-31-12_MC24.m24");
  EXPECT_EQ(ReadText(folder_ / kept.name), "abc");
  const std::vector<std::string> lines = IndexLines(folder_);
  ASSERT_EQ(lines.size(), 2u);
  // The fields of a line are name, size, SHA-256 and kind, with a tab between them.
  EXPECT_EQ(lines[1], kept.name + "\t3\t" + std::string(kAbcSha256) + "\tempfangen");

  const std::vector<KeptCopy> listed = At(kNow).List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].sha256, kAbcSha256);
  EXPECT_EQ(listed[0].kind, CopyKind::Received);
  EXPECT_EQ(listed[0].type, TransmitterType::Mc24);
  // The name carries whole seconds only; the times are equal because kNow has no fraction of a
  // second.
  EXPECT_EQ(listed[0].made, kNow);
}

TEST_F(HistoryTest, NamesCarryTheTypeWithoutASlash) {
  // A slash in the type would split the name into a folder and a file, so the joint type is
  // written with a hyphen. The third argument, a running number, goes behind the seconds.
  EXPECT_EQ(CopyName(kNow, TransmitterType::Mc18Mc20), "2027-01-04_00-31-12_MC18-MC20.m18");
  EXPECT_EQ(CopyName(kNow, TransmitterType::Mc18), "2027-01-04_00-31-12_MC18.m18");
  EXPECT_EQ(CopyName(kNow, TransmitterType::Mc22, 3), "2027-01-04_00-31-12-3_MC22.m22");
}

TEST_F(HistoryTest, CopiesInOneSecondGetNamesOfTheirOwnAndListNewestFirst) {
  // One object and a clock that does not move: all three copies fall into the same second, and
  // only the running number keeps their names apart.
  History history = At(kNow);
  const KeepResult first = history.Keep(Abc(), TransmitterType::Mc22, CopyKind::Replaced);
  const KeepResult second = history.Keep(Bytes{'x'}, TransmitterType::Mc22, CopyKind::Received);
  const KeepResult third = history.Keep(Bytes{'y'}, TransmitterType::Mc22, CopyKind::Received);
  ASSERT_TRUE(first.Kept() && second.Kept() && third.Kept());
  EXPECT_EQ(second.name, "2027-01-04_00-31-12-2_MC22.m22");
  EXPECT_EQ(third.name, "2027-01-04_00-31-12-3_MC22.m22");
  EXPECT_EQ(ReadText(folder_ / first.name), "abc");

  const std::vector<KeptCopy> listed = history.List();
  ASSERT_EQ(listed.size(), 3u);
  // The times are equal here, so the running number decides: 3, then 2, then the copy without a
  // number.
  EXPECT_EQ(listed[0].name, third.name);
  EXPECT_EQ(listed[1].name, second.name);
  EXPECT_EQ(listed[2].name, first.name);
  EXPECT_EQ(listed[2].kind, CopyKind::Replaced);
}

TEST_F(HistoryTest, KeepFileCopiesWhatTheFileHoldsNow) {
  WriteText(dir_ / "old.m24", "old image");
  const KeepResult kept =
      At(kNow).KeepFile(dir_ / "old.m24", TransmitterType::Mc24, CopyKind::Replaced);
  ASSERT_TRUE(kept.Kept());
  EXPECT_EQ(ReadText(folder_ / kept.name), "old image");
  EXPECT_EQ(At(kNow).KeepFile(dir_ / "missing.m24", TransmitterType::Mc24, CopyKind::Sent).error,
            FileError::NotFound);
}

// Whatever stands under the index's name, the next copy leaves an index that
// lists every copy; what a copy was survives only where its line agreed with
// the file.
TEST_F(HistoryTest, DamagedForeignOrMissingIndexIsRebuiltFromTheFiles) {
  struct Case {
    const char* what;
    // Gets the path of the index and the intact line of the first copy, without its line end, and
    // leaves the index in the state the row is about.
    std::function<void(const fs::path& index, const std::string& goodLine)> spoil;
    const char* firstKind;  // of the copy made before the index was spoiled
  };
  const std::vector<Case> cases{
      {"missing", [](const fs::path& i, const std::string&) { fs::remove(i); }, "unbekannt"},
      {"empty", [](const fs::path& i, const std::string&) { WriteText(i, ""); }, "unbekannt"},
      {"foreign header",
       [](const fs::path& i, const std::string& good) { WriteText(i, "my notes\n" + good + "\n"); },
       "unbekannt"},
      {"binary rubbish",
       [](const fs::path& i, const std::string&) { WriteText(i, std::string("\0\xff\x01\n", 4)); },
       "unbekannt"},
      {"line cut off",
       [](const fs::path& i, const std::string& good) {
         // Cuts "ersetzt" down to "ers" and leaves no line end. Name, size and hash are still
         // whole, but the kind can no longer be read.
         WriteText(i, "funkwart-kopien 1\n" + good.substr(0, good.size() - 4));
       },
       "unbekannt"},
      {"hash of other bytes",
       [](const fs::path& i, const std::string& good) {
         std::string bad = good;
         // The inner find stops at the tab after the name, the outer one at the tab after the
         // size, so the changed character is the first of the hash. Flipping its lowest bit turns
         // 'b' into 'c', still a hex digit: the line keeps its form and only disagrees with the
         // file.
         bad[bad.find('\t', bad.find('\t') + 1) + 1] ^= 1;
         WriteText(i, "funkwart-kopien 1\n" + bad + "\n");
       },
       "unbekannt"},
      {"a stranger's line besides ours",
       [](const fs::path& i, const std::string& good) {
         // Built a piece at a time: GCC 12's bounds check misreads the sum.
         std::string text = "funkwart-kopien 1\nfoo\t1\t";
         // The stranger's line has the right form, with 64 characters for the hash, but no file
         // "foo" exists, so it must go. The good line after it still counts, which is why this row
         // alone keeps "ersetzt".
         text.append(64, 'a').append("\tgesendet\n").append(good).append("\n");
         WriteText(i, text);
       },
       "ersetzt"},
      {"a link to a file elsewhere",
       [this](const fs::path& i, const std::string&) {
         WriteText(dir_ / "elsewhere", "keep me");
         // The index has to go first, since a link cannot be made under a name that is taken. A
         // rebuild that wrote through the link would overwrite "keep me".
         fs::remove(i);
         fs::create_symlink(dir_ / "elsewhere", i);
       },
       "unbekannt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::remove(dir_ / "elsewhere");
    // An hour earlier, so this copy has a name of its own without a running number and stands
    // before the second one in the index.
    const KeepResult first = At(kNow - 1h).Keep(Abc(), TransmitterType::Mc24, CopyKind::Replaced);
    ASSERT_TRUE(first.Kept());
    const fs::path index = folder_ / std::string(History::kIndexName);
    // The good line is read before the index is spoiled. If the first Keep wrote no line, at()
    // throws here instead of handing on rubbish.
    c.spoil(index, IndexLines(folder_).at(1));

    // This Keep meets the spoiled index; the rebuild happens as part of it, with no separate call.
    const KeepResult second = At(kNow).Keep(Bytes{'z'}, TransmitterType::Mc24, CopyKind::Received);
    ASSERT_TRUE(second.Kept());
    const std::vector<std::string> lines = IndexLines(folder_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "funkwart-kopien 1");
    // Name, size and hash can be had again from the file itself. The kind stands only in the
    // index, so it alone falls back to "unbekannt".
    EXPECT_EQ(lines[1], first.name + "\t3\t" + std::string(kAbcSha256) + "\t" + c.firstKind);
    EXPECT_TRUE(lines[2].starts_with(second.name + "\t1\t")) << lines[2];
    EXPECT_TRUE(lines[2].ends_with("\tempfangen")) << lines[2];
    EXPECT_FALSE(fs::is_symlink(index));
    if (fs::exists(dir_ / "elsewhere")) {
      EXPECT_EQ(ReadText(dir_ / "elsewhere"), "keep me");
    }
  }
}

TEST_F(HistoryTest, ACopyThatCannotBeKeptSaysWhy) {
  // Something other than a folder under the folder's name.
  fs::create_directories(folder_.parent_path());
  WriteText(folder_, "not a folder");
  EXPECT_EQ(At(kNow).Keep(Abc(), TransmitterType::Mc24, CopyKind::Received).error,
            FileError::NotAFile);
  // Makes room for the real folder below; create_directories would fail on the plain file. The
  // History with an empty path that follows has no folder at all.
  fs::remove(folder_);
  EXPECT_EQ(
      History({}, [] { return kNow; }).Keep(Abc(), TransmitterType::Mc24, CopyKind::Received).error,
      FileError::NotFound);

  // A folder the user may not write to: only an ordinary user meets that.
  fs::create_directories(folder_);
  // Giving the folder away needs root, so the test stops here when run without it. The owner then
  // may list and enter the folder but not create anything in it.
  ASSERT_EQ(::chown(folder_.c_str(), kUser, kUserGroup), 0);
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
  // The folders above are opened to everyone so that the user can reach the last one. Otherwise
  // the refusal could come from the way there and not from the folder under test.
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(dir_ / "data", fs::perms::all);
  // The outcome is passed out as a number, 0 for the expected refusal, and checked after the call.
  const int code = fw::testing::RunAsUser(kUser, kUserGroup, {kUserGroup}, [&] {
    const KeepResult r = At(kNow).Keep(Abc(), TransmitterType::Mc24, CopyKind::Received);
    return r.error == FileError::AccessDenied ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  // A refused copy must leave nothing behind, neither part of a file nor an index.
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(HistoryTest, FolderIsTheUsersAlone) {
  // With a mask of 0 nothing is taken off the rights asked for, so 0700 has to come from Keep
  // itself. The mask belongs to the whole process and is put back before the first assertion can
  // leave the test.
  const mode_t old = ::umask(0);
  const KeepResult kept = At(kNow).Keep(Abc(), TransmitterType::Mc24, CopyKind::Received);
  ::umask(old);
  ASSERT_TRUE(kept.Kept());
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky. If stat
    // fails, the zeroed struct gives 0, which matches no expected mode.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(folder_), 0700u);
  EXPECT_EQ(mode(folder_.parent_path()), 0700u);  // made on the way as well

  // One that exists with wider rights is narrowed.
  fs::permissions(folder_, fs::perms::all);
  // Needs a Keep that succeeds: the rights are narrowed in the course of it. The clock has not
  // moved, so this copy gets the running number 2.
  ASSERT_TRUE(At(kNow).Keep(Abc(), TransmitterType::Mc24, CopyKind::Received).Kept());
  EXPECT_EQ(mode(folder_), 0700u);
}

// Copies made at the given ages, then one more now: which stay.
TEST_F(HistoryTest, PrunesBeyondAYearAndTheLastFifty) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::chrono::days>> made;  // how many, how old
    std::size_t remaining;                                // with the one made now
  };
  using D = std::chrono::days;
  // A copy goes only if it is over 365 days old and also not among the newest fifty, the one made
  // now included. With 30 at 400 days and 30 at 100 days, 31 are young, so 19 old ones fill up the
  // fifty. With 55 at 10 days, 56 are young and none of the old five stays.
  const std::vector<Case> cases{
      {"few, however old", {{10, D(2000)}}, 11},
      {"many, all within the year", {{60, D(364)}}, 61},
      {"exactly a year old stays", {{60, D(365)}}, 61},
      {"many, all older: the last fifty stay", {{60, D(366)}}, 50},
      {"old ones go, young ones stay", {{30, D(400)}, {30, D(100)}}, 50},
      {"young ones beyond fifty keep old ones out", {{5, D(400)}, {55, D(10)}}, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    // Groups are listed oldest first, so the clock never runs backwards. Each Keep prunes by its
    // own clock as well, but a copy is new at the time it is made.
    for (const auto& [count, age] : c.made) {
      for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(At(kNow - age).Keep(Abc(), TransmitterType::Mc22, CopyKind::Received).Kept());
      }
    }
    // Files that are not ours stay whatever their names look like.
    WriteText(folder_ / "2001-01-01_00-00-00_MC22.m22.bak", "x");
    // There is no 30 February, so this is not a copy's name, though it has the form of one. The
    // next file has an ending that does not fit its type. Dated 2001, they would be the first to
    // go if they were taken for copies.
    WriteText(folder_ / "2001-02-30_00-00-00_MC22.m22", "x");
    WriteText(folder_ / "2001-01-01_00-00-00_MC22.m24", "x");
    // The Keep under test: the first on the clock kNow, so it prunes by the ages in the table.
    ASSERT_TRUE(At(kNow).Keep(Abc(), TransmitterType::Mc22, CopyKind::Received).Kept());

    const std::vector<KeptCopy> listed = At(kNow).List();
    EXPECT_EQ(listed.size(), c.remaining);
    // One more than the copies, for the header. Pruned copies must leave the index too, and the
    // three foreign files must not enter it.
    EXPECT_EQ(IndexLines(folder_).size(), c.remaining + 1);
    // The oldest went first: what is left is the newest.
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front().made, kNow);
    // Equal times are allowed, since each group was made in a single second.
    for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_GE(listed[i - 1].made, listed[i].made);
    EXPECT_TRUE(fs::exists(folder_ / "2001-01-01_00-00-00_MC22.m22.bak"));
    EXPECT_TRUE(fs::exists(folder_ / "2001-02-30_00-00-00_MC22.m22"));
    EXPECT_TRUE(fs::exists(folder_ / "2001-01-01_00-00-00_MC22.m24"));
  }
}

}  // namespace
}  // namespace fw::transfer
