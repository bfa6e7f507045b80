// The command line's own conventions, in the real program: help and version
// on standard output, a wrong command line refused with exit status 2 and
// never the window, a port that does not open with 3, the port list; and
// which port a command takes, from its argument or from conf.ini.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/CliCommands.h"
#include "app/CommandLine.h"
#include "platform/fake/FakeSerialDevice.h"
#include "res/Version.h"
#include "support/CliHarness.h"
#include "support/IsolatedDevices.h"
#include "support/ScopedEnv.h"
#include "transfer/StatusTexts.h"
#include "transfer/TransferLog.h"

namespace fw::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

class CommandLine : public CliHarness {};

TEST_F(CommandLine, HelpAndVersionGoToStandardOutput) {
  struct Case {
    Args args;
    const char* shows;
  } const cases[] = {
      {{"--help"}, "Befehle:"},
      {{"-h"}, "Rückgabewert:"},
      {{"help"}, "Befehle:"},
      {{"help", "backup"}, "--scope one|all"},
      {{"backup", "--help"}, "--wait SEKUNDEN"},
      // Help wins over what else is missing.
      {{"restore", "-h", "--type", "MC24"}, "--force"},
      {{"help", "ports"}, "Tabulatoren"},
      {{"ports", "--help"}, "Kennung"},
      {{"help", "verify"}, "der Sender stimmt mit DATEI überein"},
      {{"compare", "--help"}, "Byte für Byte"},
      {{"help", "history"}, "SHA-256"},
      {{"history", "--help"}, "neueste zuerst"},
      {{"--help"}, "history  die Kopien aller Sicherungen"},
      {{"help", "report"}, "protokoll.txt"},
      {{"report", "--help"}, "weder Benutzer noch Rechner"},
      {{"--help"}, "report   einen Bericht"},
      {{"help", "cable-test"}, "Pin 2 und 3"},
      {{"cable-test", "--help", "--type", "MC99"}, "0    Kabel und Adapter in Ordnung"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramEnd end = Run(c.args);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    EXPECT_THAT(end.out, HasSubstr(c.shows));
    EXPECT_THAT(end.out, StartsWith("Aufruf: funkwart"));
    EXPECT_THAT(end.err, IsEmpty());
  }
  const ProgramEnd version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("funkwart ") + version::kNumeric + "\n");
  EXPECT_THAT(version.err, IsEmpty());
}

