// conf.ini on Linux as users keep it: a pipe, a folder or a device under the
// name does not hold up the start, and a link to a plain file is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "app/Settings.h"

namespace fw::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kIdentity = "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0";

void Store(const fs::path& p, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(p, mode);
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

class SettingsFilePosix : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("funkwart-settings-file-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "conf.ini";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  fs::path path_;
};

// A pipe opened for reading waits for a writer: the window would never come
// up.
TEST_F(SettingsFilePosix, APipeNamedConfIniDoesNotHoldUpTheStart) {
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
  }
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

}  // namespace
}  // namespace fw::app
