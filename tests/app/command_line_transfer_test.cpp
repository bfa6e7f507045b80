// Backups and restores on the command line, in the real program against a
// simulated transmitter: what lands in the file and on the line, the exit
// status of each ending, Ctrl-C and SIGTERM as Escape, and the progress as a
// terminal and a pipe show it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Hash.h"
#include "support/CliHarness.h"
#include "transfer/Compare.h"
#include "transfer/StatusTexts.h"
#include "transfer/Transfer.h"
#include "transfer/TransmitterTypes.h"

namespace fw::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using transfer::TransmitterType;

std::string Hex(const platform::Sha256Digest& digest) {
  std::string hex;
  for (const std::uint8_t b : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// What a backup prints once it listens: only bytes after it count.
constexpr const char* kListening = "Warte auf Sender: ";

class CommandLineTransfer : public CliHarness {
 protected:
  // Until standard error shows `text`; false after `bound`.
  static bool WaitForErr(ProgramRun& run, const std::string& text,
                         std::chrono::seconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (run.ErrSoFar().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // A backup with `args` while `sim` sends `image` once the program listens.
  ProgramEnd Backup(const Args& args, sim::Simulator& sim, const sim::Bytes& image,
                    TransmitterType type, bool errOnTerminal = false) {
    auto run = Start(args, errOnTerminal);
    if (!WaitForErr(*run, kListening)) ADD_FAILURE() << "never listened:\n" << run->ErrSoFar();
    EXPECT_TRUE(sim.StartSend(image));
    return run->Wait(TransferBound(image.size(), transfer::LineSpeed(type)));
  }
};

TEST_F(CommandLineTransfer, BackupSavesExactlyWhatTheTransmitterSent) {
  StartSimulators(false, true);
  struct Case {
    const char* name;
    Args options;
    const char* conf;  // conf.ini beforehand; null: none
    bool onCom2;
    TransmitterType type;
    std::size_t size;
  } const cases[] = {
      {"a.m18", {"--type", "mc18"}, nullptr, false, TransmitterType::Mc18, 258},
      {"b.m18",
       {"--type", "MC18/MC20", "--scope", "all", "--port", "COM2"},
       nullptr,
       true,
       TransmitterType::Mc18Mc20,
       8194},
      // The port from conf.ini, as the window left it: COM2, type MC22.
      {"c.m24", {"--type", "MC24"}, "12", true, TransmitterType::Mc24, 3072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.conf) std::ofstream(ConfIni(), std::ios::binary) << c.conf;
    const sim::Bytes image = sim::GenerateImage(c.size, static_cast<std::uint32_t>(c.size));
    const fs::path target = File(c.name);
    Args args{"backup"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(target.string());
    const ProgramEnd end = Backup(args, c.onCom2 ? *sim2_ : *sim1_, image, c.type);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(ReadAll(target), image);
    EXPECT_EQ(LastLine(end.err), transfer::text::kSaved);
    EXPECT_THAT(end.out, IsEmpty());
    // The command line reads conf.ini and never writes it.
    if (c.conf) {
      EXPECT_EQ(ReadAll(ConfIni()), sim::Bytes(c.conf, c.conf + 2));
    } else {
      EXPECT_FALSE(fs::exists(ConfIni()));
    }
  }
}

// Two backups into one file and its restore leave four copies, which the
// history command lists newest first with what each was.
TEST_F(CommandLineTransfer, HistoryListsTheCopiesOfBackupsAndRestores) {
  StartSimulators(false);
  const ProgramEnd none = Run({"history"});
  EXPECT_EQ(none.status, 0);
  EXPECT_THAT(none.out, IsEmpty());
  EXPECT_THAT(none.err, HasSubstr("Noch keine Kopien in " + HistoryFolder().string()));

  const fs::path target = File("Modell.m22");
  const sim::Bytes first = sim::GenerateImage(1024, 1);
  const sim::Bytes second = sim::GenerateImage(1024, 2);
  for (const sim::Bytes* image : {&first, &second}) {
    const ProgramEnd end = Backup({"backup", "--type", "MC22", target.string()}, *sim1_, *image,
                                  TransmitterType::Mc22);
    ASSERT_EQ(end.status, 0) << end.err;
  }
  const ProgramEnd sent = Run({"restore", "--type", "MC22", "--quiet", target.string()},
                              TransferBound(second.size(), 4800));
  ASSERT_EQ(sent.status, 0) << sent.err;

  const ProgramEnd listed = Run({"history"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string f; std::getline(cells, f, '\t');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 6u) << line;
    rows.push_back(fields);
  }
  ASSERT_EQ(rows.size(), 4u) << listed.out;
  struct Want {
    const char* kind;
    const sim::Bytes* bytes;
  } const want[] = {
      {"gesendet", &second}, {"empfangen", &second}, {"ersetzt", &first}, {"empfangen", &first}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::string>& r = rows[i];
    EXPECT_THAT(r[0], ::testing::MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9] "
                                              "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]"));
    if (i > 0) {
      EXPECT_GE(rows[i - 1][0], r[0]);
    }
    EXPECT_EQ(r[1], "MC22");
    EXPECT_EQ(r[2], want[i].kind);
    EXPECT_EQ(r[3], "1024");
    const auto digest = platform::Sha256(*want[i].bytes);
    ASSERT_TRUE(digest);
    EXPECT_EQ(r[4], Hex(*digest).substr(0, 12));
    EXPECT_EQ(fs::path(r[5]).parent_path(), HistoryFolder());
    EXPECT_EQ(ReadAll(r[5]), *want[i].bytes);
  }
}

// The copy is an extra: without a data folder to keep it in, the backup is
// saved all the same, exit status 0, and the last line says what is missing.
TEST_F(CommandLineTransfer, BackupWithoutACopyIsStillSaved) {
  StartSimulators(false);
  WriteAll(dir_ / "data", {'x'});  // no folder can be made below a file
  const sim::Bytes image = sim::GenerateImage(1024, 9);
  const ProgramEnd end = Backup({"backup", "--type", "MC22", File("m.m22").string()}, *sim1_, image,
                                TransmitterType::Mc22);
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(ReadAll(File("m.m22")), image);
  // Neither the copy nor the transfer's record could be written: both are
  // said, and the backup stands.
  EXPECT_EQ(LastLine(end.err), "Daten gespeichert. Keine Kopie im Ordner „" +
                                   HistoryFolder().string() +
                                   "“ angelegt: Unter dem Namen des Ordners steht etwas anderes. "
                                   "Kein Eintrag im Protokoll „" +
                                   (HistoryFolder() / "protokoll.txt").string() +
                                   "“: Unter dem Namen des Ordners steht etwas anderes.");
}

// A backup on the command line leaves its record, which the report shows
// with the file under ~ and its SHA-256; the report names neither the home
// folder nor the machine.
TEST_F(CommandLineTransfer, ABackupsRecordIsInTheReport) {
  StartSimulators(false);
  const sim::Bytes image = sim::GenerateImage(258, 31);
  const ProgramEnd backup = Backup({"backup", "--type", "MC18", File("segler.m18").string()},
                                   *sim1_, image, TransmitterType::Mc18);
  ASSERT_EQ(backup.status, 0) << backup.err;
  const ProgramEnd report = Run({"report", "-"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_THAT(report.err, IsEmpty());
  const std::vector<std::string> lines{"backup  MC18  done",
                                       "Datei:      ~/files/segler.m18",
                                       "SHA-256:    " + Hex(*platform::Sha256(image)),
                                       "Gerät " + sim1_->SlavePath(),
                                       "258 von 258",
                                       "Ergebnis:   Daten gespeichert.",
                                       "Programm:   funkwart ",
                                       "Protokoll:  ~/data/funkwart/protokoll.txt (1 Eintrag,"};
  for (const std::string& line : lines) {
    EXPECT_THAT(report.out, HasSubstr(line));
  }
  EXPECT_THAT(report.out, Not(HasSubstr(dir_.string())));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_THAT(report.out, Not(HasSubstr("/" + std::string(host) + "/")));

  // Into a file, as the window saves it, and said on standard error.
  const ProgramEnd saved = Run({"report", File("bericht.txt").string()});
  EXPECT_EQ(saved.status, 0) << saved.err;
  const sim::Bytes text = ReadAll(File("bericht.txt"));
  EXPECT_THAT(std::string(text.begin(), text.end()), HasSubstr("~/files/segler.m18"));
  EXPECT_THAT(LastLine(saved.err), StartsWith("Bericht gespeichert."));
  const ProgramEnd refused = Run({"report", File("fehlt/bericht.txt").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(LastLine(refused.err), StartsWith("Bericht nicht gespeichert."));
}

TEST_F(CommandLineTransfer, RestoreSendsTheFileByteForByte) {
  StartSimulators(false);
  const sim::Bytes image = sim::GenerateImage(258, 24);
  WriteAll(File("m.m18"), image);
  const ProgramEnd end = Run({"restore", "--type", "MC18", "--quiet", File("m.m18").string()},
                             TransferBound(image.size(), 4000));
  EXPECT_EQ(end.status, 0);
  // Quiet: the result alone.
  EXPECT_EQ(end.err, std::string(transfer::text::kSent) + "\n");
  ASSERT_TRUE(sim1_->WaitReceived(image.size(), 5s));
  EXPECT_EQ(sim1_->Received(), image);
}

// A size that is no backup of the type is sent only with --force; an empty
// or oversized file never. What reached the line shows in the total after a
// forced restore of the 300 bytes: exactly those.
TEST_F(CommandLineTransfer, RestoreOfAnotherSizeOnlyWithForce) {
  StartSimulators(false);
  const sim::Bytes odd = sim::GenerateImage(300, 3);
  WriteAll(File("odd.m18"), odd);
  const ProgramEnd refused =
      Run({"restore", "--type", "MC18", File("odd.m18").string()}, TransferBound(300, 4000));
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr(transfer::status::UnexpectedSizeQuestion(
                               300, TransmitterType::Mc18, std::nullopt)));
  EXPECT_THAT(refused.err, HasSubstr("--force"));

  WriteAll(File("empty.m18"), {});
  WriteAll(File("large.m18"), sim::GenerateImage(70'000, 4));
  struct Never {
    const char* file;
    std::string says;
  } const never[] = {
      {"empty.m18", transfer::status::EmptyFile().text},
      {"large.m18", transfer::status::FileTooLarge(70'000, 65'536).text},
  };
  for (const Never& n : never) {
    SCOPED_TRACE(n.file);
    const ProgramEnd end = Run({"restore", "--type", "MC18", "--force", File(n.file).string()});
    EXPECT_EQ(end.status, 1);
    EXPECT_THAT(LastLine(end.err), StartsWith(n.says));
  }

  const ProgramEnd forced = Run({"restore", "--type", "MC18", "--force", File("odd.m18").string()},
                                TransferBound(300, 4000));
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_THAT(forced.err, Not(HasSubstr("Trotzdem senden?")));
  ASSERT_TRUE(sim1_->WaitReceived(odd.size(), 5s));
  std::this_thread::sleep_for(200ms);  // anything beyond the 300 would be here by now
  EXPECT_EQ(sim1_->Received(), odd);
}

// Quiet, too: the result is the one line on standard error.
TEST_F(CommandLineTransfer, SilentTransmitterExitsOneAndKeepsTheOldFile) {
  StartSimulators(false);
  const sim::Bytes old = sim::GenerateImage(258, 9);
  WriteAll(File("old.m18"), old);
  const ProgramEnd end =
      Run({"backup", "--type", "MC18", "--wait", "1", "--quiet", File("old.m18").string()}, 20s);
  EXPECT_EQ(end.status, 1);
  const transfer::StatusText said = transfer::status::NoFirstByte(258, 1s);
  EXPECT_EQ(end.err, said.text + " " + said.detail + "\n");
  EXPECT_EQ(ReadAll(File("old.m18")), old);
  EXPECT_THAT(FilesIn(dir_ / "files"), ElementsAre("old.m18"));
}

// Ctrl-C, SIGTERM and a closed terminal cancel as Escape does: the old file
// stays and nothing half-received is left beside it; a restore stops within
// the bytes already ahead of the line. The exit status names the signal.
TEST_F(CommandLineTransfer, StopRequestCancelsAndExitsAsTheSignalSays) {
  StartSimulators(true);
  struct Case {
    bool backup;
    int signal;
    int status;
  } const cases[] = {
      {true, SIGINT, 130},
      {false, SIGTERM, 143},
      {true, SIGHUP, 129},
  };
  // 8194 bytes at 4000 baud: over 20 s on the line, long enough to stop.
  const sim::Bytes image = sim::GenerateImage(8194, 5);
  const sim::Bytes old = sim::GenerateImage(258, 6);
  const std::size_t ahead = transfer::TransferLimits{}.sendAhead;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    WriteAll(File("m.m18"), c.backup ? old : image);
    sim1_->ClearReceived();
    Args args{c.backup ? "backup" : "restore", "--type", "MC18/MC20"};
    if (c.backup) args.insert(args.end(), {"--scope", "all"});
    args.push_back(File("m.m18").string());
    auto run = Start(args);
    std::size_t atSignal = 0;
    if (c.backup) {
      ASSERT_TRUE(WaitForErr(*run, kListening)) << run->ErrSoFar();
      ASSERT_TRUE(sim1_->StartSend(image));
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (sim1_->Status().sent < 300 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
    } else {
      ASSERT_TRUE(sim1_->WaitReceived(100, 20s)) << run->ErrSoFar();
      atSignal = sim1_->ReceivedCount();
    }
    run->Signal(c.signal);
    const ProgramEnd end = run->Wait(30s);
    sim1_->Stop();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, c.status) << end.err;
    // A backup begins with what became of the file, a restore with how far it came.
    EXPECT_THAT(LastLine(end.err),
                StartsWith(c.backup ? "Nicht gespeichert: Abbruch." : "Abbruch: "));
    EXPECT_THAT(FilesIn(dir_ / "files"), ElementsAre("m.m18"));
    if (c.backup) {
      EXPECT_EQ(ReadAll(File("m.m18")), old);
    } else {
      // What was queued ahead of the line may still go out while the
      // program sees the signal; the rest of the file does not.
      const sim::Bytes got = sim1_->Received();
      EXPECT_LE(got.size(), atSignal + 2 * ahead + 17);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin())) << "not the file's beginning";
    }
    // A fresh transmitter for the next case: this one was stopped mid-way.
    StartSimulators(true);
  }
}

// On a terminal the countdown and then a bar are redrawn in place, the bar
// left full at the end; in a pipe each step is a line of its own, once.
TEST_F(CommandLineTransfer, ProgressIsABarOnATerminalAndLinesElsewhere) {
  StartSimulators(false);
  const sim::Bytes image = sim::GenerateImage(3072, 11);
  const Args args{"backup", "--type", "MC24", File("m.m24").string()};

  const ProgramEnd terminal = Backup(args, *sim1_, image, TransmitterType::Mc24, true);
  EXPECT_EQ(terminal.status, 0);
  EXPECT_THAT(terminal.err, HasSubstr("\rWarte auf Sender: 60 s, Strg+C stoppt."));
  EXPECT_THAT(terminal.err, HasSubstr("\r[" + std::string(30, '#') + "] 3072/3072 Bytes"));
  EXPECT_EQ(LastLine(terminal.err), transfer::text::kSaved);

  const ProgramEnd pipe = Backup(args, *sim1_, image, TransmitterType::Mc24);
  EXPECT_EQ(pipe.status, 0);
  EXPECT_THAT(pipe.err, Not(HasSubstr("\r")));
  EXPECT_THAT(pipe.err, Not(HasSubstr("[#")));
  const std::string lines = pipe.err;
  EXPECT_THAT(lines, StartsWith(std::string(transfer::text::kStartTransmission) +
                                "\nWarte auf Sender: 60 s, Strg+C stoppt.\n"
                                "3072 von 3072 Bytes in "));
  EXPECT_EQ(LastLine(lines), transfer::text::kSaved);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
}

// A verify receives as a backup does, compares with the file and writes
// nothing; the report is the last line and the exit status says equal or not.
TEST_F(CommandLineTransfer, VerifyComparesTheTransmittersMemoryWithTheFile) {
  StartSimulators(false);
  const sim::Bytes image = sim::GenerateImage(2050, 41);
  WriteAll(File("all.m18"), image);
  sim::Bytes oneByte = image;
  oneByte[0x12] = static_cast<std::uint8_t>(oneByte[0x12] + 1);
  const sim::Bytes oneModel(image.begin(), image.begin() + 258);
  struct Case {
    const char* what;
    sim::Bytes answer;
    Args scope;
    int status;
    transfer::StatusText says;
  } const cases[] = {
      {"equal", image, {}, 0, transfer::status::Comparison(transfer::CompareImages(image, image))},
      {"one byte different",
       oneByte,
       {},
       1,
       transfer::status::Comparison(transfer::CompareImages(image, oneByte))},
      // The file's size decides what is expected: the line goes quiet
      // after 258 bytes, and the check says how many came.
      {"short",
       oneModel,
       {},
       1,
       transfer::status::Comparison(transfer::CompareImages(image, oneModel))},
      // With --scope the scope's size is taken, and that is all that comes.
      {"short, one model asked for",
       oneModel,
       {"--scope", "one"},
       1,
       transfer::status::Comparison(transfer::CompareImages(image, oneModel))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Args args{"verify", "--type", "MC18"};
    args.insert(args.end(), c.scope.begin(), c.scope.end());
    args.push_back(File("all.m18").string());
    auto run = Start(args);
    ASSERT_TRUE(WaitForErr(*run, kListening)) << run->ErrSoFar();
    ASSERT_TRUE(sim1_->StartSend(c.answer));
    // The stall after a short answer is the between-byte limit.
    const ProgramEnd end = run->Wait(TransferBound(c.answer.size(), 4000, 5s));
    EXPECT_EQ(end.status, c.status) << end.err;
    EXPECT_EQ(LastLine(end.err), c.says.text + " " + c.says.detail);
    EXPECT_EQ(ReadAll(File("all.m18")), image);
    EXPECT_THAT(FilesIn(dir_ / "files"), ElementsAre("all.m18"));
    ASSERT_TRUE(sim1_->WaitSendDone(5s));
  }
  const ProgramEnd silent =
      Run({"verify", "--type", "MC18", "--wait", "1", "--quiet", File("all.m18").string()}, 20s);
  EXPECT_EQ(silent.status, 1);
  EXPECT_THAT(silent.err, StartsWith("Nicht geprüft: keine Daten."));
}

TEST_F(CommandLineTransfer, CompareSaysWhetherTwoBackupsAreEqual) {
  const sim::Bytes image = sim::GenerateImage(1024, 5);
  sim::Bytes other = image;
  other[0x3FF] = static_cast<std::uint8_t>(other[0x3FF] ^ 0x80);
  WriteAll(File("a.m22"), image);
  WriteAll(File("b.m22"), image);
  WriteAll(File("c.m22"), other);
  struct Case {
    const char* first;
    const char* second;
    int status;
    std::string says;
  } const cases[] = {
      {"a.m22", "b.m22", 0, "Die Dateien sind gleich. Beide Dateien haben dieselben 1024 Bytes."},
      {"a.m22", "c.m22", 1, "1 Byte anders, bei 0x03FF."},
      // A missing file or a folder is no backup: a wrong command line.
      {"a.m22", "fehlt.m22", 2,
       "funkwart compare: „" + File("fehlt.m22").string() + "“ lässt sich nicht lesen."},
      {"a.m22", ".", 2, "funkwart compare: „" + File(".").string() + "“ lässt sich nicht lesen."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    const ProgramEnd end = Run({"compare", File(c.first).string(), File(c.second).string()});
    EXPECT_EQ(end.status, c.status);
    EXPECT_THAT(LastLine(end.err), HasSubstr(c.says));
    EXPECT_THAT(end.out, IsEmpty());
  }
}

}  // namespace
}  // namespace fw::testing