// Each wrong command line is refused before anything is opened or written,
// with what was wrong and how the command is used, on standard error.
TEST_F(CommandLine, WrongUseSaysWhatAndExitsTwo) {
  const std::string file = File("m.m24").string();
  struct Case {
    Args args;
    const char* says;
  } const cases[] = {
      {{"frobnicate"}, "unbekannter Befehl „frobnicate“"},
      {{"--frobnicate"}, "unbekannte Option „--frobnicate“"},
      // What Qt would take for itself is no option here.
      {{"-platform", "offscreen"}, "unbekannte Option „-platform“"},
      {{"backup", "--type", "MC24"}, "DATEI fehlt."},
      {{"backup", file}, "--type fehlt: MC18, MC18/MC20, MC22 oder MC24."},
      {{"backup", "--type"}, "--type braucht einen Wert."},
      {{"backup", "--type", "MC99", file}, "unbekannter Sendertyp „MC99“"},
      {{"backup", "--type", "MC18", "--scope", "some", file}, "unbekannter Umfang „some“"},
      {{"backup", "--type", "MC24", "--scope", "all", file}, "MC24 hat keinen Umfang zur Wahl"},
      {{"backup", "--type", "MC18", "--wait", "0", file}, "--wait nimmt ganze Sekunden"},
      {{"backup", "--type", "MC18", "--wait", "5s", file}, "--wait nimmt ganze Sekunden"},
      {{"backup", "--type", "MC18", file, "zweite"}, "ein Argument zu viel: „zweite“"},
      {{"restore", "--type", "MC24", "--bogus", file}, "unbekannte Option „--bogus“"},
      // --scope and --wait belong to the backup.
      {{"restore", "--type", "MC18", "--scope", "all", file}, "unbekannte Option „--scope“"},
      {{"ports", "extra"}, "ein Argument zu viel: „extra“"},
      {{"history", "extra"}, "ein Argument zu viel: „extra“"},
      {{"history", "--all"}, "unbekannte Option „--all“"},
      {{"backup", "--type", "MC18", "--", "a.m18", "b.m18"}, "ein Argument zu viel: „b.m18“"},
      {{"help", "nosuch"}, "unbekannter Befehl „nosuch“"},
      {{"verify", file}, "--type fehlt"},
      {{"verify", "--type", "MC22", "--scope", "all", file}, "MC22 hat keinen Umfang zur Wahl"},
      {{"verify", "--type", "MC18", "--replace", file}, "unbekannte Option „--replace“"},
      {{"report"}, "DATEI fehlt"},
      {{"report", "a.txt", "b.txt"}, "ein Argument zu viel: „b.txt“"},
      {{"report", "--all", "a.txt"}, "unbekannte Option „--all“"},
      {{"cable-test", "--type", "MC99"}, "unbekannter Sendertyp „MC99“"},
      {{"cable-test", "--port"}, "--port braucht einen Wert."},
      {{"cable-test", "--scope", "all"}, "unbekannte Option „--scope“"},
      {{"cable-test", file}, "ein Argument zu viel"},
      {{"compare", file}, "zwei Dateien nötig."},
      {{"compare", file, file, "dritte"}, "ein Argument zu viel: „dritte“"},
      {{"compare", file, "--", "b.m18", "c.m18"}, "ein Argument zu viel: „c.m18“"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramEnd end = Run(c.args);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 2);
    EXPECT_THAT(end.err, HasSubstr(c.says));
    EXPECT_THAT(end.err, HasSubstr("Aufruf: funkwart"));
    EXPECT_THAT(end.out, IsEmpty());
  }
  EXPECT_THAT(FilesIn(dir_ / "files"), IsEmpty());
  EXPECT_FALSE(fs::exists(ConfIni()));
}

// The port failure's text as the window's status line shows it, and the
// file as it was: nothing was received or sent.
TEST_F(CommandLine, PortThatDoesNotOpenExitsThree) {
  const fs::path old = File("old.m18");
  const sim::Bytes oldBytes = sim::GenerateImage(258, 7);
  WriteAll(old, oldBytes);
  struct Case {
    Args args;
    const char* says;
  } const cases[] = {
      {{"backup", "--type", "MC18", old.string()}, "COM1: Gerät fehlt."},
      {{"backup", "--type", "mc18", "--port", "com2", old.string()}, "COM2: Gerät fehlt."},
      {{"restore", "--type", "MC18", old.string()}, "COM1: Gerät fehlt."},
      {{"verify", "--type", "MC18", old.string()}, "COM1: Gerät fehlt."},
      {{"cable-test"}, "COM1: Gerät fehlt."},
      {{"backup", "--type", "MC18", "--port", "/dev/ttyUSB9", File("new.m18").string()},
       "/dev/ttyUSB9: Gerät fehlt."},
      // Files whose names look like an option or a command are files.
      {{"backup", "--type", "MC18", "--", "-x.m18"}, "COM1: Gerät fehlt."},
      {{"backup", "--type", "MC18", "ports"}, "COM1: Gerät fehlt."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramEnd end = Run(c.args);
    EXPECT_EQ(end.status, 3);
    EXPECT_THAT(LastLine(end.err), StartsWith(c.says));
    EXPECT_THAT(end.out, IsEmpty());
  }
  EXPECT_EQ(ReadAll(old), oldBytes);
  EXPECT_THAT(FilesIn(dir_ / "files"), ::testing::ElementsAre("old.m18"));
  // Each left its record: why the port did not open is what someone who
  // helps asks first.
  const ProgramEnd report = Run({"report", "-"});
  EXPECT_EQ(report.status, 0);
  std::size_t records = 0;
  for (std::size_t at = 0; (at = report.out.find("  port-failed\n", at)) != std::string::npos;
       ++at) {
    ++records;
  }
  EXPECT_EQ(records, std::size(cases));
  EXPECT_THAT(report.out, HasSubstr("  verify  MC18  port-failed\n"));
  EXPECT_THAT(report.out, HasSubstr("Ergebnis:   /dev/ttyUSB9: Gerät fehlt."));
}

// Without a display or a Qt platform: the list needs no window. No device of
// this machine is listed here, so the list is COM1 and COM2 with the paths
// they are mapped to.
TEST_F(CommandLine, PortsListsComPortsWithTheirDevices) {
  StartSimulators(false);
  const ProgramEnd end = Run({"ports"});
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "COM1\t" + sim1_->SlavePath() +
                         "\tCOM1\t\t\t\t\nCOM2\t/nonexistent/funkwart-com2\tCOM2\t\t\t\t\n");
  EXPECT_THAT(end.err, IsEmpty());
}

