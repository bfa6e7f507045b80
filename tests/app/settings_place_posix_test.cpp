// What the Linux back ends answer for the rule that places conf.ini.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "transfer/History.h"

namespace fw::app {
namespace {

namespace fs = std::filesystem;

// The platform's answers that the rule runs on.
TEST(SettingsPath, ThePlatformTellsSystemFoldersAndWritableOnes) {
  EXPECT_TRUE(platform::IsSystemFolder("/usr/bin"));
  EXPECT_TRUE(platform::IsSystemFolder("/usr/local/bin/"));
  EXPECT_TRUE(platform::IsSystemFolder("/opt/funkwart"));
  EXPECT_FALSE(platform::IsSystemFolder("/usrx/bin"));
  EXPECT_FALSE(platform::IsSystemFolder(fs::temp_directory_path()));
  EXPECT_FALSE(platform::IsSystemFolder("/home/u/funkwart"));
  EXPECT_TRUE(platform::IsWritableFolder(fs::temp_directory_path()));
  EXPECT_FALSE(platform::IsWritableFolder("/no/such/folder"));

  setenv("XDG_CONFIG_HOME", "/home/u/conf", 1);
  EXPECT_EQ(platform::UserConfigFolder(), "/home/u/conf");
  setenv("XDG_CONFIG_HOME", "relative/conf", 1);  // ignored, as the rules say
  const std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  if (!home.empty() && home[0] == '/') {
    EXPECT_EQ(platform::UserConfigFolder(), home + "/.config");
  }
  unsetenv("XDG_CONFIG_HOME");
}

// The copies of every backup follow the same rules in the data folder.
TEST(SettingsPath, TheDataFolderFollowsTheBaseDirectoryRules) {
  const char* old = getenv("XDG_DATA_HOME");
  const std::string saved = old != nullptr ? old : "";
  setenv("XDG_DATA_HOME", "/home/u/daten", 1);
  EXPECT_EQ(platform::UserDataFolder(), "/home/u/daten");
  EXPECT_EQ(transfer::History::UserFolder(), fs::path("/home/u/daten/funkwart"));
  setenv("XDG_DATA_HOME", "relative/daten", 1);  // ignored, as the rules say
  const std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  if (!home.empty() && home[0] == '/') {
    EXPECT_EQ(platform::UserDataFolder(), home + "/.local/share");
  }
  if (old != nullptr) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace fw::app
