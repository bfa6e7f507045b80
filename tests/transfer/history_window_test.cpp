// The copies of every backup as the window keeps them: a backup leaves its
// copy and index line in the user's data folder, a file it replaces is found
// there as it was, a restore keeps the file it sends, and a data folder that
// cannot take a copy leaves the backup saved and says so in the tooltip.
// Each press leaves its record in the log beside them, which the window's
// report shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/AppHarness.h"
#include "transfer/History.h"
#include "transfer/TransferLog.h"

namespace fw::testing {
namespace {

using platform::BoxResult;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::vector<std::string> IndexLines(const fs::path& folder) {
  std::vector<std::string> lines;
  std::ifstream in(folder / std::string(transfer::History::kIndexName));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class WindowHistory : public AppHarness {
 protected:
  // A backup of MC22 into `target`; `replaces`: the file is there and the
  // user says it may be replaced.
  void RunBackup(const fs::path& target, const sim::Bytes& image, bool replaces = false) {
    if (Wnd().ListGetCurSel(IDC_TYPE) != kMc22) Select(IDC_TYPE, kMc22);
    windows_.QueueSaveAnswer(target.string());
    if (replaces) windows_.QueueBoxAnswer(BoxResult::Yes);
    windows_.QueueBoxAnswer(BoxResult::Ok);  // confirm
    windows_.QueueBoxAnswer(BoxResult::Ok);  // "Daten gespeichert."
    sim::Simulator* sim = sim1_.get();
    bool started = false;
    windows_.OnProcessEvents([&, sim](platform::FakeWindow&) {
      if (!started) started = sim->StartSend(image, {});
    });
    ClickTransfer(IDC_RECEIVE, image.size());
    windows_.OnProcessEvents(nullptr);
    sim->WaitSendDone(5s);
  }

  std::vector<transfer::KeptCopy> Copies() const {
    return transfer::History(HistoryFolder()).List();
  }

  static constexpr int kMc22 = 2;
};

TEST_F(WindowHistory, BackupKeepsItsImageAndTheFileItReplaced) {
  Start();
  const fs::path target = dir_ / "files" / "Modell.m22";
  const sim::Bytes first = sim::GenerateImage(1024, 1);
  RunBackup(target, first);
  ASSERT_EQ(Status(), "Daten gespeichert.");
  EXPECT_EQ(Detail(), "");

  std::vector<transfer::KeptCopy> copies = Copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ReadAll(copies[0].path), first);
  EXPECT_EQ(copies[0].type, transfer::TransmitterType::Mc22);
  EXPECT_THAT(copies[0].name, ::testing::MatchesRegex("[0-9_-]+_MC22\\.m22"));
  ASSERT_EQ(IndexLines(HistoryFolder()).size(), 2u);
  EXPECT_EQ(IndexLines(HistoryFolder())[1],
            copies[0].name + "\t1024\t" + copies[0].sha256 + "\tempfangen");
  struct stat st {};
  ASSERT_EQ(::stat(HistoryFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Saved over: the old file is kept before the new image, which follows it.
  const sim::Bytes second = sim::GenerateImage(1024, 2);
  RunBackup(target, second, true);
  ASSERT_EQ(Status(), "Daten gespeichert.");
  EXPECT_EQ(ReadAll(target), second);
  copies = Copies();
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0].kind, transfer::CopyKind::Received);
  EXPECT_EQ(ReadAll(copies[0].path), second);
  EXPECT_EQ(copies[1].kind, transfer::CopyKind::Replaced);
  EXPECT_EQ(ReadAll(copies[1].path), first);
  EXPECT_EQ(IndexLines(HistoryFolder()).size(), 4u);
}

TEST_F(WindowHistory, RestoreKeepsTheFileItSends) {
  Start();
  Select(IDC_TYPE, kMc22);
  const sim::Bytes image = sim::GenerateImage(1024, 7);
  const fs::path file = dir_ / "files" / "senden.m22";
  WriteAll(file, image);
  windows_.QueueOpenAnswer(file.string());
  windows_.QueueBoxAnswer(BoxResult::Ok);
  windows_.QueueBoxAnswer(BoxResult::Cancel);  // no check of the restore
  ClickTransfer(IDC_SEND, image.size());
  ASSERT_EQ(Status(), "Übertragung beendet.");
  EXPECT_TRUE(sim1_->WaitReceived(image.size(), 2s));

  const std::vector<transfer::KeptCopy> copies = Copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].kind, transfer::CopyKind::Sent);
  EXPECT_EQ(ReadAll(copies[0].path), image);
}

