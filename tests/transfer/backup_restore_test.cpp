// Backups and restores end to end: the window's handlers with the fake
// window system, the real port object and serial back end, and a simulated
// transmitter on a pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/AppHarness.h"
#include "transfer/TransmitterTypes.h"

namespace fw::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::BoxResult;
using namespace std::chrono_literals;

class Backup : public AppHarness {
 protected:
  // Starts a backup of `type`/`scope` into `target`, with the transmitter
  // sending `image` once the user has confirmed.
  void RunBackup(int type, int scope, const fs::path& target, const sim::Bytes& image,
                 sim::SendOptions send = {}) {
    // A type change replaces the port, and with it whatever it had queued.
    if (Wnd().ListGetCurSel(IDC_TYPE) != type) Select(IDC_TYPE, type);
    Wnd().ListSetCurSel(IDC_SCOPE, scope);
    windows_.QueueSaveAnswer(target.string());
    windows_.QueueBoxAnswer(BoxResult::Ok);  // confirm
    windows_.QueueBoxAnswer(BoxResult::Ok);  // "Daten gespeichert."
    sim::Simulator* sim = sim1_.get();
    bool started = false;
    windows_.OnProcessEvents([&, sim](platform::FakeWindow&) {
      if (!started) started = sim->StartSend(image, send);
    });
    windows_.ClearLog();
    Click(IDC_RECEIVE);
    windows_.OnProcessEvents(nullptr);
    sim->WaitSendDone(5s);
  }
};

TEST_F(Backup, EveryTypeAndScopeGivesAByteIdenticalFile) {
  struct Case {
    int type, scope;
    std::size_t size;
    const char* name;
  } const cases[] = {
      {0, 0, 258, "a.m18"}, {0, 1, 2050, "b.m18"}, {1, 0, 258, "c.m18"},
      {1, 1, 8194, "d.m18"}, {2, 0, 1024, "e.m22"}, {3, 0, 3072, "f.m24"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::Bytes image = sim::GenerateImage(c.size, static_cast<std::uint32_t>(c.size));
    const fs::path target = dir_ / "files" / c.name;
    RunBackup(c.type, c.scope, target, image);

    EXPECT_EQ(ReadAll(target), image);
    EXPECT_EQ(windows_.TextsOf(IDC_STATUS),
              (std::vector<std::string>{"Übertragung vom Sender starten.", "Daten gespeichert."}));
    // The bar: range 0..N-1, then positions that only grow up to N, then 0.
    std::vector<platform::FakeEvent> progress;
    for (const auto& e : windows_.Log()) {
      if (e.id == IDC_PROGRESS) progress.push_back(e);
    }
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(Describe(progress.front()), "range 1003 0.." + std::to_string(c.size - 1));
    int last = 0;
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
      EXPECT_GE(progress[i].low, last);
      last = progress[i].low;
    }
    EXPECT_EQ(last, static_cast<int>(c.size));
    EXPECT_EQ(Describe(progress.back()), "pos 1003 0");
    EXPECT_EQ(Wnd().Progress(IDC_PROGRESS).pos, 0);
  }
  EXPECT_THAT(FilesIn(dir_ / "files"),
              ElementsAre("a.m18", "b.m18", "c.m18", "d.m18", "e.m22", "f.m24"));
}

TEST_F(Backup, DialogProposesTheTypesNameAndFilter) {
  Start();
  struct Case {
    int type;
    const char* described;
  } const cases[] = {
      {0, "save Modellxx.m18 [MC18 *.m18] 1"},
      {1, "save Modellxx.m18 [MC18 *.m18] 1"},
      {2, "save Modellxx.m22 [MC22 *.m22] 1"},
      {3, "save Modellxx.m24 [MC24 *.m24] 1"},
  };
  for (const Case& c : cases) {
    Select(IDC_TYPE, c.type);
    windows_.ClearLog();
    windows_.QueueSaveAnswer(std::nullopt);
    Click(IDC_RECEIVE);
    EXPECT_THAT(windows_.DescribedLog(), ::testing::Contains(c.described));
    EXPECT_EQ(Status(), "Keine Datei ausgewählt.");
  }
}

TEST_F(Backup, QueuedBytesComeFirstAndSurplusStartsTheNextBackup) {
  Start();
  const sim::Bytes early = {0xAA, 0x00, 0x0D};
  ASSERT_TRUE(sim1_->StartSend(early));
  ASSERT_TRUE(sim1_->WaitSendDone(2s));
  std::this_thread::sleep_for(300ms);  // the reader collects them

  const sim::Bytes image = sim::GenerateImage(258, 7);
  sim::SendOptions send;
  send.surplus = {0x11, 0x13, 0x1A};
  RunBackup(0, 0, dir_ / "files" / "one.m18", image, send);

  sim::Bytes expected = early;
  expected.insert(expected.end(), image.begin(), image.end() - 3);
  EXPECT_EQ(ReadAll(dir_ / "files" / "one.m18"), expected);

  // The next backup starts with what the first left over.
  const sim::Bytes second = sim::GenerateImage(258, 8);
  RunBackup(0, 0, dir_ / "files" / "two.m18", second);
  sim::Bytes expected2(image.end() - 3, image.end());
  expected2.insert(expected2.end(), send.surplus.begin(), send.surplus.end());
  expected2.insert(expected2.end(), second.begin(), second.end() - 6);
  EXPECT_EQ(ReadAll(dir_ / "files" / "two.m18"), expected2);
}

