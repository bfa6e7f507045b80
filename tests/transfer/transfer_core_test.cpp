// The transfer core on its own: a small front end instead of a window, the
// real port object and serial back end, and a simulated transmitter on a
// pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial/ComPort.h"
#include "support/AppHarness.h"
#include "support/FakeFrontEnd.h"
#include "support/Watchdog.h"
#include "tools/sim/Simulator.h"
#include "transfer/Transfer.h"

namespace fw::testing {
namespace {

using transfer::Outcome;
using transfer::Question;
using transfer::TransmitterType;
using namespace std::chrono_literals;

class TransferCore : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = sim::Simulator::Create({});
    ASSERT_TRUE(sim_);
    setenv("FUNKWART_COM1", sim_->SlavePath().c_str(), 1);
  }
  void TearDown() override {
    port_.reset();
    sim_.reset();
    setenv("FUNKWART_COM1", "/nonexistent/funkwart-com1", 1);
  }
  // The port at the type's speed; `asked_` counts how often the core asks for it.
  void Open(TransmitterType type) {
    port_ = std::make_unique<serial::CComPort>("COM1", transfer::LineSpeed(type),
                                               platform::kTwoStopBits, devices_,
                                               serial::OpenFailureSink{});
    ASSERT_TRUE(port_->IsOpen());
    ASSERT_TRUE(port_->SetThreadsRunning(true));
  }
  transfer::PortSource Port() {
    return [this] {
      ++asked_;
      return port_.get();
    };
  }
  transfer::TransferLimits Limits() const { return ShortTransferLimits(); }

  const TempDir temp_{"funkwart-core"};
  const fs::path dir_ = temp_.Path();
  std::unique_ptr<sim::Simulator> sim_;
  IsolatedDevices devices_;
  std::unique_ptr<serial::CComPort> port_;
  int asked_ = 0;
  FakeFrontEnd fe_;
};

TEST_F(TransferCore, ABackupSavesExactlyTheImageAndSaysWhatItMoved) {
  Open(TransmitterType::Mc22);
  const sim::Bytes image = sim::GenerateImage(1024, 3);
  transfer::BackupRequest req;
  req.type = TransmitterType::Mc22;
  req.scope = transfer::SaveScope::AllModels;  // no choice for this type: one model
  req.target = (dir_ / "a.m22").string();
  req.port = Port();
  req.limits = Limits();
  bool started = false;
  fe_.onEvents = [&] {
    if (!started) started = sim_->StartSend(image, {.delay = 100ms});
  };
  transfer::TransferResult r;
  {
    const Watchdog watchdog(TransferBound(image.size(), 4800, 100ms), "the backup");
    r = transfer::RunBackup(req, fe_);
  }
  EXPECT_EQ(r.outcome, Outcome::Done) << r.status.text;
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(ReadAll(req.target), image);
  EXPECT_EQ(r.expected, 1024u);
  EXPECT_EQ(r.done, 1024u);
  EXPECT_EQ(r.surplus, 0u);
  EXPECT_EQ(r.lineErrors, 0u);
  EXPECT_EQ(r.file, req.target);
  EXPECT_EQ(r.status.text, "Daten gespeichert.");
  EXPECT_GE(r.waited, 100ms);  // the transmitter's delay before its first byte
  EXPECT_GT(r.duration, 0ms);
  EXPECT_EQ(r.baud, port_->ActualBaud());
  // The front end: one question, one box at the end, the bar up to the
  // image and back to 0, busy exactly once around the line.
  EXPECT_THAT(fe_.asked, ::testing::ElementsAre(Question::StartTransmitter));
  EXPECT_THAT(fe_.told, ::testing::ElementsAre("Daten gespeichert."));
  EXPECT_THAT(fe_.ranges, ::testing::ElementsAre(1023u));
  ASSERT_FALSE(fe_.positions.empty());
  EXPECT_TRUE(std::is_sorted(fe_.positions.begin(), fe_.positions.end() - 1));
  EXPECT_EQ(fe_.positions.end()[-2], 1024u);
  EXPECT_EQ(fe_.positions.back(), 0u);
  EXPECT_EQ(fe_.busyDepth, 0);
  EXPECT_FALSE(fe_.busyMisused);
  EXPECT_EQ(fe_.statuses.back(), "Daten gespeichert.");
}

