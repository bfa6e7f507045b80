// The report for someone who helps: it holds the records and the facts of
// program, system and ports, and no user's or machine's name in a path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "transfer/Report.h"

namespace fw::transfer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Home folder, user name and machine name, in that order. The tests expect them to come out as
// "~", "<Benutzer>" and "<Rechner>".
const platform::PrivateNames kJoerg{"/home/jörg", "jörg", "werkstatt"};

// The order of the two ports matters: the first has no listing entry, only a name and a path,
// while the second carries the adapter's details. A test that changes the chip reaches through
// ports[1].listed, which would be empty at index 0.
ReportFacts Facts() {
  ReportFacts f;
  f.program = "funkwart 9.8.7";
  f.system = {"Debian GNU/Linux 12 (bookworm)", "Linux 6.1.0-18-amd64 x86_64"};
  f.privateNames = kJoerg;
  // Midnight UTC plus two hours, so the report must read "2027-01-04 02:00:00 UTC". A fixed time
  // keeps the text the same in every run.
  f.made = std::chrono::sys_days(std::chrono::year(2027) / 1 / 4) + 2h;
  f.logFile = "/home/jörg/.local/share/funkwart/protokoll.txt";
  f.ports.push_back({"COM1", "/dev/ttyUSB7", std::nullopt});
  platform::PortInfo adapter;
  adapter.name = "/dev/ttyUSB0";
  adapter.label = "ttyUSB0 \xE2\x80\x93 FT232R USB UART";
  adapter.identity = "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0";
  adapter.usb = true;
  adapter.chip.driver = "ftdi_sio";
  f.ports.push_back({adapter.name, adapter.name, adapter});
  return f;
}

// The number n tells records apart: it sets the minute, the byte count and the last digit of the
// hash. Record 32 is thus stamped 00:32:00, has 1032 bytes done and a hash that ends in 2.
LogRecord Record(std::size_t n, std::string file) {
  LogRecord r;
  r.when = std::chrono::sys_days(std::chrono::year(2027) / 1 / 3) + std::chrono::minutes(n);
  r.kind = RecordKind::Restore;
  r.port = {"/dev/ttyUSB0",
            "ttyUSB0 \xE2\x80\x93 FT232R USB UART",
            "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0",
            {},
            {}};
  r.device = "/dev/ttyUSB0";
  r.type = "MC22";
  r.settings = "4800 Baud 8E2";
  r.expected = 1024;
  r.done = 1000 + n;
  // The wait and the line error are filled in although this is a restore, so a test can show that
  // the report leaves them out for this kind and prints them once the kind is Backup.
  r.waited = 1250ms;
  r.lineErrors = platform::kLineErrorOverrun;
  r.outcome = "send-failed";
  r.status = "Sendefehler: 1000 von 1024.";
  r.file = std::move(file);
  // 63 letters and one digit make the 64 characters of a SHA-256 in hex; the remainder keeps the
  // number to one digit.
  r.sha256 = std::string(63, 'c') + std::to_string(n % 10);
  return r;
}