TEST_F(Backup, FailuresKeepTheOldFileAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    sim::SendOptions send;
    int cancelAfter;  // -1: no cancel
    std::string status;
  };
  sim::SendOptions never;
  never.never_answer = true;
  sim::SendOptions stall;
  stall.stop_after = 1024;
  sim::SendOptions hangUp;
  hangUp.hang_up_after = 100;
  sim::SendOptions slow;
  slow.delay = 5s;
  const Case cases[] = {
      {"never answers", never, -1, "Keine Daten vom Sender: 0 von 8194 Bytes."},
      {"stalls", stall, -1, "Sender sendet nicht mehr: 1024 von 8194 Bytes \xE2\x80\x93 passt zu MC22."},
      {"cancelled", slow, 3, "Übertragung abgebrochen: 0 von 8194 Bytes."},
      {"hangs up", hangUp, -1, "ComPort getrennt: 100 von 8194 Bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUpFresh();
    Start();
    const fs::path target = dir_ / "files" / "keep.m18";
    const sim::Bytes old = {1, 2, 3};
    WriteAll(target, old);
    if (c.cancelAfter >= 0) {
      windows_.CancelTransferAfter(c.cancelAfter);
    } else {
      windows_.NoCancel();
    }
    const double cpu0 = CpuSeconds();
    RunBackup(1, 1, target, sim::GenerateImage(8194), c.send);
    const double cpu = CpuSeconds() - cpu0;

    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(ReadAll(target), old);
    EXPECT_THAT(FilesIn(dir_ / "files"), ElementsAre("keep.m18"));
    EXPECT_EQ(Wnd().Progress(IDC_PROGRESS).pos, 0);
    EXPECT_THAT(windows_.DescribedLog(), ::testing::Not(::testing::Contains(HasSubstr("Daten gespeichert."))));
    // Waiting for bytes sleeps: a spinning loop would burn the whole wait.
    EXPECT_LT(cpu, 0.6) << "waited without sleeping?";
    TearDown();
  }
}

TEST_F(Backup, FileThatCannotBeWrittenLeavesTheQueueAlone) {
  Start();
  const sim::Bytes early = {0x42, 0x43};
  ASSERT_TRUE(sim1_->StartSend(early));
  std::this_thread::sleep_for(300ms);

  for (const fs::path& target : {dir_ / "files", dir_ / "no-folder" / "x.m18"}) {
    windows_.ClearLog();
    windows_.QueueSaveAnswer(target.string());
    windows_.QueueBoxAnswer(BoxResult::Ok);
    Click(IDC_RECEIVE);
    EXPECT_EQ(Status(), "Keine Datei.");
    for (const auto& e : windows_.Log()) EXPECT_NE(e.id, IDC_PROGRESS);
  }
  std::uint8_t b = 0;
  ASSERT_TRUE(dlg_->Port()->GetByte(&b));
  EXPECT_EQ(b, 0x42);
}

TEST_F(Backup, CancelledDialogOrQuestionTouchesNoFile) {
  Start();
  const fs::path target = dir_ / "files" / "keep.m18";
  WriteAll(target, {9, 9});
  windows_.QueueSaveAnswer(std::nullopt);
  Click(IDC_RECEIVE);
  EXPECT_EQ(Status(), "Keine Datei ausgewählt.");
  windows_.QueueSaveAnswer(target.string());
  windows_.QueueBoxAnswer(BoxResult::Cancel);
  Click(IDC_RECEIVE);
  EXPECT_EQ(Status(), "Übertragung abgebrochen.");
  EXPECT_EQ(ReadAll(target), (std::vector<std::uint8_t>{9, 9}));
}

TEST_F(Backup, NonAsciiPathsAndNamesWithoutExtensionWorkBothWays) {
  Start();
  fs::create_directories(dir_ / "files" / "Übungsmodelle");
  const fs::path target = dir_ / "files" / "Übungsmodelle" / "Modell ö.m22";
  const sim::Bytes image = sim::GenerateImage(1024, 3);
  RunBackup(2, 0, target, image);
  EXPECT_EQ(ReadAll(target), image);
  EXPECT_EQ(Status(), "Daten gespeichert.");

  const fs::path bare = dir_ / "files" / "Übungsmodelle" / "ohne Endung";
  RunBackup(2, 0, bare, image);
  EXPECT_EQ(ReadAll(bare), image);

  windows_.QueueOpenAnswer(target.string());
  windows_.QueueBoxAnswer(BoxResult::Ok);
  Click(IDC_SEND);
  EXPECT_EQ(Status(), "Übertragung beendet.");
  EXPECT_TRUE(sim1_->WaitReceived(image.size(), 2s));
  EXPECT_EQ(sim1_->Received(), image);
}

