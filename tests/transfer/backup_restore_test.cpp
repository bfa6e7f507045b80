// Backups and restores end to end: the window's handlers with the fake
// window system, the real port object and serial back end, and a simulated
// transmitter on a pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/AppHarness.h"
#include "transfer/TransmitterTypes.h"

namespace fw::testing {
namespace {

using platform::BoxResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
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
    ClickTransfer(IDC_RECEIVE, LineBytes(image, send), QuietTime(send));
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
      {0, 0, 258, "a.m18"},  {0, 1, 2050, "b.m18"}, {1, 0, 258, "c.m18"},
      {1, 1, 8194, "d.m18"}, {2, 0, 1024, "e.m22"}, {3, 0, 3072, "f.m24"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::Bytes image = sim::GenerateImage(c.size, static_cast<std::uint32_t>(c.size));
    const fs::path target = dir_ / "files" / c.name;
    RunBackup(c.type, c.scope, target, image);

    EXPECT_EQ(ReadAll(target), image);
    // Until the first byte the status line counts down and says how to cancel.
    const std::vector<std::string> texts = windows_.TextsOf(IDC_STATUS);
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts.front(), "Übertragung vom Sender starten.");
    for (std::size_t i = 1; i + 2 < texts.size(); ++i) {
      EXPECT_THAT(texts[i], ::testing::MatchesRegex("Warte auf Sender: [0-9]+ s, Esc stoppt\\."));
    }
    EXPECT_EQ(texts[texts.size() - 2], "Übertragung vom Sender starten.");
    EXPECT_EQ(texts.back(), "Daten gespeichert.");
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
    ClickTransfer(IDC_RECEIVE, 0);
    EXPECT_THAT(windows_.DescribedLog(), ::testing::Contains(c.described));
    EXPECT_EQ(Status(), "Keine Datei ausgewählt.");
  }
}