TEST_F(TransferCore, ANoToAQuestionTouchesNeitherTheFileNorTheLine) {
  Open(TransmitterType::Mc24);
  const fs::path file = dir_ / "keep.m24";
  const sim::Bytes old = sim::GenerateImage(3072, 9);
  WriteAll(file, old);

  transfer::BackupRequest backup{TransmitterType::Mc24, {}, file.string(), Port(), Limits()};
  fe_.answers[Question::StartTransmitter] = false;
  const transfer::TransferResult b = transfer::RunBackup(backup, fe_);
  EXPECT_EQ(b.outcome, Outcome::Declined);
  EXPECT_EQ(b.status.text, "Übertragung abgebrochen.");

  transfer::RestoreRequest restore{TransmitterType::Mc24, file.string(), Port(), false, Limits()};
  fe_.answers[Question::ReceivingMode] = false;
  const transfer::TransferResult r = transfer::RunRestore(restore, fe_);
  EXPECT_EQ(r.outcome, Outcome::Declined);

  EXPECT_EQ(ReadAll(file), old);
  EXPECT_EQ(asked_, 0) << "the port was used after a no";
  EXPECT_EQ(fe_.busyDepth, 0);
  EXPECT_TRUE(fe_.ranges.empty());
  std::this_thread::sleep_for(50ms);  // a byte written by mistake would be there by now
  EXPECT_EQ(sim_->ReceivedCount(), 0u);
}

TEST_F(TransferCore, ARestoreOfNoBackupSizeIsAskedAboutUnlessForced) {
  Open(TransmitterType::Mc18);
  const fs::path file = dir_ / "odd.bin";
  const sim::Bytes image = sim::GenerateImage(300, 4);  // no MC18 size
  WriteAll(file, image);
  struct Case {
    bool force, answer;
    Outcome outcome;
    bool asked;
    std::size_t sent;
  } const cases[] = {
      {false, false, Outcome::Declined, true, 0},
      {false, true, Outcome::Done, true, 300},
      {true, false, Outcome::Done, false, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "force " << c.force << ", answer " << c.answer);
    sim_->ClearReceived();
    FakeFrontEnd fe;
    fe.answers[Question::UnexpectedSize] = c.answer;
    transfer::RestoreRequest req{TransmitterType::Mc18, file.string(), Port(), c.force, Limits()};
    transfer::TransferResult r;
    {
      const Watchdog watchdog(TransferBound(c.sent, 4000), "the restore");
      r = transfer::RunRestore(req, fe);
    }
    EXPECT_EQ(r.outcome, c.outcome) << r.status.text;
    EXPECT_EQ(r.expected, 300u);
    EXPECT_EQ(r.done, c.sent);
    EXPECT_EQ(std::count(fe.asked.begin(), fe.asked.end(), Question::UnexpectedSize),
              c.asked ? 1 : 0);
    if (c.sent > 0) {
      EXPECT_TRUE(sim_->WaitReceived(c.sent, 5s));
      EXPECT_EQ(sim_->Received(), image);
    } else {
      EXPECT_EQ(sim_->ReceivedCount(), 0u);
    }
  }
}