class Restore : public AppHarness {
 protected:
  void RunRestore(const fs::path& file) {
    windows_.QueueOpenAnswer(file.string());
    windows_.QueueBoxAnswer(BoxResult::Ok);
    windows_.ClearLog();
    Click(IDC_SEND);
  }
};

TEST_F(Restore, SendsTheWholeFileAndSaysSoOnlyAfterTheLastByte) {
  paced_ = true;  // the simulator reads at the line rate of the port
  SetUpFresh();
  Start();
  Select(IDC_TYPE, 2);  // MC22, 4800 baud
  const sim::Bytes image = sim::GenerateImage(1024, 5);
  const fs::path file = dir_ / "files" / "m.m22";
  WriteAll(file, image);

  std::size_t receivedAtEnd = 0;
  windows_.OnProcessEvents([&](platform::FakeWindow& w) {
    if (w.ItemText(IDC_STATUS) == "Sender in Empfangsmode setzen.") receivedAtEnd = sim1_->ReceivedCount();
  });
  RunRestore(file);
  windows_.OnProcessEvents(nullptr);

  EXPECT_EQ(Status(), "Übertragung beendet.");
  EXPECT_EQ(receivedAtEnd, image.size()) << "reported before the line had every byte";
  EXPECT_EQ(sim1_->Received(), image);
  EXPECT_THAT(windows_.DescribedLog(),
              ::testing::IsSupersetOf({"open - [MC22 *.m22, All *.*] 1 must-exist",
                                       "box Question Information: Sender in Empfangsmode setzen.",
                                       "range 1003 0..1024", "pos 1003 1024", "pos 1003 0"}));
  EXPECT_EQ(dlg_->Port()->BytesWritten(), image.size());
  EXPECT_EQ(dlg_->Port()->BytesFailed(), 0u);
}

TEST_F(Restore, EmptyFileEndsNormally) {
  Start();
  const fs::path file = dir_ / "files" / "empty.m18";
  WriteAll(file, {});
  RunRestore(file);
  EXPECT_EQ(Status(), "Übertragung beendet.");
  EXPECT_THAT(windows_.DescribedLog(), ::testing::Contains("range 1003 0..0"));
  EXPECT_EQ(sim1_->ReceivedCount(), 0u);
}

TEST_F(Restore, CancelsAndFailuresSayWhatWasLost) {
  Start();
  const fs::path file = dir_ / "files" / "x.m18";
  WriteAll(file, sim::GenerateImage(2050));

  windows_.QueueOpenAnswer(std::nullopt);
  Click(IDC_SEND);
  EXPECT_EQ(Status(), "Bitte zuerst Datei auswählen.");

  windows_.QueueOpenAnswer(file.string());
  windows_.QueueBoxAnswer(BoxResult::Cancel);
  Click(IDC_SEND);
  EXPECT_EQ(Status(), "Übertragung abgebrochen.");

  for (const fs::path& bad : {dir_ / "files" / "gone.m18", dir_ / "files"}) {
    RunRestore(bad);
    EXPECT_EQ(Status(), "Keine Datei.");
  }
  EXPECT_EQ(sim1_->ReceivedCount(), 0u);

  // The line goes away while bytes are on their way.
  bool pulled = false;
  windows_.OnProcessEvents([&](platform::FakeWindow&) {
    if (!pulled && sim1_->ReceivedCount() > 100) {
      sim1_.reset();
      pulled = true;
    }
  });
  RunRestore(file);
  windows_.OnProcessEvents(nullptr);
  EXPECT_THAT(Status(), HasSubstr("ComPort getrennt: "));
  EXPECT_THAT(Status(), HasSubstr(" von 2050 Bytes gesendet."));
}

TEST_F(Restore, ClosedPortSendsNothingAndSaysSo) {
  setenv("FUNKWART_COM1", (dir_ / "missing").c_str(), 1);
  dlg_ = std::make_unique<app::CToolboxDlg>(
      app::DialogContext{windows_, platform::SystemSerialDevices(), (dir_ / "bin" / "funkwart").string()});
  session_ = std::make_unique<platform::FakeDialogSession>(windows_, res::MainDialogTemplate(), *dlg_);
  const fs::path file = dir_ / "files" / "x.m18";
  WriteAll(file, {1, 2, 3});
  RunRestore(file);
  EXPECT_EQ(Status(), "ComPort nicht geöffnet: 0 von 3 Bytes gesendet.");
}

TEST_F(Restore, FileThatShrinksWhileSendingEndsTheLoop) {
  Start();
  const fs::path file = dir_ / "files" / "shrink.m18";
  // Larger than any stream buffer, so the loss shows while reading.
  WriteAll(file, sim::GenerateImage(65536));
  bool cut = false;
  windows_.OnProcessEvents([&](platform::FakeWindow&) {
    if (!cut) {
      fs::resize_file(file, 10);
      cut = true;
    }
  });
  RunRestore(file);
  windows_.OnProcessEvents(nullptr);
  EXPECT_THAT(Status(), HasSubstr("Lesefehler: "));
  EXPECT_THAT(Status(), HasSubstr(" von 65536 Bytes gesendet."));
}

}  // namespace
}  // namespace fw::testing
