// The cause line of the "cannot open" box, for each way an open can fail,
// and the facts the serial back end gathers for it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/SerialDevice.h"
#include "serial/OpenFailure.h"
#include "support/DropRoot.h"
#include "support/IsolatedDevices.h"
#include "support/Pty.h"

namespace fw::serial {
namespace {

using platform::AccessHelp;
using platform::DeviceError;

// On Linux every cause says what a user with a cable can do; the variable
// that points COM1 or COM2 elsewhere is named only where it is set, on a
// line of its own after the advice.
TEST(OpenFailure, SecondLineSaysWhyAndWhatHelps) {
  const std::string list = "unten in der Liste einen anderen Anschluss wählen.";
  struct Case {
    DeviceError error;
    const char* path;
    const char* variable;
    const char* group;
    std::string line;
    AccessHelp help = AccessHelp::Unknown;
    std::vector<std::string> holders = {};
  } const cases[] = {
      {DeviceError::NotFound, "/dev/ttyUSB0", "", "",
       "Das Gerät /dev/ttyUSB0 gibt es nicht. Den USB-Adapter einstecken oder " + list},
      {DeviceError::NotFound, "/dev/ttyUSB0", "FUNKWART_COM1", "",
       "Das Gerät /dev/ttyUSB0 gibt es nicht. Den USB-Adapter einstecken oder " + list +
           "\nDer Pfad kommt aus der Umgebungsvariablen FUNKWART_COM1."},
      {DeviceError::NotFound, "", "", "", "Diesen Anschluss gibt es nicht. Bitte " + list},
      {DeviceError::Busy, "/dev/ttyUSB0", "", "",
       "Gerät /dev/ttyUSB0 wird von einem anderen Programm benutzt. Das Programm beenden oder " +
           list},
      {DeviceError::Busy,
       "/dev/ttyUSB0",
       "",
       "",
       "Gerät /dev/ttyUSB0 wird schon benutzt von: minicom (PID 4242). Das Programm beenden "
       "oder " +
           list,
       AccessHelp::Unknown,
       {"minicom (PID 4242)"}},
      {DeviceError::Busy,
       "/dev/ttyUSB0",
       "",
       "",
       "Gerät /dev/ttyUSB0 wird schon benutzt von: "
       "ModemManager (PID 812), minicom (PID 4242). Die Programme beenden oder " +
           list,
       AccessHelp::Unknown,
       {"ModemManager (PID 812)", "minicom (PID 4242)"}},
      {DeviceError::PermissionDenied, "/dev/ttyUSB0", "FUNKWART_COM1", "dialout",
       "Kein Zugriff auf /dev/ttyUSB0: Benutzer in die Gruppe \xE2\x80\x9E"
       "dialout\xE2\x80\x9C aufnehmen und neu anmelden.\nDer Pfad kommt aus der "
       "Umgebungsvariablen FUNKWART_COM1.",
       AccessHelp::JoinGroup},
      {DeviceError::PermissionDenied, "/dev/ttyUSB0", "", "dialout",
       "Kein Zugriff auf /dev/ttyUSB0: Auch die Gruppe \xE2\x80\x9E"
       "dialout\xE2\x80\x9C darf es nicht öffnen; die Rechte des Geräts prüfen."},
      {DeviceError::PermissionDenied, "/dev/ttyUSB0", "", "dialout",
       "Kein Zugriff auf /dev/ttyUSB0: Der Benutzer ist in der Gruppe \xE2\x80\x9E"
       "dialout\xE2\x80\x9C, das gilt aber erst nach neuem Anmelden.",
       AccessHelp::LogInAgain},
      {DeviceError::PermissionDenied, "/dev/ttyUSB0", "", "",
       "Kein Zugriff auf /dev/ttyUSB0: Nur root darf es öffnen. Eine udev-Regel mit "
       "GROUP=\"dialout\", MODE=\"0660\" gibt es der Gruppe frei.",
       AccessHelp::DeviceRule},
      // Joining root's group is never the advice, however the back end saw it.
      {DeviceError::PermissionDenied, "/dev/ttyUSB0", "", "root",
       "Kein Zugriff auf /dev/ttyUSB0: Nur root darf es öffnen. Eine udev-Regel mit "
       "GROUP=\"dialout\", MODE=\"0660\" gibt es der Gruppe frei.",
       AccessHelp::JoinGroup},
      {DeviceError::PermissionDenied, "/dev/ttyUSB0", "", "uucp",
       "Kein Zugriff auf /dev/ttyUSB0: Benutzer in die Gruppe \xE2\x80\x9Euucp\xE2\x80\x9C "
       "aufnehmen und neu anmelden.",
       AccessHelp::JoinGroup},
      {DeviceError::Console, "/dev/console", "", "",
       "Gerät /dev/console ist die Systemkonsole und wird nicht als ComPort benutzt. Bitte " +
           list},
      // A plain file or /dev/null reaches us only through the variable.
      {DeviceError::NotSerial, "/tmp/x", "FUNKWART_COM2", "",
       "/tmp/x ist keine serielle Schnittstelle. Bitte " + list +
           "\nDer Pfad kommt aus der Umgebungsvariablen FUNKWART_COM2."},
      {DeviceError::NotSerial, "/dev/null", "", "",
       "/dev/null ist keine serielle Schnittstelle. Bitte " + list},
      {DeviceError::Other, "/dev/ttyUSB3", "", "",
       "Gerät /dev/ttyUSB3 lässt sich nicht öffnen. Den USB-Adapter einstecken und das Kabel "
       "prüfen oder " +
           list},
      {DeviceError::Gone, "/dev/ttyUSB0", "", "",
       "Gerät /dev/ttyUSB0 ist nicht mehr angeschlossen. Den Adapter wieder einstecken und das "
       "Kabel prüfen."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    platform::OpenResult r;
    r.error = c.error;
    r.path = c.path;
    r.overrideVariable = c.variable;
    r.accessGroup = c.group;
    r.accessHelp = c.help;
    r.holders = c.holders;
    EXPECT_EQ(OpenFailureText(r, platform::ThisSystemTerms()),
              std::string("Kann ComPort nicht öffnen!\n") + c.line);
  }
}

// A plain file or /dev/null given as the port, as the back end meets them:
// the box says it is no serial port, and names the variable that led there.
TEST(OpenFailure, AFileOrDevNullAsThePortIsNoSerialPort) {
  const std::string file =
      (std::filesystem::temp_directory_path() / ("funkwart-notaport-" + std::to_string(::getpid())))
          .string();
  std::ofstream(file) << "x";
  fw::testing::IsolatedDevices devices;
  for (const std::string& path : {file, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    ::setenv("FUNKWART_COM2", path.c_str(), 1);
    const platform::OpenResult r = devices.Open("COM2");
    EXPECT_EQ(r.device, nullptr);
    EXPECT_EQ(r.error, DeviceError::NotSerial);
    EXPECT_EQ(OpenFailureText(r, platform::ThisSystemTerms()),
              "Kann ComPort nicht öffnen!\n" + path +
                  " ist keine serielle Schnittstelle. Bitte unten in der Liste einen anderen "
                  "Anschluss wählen.\nDer Pfad kommt aus der Umgebungsvariablen FUNKWART_COM2.");
  }
  ::setenv("FUNKWART_COM2", "/nonexistent/funkwart-com2", 1);
  std::filesystem::remove(file);
}

// A device that did not take the line names the setting, and what it took
// for the speed where it says; the advice is another adapter or driver.
TEST(OpenFailure, RefusedSettingIsNamed) {
  using platform::LineSetting;
  struct Case {
    platform::SettingsRefusal refusal;
    const char* what;
  } const cases[] = {
      {{LineSetting::All, 4000, 0}, "nimmt die Leitungseinstellungen nicht an."},
      {{LineSetting::Speed, 4000, 3840}, "stellt 3840 statt 4000 Baud ein."},
      {{LineSetting::Speed, 4800, 0}, "stellt 4800 Baud nicht ein."},
      {{LineSetting::DataBits, 4000, 0}, "nimmt 8 Datenbits nicht an."},
      {{LineSetting::Parity, 4000, 0}, "nimmt gerade Parität nicht an."},
      {{LineSetting::StopBits, 4000, 0}, "nimmt die Stoppbits nicht an."},
      {{LineSetting::FlowControl, 4000, 0}, "schaltet die Flusssteuerung nicht ab."},
      {{LineSetting::ControlLines, 4000, 0}, "setzt RTS und DTR nicht wie verlangt."},
      {{LineSetting::RawBytes, 4000, 0}, "gibt die Bytes nicht unverändert weiter."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::OpenResult r;
    r.error = DeviceError::SettingsRefused;
    r.path = "\\\\.\\COM5";
    r.refusal = c.refusal;
    EXPECT_EQ(OpenFailureText(r), std::string("Kann ComPort nicht öffnen!\nGerät \\\\.\\COM5 ") +
                                      c.what + " Einen anderen Adapter oder Treiber versuchen.");
  }
}

// A user without access to the device learns which group grants it. Root
// may open anything, so the open runs in a child that gives up root.
TEST(OpenFailure, PermissionDeniedNamesTheDevicesGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
  const fw::testing::Pty pty;
  ASSERT_FALSE(pty.SlavePath().empty());
  const std::string& slave = pty.SlavePath();
  // Owned by root and a group the unprivileged user is not in.
  const group* g = ::getgrnam("dialout");
  const gid_t gid = g != nullptr ? g->gr_gid : 20;
  const std::string groupName = g != nullptr ? "dialout" : "";
  ASSERT_EQ(::chown(slave.c_str(), 0, gid), 0);
  ASSERT_EQ(::chmod(slave.c_str(), 0660), 0);
  ::setenv("FUNKWART_COM2", slave.c_str(), 1);

  fw::testing::IsolatedDevices devices;
  const int result = fw::testing::RunAsUser(65534, 65534, {}, [&groupName, &devices] {
    const platform::OpenResult r = devices.Open("COM2");
    if (r.device) return 11;
    if (r.error != DeviceError::PermissionDenied) return 12;
    if (r.accessGroup.empty() || (!groupName.empty() && r.accessGroup != groupName)) return 13;
    if (r.overrideVariable != "FUNKWART_COM2") return 14;
    if (OpenFailureText(r).find("Gruppe") == std::string::npos) return 15;
    return 0;
  });
  ::setenv("FUNKWART_COM2", "/nonexistent/funkwart-com2", 1);
  EXPECT_EQ(result, 0) << fw::testing::kCouldNotDropRoot
                       << " setuid failed, 11 opened, 12 wrong error, 13 wrong group, "
                          "14 no variable, 15 no group in text, -1 child crashed";
}

}  // namespace
}  // namespace fw::serial