// The copy is an extra: the backup the user asked for is saved all the same.
TEST_F(WindowHistory, ACopyThatCannotBeKeptLeavesTheBackupSaved) {
  WriteAll(DataHome(), {'x'});  // no folder can be made below a file
  Start();
  const fs::path target = dir_ / "files" / "Modell.m22";
  WriteAll(target, sim::GenerateImage(1024, 3));
  const sim::Bytes image = sim::GenerateImage(1024, 4);
  RunBackup(target, image, true);
  EXPECT_EQ(ReadAll(target), image);
  EXPECT_EQ(Status(), "Daten gespeichert.");
  EXPECT_THAT(Detail(), HasSubstr("Keine Kopie im Ordner"));
  EXPECT_THAT(Detail(), HasSubstr(HistoryFolder().string()));
  // Nor can the record go beside the copies: said too, the backup stands.
  EXPECT_THAT(Detail(), HasSubstr("Kein Eintrag im Protokoll"));
}

// A backup in the window leaves its record with the port as the list
// names it, and "Bericht speichern…" saves the report that shows it.
TEST_F(WindowHistory, ABackupsRecordIsInTheReportTheWindowSaves) {
  Start();
  const fs::path target = dir_ / "files" / "Modell.m22";
  const sim::Bytes image = sim::GenerateImage(1024, 5);
  RunBackup(target, image);
  const std::vector<transfer::LogRecord> records = transfer::TransferLog(HistoryFolder()).Read();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, transfer::RecordKind::Backup);
  EXPECT_EQ(records[0].port.name, "COM1");
  EXPECT_EQ(records[0].port.label, "COM1");
  EXPECT_EQ(records[0].device, sim1_->LinkPath());
  EXPECT_EQ(records[0].file, target.string());
  EXPECT_EQ(records[0].sha256, transfer::Sha256Hex(image));
  EXPECT_EQ(records[0].outcome, "done");

  const fs::path report = dir_ / "files" / "bericht.txt";
  windows_.QueueSaveAnswer(report.string());
  ASSERT_EQ(Wnd().MenuEntries(), (std::vector<std::string>{"Kabeltest…", "Bericht speichern…"}));
  ASSERT_TRUE(session_->ChooseMenuEntry(1));
  EXPECT_EQ(Status(), "Bericht gespeichert.");
  const sim::Bytes text = ReadAll(report);
  EXPECT_THAT(std::string(text.begin(), text.end()), HasSubstr(transfer::Sha256Hex(image)));
  // Saved again over it only when the user says so.
  windows_.QueueSaveAnswer(report.string());
  windows_.QueueBoxAnswer(BoxResult::No);
  windows_.QueueSaveAnswer(std::nullopt);
  WriteAll(report, {'x'});
  ASSERT_TRUE(session_->ChooseMenuEntry(1));
  EXPECT_EQ(ReadAll(report), sim::Bytes{'x'});
  EXPECT_EQ(Status(), "Keine Datei ausgewählt.");
}

// A press whose port does not open leaves a record with what the user read.
TEST_F(WindowHistory, APortThatDoesNotOpenLeavesARecord) {
  setenv("FUNKWART_COM1", "/nonexistent/funkwart-com1", 1);
  Start();
  Click(IDC_RECEIVE);
  const std::vector<transfer::LogRecord> records = transfer::TransferLog(HistoryFolder()).Read();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, transfer::RecordKind::Backup);
  EXPECT_EQ(records[0].outcome, "port-failed");
  EXPECT_EQ(records[0].port.name, "COM1");
  EXPECT_EQ(records[0].status, Status());
  EXPECT_EQ(records[0].status, "COM1: Gerät fehlt.");
}

}  // namespace
}  // namespace fw::testing