// Which port a command uses, against a list of two adapters.
class PortArgument : public ::testing::Test {
 protected:
  void SetUp() override {
    devices_.SetPorts({ftdi_, pico_});
    devices_.AddError("COM1", platform::DeviceError::NotFound, "/nonexistent/com1");
  }
  app::ResolvedPort Resolve(std::optional<std::string> argument) {
    return app::ResolvePort(argument, devices_, (dir_ / "funkwart").string());
  }
  void Store(const std::string& conf) {
    std::ofstream(dir_ / "conf.ini", std::ios::binary) << conf;
  }

  const TempDir temp_{"funkwart-port-argument"};
  const fs::path dir_ = temp_.Path();
  platform::PortInfo ftdi_{"/dev/ttyUSB0", "ttyUSB0 – FT232R USB UART", "usb-FTDI_A1-if00-port0",
                           true, false};
  platform::PortInfo pico_{"/dev/ttyACM0", "ttyACM0 – Pico", "usb-Pi_Pico_E66-if00", true, true};
  platform::FakeSerialDeviceOpener devices_;
};

TEST_F(PortArgument, NamesComPortsDevicesShortNamesAndIdentities) {
  struct Case {
    const char* argument;
    const char* name;
  } const cases[] = {
      {"COM1", "COM1"},
      {"com2", "COM2"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"ttyACM0", "/dev/ttyACM0"},
      {"usb-FTDI_A1-if00-port0", "/dev/ttyUSB0"},
      // Not listed: the opener says why it does not open.
      {"/dev/ttyUSB7", "/dev/ttyUSB7"},
      {"COM3", "COM3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const app::ResolvedPort r = Resolve(std::string(c.argument));
    EXPECT_EQ(r.choice.name, c.name);
    EXPECT_FALSE(r.note);
  }
  EXPECT_EQ(devices_.OpenCalls(), 0);
}

// Without --port, as the window chooses at start: the stored adapter where
// it is plugged in, else the stored COM digit with a note saying so; a first
// start takes the one adapter when COM1 does not open.
TEST_F(PortArgument, WithoutOneTheStartChoiceOfTheWindow) {
  Store("1");
  EXPECT_EQ(Resolve(std::nullopt).choice.name, "COM2");

  Store("00\nusb-Pi_Pico_E66-if00\n");
  EXPECT_EQ(Resolve(std::nullopt).choice.name, "/dev/ttyACM0");

  Store("10\nusb-gone-if00\n");
  const app::ResolvedPort missing = Resolve(std::nullopt);
  EXPECT_EQ(missing.choice.name, "COM2");
  ASSERT_TRUE(missing.note);
  EXPECT_EQ(missing.note->text, transfer::status::AdapterMissing("usb-gone-if00", "COM2").text);
  EXPECT_EQ(devices_.OpenCalls(), 0) << "COM1 is tried on a first start only";

  fs::remove(dir_ / "conf.ini");
  devices_.SetPorts({ftdi_});
  const app::ResolvedPort first = Resolve(std::nullopt);
  EXPECT_EQ(first.choice.name, "/dev/ttyUSB0");
  ASSERT_TRUE(first.note);
  EXPECT_EQ(first.note->text, transfer::status::AdapterChosen("ttyUSB0", ftdi_.label, "COM1").text);
  EXPECT_EQ(devices_.OpenCalls(), 1);

  // With two adapters nothing is guessed.
  devices_.SetPorts({ftdi_, pico_});
  EXPECT_EQ(Resolve(std::nullopt).choice.name, "COM1");
}

// A transfer over an adapter whose chip cannot carry the type's line, run
// in this process so that the list of devices is the test's: an old FTDI
// SIO on a simulated transmitter (a pseudo-terminal cares for no speed).
class UnfitAdapterCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("funkwart-unfit-adapter-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sim_ = sim::Simulator::Create({});
    ASSERT_TRUE(sim_);
    platform::PortInfo sio{sim_->SlavePath(), "ttyUSB7 \xE2\x80\x93 USB Serial",
                           "usb-FTDI_USB_Serial-if00-port0", true};
    sio.chip.usbVendor = 0x0403;
    sio.chip.usbProduct = 0x8372;
    devices_.SetListed({sio});
    dataHome_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (dir_ / "data").string());
  }
  void TearDown() override {
    dataHome_.reset();
    sim_.reset();
    fs::remove_all(dir_);
  }

  std::vector<transfer::LogRecord> Records() const {
    return transfer::TransferLog(dir_ / "data" / "funkwart").Read();
  }

  int Run(const Args& args) {
    out_.str({});
    err_.str({});
    const app::CommandLineContext context{devices_, (dir_ / "funkwart").string(), out_, err_};
    return app::RunCommandLine(args, context);
  }

  fs::path dir_;
  IsolatedDevices devices_;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<ScopedEnv> dataHome_;
  std::ostringstream out_, err_;
};

