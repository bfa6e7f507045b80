// Advice in the words of the system the program runs on: the Device Manager
// and COM port names on Windows, the kernel's log and udev on Linux, as the
// back end linked in names them. Runs in every build, each system's cases
// in its own (Windows' under wine), where the defaults must give its texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/SerialDevice.h"
#include "platform/System.h"
#include "platform/SystemTerms.h"
#include "serial/OpenFailure.h"
#include "transfer/StatusTexts.h"

namespace fw::transfer {
namespace {

using platform::AccessHelp;
using platform::DeviceError;
using platform::OpenResult;
using platform::System;
using platform::SystemTerms;
using platform::ThisSystemTerms;

OpenResult Failure(DeviceError error, std::string path, std::string group = {},
                   AccessHelp help = AccessHelp::Unknown) {
  OpenResult r;
  r.error = error;
  r.path = std::move(path);
  r.accessGroup = std::move(group);
  r.accessHelp = help;
  return r;
}

// Every text a failed open or an adapter that went at once can give, for
// every error and every kind of access help a back end may report.
std::vector<std::string> EveryAdviceText(const SystemTerms& terms, const std::string& path) {
  std::vector<std::string> all;
  for (DeviceError e : {DeviceError::NotFound, DeviceError::Busy, DeviceError::PermissionDenied,
                        DeviceError::NotSerial, DeviceError::Console, DeviceError::Gone,
                        DeviceError::SettingsRefused, DeviceError::Other}) {
    for (AccessHelp h : {AccessHelp::Unknown, AccessHelp::JoinGroup, AccessHelp::LogInAgain,
                         AccessHelp::DeviceRule}) {
      for (const char* group : {"", "dialout", "root"}) {
        all.push_back(serial::OpenFailureText(Failure(e, path, group, h), terms));
      }
    }
  }
  for (bool braille : {false, true}) {
    all.push_back(status::AdapterVanished("COM5", "USB Serial Port (COM5)", braille, terms).detail);
  }
  return all;
}

TEST(SystemAdvice, WindowsNeverGetsLinuxAdviceNorTheDevicePath) {
  if (platform::ThisSystem() != System::Windows) GTEST_SKIP() << "Windows' terms are its own";
  for (const std::string& text : EveryAdviceText(ThisSystemTerms(), "\\\\.\\COM12")) {
    SCOPED_TRACE(text);
    for (const char* word : {"journalctl", "Kernel", "udev", "sudo", "apt ", "brltty", "dialout",
                             "Gruppe", "root", "/dev/", "\\\\.\\"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << word;
    }
  }
}

TEST(SystemAdvice, EachSystemNamesItsOwnTools) {
  using Text = std::string (*)(const SystemTerms&);
  struct Case {
    System system;
    Text text;
    std::string expected;
  } const cases[] = {
      {System::Windows,
       [](const SystemTerms& t) {
         return serial::OpenFailureText(Failure(DeviceError::NotFound, "\\\\.\\COM12"), t);
       },
       "Kann ComPort nicht öffnen!\nDas Gerät COM12 gibt es nicht. Der Geräte-Manager zeigt unter "
       "\xE2\x80\x9E"
       "Anschlüsse (COM & LPT)\xE2\x80\x9C, welche COM-Nummer der Adapter hat."},
      {System::Windows,
       [](const SystemTerms& t) {
         return serial::OpenFailureText(Failure(DeviceError::Busy, "\\\\.\\COM1"), t);
       },
       "Kann ComPort nicht öffnen!\nGerät COM1 wird von einem anderen Programm benutzt."},
      {System::Windows,
       [](const SystemTerms& t) {
         return serial::OpenFailureText(Failure(DeviceError::Other, "\\\\.\\COM3"), t);
       },
       "Kann ComPort nicht öffnen!\nGerät COM3 lässt sich nicht öffnen. Im Geräte-Manager "
       "nachsehen, ob der Adapter dort ohne Warnzeichen steht; sonst den Treiber des Adapters "
       "neu installieren."},
      {System::Windows,
       [](const SystemTerms& t) {
         return status::AdapterVanished("COM5", "USB Serial Port (COM5)", false, t).detail;
       },
       "Der Adapter \xE2\x80\x9EUSB Serial Port (COM5)\xE2\x80\x9C war nach dem Einstecken gleich "
       "wieder weg. Kabel prüfen und eine andere USB-Buchse versuchen, am besten direkt am "
       "Rechner. Steht der Adapter im Geräte-Manager mit gelbem Warnzeichen, fehlt sein Treiber "
       "oder startet nicht: den Treiber des Herstellers installieren."},
      {System::Windows,
       [](const SystemTerms& t) { return std::string(serial::OpenFailedCaption(t.system)); },
       "Funkwart"},
      // Linux: the path and what a user with a cable can do, the kernel's
      // log, the caption.
      {System::Linux,
       [](const SystemTerms& t) {
         return serial::OpenFailureText(Failure(DeviceError::NotFound, "/dev/ttyUSB0"), t);
       },
       "Kann ComPort nicht öffnen!\nDas Gerät /dev/ttyUSB0 gibt es nicht. Den USB-Adapter "
       "einstecken oder unten in der Liste einen anderen Anschluss wählen."},
      {System::Linux,
       [](const SystemTerms& t) {
         return status::AdapterVanished("ttyUSB0", "ttyUSB0 – FT232R", false, t).detail;
       },
       "Der Adapter \xE2\x80\x9EttyUSB0 – FT232R\xE2\x80\x9C war nach dem Einstecken gleich wieder "
       "weg. Kabel und USB-Buchse prüfen; \"journalctl -k\" zeigt, was der Kernel meldet."},
      {System::Linux,
       [](const SystemTerms& t) { return std::string(serial::OpenFailedCaption(t.system)); },
       "Error"},
  };
  int ran = 0;
  for (const Case& c : cases) {
    if (c.system != platform::ThisSystem()) continue;
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.text(ThisSystemTerms()), c.expected);
    ++ran;
  }
  EXPECT_GE(ran, 3);
}

// The status line's long form of a failed open is the box's cause line, so
// it names the port as the box does.
TEST(SystemAdvice, StatusLineNamesThePortAsTheBoxDoes) {
  const StatusText s = status::PortFailed("COM12", Failure(DeviceError::NotFound, "\\\\.\\COM12"));
  if (platform::ThisSystem() == System::Windows) {
    EXPECT_EQ(s.detail.rfind("COM12: Das Gerät COM12 gibt es nicht. Der Geräte-Manager", 0), 0u)
        << s.detail;
  } else {
    EXPECT_EQ(s.detail,
              "COM12: Das Gerät \\\\.\\COM12 gibt es nicht. Den USB-Adapter einstecken oder "
              "unten in der Liste einen anderen Anschluss wählen.");
  }
}

// The tooltip has one line: the variable's line of the box follows the
// advice there after a space.
TEST(SystemAdvice, TheStatusLinesLongFormIsOneLine) {
  OpenResult r = Failure(DeviceError::NotFound, "/tmp/com1");
  r.overrideVariable = "FUNKWART_COM1";
  const StatusText s = status::PortFailed("COM1", r);
  EXPECT_EQ(s.detail.find('\n'), std::string::npos) << s.detail;
  if (platform::ThisSystem() == System::Linux) {
    EXPECT_EQ(s.detail,
              "COM1: Das Gerät /tmp/com1 gibt es nicht. Den USB-Adapter einstecken oder unten in "
              "der Liste einen anderen Anschluss wählen. Der Pfad kommt aus der "
              "Umgebungsvariablen FUNKWART_COM1.");
  }
}

// What the program shows without saying which system: the back end linked
// into this build decides, and a Windows build must speak Windows.
TEST(SystemAdvice, TheBuildSpeaksForTheSystemItWasBuiltFor) {
  const System built = FW_TEST_BUILT_FOR_WINDOWS ? System::Windows : System::Linux;
  EXPECT_EQ(platform::ThisSystem(), built);
  EXPECT_EQ(ThisSystemTerms().system, built);
  const OpenResult missing = Failure(DeviceError::NotFound, "\\\\.\\COM7");
  EXPECT_EQ(serial::OpenFailedCaption(), serial::OpenFailedCaption(built));
  const bool windows = built == System::Windows;
  EXPECT_EQ(serial::OpenFailureText(missing).find("COM7 gibt es nicht. Der Geräte-Manager") !=
                std::string::npos,
            windows);
  EXPECT_EQ(
      status::AdapterVanished("COM7", "COM7", false).detail.find("journalctl") == std::string::npos,
      windows);
}

}  // namespace
}  // namespace fw::transfer
