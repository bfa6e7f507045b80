#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/Settings.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace fw::app {
namespace {

namespace fs = std::filesystem;

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "conf.ini").string(); }

  void Store(const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string Stored() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  const fw::testing::TempDir temp_{"funkwart-settings"};
  const fs::path dir_ = temp_.Path();
  std::string path_;
};

TEST_F(SettingsFile, ReaderTakesTheFirstTwoCharactersAsTheyStand) {
  struct Case {
    std::string content;
    int port, type;
  } const cases[] = {
      {"", 0, 0},   {"1", 1, 0},         {"12", 1, 2},   {"13", 1, 3},
      {"14", 1, 0}, {"03\r\nxyz", 0, 3}, {"03\n", 0, 3}, {" 13", 0, 1},
      {"21", 0, 1}, {"00", 0, 0},        {"11", 1, 1},   {std::string("1\0", 2), 1, 0},
      {"-1", 0, 1}, {"1x", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    Store(c.content);
    const StoredSelection s = ReadSettings(path_);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.type, c.type);
  }
}

TEST_F(SettingsFile, MissingOrUnreadableFileGivesTheDefaults) {
  for (const std::optional<std::string>& p :
       {std::optional<std::string>(path_), std::optional<std::string>(dir_.string()),
        std::optional<std::string>()}) {
    const StoredSelection s = ReadSettings(p);
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.type, 0);
  }
}

TEST_F(SettingsFile, WriterLeavesExactlyTwoDigitsAndReadsBack) {
  for (int port = 0; port < 2; ++port) {
    for (int type = 0; type < 4; ++type) {
      Store("garbage that must go");
      WriteSettings(path_, port, type);
      EXPECT_EQ(Stored(), std::to_string(port) + std::to_string(type));
      const StoredSelection s = ReadSettings(path_);
      EXPECT_EQ(s.port, port);
      EXPECT_EQ(s.type, type);
    }
  }
  // " 13" reads as COM1 with type 1 and is written back as "01".
  Store(" 13");
  const StoredSelection s = ReadSettings(path_);
  WriteSettings(path_, s.port, s.type);
  EXPECT_EQ(Stored(), "01");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "a temporary was left beside conf.ini";
}

// An adapter's identity follows the two digits on a line of its own, so a
// reader that takes two characters still finds a valid port and type.
TEST_F(SettingsFile, AdapterIdentityFollowsTheDigitsOnALineOfItsOwn) {
  const std::string id = "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0";
  WriteSettings(path_, 1, 3, id);
  EXPECT_EQ(Stored(), "13\n" + id + "\n");
  StoredSelection s = ReadSettings(path_);
  EXPECT_EQ(s.port, 1);
  EXPECT_EQ(s.type, 3);
  EXPECT_EQ(s.adapter, id);
  EXPECT_TRUE(s.found);

  // Only a whole, clean line is an identity; anything else reads as before.
  struct Case {
    std::string content;
    std::string adapter;
  } const cases[] = {
      {"03\nabc\n", "abc"},
      {"03\nabc\nmore", "abc"},
      {"03\nabc", ""},
      {"03\r\nabc\n", ""},
      {"03\n\n", ""},
      {"03 abc\n", ""},
      {"03\nab\x01"
       "c\n",
       ""},
      {"03\n" + std::string(kMaxIdentity, 'x') + "\n", std::string(kMaxIdentity, 'x')},
      {"03\n" + std::string(kMaxIdentity + 1, 'x') + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    Store(c.content);
    s = ReadSettings(path_);
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.type, 3);
    EXPECT_EQ(s.adapter, c.adapter);
  }

  // An identity the reader would not take back is not written at all.
  for (const std::string& bad : {std::string("a\nb"), std::string(), std::string(256, 'x')}) {
    WriteSettings(path_, 0, 2, bad);
    EXPECT_EQ(Stored(), "02");
  }
  EXPECT_FALSE(ReadSettings((dir_ / "none.ini").string()).found);
}

// Paths are UTF-8; a folder name with letters outside the ANSI code page
// must reach the system as it is, for writing and for reading.
TEST_F(SettingsFile, FolderWithLettersBeyondAsciiWorks) {
  const fs::path folder = dir_ / fs::path(u8"Fünkwart Ω");
  fs::create_directories(folder);
  const std::u8string file = (folder / "conf.ini").u8string();
  const std::string path(file.begin(), file.end());
  WriteSettings(path, 1, 3);
  EXPECT_TRUE(fs::is_regular_file(folder / "conf.ini"));
  const StoredSelection s = ReadSettings(path);
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.port, 1);
  EXPECT_EQ(s.type, 3);
}

