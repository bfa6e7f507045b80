// What the Linux back ends answer for the rule that places conf.ini.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Process.h"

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

}  // namespace
}  // namespace fw::app
