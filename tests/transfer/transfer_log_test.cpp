// The transfer log: records read back as written, the last 200 kept, a
// damaged or foreign log rebuilt with what is still ours, a link under its
// name not followed, the folder private, and a failure to write said.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/SerialDevice.h"
#include "transfer/TransferLog.h"

namespace fw::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FileError;
using Clock = TransferLog::Clock;

// 2027-01-04 00:31:12 UTC.
const Clock::time_point kNow = std::chrono::sys_days(std::chrono::year(2027) / 1 / 4) + 31min + 12s;

// Reads in binary, so the text compares byte for byte. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what the file held. Its folder must exist already, because the stream creates no
// folders and a failed open is not reported here. The temporary stream closes at the end of the
// statement, so the text is on disk before the caller goes on.
void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A record with every field set, and one in each that a line could break on.
LogRecord Full(std::size_t n) {
  // n goes into both the time and `done`, so a test can tell records apart after reading them
  // back: Full(2) is stamped 00:31:14 and has done == 2.
  LogRecord r;
  r.when = kNow + std::chrono::seconds(n);
  r.kind = RecordKind::Backup;
  r.port = {"/dev/ttyUSB0", "ttyUSB0 \xE2\x80\x93 FT232R USB UART",
            "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0", "FT232R", "geht"};
  r.device = "/dev/ttyUSB0";
  r.type = "MC24";
  r.settings = "4000 Baud 8E2";
  r.expected = 3072;
  r.done = n;
  r.surplus = 7;
  r.waited = 1234ms;
  r.duration = 7681ms;
  r.lineErrors = platform::kLineErrorParity | platform::kLineErrorBreak;
  r.outcome = "done";
  r.status = "Daten gespeichert.";
  // Line feed, tab, backslash and carriage return together: the characters that would split a line
  // of the log or be taken for an escape if they were written raw. The file name below adds a tab
  // and a backslash in a path.
  r.detail = "Zeile eins\nZeile\tzwei \\ mit Rückstrich\r";
  r.file = "/home/jörg/Modelle/Segler\tneu\\2.m24";
  r.sha256 = std::string(64, 'a');
  return r;
}

// Compares field by field, so that a failure names the field that was lost. A field added to
// LogRecord needs its line here, or its loss on the way through the file goes unnoticed.
void ExpectSame(const LogRecord& a, const LogRecord& b) {
  EXPECT_EQ(a.when, b.when);
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.port.name, b.port.name);
  EXPECT_EQ(a.port.label, b.port.label);
  EXPECT_EQ(a.port.identity, b.port.identity);
  EXPECT_EQ(a.port.chip, b.port.chip);
  EXPECT_EQ(a.port.verdict, b.port.verdict);
  EXPECT_EQ(a.device, b.device);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.settings, b.settings);
  EXPECT_EQ(a.expected, b.expected);
  EXPECT_EQ(a.done, b.done);
  EXPECT_EQ(a.surplus, b.surplus);
  EXPECT_EQ(a.waited, b.waited);
  EXPECT_EQ(a.duration, b.duration);
  EXPECT_EQ(a.lineErrors, b.lineErrors);
  EXPECT_EQ(a.outcome, b.outcome);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.detail, b.detail);
  EXPECT_EQ(a.file, b.file);
  EXPECT_EQ(a.sha256, b.sha256);
}

class TransferLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name and process id keep tests that run at the same time out of each other's folders.
    // Whatever an earlier process with the same id left behind is removed first.
    dir_ = fs::temp_directory_path() /
           ("funkwart-log-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only named, not created: neither "data" nor "funkwart" exists when a test begins, so the log
    // has to make both levels unless the test does.
    folder_ = dir_ / "data" / "funkwart";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call builds a new object on the same folder, so a test that calls Log() again sees what
  // is on disk and not what an earlier object remembered. The clock stands still at kNow, which
  // makes stamped times comparable.
  TransferLog Log() const {
    return TransferLog(folder_, [] { return kNow; });
  }

  fs::path dir_;
  fs::path folder_;
};

TEST_F(TransferLogTest, RecordsReadBackAsWrittenInTheOrderTheyCame) {
  TransferLog log = Log();
  LogRecord first = Full(1);
  // A cable test has no type and a device that cannot count line errors.
  CableTestRecord cable;
  cable.port = {"COM1", "COM1", {}, {}, {}};
  cable.device = "/dev/pts/7";
  cable.baud = 4800;
  cable.sent = 256;
  // One byte fewer than was sent, which is why the outcome is expected to be "failed" below.
  cable.received = 255;
  cable.duration = 640ms;
  cable.status = "Kabeltest: 1 Byte fehlt.";
  LogRecord none = Full(3);
  // Zero means that errors were counted and there were none; an empty optional means that nobody
  // could count them. The log must keep the two apart, so this record is written next to the cable
  // test, which has none.
  none.lineErrors = 0;
  ASSERT_EQ(log.Append(first), FileError::None);
  ASSERT_EQ(log.AppendCableTest(cable), FileError::None);
  ASSERT_EQ(log.Append(none), FileError::None);

  const std::vector<LogRecord> read = log.Read();
  ASSERT_EQ(read.size(), 3u);
  ExpectSame(read[0], first);
  // Unset times are stamped with the clock's.
  LogRecord cableEntry = CableTestEntry(cable);
  cableEntry.when = kNow;
  ExpectSame(read[1], cableEntry);
  EXPECT_EQ(read[1].kind, RecordKind::CableTest);
  EXPECT_EQ(read[1].settings, "4800 Baud 8E2");
  EXPECT_EQ(read[1].outcome, "failed");
  EXPECT_EQ(read[1].lineErrors, std::nullopt);
  ExpectSame(read[2], none);
  // One line a record: a field's line breaks and tabs stay inside it.
  const std::string text = ReadText(log.File());
  // The header line and three records make four line feeds.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST_F(TransferLogTest, KeepsTheLast200Records) {
  TransferLog log = Log();
  // One record more than is kept, 201 in all: Full(1) has to drop out, so the oldest one left has
  // done == 2 and the newest 201.
  for (std::size_t n = 1; n <= TransferLog::kKept + 1; ++n) {
    ASSERT_EQ(log.Append(Full(n)), FileError::None);
  }
  const std::vector<LogRecord> read = log.Read();
  ASSERT_EQ(read.size(), TransferLog::kKept);
  EXPECT_EQ(read.front().done, 2u);
  EXPECT_EQ(read.back().done, TransferLog::kKept + 1);
}