TEST_F(UnfitAdapterCommand, IsRefusedWithoutForceAndRunsWithIt) {
  const std::string target = (dir_ / "sio.m18").string();
  const Args backup = {"backup", "--type", "MC18", "--port", "ttyUSB7", "--wait", "10", target};

  // Refused before the line is listened to: exit status 4, what the adapter
  // cannot and what to use instead, nothing saved.
  EXPECT_EQ(Run(backup), app::kExitUnfitAdapter);
  EXPECT_THAT(err_.str(), HasSubstr("FTDI SIO"));
  EXPECT_THAT(err_.str(), HasSubstr("läuft mit 9600 statt 4000 Baud"));
  EXPECT_THAT(err_.str(), HasSubstr("Nein: nur mit --force."));
  EXPECT_THAT(err_.str(), Not(HasSubstr(transfer::text::kStartTransmission)));
  EXPECT_FALSE(fs::exists(target));

  // The same for the check of a restore; a restore sends nothing.
  const fs::path file = dir_ / "m.m18";
  std::ofstream(file, std::ios::binary) << std::string(258, 'x');
  EXPECT_EQ(Run({"verify", "--type", "MC18", "--port", "ttyUSB7", file.string()}),
            app::kExitUnfitAdapter);
  EXPECT_EQ(Run({"restore", "--type", "MC18", "--port", "ttyUSB7", file.string()}),
            app::kExitUnfitAdapter);
  EXPECT_FALSE(sim_->WaitReceived(1, std::chrono::milliseconds(300)));

  // With --force: warned, then saved as any backup. The transmitter starts
  // well after the command listens.
  const sim::Bytes image = sim::GenerateImage(258, 18);
  sim::SendOptions later;
  later.delay = std::chrono::milliseconds(1500);
  ASSERT_TRUE(sim_->StartSend(image, later));
  Args forced = backup;
  forced.insert(forced.begin() + 1, "--force");
  EXPECT_EQ(Run(forced), app::kExitDone) << err_.str();
  EXPECT_THAT(err_.str(), HasSubstr("Ja: --force."));
  EXPECT_EQ(ReadAll(target), image);

  // A type whose line it does carry is not asked about.
  sim_->WaitSendDone(std::chrono::seconds(5));
  const sim::Bytes mc22 = sim::GenerateImage(1024, 22);
  ASSERT_TRUE(sim_->StartSend(mc22, later));
  EXPECT_EQ(Run({"backup", "--type", "MC22", "--port", "ttyUSB7", "--wait", "10",
                 (dir_ / "sio.m22").string()}),
            app::kExitDone)
      << err_.str();
  EXPECT_THAT(err_.str(), Not(HasSubstr("--force")));
}