TEST(Report, HoldsTheFactsAndTheLastRecords) {
  std::vector<LogRecord> records;
  // Two records more than the report shows. The texts expected below spell out 30, 32, m3 and m32,
  // so they must change together with kReportRecords.
  for (std::size_t n = 1; n <= kReportRecords + 2; ++n) {
    records.push_back(Record(n, "/home/jörg/Modelle/m" + std::to_string(n) + ".m22"));
  }
  const std::string report = BuildReport(Facts(), records);
  for (const char* fact :
       {"funkwart 9.8.7", "Debian GNU/Linux 12 (bookworm)", "Linux 6.1.0-18-amd64 x86_64",
        "2027-01-04 02:00:00 UTC", "/dev/ttyUSB7", "ttyUSB0 \xE2\x80\x93 FT232R USB UART",
        "ftdi_sio", "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0", "USB-Adapter",
        "~/.local/share/funkwart/protokoll.txt (32 Einträge, hier die letzten 30)"}) {
    EXPECT_THAT(report, HasSubstr(fact));
  }
  // The last 30, oldest first; the two before them are left out.
  EXPECT_THAT(report, Not(HasSubstr("~/Modelle/m2.m22")));
  // The ending belongs to the search: "m3" alone would also be found in m30, m31 and m32.
  EXPECT_THAT(report, HasSubstr("~/Modelle/m3.m22"));
  EXPECT_LT(report.find("~/Modelle/m3.m22"), report.find("~/Modelle/m32.m22"));
  // A restore sends only: no wait for a first byte, no line errors of its own.
  EXPECT_THAT(report, Not(HasSubstr("bis zum ersten Byte")));
  EXPECT_THAT(report, Not(HasSubstr("Leitungsfehler")));
  // The report above is already built, so this change reaches only the next one; the loop at the
  // end still checks the record as a restore.
  records.back().kind = RecordKind::Backup;
  // The same record as a backup: 1250 ms reads "1,25 s" with a decimal comma, and 1000 + 32 bytes
  // give "1032 von 1024", a count above the expected one shown as it is.
  EXPECT_THAT(BuildReport(Facts(), records),
              HasSubstr("4800 Baud 8E2, Leitungsfehler: überlauf\n"
                        "    Bytes:      1032 von 1024\n"
                        "    Zeiten:     1,25 s bis zum ersten Byte, 0,00 s Übertragung\n"));
  // The line break right after "8E2" shows that nothing is appended to the settings of a restore.
  for (const char* field :
       {"2027-01-03 00:32:00 UTC  restore  MC22  send-failed", "4800 Baud 8E2\n", "1032 von 1024",
        "Zeiten:     0,00 s Übertragung", "Sendefehler: 1000 von 1024.",
        "SHA-256:    ccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc2"}) {
    EXPECT_THAT(report, HasSubstr(field));
  }
}

TEST(Report, SaysSoWhenThereIsNothingToShow) {
  ReportFacts facts = Facts();
  facts.logFile.clear();
  facts.system = {};
  const std::string report = BuildReport(facts, {});
  EXPECT_THAT(report, HasSubstr("keines (das System nennt keinen Datenordner)"));
  EXPECT_THAT(report, HasSubstr("System:     unbekannt"));
  // The line break keeps this from matching the "keines" of the missing log file, so it stands for
  // the empty list of records.
  EXPECT_THAT(report, HasSubstr("  keine\n"));
}

// Each listed port's chip with its ids and what it does at each line speed,
// as the record names the chip with its verdict for the record's type.
TEST(Report, NamesEachPortsChipAndWhatItDoesAtEachLine) {
  ReportFacts facts = Facts();
  // The ids are printed as four lower-case hex digits with leading zeros: 0x0403 becomes "0403",
  // and 0xABCD further down becomes "abcd".
  facts.ports[1].listed->chip.usbVendor = 0x0403;
  facts.ports[1].listed->chip.usbProduct = 0x6001;
  facts.ports[1].listed->chip.usbRevision = 0x0600;
  // Two ports that differ in what is known of the chip: this one has ids that the table lacks, the
  // next has none. Neither sets usb or a driver, so both read "fest eingebaut" and "unbekannt",
  // the first in spite of its USB ids.
  platform::PortInfo unknown;
  unknown.name = "/dev/ttyACM0";
  unknown.chip.usbVendor = 0x1234;
  unknown.chip.usbProduct = 0xABCD;
  platform::PortInfo none;
  none.name = "/dev/ttyAMA0";
  facts.ports.push_back({unknown.name, unknown.name, unknown});
  facts.ports.push_back({none.name, none.name, none});
  LogRecord r = Record(1, "/tmp/m.m22");
  // The record carries chip and verdict as finished text, which the report joins with a dash,
  // apart from what it works out for the listed ports.
  r.port.chip = "FTDI FT232R";
  r.port.verdict = "geeignet";
  const std::string report = BuildReport(facts, {r});
  EXPECT_THAT(report, HasSubstr("    Chip:       FTDI FT232R (USB 0403:6001, Rev. 0600)\n"
                                "                MC18, MC18/MC20 (4000 Baud, 8E2): geeignet\n"
                                "                MC22, MC24 (4800 Baud, 8E2): geeignet\n"
                                "                Viele Platinen mit diesem Chip führen RTS nicht "
                                "heraus.\n"));
  // A chip that is not in the table still gets its line speeds, each with the verdict "unbekannt".
  EXPECT_THAT(report, HasSubstr("  /dev/ttyACM0\n"
                                "    Treiber:    unbekannt\n"
                                "    Art:        fest eingebaut\n"
                                "    Chip:       USB 1234:abcd, nicht in Funkwarts Tabelle\n"
                                "                MC18, MC18/MC20 (4000 Baud, 8E2): unbekannt\n"));
  EXPECT_THAT(report, HasSubstr("  /dev/ttyAMA0\n"
                                "    Treiber:    unbekannt\n"
                                "    Art:        fest eingebaut\n"
                                "    Chip:       unbekannt\n"));
  EXPECT_THAT(report, HasSubstr("    Chip:       FTDI FT232R \xE2\x80\x93 geeignet\n"));
}