TEST_F(TransferCore, EmptyAndOversizedFilesAreNeverSentEvenWhenForced) {
  Open(TransmitterType::Mc18);
  struct Case {
    std::size_t size;
    Outcome outcome;
    const char* name;
  } const cases[] = {{0, Outcome::EmptyFile, "empty"}, {65'537, Outcome::FileTooLarge, "large"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / c.name;
    WriteAll(file, sim::Bytes(c.size, 0x55));
    transfer::RestoreRequest req{TransmitterType::Mc18, file.string(), Port(), true, Limits()};
    const transfer::TransferResult r = transfer::RunRestore(req, fe_);
    EXPECT_EQ(r.outcome, c.outcome) << r.status.text;
    EXPECT_FALSE(r.Ok());
  }
  EXPECT_TRUE(fe_.asked.empty());
  EXPECT_EQ(asked_, 0);
}

// A verify takes the transmitter's memory under the backup's rules: what
// came before it is thrown away, noise in front of the image makes it
// longer, a silent transmitter is given up; it writes nothing. The image to
// compare with is given as bytes or read from a file.
TEST_F(TransferCore, AVerifyReceivesUnderTheBackupsRulesAndWritesNothing) {
  Open(TransmitterType::Mc18);
  const sim::Bytes image = sim::GenerateImage(258, 17);
  const fs::path file = dir_ / "m.m18";
  WriteAll(file, image);
  struct Case {
    const char* what;
    bool fromFile;
    sim::Bytes before;  // on the line before the verify begins
    std::optional<sim::SendOptions> send;
    bool check;  // the answer to the question
    Outcome outcome;
    std::vector<std::string> statuses;  // after the countdown
    std::size_t found;                  // bytes compared; 0: no comparison
  };
  sim::SendOptions noise;
  noise.preamble = {0x0D, 0x0A, 0x00};
  const Case cases[] = {
      {"equal, from the file",
       true,
       {},
       sim::SendOptions{},
       true,
       Outcome::Done,
       {"Übertragung vom Sender starten.", "Sender und Datei stimmen überein."},
       258},
      {"an earlier stream's rest is not the image",
       false,
       {0xAA, 0x00, 0x0D},
       sim::SendOptions{},
       true,
       Outcome::Done,
       {"Übertragung vom Sender starten.", "Sender und Datei stimmen überein."},
       258},
      {"noise before the image",
       false,
       {},
       noise,
       true,
       Outcome::Different,
       {"Übertragung vom Sender starten.", "Sender: 261 statt 258 Bytes."},
       261},
      {"a silent transmitter",
       true,
       {},
       std::nullopt,
       true,
       Outcome::NoFirstByte,
       {"Nicht geprüft: keine Daten."},
       0},
      // A no leaves the status line to what was there before.
      {"declined", true, {}, std::nullopt, false, Outcome::Declined, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.before.empty()) {
      ASSERT_TRUE(sim_->StartSend(c.before));
      ASSERT_TRUE(sim_->WaitSendDone(2s));
      std::this_thread::sleep_for(300ms);  // the reader collects them
    }
    FakeFrontEnd fe;
    fe.answers[Question::StartVerify] = c.check;
    bool started = false;
    fe.onEvents = [&] {
      if (!started && c.send) started = sim_->StartSend(image, *c.send);
    };
    transfer::VerifyRequest req;
    req.type = TransmitterType::Mc18;
    if (c.fromFile) {
      req.file = file.string();
    } else {
      req.image = image;
    }
    req.port = Port();
    req.limits = Limits();
    asked_ = 0;
    transfer::TransferResult r;
    {
      const Watchdog watchdog(TransferBound(261, 4000, 2s), "the verify");
      r = transfer::RunVerify(req, fe);
    }
    EXPECT_EQ(r.outcome, c.outcome) << r.status.text;
    EXPECT_EQ(r.expected, 258u);
    EXPECT_THAT(fe.asked, ::testing::ElementsAre(Question::StartVerify));
    EXPECT_EQ(asked_, c.check ? 1 : 0);
    std::vector<std::string> shown;
    std::string lastSurplus;
    for (const std::string& t : fe.statuses) {
      if (t.rfind("Mehr als erwartet:", 0) == 0) {
        lastSurplus = t;  // counted as they come: how often depends on the reader
      } else if (t.rfind("Warte auf Sender:", 0) != 0) {
        shown.push_back(t);
      }
    }
    EXPECT_EQ(shown, c.statuses);
    // While bytes beyond the image still come, the status line says so.
    EXPECT_EQ(lastSurplus, c.found > 258
                               ? "Mehr als erwartet: +" + std::to_string(c.found - 258) + " Bytes."
                               : "");
    ASSERT_EQ(r.comparison.has_value(), c.found > 0);
    if (r.comparison) {
      EXPECT_EQ(r.comparison->foundSize, c.found);
      EXPECT_THAT(fe.told, ::testing::ElementsAre(c.outcome == Outcome::Done ? r.status.text
                                                                             : r.status.detail));
    } else {
      EXPECT_THAT(fe.told, ::testing::IsEmpty());
    }
    EXPECT_EQ(fe.busyDepth, 0);
    EXPECT_FALSE(fe.busyMisused);
    EXPECT_EQ(ReadAll(file), image);
    EXPECT_THAT(FilesIn(dir_), ::testing::ElementsAre("m.m18"));
    sim_->WaitSendDone(5s);
  }
  // Nothing went out on the line.
  EXPECT_EQ(sim_->ReceivedCount(), 0u);
}

// Each transfer that ran leaves one record in the log with what the port
// object and the front end knew; one the user declined leaves none. The
// three of one image carry the same SHA-256, the image's.
TEST_F(TransferCore, EachTransferLeavesItsRecordInTheLog) {
  Open(TransmitterType::Mc18);
  transfer::TransferLog log(dir_ / "data");
  const transfer::PortFacts facts{"COM1", "COM1", "usb-Test_Adapter-if00", "TESTCHIP", "gut"};
  const transfer::LogHook hook{&log, [&](TransmitterType) { return facts; }};
  const sim::Bytes image = sim::GenerateImage(258, 5);
  const fs::path file = dir_ / "a.m18";

  transfer::BackupRequest backup;
  backup.type = TransmitterType::Mc18;
  backup.target = file.string();
  backup.port = Port();
  backup.limits = Limits();
  backup.record = hook;
  bool started = false;
  fe_.onEvents = [&] {
    if (!started) started = sim_->StartSend(image);
  };
  {
    const Watchdog watchdog(TransferBound(image.size(), 4000), "the backup");
    ASSERT_TRUE(transfer::RunBackup(backup, fe_).Ok());
  }
  fe_.onEvents = nullptr;
  transfer::RestoreRequest restore{
      TransmitterType::Mc18, file.string(), Port(), false, Limits(), nullptr, hook};
  {
    const Watchdog watchdog(TransferBound(image.size(), 4000), "the restore");
    ASSERT_TRUE(transfer::RunRestore(restore, fe_).Ok());
  }
  started = false;
  fe_.onEvents = [&] {
    if (!started) started = sim_->StartSend(image);
  };
  transfer::VerifyRequest verify;
  verify.type = TransmitterType::Mc18;
  verify.file = file.string();
  verify.port = Port();
  verify.limits = Limits();
  verify.record = hook;
  {
    const Watchdog watchdog(TransferBound(image.size(), 4000), "the verify");
    ASSERT_TRUE(transfer::RunVerify(verify, fe_).Ok());
  }
  fe_.onEvents = nullptr;
  // Declined: nothing moved, no record. A transmitter that never begins: one.
  fe_.answers[Question::StartTransmitter] = false;
  EXPECT_EQ(transfer::RunBackup(backup, fe_).outcome, Outcome::Declined);
  fe_.answers[Question::StartTransmitter] = true;
  backup.target = (dir_ / "b.m18").string();
  EXPECT_EQ(transfer::RunBackup(backup, fe_).outcome, Outcome::NoFirstByte);

  const std::vector<transfer::LogRecord> records = log.Read();
  ASSERT_EQ(records.size(), 4u);
  const std::string sha = transfer::Sha256Hex(image);
  const struct {
    transfer::RecordKind kind;
    const char* outcome;
    std::size_t done;
    const char* sha256;
  } expected[] = {
      {transfer::RecordKind::Backup, "done", 258, sha.c_str()},
      {transfer::RecordKind::Restore, "done", 258, sha.c_str()},
      {transfer::RecordKind::Verify, "done", 258, sha.c_str()},
      {transfer::RecordKind::Backup, "no-first-byte", 0, ""},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const transfer::LogRecord& r = records[i];
    EXPECT_EQ(r.kind, expected[i].kind);
    EXPECT_EQ(r.outcome, expected[i].outcome);
    EXPECT_EQ(r.done, expected[i].done);
    EXPECT_EQ(r.expected, 258u);
    EXPECT_EQ(r.sha256, expected[i].sha256);
    EXPECT_EQ(r.port.identity, facts.identity);
    EXPECT_EQ(r.port.chip, "TESTCHIP");
    EXPECT_EQ(r.device, sim_->SlavePath());
    EXPECT_EQ(r.settings, transfer::LineSettingsText(port_->ActualBaud()));
    EXPECT_EQ(r.type, "MC18");
    // A pseudo-terminal counts no line errors, and a restore sends only:
    // the record says nothing is known.
    EXPECT_EQ(r.lineErrors, std::nullopt);
  }
  EXPECT_EQ(records[0].file, file.string());
  EXPECT_EQ(records[0].status, "Daten gespeichert.");
  EXPECT_GT(records[0].duration, 0ms);
  EXPECT_GE(records[3].waited, Limits().firstByte);
}

// A log that cannot be written costs the record, never the backup: the file
// is saved and the long form says what is missing.
TEST_F(TransferCore, ALogThatCannotBeWrittenDoesNotFailTheBackup) {
  Open(TransmitterType::Mc18);
  WriteAll(dir_ / "data", {'x'});  // no folder below a file
  transfer::TransferLog log(dir_ / "data" / "funkwart");
  const sim::Bytes image = sim::GenerateImage(258, 8);
  transfer::BackupRequest backup;
  backup.type = TransmitterType::Mc18;
  backup.target = (dir_ / "a.m18").string();
  backup.port = Port();
  backup.limits = Limits();
  backup.record = {&log, {}};
  bool started = false;
  fe_.onEvents = [&] {
    if (!started) started = sim_->StartSend(image);
  };
  transfer::TransferResult r;
  {
    const Watchdog watchdog(TransferBound(image.size(), 4000), "the backup");
    r = transfer::RunBackup(backup, fe_);
  }
  EXPECT_EQ(r.outcome, Outcome::Done);
  EXPECT_EQ(ReadAll(backup.target), image);
  EXPECT_EQ(r.status.text, "Daten gespeichert.");
  EXPECT_THAT(r.status.detail, ::testing::HasSubstr("Kein Eintrag im Protokoll \xE2\x80\x9E" +
                                                    log.File().string() + "\xE2\x80\x9C: "));
  EXPECT_EQ(fe_.last.detail, r.status.detail);
}

}  // namespace
}  // namespace fw::testing