TEST_F(Backup, OnlyTheImageSentAfterTheConfirmationIsSaved) {
  const sim::Bytes noise = {0x0D, 0x0A, 0x00};  // as when a cable is plugged in
  struct Case {
    const char* what;
    int type, scope;
    sim::Bytes before;  // on the line before the button is pressed
    std::size_t imageSize;
    sim::SendOptions send;
    const char* status;  // "Daten gespeichert." or why not
  };
  sim::SendOptions noiseFirst;
  noiseFirst.preamble = noise;
  sim::SendOptions noiseAfter;
  noiseAfter.surplus = noise;
  const Case cases[] = {
      {"bytes that came before the click", 0, 0, {0xAA, 0x00, 0x0D}, 258, {}, "Daten gespeichert."},
      {"noise before the image", 0, 0, {}, 258, noiseFirst, "Nicht gespeichert: zu viele Bytes."},
      {"bytes after the image", 0, 0, {}, 258, noiseAfter, "Nicht gespeichert: zu viele Bytes."},
      {"all models while one is selected",
       1,
       0,
       {},
       8194,
       {},
       "Nicht gespeichert: wie MC18/20 alle"},
      {"an MC24 image while MC18 is selected", 0, 0, {}, 3072, {}, "Nicht gespeichert: wie MC24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUpFresh();
    Start();
    const fs::path target = dir_ / "files" / "m.m18";
    const sim::Bytes old = {1, 2, 3};
    WriteAll(target, old);
    Select(IDC_TYPE, c.type);
    if (!c.before.empty()) {
      ASSERT_TRUE(sim1_->StartSend(c.before));
      ASSERT_TRUE(sim1_->WaitSendDone(2s));
      std::this_thread::sleep_for(300ms);  // the reader collects them
    }
    const sim::Bytes image = sim::GenerateImage(c.imageSize, 21);
    RunBackup(c.type, c.scope, target, image, c.send);

    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(ReadAll(target), std::string(c.status) == "Daten gespeichert." ? image : old);
    EXPECT_THAT(FilesIn(dir_ / "files"), ElementsAre("m.m18"));
  }
  // The rest of a stream that was too long is not the start of the next
  // backup: a silent transmitter gives no file.
  SCOPED_TRACE("the next backup after a stream that was too long");
  sim::SendOptions silent;
  silent.never_answer = true;
  RunBackup(0, 0, dir_ / "files" / "m.m18", {}, silent);
  EXPECT_EQ(Status(), "Nicht gespeichert: keine Daten.");
  EXPECT_THAT(Detail(), HasSubstr("0 von 258 Bytes"));
}

TEST_F(Backup, StreamStillFlowingFromACancelledBackupIsNotSaved) {
  // Escape after 100 of 1024 bytes; the transmitter goes on sending. A second
  // backup started at once must not save the rest of that stream as its image.
  paced_ = true;
  SetUpFresh();
  Start();
  const fs::path target = dir_ / "files" / "m.m22";
  const sim::Bytes old = {7, 7};
  WriteAll(target, old);
  bool cancelled = false;
  windows_.OnProcessEvents([&](platform::FakeWindow&) {
    if (!cancelled && sim1_->Status().sent >= 100) {
      cancelled = true;
      windows_.CancelTransferAfter(0);
    }
  });
  Select(IDC_TYPE, 2);
  windows_.QueueSaveAnswer(target.string());
  windows_.QueueBoxAnswer(BoxResult::Ok);
  ASSERT_TRUE(sim1_->StartSend(sim::GenerateImage(1024, 1)));
  ClickTransfer(IDC_RECEIVE, 1024);
  windows_.OnProcessEvents(nullptr);
  windows_.NoCancel();
  EXPECT_THAT(Status(), ::testing::MatchesRegex("Nicht gespeichert: Abbruch\\."));
  EXPECT_THAT(Detail(), HasSubstr("Übertragung abgebrochen: "));
  EXPECT_EQ(ReadAll(target), old);
  ASSERT_TRUE(sim1_->Status().running) << "the first stream ended before the second backup";

  // The new image follows as soon as the old stream is through.
  RunBackup(2, 0, target, sim::GenerateImage(1024, 2));
  EXPECT_NE(Status(), "Daten gespeichert.");
  EXPECT_EQ(ReadAll(target), old);
}

TEST_F(Backup, TimeLimitsEndASilentTransmitterAndToleratePauses) {
  Start();
  const fs::path target = dir_ / "files" / "t.m24";
  Select(IDC_TYPE, 3);
  sim::SendOptions silent;
  silent.never_answer = true;
  const auto t0 = std::chrono::steady_clock::now();
  RunBackup(3, 0, target, {}, silent);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(Status(), "Nicht gespeichert: keine Daten.");
  // The first-byte limit is 1.5 s here: ending far later means a wait that
  // does not look at the clock.
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 4500ms);

  // A pause shorter than the between-bytes limit (600 ms) is part of a stream.
  const sim::Bytes image = sim::GenerateImage(3072, 9);
  sim::SendOptions paused;
  paused.preamble = sim::Bytes(image.begin(), image.begin() + 100);
  paused.preamble_gap = 400ms;
  RunBackup(3, 0, target, sim::Bytes(image.begin() + 100, image.end()), paused);
  EXPECT_EQ(Status(), "Daten gespeichert.");
  EXPECT_EQ(ReadAll(target), image);
}