TEST_F(SettingsFile, UnwritablePathIsSkippedQuietly) {
  WriteSettings((dir_ / "no-such-folder" / "conf.ini").string(), 1, 2);
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
  WriteSettings(std::nullopt, 1, 2);
  // The user's own folder is made when it is not there yet.
  const fs::path own = dir_ / "config" / "funkwart" / "conf.ini";
  WriteSettings(own.string(), 1, 2, {}, true);
  EXPECT_TRUE(fs::exists(own));
}

TEST_F(SettingsFile, TheLastFolderIsKeptBesideAndOnlyAFolderThatIsThereComesBack) {
  const auto state = StatePathFor(path_);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (dir_ / "state.ini").string());
  EXPECT_EQ(ReadLastFolder(state), "");  // none yet
  const fs::path folder = dir_ / fs::path(u8"Sicherungen ä");
  fs::create_directories(folder);
  WriteLastFolder(state, platform::Utf8FromPath(folder));
  EXPECT_EQ(ReadLastFolder(state), platform::Utf8FromPath(folder));
  EXPECT_FALSE(fs::exists(path_)) << "conf.ini is not the state file";

  struct Case {
    const char* what;
    std::string content;
  } const cases[] = {
      {"another key", "ordner=" + dir_.string() + "\n"},
      {"a file, not a folder", "folder=" + (dir_ / "state.ini").string() + "\n"},
      {"a folder that went", "folder=" + (dir_ / "weg").string() + "\n"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(*state, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(ReadLastFolder(state), "");
  }
  // A name that would break the line is not written at all.
  std::ofstream(*state, std::ios::binary | std::ios::trunc) << "folder=" << dir_.string() << "\n";
  WriteLastFolder(state, dir_.string() + "\nfolder=/etc");
  EXPECT_EQ(ReadLastFolder(state), dir_.string());
  EXPECT_FALSE(StatePathFor(std::nullopt));
}

// The adapter's list text shares the state file with the folder: writing
// one keeps the other, and lines of keys this version does not know stay.
TEST_F(SettingsFile, TheAdapterLabelSharesTheStateFileWithTheFolder) {
  const auto state = StatePathFor(path_);
  const std::string ftdi = "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0";
  const std::string label = "ttyUSB0 \xE2\x80\x93 FT232R USB UART";
  const auto content = [&] {
    std::ifstream in(*state, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(ReadAdapterLabel(state, ftdi), "");  // none yet

  std::ofstream(*state, std::ios::binary) << "zoom=2\n";
  WriteAdapterLabel(state, ftdi, label);
  WriteLastFolder(state, dir_.string());
  EXPECT_EQ(content(),
            "folder=" + dir_.string() + "\nzoom=2\nadapter-label=" + ftdi + "\t" + label + "\n");
  EXPECT_EQ(ReadAdapterLabel(state, ftdi), label);
  EXPECT_EQ(ReadLastFolder(state), dir_.string());

  // Another adapter takes the line; the folder stays first.
  WriteAdapterLabel(state, "usb-Other_1-if00", "ttyUSB1 \xE2\x80\x93 Other");
  EXPECT_EQ(ReadAdapterLabel(state, ftdi), "");
  EXPECT_EQ(ReadAdapterLabel(state, "usb-Other_1-if00"), "ttyUSB1 \xE2\x80\x93 Other");
  EXPECT_EQ(ReadLastFolder(state), dir_.string());
  EXPECT_EQ(content().rfind("folder=", 0), 0u);

  // What would break the line, or is no identity of ours, is not written.
  const std::string before = content();
  WriteAdapterLabel(state, ftdi, "ttyUSB0\nfolder=/etc");
  WriteAdapterLabel(state, ftdi, "");
  WriteAdapterLabel(state, "", label);
  WriteAdapterLabel(state, ftdi + "\t", label);
  EXPECT_EQ(content(), before);

  struct Case {
    const char* what;
    std::string content;
    std::string label;
  } const cases[] = {
      {"written by hand, last line without its end", "adapter-label=" + ftdi + "\t" + label, label},
      {"after a line of another key", "x=y\nadapter-label=" + ftdi + "\t" + label + "\n", label},
      {"no tab", "adapter-label=" + ftdi + " " + label + "\n", ""},
      {"the identity is only the start", "adapter-label=" + ftdi + "x\t" + label + "\n", ""},
      {"a control character in the label", "adapter-label=" + ftdi + "\tA\x01" + "B\n", ""},
      {"an older file: the folder alone", "folder=" + dir_.string() + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(*state, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(ReadAdapterLabel(state, ftdi), c.label);
  }
  // A folder line that has no end is read as before.
  std::ofstream(*state, std::ios::binary | std::ios::trunc) << "folder=" << dir_.string();
  EXPECT_EQ(ReadLastFolder(state), dir_.string());
  EXPECT_FALSE(fs::exists(path_)) << "conf.ini is not the state file";
}

TEST(SettingsPath, BesideTheExecutableWhateverItsLength) {
  EXPECT_EQ(BuildSettingsPath("/opt/funkwart/bin/funkwart"), "/opt/funkwart/bin/conf.ini");
  EXPECT_EQ(BuildSettingsPath("/funkwart"), "/conf.ini");
  EXPECT_EQ(BuildSettingsPath("funkwart"), std::nullopt);
  EXPECT_EQ(BuildSettingsPath(""), std::nullopt);
  // Linux knows no 260-character limit, and neither do we there.
  // Built by append: GCC 12 with fortified calls takes "/" + std::string(n, c)
  // for an unbounded copy and stops the release build.
  const std::string deep = std::string("/").append(300, 'd');
  EXPECT_EQ(BuildSettingsPath(deep + "/funkwart"), deep + "/conf.ini");
}

// Folders may carry any letter, and the system says what separates them:
// Windows takes "\\" and "/", elsewhere a backslash is part of a name. A
// path keeps the separator it came with.
TEST(SettingsPath, FolderNamesAndSeparatorsAsTheSystemTakesThem) {
  constexpr bool kBackslashSeparates = fs::path::preferred_separator == '\\';
  struct Case {
    std::string exe;
    std::optional<std::string> onWindows, elsewhere;
  } const cases[] = {
      {"C:\\Programme\\Fünkwart\\funkwart.exe", "C:\\Programme\\Fünkwart\\conf.ini", std::nullopt},
      {"C:/Werkzeug\\Fünkwart/funkwart.exe", "C:/Werkzeug\\Fünkwart/conf.ini",
       "C:/Werkzeug\\Fünkwart/conf.ini"},
      {"C:/Werkzeug/Fünkwart\\funkwart.exe", "C:/Werkzeug/Fünkwart\\conf.ini",
       "C:/Werkzeug/conf.ini"},
      {"\\\\server\\teilen\\funkwart.exe", "\\\\server\\teilen\\conf.ini", std::nullopt},
      {"/home/jörg/Fünkwart Ω/funkwart", "/home/jörg/Fünkwart Ω/conf.ini",
       "/home/jörg/Fünkwart Ω/conf.ini"},
      {"/opt/a\\b\\funkwart", "/opt/a\\b\\conf.ini", "/opt/conf.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(BuildSettingsPath(c.exe), kBackslashSeparates ? c.onWindows : c.elsewhere);
  }
  const std::string roaming = "C:\\Users\\Jörg\\AppData\\Roaming";
  SettingsPlace installed{"C:\\Programme\\Funkwart\\funkwart.exe", false, true, roaming};
  EXPECT_EQ(ChooseSettingsPath(installed), kBackslashSeparates ? roaming + "\\funkwart\\conf.ini"
                                                               : roaming + "/funkwart/conf.ini");
  installed.userConfigFolder = roaming + "\\";
  EXPECT_EQ(ChooseSettingsPath(installed), kBackslashSeparates ? roaming + "\\funkwart\\conf.ini"
                                                               : roaming + "\\/funkwart/conf.ini");
}

// A portable copy keeps conf.ini beside itself; an installed program keeps
// it in the user's config folder, whoever runs it.
TEST(SettingsPath, PortableBesideTheExecutableInstalledInTheUsersFolder) {
  struct Case {
    const char* what;
    SettingsPlace place;
    std::optional<std::string> path;
  } const cases[] = {
      {"portable copy in a writable folder",
       {"/home/u/funkwart/funkwart", true, false, "/home/u/.config"},
       "/home/u/funkwart/conf.ini"},
      {"installed under /usr/bin",
       {"/usr/bin/funkwart", false, true, "/home/u/.config"},
       "/home/u/.config/funkwart/conf.ini"},
      {"installed, run by root who may write there",
       {"/usr/bin/funkwart", true, true, "/root/.config"},
       "/root/.config/funkwart/conf.ini"},
      {"a copy in a folder the user may not write",
       {"/media/cdrom/funkwart", false, false, "/home/u/.config/"},
       "/home/u/.config/funkwart/conf.ini"},
      {"installed, and no config folder known",
       {"/usr/bin/funkwart", false, true, ""},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ChooseSettingsPath(c.place), c.path);
  }
}

}  // namespace
}  // namespace fw::app
