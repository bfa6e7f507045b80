// conf.ini against every file it could meet: all files of 0, 1 and 2 bytes
// and samples of longer ones. The reader must follow its rule for each (port
// 1 only for a first character "1"; type 1 to 3 only for a second character
// "1" to "3"; 0 otherwise; nothing after the second character counts), and
// what a run writes back must read back to the same selection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>

#include "app/Settings.h"
#include "support/TempDir.h"
#include "support/TestKnobs.h"

namespace fw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The rule, written out once more independently of the reader.
app::StoredSelection Rule(const std::string& content) {
  app::StoredSelection s;
  if (!content.empty() && content[0] == '1') s.port = 1;
  if (content.size() >= 2 && content[1] >= '1' && content[1] <= '3') s.type = content[1] - '0';
  return s;
}

class SettingsEveryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rule does not depend on the file system; in memory the 86,000
    // truncating writes take seconds instead of most of a minute on ext4.
    std::error_code ec;
    const fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir_ = temp_.emplace("funkwart-settings-every", base).Path();
    path_ = (dir_ / "conf.ini").string();
  }
  void TearDown() override { temp_.reset(); }

  void Store(const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string Stored() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // One run that changes nothing: read at start, write at the end, and the
  // next start reads the same again. False (with a failure) on a mismatch.
  bool Check(const std::string& content) {
    ++tried_;
    Store(content);
    const app::StoredSelection read = app::ReadSettings(path_);
    const app::StoredSelection want = Rule(content);
    const std::string written = std::to_string(read.port) + std::to_string(read.type);
    app::WriteSettings(path_, read.port, read.type);
    const std::string stored = Stored();
    const app::StoredSelection again = app::ReadSettings(path_);
    if (read.port == want.port && read.type == want.type && stored == written &&
        again.port == read.port && again.type == read.type) {
      return true;
    }
    if (++mismatches_ <= 10) {
      ADD_FAILURE() << "file " << ::testing::PrintToString(content) << ": read " << read.port << "/"
                    << read.type << ", rule " << want.port << "/" << want.type << ", written back "
                    << ::testing::PrintToString(stored) << ", read again " << again.port << "/"
                    << again.type;
    }
    return false;
  }

  std::optional<fw::testing::TempDir> temp_;
  fs::path dir_;
  std::string path_;
  std::size_t tried_ = 0;
  std::size_t mismatches_ = 0;
};

TEST_F(SettingsEveryFile, EveryShortFileAndLongerSamplesFollowTheRule) {
  Check("");
  for (int a = 0; a < 256; ++a) {
    Check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) Check(std::string{static_cast<char>(a), static_cast<char>(b)});
  }
  const std::size_t shortFiles = tried_;
  EXPECT_EQ(shortFiles, 1u + 256u + 65536u);

  // Longer files: what follows the second character must not matter, be it
  // a line end, text, or any bytes at all.
  const std::uint32_t seed = RunSeed();
  SCOPED_TRACE("FUNKWART_TEST_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string heads[] = {"00", "01", "12", "13", "14", " 1", "1", "03", "\xEF\xBB"};
  const std::string tails[] = {"\n", "\r\n", "\x1A", std::string(1, '\0'), " # COM2", "[x]"};
  for (const std::string& head : heads) {
    for (const std::string& tail : tails) Check(head + tail);
  }
  for (int i = 0; i < 20000; ++i) {
    std::string content(3 + rng() % 300, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    // Often start like a real file, so that the tail follows a valid head.
    if (rng() % 2 == 0) {
      content[0] = static_cast<char>('0' + rng() % 2);
      content[1] = static_cast<char>('0' + rng() % 5);
    }
    Check(content);
  }

  EXPECT_EQ(mismatches_, 0u);
  std::cout << "[ figures  ] conf.ini: " << shortFiles << " files of 0 to 2 bytes and "
            << tried_ - shortFiles << " longer ones read, written back and read again; "
            << mismatches_ << " off the rule (seed " << seed << ")\n";
}

TEST_F(SettingsEveryFile, ReaderTakesNothingFromAnOpenPipe) {
  // A pipe that holds "13" and stays open is no settings file: a reader that
  // took from it could wait for more until the writer gives up. Both ends
  // open at once, so that neither waits for the other.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "13", 2), 2);
  std::future<app::StoredSelection> read =
      std::async(std::launch::async, [&] { return app::ReadSettings(path_); });
  const bool gaveUp = read.wait_for(2s) == std::future_status::timeout;
  char left[3] = {};
  const ssize_t n = ::read(fd, left, sizeof left);
  ::close(fd);  // the end of the file for a reader still waiting
  const app::StoredSelection s = read.get();
  EXPECT_FALSE(gaveUp) << "the reader waited for the pipe";
  EXPECT_FALSE(s.found);
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.type, 0);
  EXPECT_EQ(std::string(left, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "13")
      << "the reader took bytes from the pipe";
}

}  // namespace
}  // namespace fw::testing