// What is ours of a damaged log stays; a foreign file under its name says
// nothing; both are rewritten whole with the next record.
TEST_F(TransferLogTest, ADamagedOrForeignLogIsRebuilt) {
  // Starts with the ten characters of the date; the last case below replaces just those and keeps
  // the rest of the line valid.
  const std::string good = FormatRecord(Full(1));
  std::string shortened = FormatRecord(Full(2));
  // Half a record without a line feed, as a write that broke off would leave it.
  shortened.resize(shortened.size() / 2);
  struct Case {
    const char* name;
    std::string text;
    std::size_t kept;  // records of it that stay
  } const cases[] = {
      {"a foreign file", "Einkaufsliste\nMilch\n" + good + "\n", 0},
      {"no header", good + "\n", 0},
      {"binary bytes", std::string("\0\xFF\x01funkwart", 11), 0},
      {"a line cut short by a crash", "funkwart-protokoll 1\n" + good + "\n" + shortened, 1},
      {"lines of garbage between",
       "funkwart-protokoll 1\n" + good + "\nkaputt\n\t\t\n" + good + "\n", 2},
      {"a bad escape", "funkwart-protokoll 1\n" + good + "\\q\n", 0},
      {"an impossible date", "funkwart-protokoll 1\n2027-02-30" + good.substr(10) + "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty folder again, so that nothing the previous case appended counts for
    // this one.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    WriteText(Log().File(), c.text);
    // Reading alone must already cope with the damage; the append that repairs the file comes only
    // afterwards.
    EXPECT_EQ(Log().Read().size(), c.kept);
    ASSERT_EQ(Log().Append(Full(9)), FileError::None);
    const std::vector<LogRecord> read = Log().Read();
    // The records that were still readable must survive the rewrite: two good lines with garbage
    // between them give three records after the append.
    ASSERT_EQ(read.size(), c.kept + 1);
    EXPECT_EQ(read.back().done, 9u);
    EXPECT_TRUE(ReadText(Log().File()).starts_with("funkwart-protokoll 1\n"));
  }
}

TEST_F(TransferLogTest, ALinkUnderItsNameIsNotFollowed) {
  fs::create_directories(folder_);
  const fs::path elsewhere = dir_ / "elsewhere.txt";
  WriteText(elsewhere, "fremd\n");
  fs::create_symlink(elsewhere, Log().File());
  EXPECT_TRUE(Log().Read().empty());
  ASSERT_EQ(Log().Append(Full(1)), FileError::None);
  EXPECT_EQ(ReadText(elsewhere), "fremd\n");
  // The append puts a regular file in the link's place, and the link's target keeps its text.
  EXPECT_FALSE(fs::is_symlink(Log().File()));
  EXPECT_EQ(Log().Read().size(), 1u);
}

TEST_F(TransferLogTest, TheFolderIsMadePrivate) {
  ASSERT_EQ(Log().Append(Full(1)), FileError::None);
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: all for
  // the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TransferLogTest, AFailedWriteSaysSo) {
  {
    SCOPED_TRACE("no folder can be made below a file");
    fs::create_directories(folder_.parent_path().parent_path());
    // A plain file now stands where the folder "data" would have to be, so "funkwart" cannot be
    // made below it.
    WriteText(folder_.parent_path(), "x");
    EXPECT_EQ(Log().Append(Full(1)), FileError::NotAFile);
    // Clears the way for the next block, which needs a real folder at this path.
    fs::remove(folder_.parent_path());
  }
  {
    SCOPED_TRACE("a folder under the log's name");
    // Makes a folder at the path of the log file itself. Only failure is required of the append,
    // not a certain error, and the folder must still be there afterwards.
    fs::create_directories(Log().File());
    EXPECT_NE(Log().Append(Full(1)), FileError::None);
    EXPECT_TRUE(fs::is_directory(Log().File()));
    fs::remove(Log().File());
  }
}

TEST(TransferLogWords, LineErrorsAndSettingsInWords) {
  EXPECT_EQ(LineErrorWords(std::nullopt), "unbekannt");
  EXPECT_EQ(LineErrorWords(0u), "keine");
  // Two bits set at once give both words, joined by a comma.
  EXPECT_EQ(LineErrorWords(platform::kLineErrorFrame | platform::kLineErrorOverrun),
            "rahmen, überlauf");
  EXPECT_EQ(LineSettingsText(4000u), "4000 Baud 8E2");
  EXPECT_EQ(LineSettingsText(std::nullopt), "? Baud 8E2");
}

}  // namespace
}  // namespace fw::transfer