// Each record hides a name in another place: in the home folder, as a folder below a mount point,
// and as the host of a network share. The searches for the bare names run over the whole report,
// so the log file's path is covered too.
TEST(Report, HoldsNoUserOrMachineName) {
  std::vector<LogRecord> records{
      Record(1, "/home/jörg/Modelle/Segler.m22"),
      Record(2, "/media/jörg/STICK/Segler.m22"),
      Record(3, "//werkstatt/freigabe/Segler.m22"),
  };
  const std::string report = BuildReport(Facts(), records);
  EXPECT_THAT(report, Not(HasSubstr("jörg")));
  EXPECT_THAT(report, Not(HasSubstr("werkstatt")));
  EXPECT_THAT(report, HasSubstr("~/Modelle/Segler.m22"));
  EXPECT_THAT(report, HasSubstr("/media/<Benutzer>/STICK/Segler.m22"));
  EXPECT_THAT(report, HasSubstr("//<Rechner>/freigabe/Segler.m22"));
}

// A name counts only as a whole part between separators. The home folder becomes "~" only where
// the path starts with it; further inside a path just the user's part is replaced. A machine name
// at the very end of a path is still replaced, but a bare word after a space is not.
TEST(Report, PrivateNamesGoOnlyWhereTheyNameAPathPart) {
  const platform::PrivateNames jo{"/home/jo", "jo", "pc"};
  const platform::PrivateNames windows{"C:\\Users\\Jo", "Jo", "PC-7"};
  struct Case {
    const char* text;
    // A reference, so the two sets of names above must outlive the table.
    const platform::PrivateNames& names;
    const char* expected;
  } const cases[] = {
      {"Datei: /home/jo/a.m24", jo, "Datei: ~/a.m24"},
      {"„/home/jo“", jo, "„~“"},
      // Another user's home that begins alike is no home of jo's.
      {"/home/joe/a.m24", jo, "/home/joe/a.m24"},
      {"/srv/home/jo/a.m24", jo, "/srv/home/<Benutzer>/a.m24"},
      // A file name is no path part: "jo-segler.m24" stays.
      {"/tmp/jo-segler.m24 jo", jo, "/tmp/jo-segler.m24 jo"},
      {"/run/media/jo/STICK/pc", jo, "/run/media/<Benutzer>/STICK/<Rechner>"},
      {"c:\\users\\jo\\Modelle\\a.m24", windows, "~\\Modelle\\a.m24"},
      {"\\\\pc-7\\Freigabe\\a.m24", windows, "\\\\<Rechner>\\Freigabe\\a.m24"},
      {"COM1 Treiber Serial", windows, "COM1 Treiber Serial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WithoutPrivateNames(c.text, c.names), c.expected);
  }
  // With no names given the path comes back unchanged; an empty home or user must not count as a
  // match.
  EXPECT_EQ(WithoutPrivateNames("/home/x/a", {}), "/home/x/a");
}

}  // namespace
}  // namespace fw::transfer