// The cable test over the adapter, its echo at the 9600 baud it falls back
// to: the message names the chip's fault, the record the chip and its
// verdict for the type tested.
TEST_F(UnfitAdapterCommand, ACableTestNamesTheAdaptersFaultAndItsRecordTheVerdict) {
  sim_->SetEcho(9600u);
  EXPECT_EQ(Run({"cable-test", "--type", "MC18", "--port", "ttyUSB7"}), app::kExitFailed);
  EXPECT_THAT(err_.str(), HasSubstr("Takt "));
  EXPECT_THAT(err_.str(), HasSubstr("Der Adapter (FTDI SIO) kann diese Leitung nicht: "
                                    "läuft mit 9600 statt 4000 Baud."));
  const std::vector<transfer::LogRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, transfer::RecordKind::CableTest);
  EXPECT_EQ(records[0].port.chip, "FTDI SIO");
  EXPECT_EQ(records[0].port.verdict, "ungeeignet: läuft mit 9600 statt 4000 Baud");
}

TEST_F(UnfitAdapterCommand, PortsNamesTheChipAndItsVerdictAtEachLine) {
  ASSERT_EQ(Run({"ports"}), app::kExitDone);
  const std::string node = sim_->SlavePath();
  EXPECT_THAT(out_.str(), HasSubstr("\n" + node + "\t" + node +
                                    "\tttyUSB7 \xE2\x80\x93 USB Serial"
                                    "\tusb-FTDI_USB_Serial-if00-port0\tFTDI SIO\tungeeignet: "
                                    "läuft mit 9600 statt 4000 Baud\tgeeignet\n"));
}

// A port whose driver did not take the line's settings: where the chip is
// known to be the reason, the message says so.
TEST_F(PortArgument, ARefusedSettingNamesWhatTheChipIsKnownNotToDo) {
  platform::PortInfo cp210x{"/dev/ttyUSB3", "ttyUSB3 \xE2\x80\x93 CP2102 USB to UART Bridge",
                            "usb-Silicon_Labs_CP2102-if00-port0", true};
  cp210x.chip.usbVendor = 0x10C4;
  cp210x.chip.usbProduct = 0xEA60;
  devices_.SetPorts({cp210x});
  devices_.AddError("/dev/ttyUSB3", platform::DeviceError::SettingsRefused, "/dev/ttyUSB3");
  std::ostringstream out, err;
  const app::CommandLineContext context{devices_, (dir_ / "funkwart").string(), out, err};
  EXPECT_EQ(
      app::RunCommandLine(
          {"backup", "--type", "MC18", "--port", "ttyUSB3", (dir_ / "a.m18").string()}, context),
      app::kExitPortFailed);
  EXPECT_THAT(err.str(), HasSubstr("ttyUSB3: Einstellung abgelehnt."));
  EXPECT_THAT(err.str(), HasSubstr("alter CP2101 hat dieselbe Kennung"));
}

}  // namespace
}  // namespace fw::testing