// The limit between bytes starts afresh at every byte and only then: a late
// start, or pauses that add up to more than the limit, still make one stream,
// and a single pause beyond it is a stall.
TEST_F(Backup, EveryByteStartsTheLimitBetweenBytesAfresh) {
  Start();
  transfer::TransferLimits limits = ShortTransferLimits();
  limits.firstByte = 1000ms;
  limits.betweenBytes = 400ms;
  dlg_->SetTransferLimits(limits);
  struct Case {
    const char* what;
    std::chrono::milliseconds delay;
    std::vector<sim::Pause> pauses;
    const char* status;
  };
  const Case cases[] = {
      {"the first byte late in its limit", 700ms, {}, "Daten gespeichert."},
      {"a late start, then pauses longer together than the limit",
       700ms,
       {{100, 200ms}, {500, 200ms}, {900, 200ms}},
       "Daten gespeichert."},
      {"one pause longer than the limit",
       0ms,
       {{500, 800ms}},
       "Nicht gespeichert: 500/1024 Bytes."},
  };
  const sim::Bytes image = sim::GenerateImage(1024, 6);  // MC22
  const fs::path target = dir_ / "files" / "p.m22";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(target);
    sim::SendOptions send;
    send.delay = c.delay;
    send.pauses = c.pauses;
    RunBackup(2, 0, target, image, send);
    EXPECT_EQ(Status(), c.status);
    if (std::string(c.status) == "Daten gespeichert.") {
      EXPECT_EQ(ReadAll(target), image);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

// A byte within the window's own quiet period after the image means the
// transmitter sends another size; one well after it belongs to no backup.
TEST_F(Backup, AByteWithinTheQuietPeriodAfterTheImageKeepsItFromBeingSaved) {
  shortLimits_ = false;
  Start();
  struct Case {
    const char* what;
    std::chrono::milliseconds gap;  // between the image and the surplus
    const char* status;
  } const cases[] = {
      {"surplus 75 ms after the image", 75ms, "Nicht gespeichert: zu viele Bytes."},
      {"surplus long after the quiet period", 1500ms, "Daten gespeichert."},
  };
  const sim::Bytes image = sim::GenerateImage(258, 14);
  const fs::path target = dir_ / "files" / "q.m18";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(target);
    sim::SendOptions send;
    send.surplus = {0x55, 0x0D, 0xAA};
    send.pauses = {{image.size(), c.gap}};
    RunBackup(0, 0, target, image, send);
    EXPECT_EQ(Status(), c.status);
    if (std::string(c.status) == "Daten gespeichert.") {
      EXPECT_EQ(ReadAll(target), image);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST_F(Backup, APlaceThatCannotTakeTheFileIsSaidBeforeTheTransmitterIsAskedFor) {
  Start();
  const sim::Bytes early = {0x42, 0x43};
  ASSERT_TRUE(sim1_->StartSend(early));
  std::this_thread::sleep_for(300ms);

  fs::create_directories(dir_ / "files" / "ordner.m18");
  const std::string longName = std::string(253, 'x') + ".m18";  // 257 characters
  struct Case {
    fs::path target;
    const char* status;
    std::string reason;
  } const cases[] = {
      {dir_ / "files" / "ordner.m18", "Keine Datei.",
       "\xE2\x80\x9Eordner.m18\xE2\x80\x9C ist ein Ordner oder ein Gerät, keine Datei."},
      {dir_ / "no-folder" / "x.m18", "Ordner fehlt.",
       "Den Ordner für \xE2\x80\x9Ex.m18\xE2\x80\x9C gibt es nicht."},
      {dir_ / "files" / longName, "Name zu lang.",
       "\xE2\x80\x9E" + longName + "\xE2\x80\x9C ist zu lang für das Dateisystem."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    windows_.ClearLog();
    windows_.QueueSaveAnswer(c.target.string());
    windows_.QueueSaveAnswer(std::nullopt);  // the dialog again: cancelled
    ClickTransfer(IDC_RECEIVE, 0);
    const auto log = windows_.DescribedLog();
    EXPECT_THAT(log, ::testing::Contains("box Notice Speichern: " + c.reason +
                                         "\nBitte einen anderen Ort wählen."));
    // The dialog comes again with the name, and the transmitter is never asked for.
    EXPECT_THAT(log, ::testing::Contains(::testing::StartsWith("save " + c.target.string())));
    EXPECT_THAT(log, ::testing::Not(::testing::Contains(::testing::StartsWith("box Question"))));
    EXPECT_THAT(windows_.TextsOf(IDC_STATUS), ::testing::Contains(c.status));
    EXPECT_EQ(Status(), "Keine Datei ausgewählt.");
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
  ClickTransfer(IDC_RECEIVE, 0);
  EXPECT_EQ(Status(), "Keine Datei ausgewählt.");

  // An existing file: the question defaults to No, and No is the dialog again.
  windows_.ClearLog();
  windows_.QueueSaveAnswer(target.string());
  windows_.QueueBoxAnswer(BoxResult::No);
  windows_.QueueSaveAnswer(std::nullopt);
  ClickTransfer(IDC_RECEIVE, 0);
  EXPECT_EQ(Status(), "Keine Datei ausgewählt.");
  const auto log = windows_.DescribedLog();
  EXPECT_THAT(log, ::testing::Contains(
                       "box YesNo Speichern: \xE2\x80\x9Ekeep.m18\xE2\x80\x9C gibt es schon.\n"
                       "Soll die Datei ersetzt werden?"));
  EXPECT_THAT(log, ::testing::Contains(::testing::StartsWith("save " + target.string())));

  // Yes, then Cancel at the confirmation.
  windows_.QueueSaveAnswer(target.string());
  windows_.QueueBoxAnswer(BoxResult::Yes);
  windows_.QueueBoxAnswer(BoxResult::Cancel);
  ClickTransfer(IDC_RECEIVE, 0);
  EXPECT_EQ(Status(), "Übertragung abgebrochen.");
  EXPECT_EQ(ReadAll(target), (std::vector<std::uint8_t>{9, 9}));
}

TEST_F(Backup, WithoutATypeOrScopeThereIsNoSizeAndNothingIsSavedOrSent) {
  // Each list as a program could leave it: nothing selected in it.
  struct Case {
    int type, scope;
    int button;
    const char* status;
  } const cases[] = {
      {-1, 0, IDC_RECEIVE, "Kein Sendertyp ausgewählt."},
      {0, -1, IDC_RECEIVE, "Kein Umfang ausgewählt."},
      {1, -1, IDC_RECEIVE, "Kein Umfang ausgewählt."},
      {-1, 0, IDC_SEND, "Kein Sendertyp ausgewählt."},
  };
  Start();
  const fs::path target = dir_ / "files" / "keep.m18";
  const sim::Bytes old{7, 7, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    WriteAll(target, old);
    Wnd().ListSetCurSel(IDC_TYPE, c.type);
    Wnd().ListSetCurSel(IDC_SCOPE, c.scope);
    if (c.button == IDC_RECEIVE) {
      windows_.QueueSaveAnswer(target.string());
      windows_.QueueBoxAnswer(BoxResult::Yes);  // replace
    } else {
      windows_.QueueOpenAnswer(target.string());
    }
    windows_.ClearLog();
    Click(c.button);  // any further box is answered with OK
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(ReadAll(target), old);
    // Nobody is told to start or prepare the transmitter for nothing.
    EXPECT_THAT(windows_.DescribedLog(),
                ::testing::Not(::testing::Contains(::testing::StartsWith("box Question"))));
  }
  EXPECT_EQ(sim1_->ReceivedCount(), 0u);
}

TEST_F(Backup, BothDialogsStartWhereAFileWasChosenLastAlsoAfterARestart) {
  Start();
  const fs::path folder = dir_ / "files" / "Modelle ä";
  fs::create_directories(folder);
  // Nothing chosen yet: the dialog starts where the system likes.
  windows_.QueueSaveAnswer(std::nullopt);
  Click(IDC_RECEIVE);
  EXPECT_THAT(windows_.DescribedLog(),
              ::testing::Contains(::testing::MatchesRegex("save Modellxx.m18 \\[.*\\] 1")));

  RunBackup(0, 0, folder / "a.m18", sim::GenerateImage(258, 1));
  ASSERT_EQ(Status(), "Daten gespeichert.");
  const std::string in = " in " + folder.string();
  windows_.ClearLog();
  windows_.QueueOpenAnswer(std::nullopt);
  Click(IDC_SEND);
  EXPECT_THAT(windows_.DescribedLog(), ::testing::Contains(::testing::EndsWith(in)));

  // conf.ini keeps its two digits; the folder stands beside it.
  session_.reset();
  dlg_.reset();
  EXPECT_EQ(ReadAll(ConfIni()), (std::vector<std::uint8_t>{'0', '0'}));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "bin" / "state.ini"));
  Start();
  windows_.ClearLog();
  windows_.QueueSaveAnswer(std::nullopt);
  Click(IDC_RECEIVE);
  EXPECT_THAT(windows_.DescribedLog(), ::testing::Contains(::testing::EndsWith(in)));

  // A folder that went is not offered.
  fs::remove_all(folder);
  windows_.ClearLog();
  windows_.QueueSaveAnswer(std::nullopt);
  Click(IDC_RECEIVE);
  EXPECT_THAT(windows_.DescribedLog(),
              ::testing::Not(::testing::Contains(::testing::HasSubstr(" in "))));
}

TEST_F(Backup, NonAsciiPathsAndNamesWithoutExtensionWorkBothWays) {
  Start();
  fs::create_directories(dir_ / "files" / "Übungsmodelle");
  const fs::path target = dir_ / "files" / "Übungsmodelle" / "Modell ö.m22";
  const sim::Bytes image = sim::GenerateImage(1024, 3);
  RunBackup(2, 0, target, image);
  EXPECT_EQ(ReadAll(target), image);
  EXPECT_EQ(Status(), "Daten gespeichert.");

  // A name typed without an extension gets the type's, so that the open
  // dialog's filter shows it.
  const fs::path bare = dir_ / "files" / "Übungsmodelle" / "ohne Endung";
  RunBackup(2, 0, bare, image);
  EXPECT_FALSE(fs::exists(bare));
  EXPECT_EQ(ReadAll(bare.string() + ".m22"), image);

  windows_.QueueOpenAnswer(target.string());
  windows_.QueueBoxAnswer(BoxResult::Ok);
  windows_.QueueBoxAnswer(BoxResult::Cancel);  // no check of the restore
  ClickTransfer(IDC_SEND, image.size());
  EXPECT_EQ(Status(), "Übertragung beendet.");
  EXPECT_TRUE(sim1_->WaitReceived(image.size(), 2s));
  EXPECT_EQ(sim1_->Received(), image);
}

class Restore : public AppHarness {
 protected:
  // `asked`: the file's size is no backup size of the type, so a question
  // comes first and is answered with OK. `lineBytes`: what is to reach the
  // line, the whole file unless given. `check`: the answer to the offer to
  // check a restore that ended well.
  void RunRestore(const fs::path& file, bool asked = false,
                  std::optional<std::size_t> lineBytes = std::nullopt,
                  std::optional<BoxResult> check = std::nullopt) {
    std::error_code ec;
    const std::uintmax_t size = fs::is_regular_file(file, ec) ? fs::file_size(file, ec) : 0;
    windows_.QueueOpenAnswer(file.string());
    if (asked) windows_.QueueBoxAnswer(BoxResult::Ok);
    windows_.QueueBoxAnswer(BoxResult::Ok);
    if (check) windows_.QueueBoxAnswer(*check);
    windows_.ClearLog();
    ClickTransfer(IDC_SEND, lineBytes.value_or(static_cast<std::size_t>(size)));
  }
};

TEST_F(Restore, SendsTheWholeFileAndSaysSoOnlyAfterTheLastByte) {
  // The simulator paces what it sends, not what it reads: a pty hands over
  // written bytes at once, so this shows the order of events, not line
  // timing (the benchmark's restore row measures that on a line-rate reader).
  paced_ = true;
  SetUpFresh();
  Start();
  Select(IDC_TYPE, 2);  // MC22, 4800 baud
  const sim::Bytes image = sim::GenerateImage(1024, 5);
  const fs::path file = dir_ / "files" / "m.m22";
  WriteAll(file, image);

  std::size_t receivedAtEnd = 0;
  windows_.OnProcessEvents([&](platform::FakeWindow& w) {
    if (w.ItemText(IDC_STATUS) == "Sender in Empfangsmode setzen.")
      receivedAtEnd = sim1_->ReceivedCount();
  });
  RunRestore(file, false, std::nullopt, BoxResult::Cancel);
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

TEST_F(Restore, FileOfAnotherSizeIsSentOnlyIfTheUserSaysSo) {
  struct Case {
    const char* what;
    int type;
    std::size_t size;
    std::optional<BoxResult> answer;  // nothing: no question is asked
    const char* question;             // part of the question's text
    const char* status;
  };
  const Case cases[] = {
      {"a backup of the selected type", 0, 2050, std::nullopt, "", "Übertragung beendet."},
      {"an MC18 backup with MC24 selected, cancelled", 3, 258, BoxResult::Cancel,
       "Die Datei hat 258 Bytes; eine Sicherung von MC24 hat 3072 Bytes.\n"
       "258 Bytes passen zu MC18, [7], ein Modell speichern.",
       "Übertragung abgebrochen."},
      {"an MC18 backup with MC24 selected, sent anyway", 3, 258, BoxResult::Ok, "passen zu MC18",
       "Übertragung beendet."},
      {"a size no type has", 1, 300, BoxResult::Cancel,
       "Die Datei hat 300 Bytes; eine Sicherung von MC18/MC20, [30+1] hat 258 oder 8194 Bytes.\n\n"
       "Trotzdem senden?",
       "Übertragung abgebrochen."},
      {"an empty file", 0, 0, std::nullopt, "", "Datei ist leer: nichts gesendet."},
      {"ten megabytes", 0, 10 * 1024 * 1024, std::nullopt, "", "Datei zu groß: nichts gesendet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUpFresh();
    Start();
    Select(IDC_TYPE, c.type);
    const fs::path file = dir_ / "files" / "f.m18";
    const sim::Bytes image = sim::GenerateImage(c.size, 3);
    WriteAll(file, image);
    windows_.QueueOpenAnswer(file.string());
    const bool sends = std::string(c.status) == "Übertragung beendet.";
    if (c.answer) windows_.QueueBoxAnswer(*c.answer);
    if (sends) windows_.QueueBoxAnswer(BoxResult::Ok);      // the transmitter is ready
    if (sends) windows_.QueueBoxAnswer(BoxResult::Cancel);  // no check
    windows_.ClearLog();
    ClickTransfer(IDC_SEND, sends ? image.size() : 0);

    std::vector<std::string> warnings;
    for (const auto& d : windows_.DescribedLog()) {
      if (d.rfind("box Warning", 0) == 0) warnings.push_back(d);
    }
    if (c.answer) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0], HasSubstr(c.question));
    } else {
      EXPECT_THAT(warnings, ::testing::IsEmpty());
    }
    EXPECT_EQ(Status(), c.status);
    if (sends) {
      EXPECT_TRUE(sim1_->WaitReceived(image.size(), 5s));
      EXPECT_EQ(sim1_->Received(), image);
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(sim1_->ReceivedCount(), 0u);
    }
  }
}

TEST_F(Restore, CancelsAndFailuresSayWhatWasLost) {
  Start();
  const fs::path file = dir_ / "files" / "x.m18";
  WriteAll(file, sim::GenerateImage(2050));

  windows_.QueueOpenAnswer(std::nullopt);
  ClickTransfer(IDC_SEND, 0);
  EXPECT_EQ(Status(), "Bitte zuerst Datei auswählen.");

  windows_.QueueOpenAnswer(file.string());
  windows_.QueueBoxAnswer(BoxResult::Cancel);
  ClickTransfer(IDC_SEND, 0);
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
  EXPECT_THAT(Status(), ::testing::MatchesRegex("Getrennt: [0-9]+ von 2050 Bytes\\."));
  EXPECT_THAT(Detail(), HasSubstr("ComPort getrennt: "));
}

// Escape drops what is still queued, so the flow stops within the few bytes
// the device had already taken rather than after whatever was handed over.
TEST_F(Restore, EscapeStopsTheFlowWithinTheBytesAlreadyAhead) {
  paced_ = true;
  SetUpFresh();
  Start();
  // The simulator takes bytes as fast as the pseudo-terminal passes them,
  // and the window sees Escape only every 50 ms: a file this long is still
  // flowing then, where 1024 bytes can all be gone.
  Select(IDC_TYPE, 1);  // MC18/MC20, all models: 8194 bytes
  const sim::Bytes image = sim::GenerateImage(8194, 12);
  const fs::path file = dir_ / "files" / "m.m18";
  WriteAll(file, image);

  std::optional<std::size_t> atEscape;
  windows_.OnProcessEvents([&](platform::FakeWindow& w) {
    if (!atEscape && w.InTransfer() && sim1_->ReceivedCount() >= 100) {
      atEscape = sim1_->ReceivedCount();
      w.RequestCancel();
    }
  });
  RunRestore(file);
  const std::size_t atStatus = sim1_->ReceivedCount();
  windows_.OnProcessEvents(nullptr);

  ASSERT_TRUE(atEscape.has_value());
  const std::string status = Status();
  ASSERT_THAT(status, ::testing::MatchesRegex("Abbruch: [0-9]+ von 8194 Bytes\\."));
  EXPECT_THAT(Detail(), HasSubstr("Übertragung abgebrochen: "));
  // What the device had taken still leaves, what was queued does not: no
  // more than a FIFO's worth and the byte being written follow Escape. Then
  // the line stays quiet.
  std::this_thread::sleep_for(500ms);
  const sim::Bytes got = sim1_->Received();
  EXPECT_LE(got.size(), *atEscape + 17);
  EXPECT_EQ(got.size(), atStatus);
  ASSERT_LT(got.size(), image.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin())) << "not the file's beginning";
  // The count shown is exactly what reached the line, at least what had
  // arrived at Escape.
  const std::size_t shown = std::stoul(status.substr(status.find(' ') + 1));
  EXPECT_GE(shown, *atEscape);
  EXPECT_EQ(shown, got.size());
  // The user is told in a box that the transmitter now holds part of a file.
  EXPECT_THAT(
      windows_.DescribedLog(),
      ::testing::Contains("box Notice Information: Der Sender hat nur " + std::to_string(shown) +
                          " von 8194 Bytes erhalten: Sein Speicher ist nur zum Teil "
                          "beschrieben.\nEine vollständige Übertragung einer guten "
                          "Datei stellt ihn wieder her."));
}

TEST_F(Restore, ClosedPortAsksForNoFileAndSaysWhy) {
  const fs::path missing = dir_ / "missing";
  setenv("FUNKWART_COM1", missing.c_str(), 1);
  dlg_ = std::make_unique<app::CToolboxDlg>(
      app::DialogContext{windows_, isolated_, (dir_ / "bin" / "funkwart").string()});
  session_ =
      std::make_unique<platform::FakeDialogSession>(windows_, res::MainDialogTemplate(), *dlg_);
  const fs::path file = dir_ / "files" / "x.m18";
  WriteAll(file, sim::GenerateImage(258));
  windows_.ClearLog();
  RunRestore(file);
  EXPECT_EQ(Status(), "COM1: Gerät fehlt.");
  EXPECT_THAT(Detail(), ::testing::HasSubstr(missing.string()));
  EXPECT_EQ(windows_.PendingFileAnswers(), 1u);
  EXPECT_THAT(windows_.DescribedLog(),
              ::testing::Contains(::testing::HasSubstr("Kann ComPort nicht öffnen!")));
  windows_.ClearFileAnswers();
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
  RunRestore(file, true, 10);
  windows_.OnProcessEvents(nullptr);
  EXPECT_THAT(Status(), ::testing::MatchesRegex("Lesefehler: [0-9]+/65536 Bytes\\."));
}

// After a restore the window offers to check it: the transmitter sends its
// memory back, and the window compares it with the file it sent.
TEST_F(Restore, TheCheckAfterARestoreComparesWhatTheTransmitterSendsBack) {
  struct Case {
    const char* what;
    std::size_t fileSize;                          // MC18: 258 one model, 2050 all
    BoxResult receivingMode, check;                // the answers to the two questions
    std::function<sim::Bytes(sim::Bytes)> answer;  // what the transmitter sends back
    const char* status;
    const char* detail;  // part of the long form
  };
  auto same = [](sim::Bytes b) { return b; };
  const Case cases[] = {
      {"equal", 2050, BoxResult::Ok, BoxResult::Ok, same, "Sender und Datei stimmen überein.",
       "2050 Bytes gesendet"},
      {"one byte different", 258, BoxResult::Ok, BoxResult::Ok,
       [](sim::Bytes b) {
         b[0x12] = static_cast<std::uint8_t>(b[0x12] ^ 0xFF);
         return b;
       },
       "1 Byte anders, bei 0x0012.", "0x0012: erwartet"},
      // One model's memory where the file holds all: the line goes quiet
      // after 258 bytes.
      {"short", 2050, BoxResult::Ok, BoxResult::Ok,
       [](sim::Bytes b) { return sim::Bytes(b.begin(), b.begin() + 258); },
       "Sender: 258 statt 2050 Bytes.", "Die ersten 258 Bytes stimmen überein."},
      {"long", 258, BoxResult::Ok, BoxResult::Ok,
       [](sim::Bytes b) {
         b.resize(2050, 0x55);
         return b;
       },
       "Sender: 2050 statt 258 Bytes.", "Die ersten 258 Bytes stimmen überein."},
      {"check declined", 258, BoxResult::Ok, BoxResult::Cancel, same, "Übertragung beendet.", ""},
      {"restore declined", 258, BoxResult::Cancel, BoxResult::Ok, same, "Übertragung abgebrochen.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUpFresh();
    Start();
    Select(IDC_TYPE, 0);
    const sim::Bytes image = sim::GenerateImage(c.fileSize, 31);
    const fs::path file = dir_ / "files" / "m.m18";
    WriteAll(file, image);
    const sim::Bytes answer = c.answer(image);

    // The transmitter sends once the check waits for it, as a user does who
    // has pressed OK and then the transmitter's key.
    bool started = false;
    windows_.OnProcessEvents([&](platform::FakeWindow& w) {
      if (!started && w.ItemText(IDC_STATUS).rfind("Warte auf Sender:", 0) == 0) {
        started = sim1_->StartSend(answer);
      }
    });
    windows_.QueueOpenAnswer(file.string());
    windows_.QueueBoxAnswer(c.receivingMode);
    windows_.QueueBoxAnswer(c.check);
    windows_.ClearLog();
    ClickTransfer(IDC_SEND, image.size() + answer.size(), 1s);
    windows_.OnProcessEvents(nullptr);

    const bool restored = c.receivingMode == BoxResult::Ok;
    const bool checked = restored && c.check == BoxResult::Ok;
    EXPECT_EQ(Status(), c.status);
    EXPECT_THAT(Detail(), HasSubstr(c.detail));
    EXPECT_EQ(started, checked);
    std::vector<std::string> boxes;
    for (const auto& d : windows_.DescribedLog()) {
      if (d.rfind("box ", 0) == 0) boxes.push_back(d);
    }
    std::vector<std::string> expected{"box Question Information: Sender in Empfangsmode setzen."};
    if (restored) {
      expected.push_back(
          "box Question Information: Übertragung prüfen? Dazu OK drücken und am Sender die "
          "Daten senden.");
    }
    // The result in a box too: the user has been busy at the transmitter.
    if (checked) {
      expected.push_back(std::string("box Notice Information: ") +
                         (Status() == "Sender und Datei stimmen überein." ? Status() : Detail()));
    }
    EXPECT_EQ(boxes, expected);
    // The check wrote nothing: the file is the one sent, and alone.
    EXPECT_EQ(ReadAll(file), image);
    EXPECT_THAT(FilesIn(dir_ / "files"), ElementsAre("m.m18"));
    if (restored) {
      EXPECT_TRUE(sim1_->WaitReceived(image.size(), 2s));
      EXPECT_EQ(sim1_->Received(), image);
    }
    EXPECT_EQ(Wnd().Progress(IDC_PROGRESS).pos, 0);
    EXPECT_FALSE(Wnd().InTransfer());
  }
}

}  // namespace
}  // namespace fw::testing
