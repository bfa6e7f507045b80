// The main window's start, selection routine, ways to end and transfer
// endings, with the fake window system and the real ports on simulated
// transmitters or on fake devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "platform/fake/FakeSerialDevice.h"
#include "platform/fake/ForwardingSerialDevice.h"
#include "support/AppHarness.h"

namespace fw::testing {
namespace {

using platform::Message;
using platform::Notify;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class ToolboxDlg : public AppHarness {
 protected:
  void StoreConf(const std::string& bytes) { std::ofstream(ConfIni(), std::ios::binary) << bytes; }
  std::string StoredConf() const {
    std::ifstream in(ConfIni(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> boxes;
    for (const auto& e : windows_.Log())
      if (e.kind == platform::FakeEvent::Kind::Box && e.box == platform::BoxKind::Error)
        boxes.push_back(e.caption + ": " + e.text);
    return boxes;
  }
};

TEST_F(ToolboxDlg, FirstStartWithoutSettings) {
  Start();
  EXPECT_TRUE(session_->InitResult());
  EXPECT_EQ(Wnd().ListEntries(IDC_PORT), (std::vector<std::string>{"COM1", "COM2"}));
  EXPECT_EQ(Wnd().ListEntries(IDC_TYPE),
            (std::vector<std::string>{"MC18, [7]", "MC18/MC20, [30+1]", "MC22", "MC24"}));
  EXPECT_EQ(Wnd().ListEntries(IDC_SCOPE),
            (std::vector<std::string>{"ein Modell speichern", "alle Modelle speichern"}));
  EXPECT_EQ(Wnd().ListGetCurSel(IDC_PORT), 0);
  EXPECT_EQ(Wnd().ListGetCurSel(IDC_TYPE), 0);
  EXPECT_EQ(Wnd().ListGetCurSel(IDC_SCOPE), 0);
  EXPECT_EQ(Status(), "Funkwart Software.");
  EXPECT_NE(Wnd().BigIcon(), nullptr);
  EXPECT_EQ(Wnd().BigIcon(), Wnd().SmallIcon());
  EXPECT_THAT(Errors(), IsEmpty());
  // COM1 at 4000 at step 4, replaced by COM1 at 4000 for the selection.
  EXPECT_THAT(devices_.log, ElementsAre("open COM1", "baud COM1 4000", "close COM1", "open COM1",
                                        "baud COM1 4000"));
  ASSERT_NE(dlg_->Port(), nullptr);
  EXPECT_TRUE(dlg_->Port()->IsOpen());
  EXPECT_EQ(dlg_->Port()->ActualBaud(), 4000u);
  EXPECT_THAT(windows_.Faults(), IsEmpty());
}

TEST_F(ToolboxDlg, StartWithSettingsOpensCom1FirstThenTheChosenPort) {
  StoreConf("13");
  Start();
  EXPECT_THAT(devices_.log, ElementsAre("open COM1", "baud COM1 4000", "close COM1", "open COM2",
                                        "baud COM2 4800"));
  EXPECT_EQ(Wnd().ListGetCurSel(IDC_PORT), 1);
  EXPECT_EQ(Wnd().ListGetCurSel(IDC_TYPE), 3);
  EXPECT_EQ(Wnd().ListEntries(IDC_SCOPE), (std::vector<std::string>{"ein Modell speichern"}));
  EXPECT_EQ(dlg_->Port()->ActualBaud(), 4800u);
}

TEST_F(ToolboxDlg, EveryWayToEndClosesThePortThenWritesTheSettings) {
  const platform::WindowMessage ways[] = {
      {Message::Command, IDOK, Notify::Clicked},      // "Beenden" or Enter
      {Message::Command, IDCANCEL, Notify::Clicked},  // Escape
      {Message::Close, 0, Notify::None},              // the close box
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(static_cast<int>(way.message) * 10000 + way.controlId);
    SetUpFresh();
    Start();
    Select(IDC_PORT, 1);
    Select(IDC_TYPE, 2);
    devices_.log.clear();
    session_->Send(way);
    EXPECT_TRUE(session_->Ended());
    EXPECT_FALSE(fs::exists(ConfIni()));  // not before the window is destroyed
    session_->Finish();
    EXPECT_THAT(devices_.log, ElementsAre("close COM2"));
    EXPECT_EQ(dlg_->Port(), nullptr);
    EXPECT_EQ(StoredConf(), "12");
    EXPECT_EQ(Wnd().Result(), way.controlId == IDOK ? IDOK : IDCANCEL);
  }
}

TEST_F(ToolboxDlg, TypeAndPortChangesReopenThePort) {
  Start();
  devices_.log.clear();

  Select(IDC_TYPE, 2);  // MC18 -> MC22 on COM1
  EXPECT_EQ(Wnd().ListEntries(IDC_SCOPE), (std::vector<std::string>{"ein Modell speichern"}));
  EXPECT_EQ(Wnd().ListGetCurSel(IDC_SCOPE), 0);
  EXPECT_EQ(dlg_->Port()->ActualBaud(), 4800u);

  Select(IDC_TYPE, 1);  // MC22 -> MC18/MC20
  EXPECT_EQ(Wnd().ListEntries(IDC_SCOPE),
            (std::vector<std::string>{"ein Modell speichern", "alle Modelle speichern"}));
  EXPECT_EQ(dlg_->Port()->ActualBaud(), 4000u);

  Wnd().ListSetCurSel(IDC_SCOPE, 1);  // a scope change triggers nothing
  session_->Send({Message::Command, IDC_SCOPE, Notify::SelChange});
  Select(IDC_PORT, 0);  // the same port again: still reopened, scope back to the first
  EXPECT_EQ(Wnd().ListGetCurSel(IDC_SCOPE), 0);

  Select(IDC_TYPE, 3);
  Select(IDC_PORT, 1);  // COM2 with MC24: COM1 released before COM2 opens
  EXPECT_THAT(devices_.log, ElementsAre("close COM1", "open COM1", "baud COM1 4800",  // MC22
                                        "close COM1", "open COM1", "baud COM1 4000",  // MC18/MC20
                                        "close COM1", "open COM1", "baud COM1 4000",  // COM1 again
                                        "close COM1", "open COM1", "baud COM1 4800",  // MC24
                                        "close COM1", "open COM2", "baud COM2 4800"));  // COM2
  EXPECT_FALSE(fs::exists(ConfIni()));
}

TEST_F(ToolboxDlg, MissingPortShowsTheBoxAndLeavesAClosedPort) {
  Start();
  setenv("FUNKWART_COM2", (dir_ / "no-such-device").c_str(), 1);
  windows_.ClearLog();
  Select(IDC_PORT, 1);
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_THAT(Errors()[0], ::testing::StartsWith("Error: Kann ComPort nicht öffnen!"));
  ASSERT_NE(dlg_->Port(), nullptr);
  EXPECT_FALSE(dlg_->Port()->IsOpen());
  EXPECT_EQ(devices_.log.back(), "fail COM2 not found");
}

TEST_F(ToolboxDlg, AMissingPortIsToldOnceAndStaysInTheStatusLine) {
  const std::string missing = (dir_ / "no-such-device").string();
  setenv("FUNKWART_COM1", missing.c_str(), 1);
  Start();
  // The selection's box only: the provisional COM1 of the start tells nothing.
  EXPECT_EQ(Errors().size(), 1u);
  EXPECT_FALSE(dlg_->Port()->IsOpen());
  EXPECT_EQ(Status(), "COM1: Gerät fehlt.");
  EXPECT_THAT(Detail(), ::testing::HasSubstr(missing));

  // The same failure again goes to the status line only.
  Select(IDC_TYPE, 2);
  EXPECT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Status(), "COM1: Gerät fehlt.");

  // A transfer tries the port once more and, failing, opens no file dialog.
  windows_.QueueSaveAnswer((dir_ / "files" / "x.m22").string());
  ClickTransfer(IDC_RECEIVE, 0);
  EXPECT_EQ(Errors().size(), 2u);
  EXPECT_EQ(windows_.PendingUserActions(), 0u);
  for (const auto& e : windows_.Log()) EXPECT_NE(e.kind, platform::FakeEvent::Kind::SaveDialog);
  EXPECT_EQ(Status(), "COM1: Gerät fehlt.");

  // Someone who uses COM2 hears nothing of a missing COM1.
  SetUpFresh();
  windows_.ClearLog();
  StoreConf("13");
  setenv("FUNKWART_COM1", missing.c_str(), 1);
  Start();
  EXPECT_THAT(Errors(), IsEmpty());
  EXPECT_EQ(Status(), "Funkwart Software.");
  EXPECT_TRUE(dlg_->Port()->IsOpen());
}

// The remembered port that fails at start is told over the window, never by
// a box alone on the desktop before it.
TEST_F(ToolboxDlg, AStartFailureIsToldOnceTheWindowIsShown) {
  setenv("FUNKWART_COM1", (dir_ / "no-such-device").c_str(), 1);
  Start();
  std::vector<std::string> order;
  for (const auto& e : windows_.Log()) {
    if (e.kind == platform::FakeEvent::Kind::Shown) order.push_back("shown");
    if (e.kind == platform::FakeEvent::Kind::Box) order.push_back(e.caption);
  }
  EXPECT_THAT(order, ElementsAre("shown", "Error"));
  EXPECT_THAT(windows_.Faults(), IsEmpty());
  EXPECT_EQ(Status(), "COM1: Gerät fehlt.");
}

// An adapter pulled and plugged in again comes back behind the same stable
// path (/dev/serial/by-id): the next transfer reopens it by itself.
TEST_F(ToolboxDlg, AReplugBehindTheSamePathIsReopenedByTheNextTransfer) {
  sim::Options o;
  o.paced = false;
  o.link_path = (dir_ / "usb-adapter-if00-port0").string();
  sim1_ = sim::Simulator::Create(o);
  ASSERT_TRUE(sim1_);
  setenv("FUNKWART_COM1", o.link_path.c_str(), 1);
  Start();
  ASSERT_TRUE(dlg_->Port()->IsOpen());

  sim1_.reset();  // pulled: the line hangs up
  for (int i = 0; i < 40 && !dlg_->Port()->IsDeviceGone(); ++i) {
    dlg_->Port()->WaitForByte(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(dlg_->Port()->IsDeviceGone());
  sim1_ = sim::Simulator::Create(o);  // plugged in again, a new device
  ASSERT_TRUE(sim1_);

  const sim::Bytes image = sim::GenerateImage(258, 5);
  const fs::path file = dir_ / "files" / "back.m18";
  windows_.QueueSaveAnswer(file.string());
  windows_.QueueBoxAnswer(platform::BoxResult::Ok);
  bool started = false;
  windows_.OnProcessEvents([&](platform::FakeWindow& w) {
    if (w.InTransfer() && !started) started = sim1_->StartSend(image);
  });
  ClickTransfer(IDC_RECEIVE, image.size());
  windows_.OnProcessEvents(nullptr);
  EXPECT_EQ(Status(), "Daten gespeichert.");
  EXPECT_EQ(ReadAll(file), image);
  EXPECT_THAT(Errors(), IsEmpty());
}

// The window's own limits, as the user meets them: a minute for the
// transmitter to start, counted down, and Escape ends the wait at once.
TEST_F(ToolboxDlg, ABackupGivesTheTransmitterAMinuteAndEscapeEndsTheWait) {
  shortLimits_ = false;
  Start();
  const fs::path target = dir_ / "files" / "m.m18";
  windows_.QueueSaveAnswer(target.string());
  windows_.QueueBoxAnswer(platform::BoxResult::Ok);
  windows_.CancelTransferAfter(0);  // Escape at the window's first turn
  windows_.ClearLog();
  ClickTransfer(IDC_RECEIVE, 258);
  windows_.NoCancel();
  // Ended by Escape, not by the limit: that would say "…: keine Daten."
  EXPECT_THAT(windows_.TextsOf(IDC_STATUS),
              ElementsAre("Übertragung vom Sender starten.",
                          ::testing::MatchesRegex("Warte auf Sender: (60|59) s, Esc stoppt\\."),
                          "Nicht gespeichert: Abbruch."));
  EXPECT_FALSE(fs::exists(target));
}

// An adapter whose chip the table knows cannot do 4000 baud: an old FTDI
// SIO, here on a simulated transmitter of its own (a pseudo-terminal cares
// for no speed, so what reaches the file shows whether the transfer ran).
class UnfitAdapter : public ToolboxDlg {
 protected:
  void SetUp() override {
    ToolboxDlg::SetUp();
    sim3_ = sim::Simulator::Create({});
    ASSERT_TRUE(sim3_);
    platform::PortInfo sio{sim3_->SlavePath(), kLabel, "usb-FTDI_USB_Serial-if00-port0", true};
    sio.chip.usbVendor = 0x0403;
    sio.chip.usbProduct = 0x8372;
    sio.chip.driver = "ftdi_sio";
    isolated_.SetListed({sio});
  }
  void TearDown() override {
    ToolboxDlg::TearDown();
    sim3_.reset();
  }

  void ChooseAdapter(int type) {
    if (Wnd().ListGetCurSel(IDC_TYPE) != type) Select(IDC_TYPE, type);
    for (int i = 0; i < Wnd().ListCount(IDC_PORT); ++i) {
      if (Wnd().ListText(IDC_PORT, i) == kLabel) Select(IDC_PORT, i);
    }
    ASSERT_EQ(Wnd().ListText(IDC_PORT, Wnd().ListGetCurSel(IDC_PORT)), kLabel);
    ASSERT_TRUE(dlg_->Port()->IsOpen());
  }

  // A backup into `target` with the boxes answered as given; the adapter's
  // transmitter sends `image` once the line is listened to.
  void Backup(const fs::path& target, std::vector<platform::BoxResult> answers,
              const sim::Bytes& image) {
    windows_.QueueSaveAnswer(target.string());
    for (const auto a : answers) windows_.QueueBoxAnswer(a);
    bool started = image.empty();
    windows_.OnProcessEvents([&](platform::FakeWindow&) {
      if (!started) started = sim3_->StartSend(image);
    });
    windows_.ClearLog();
    ClickTransfer(IDC_RECEIVE, image.size());
    windows_.OnProcessEvents(nullptr);
    if (!image.empty()) sim3_->WaitSendDone(5s);
  }

  std::vector<platform::FakeEvent> Boxes() const {
    std::vector<platform::FakeEvent> boxes;
    for (const auto& e : windows_.Log()) {
      if (e.kind == platform::FakeEvent::Kind::Box) boxes.push_back(e);
    }
    return boxes;
  }

  static constexpr const char* kLabel = "ttyUSB7 \xE2\x80\x93 USB Serial";
  std::unique_ptr<sim::Simulator> sim3_;
};

TEST_F(UnfitAdapter, TheListsTooltipNamesTheChipAndWhatItDoesAtEachLine) {
  Start();
  ChooseAdapter(0);
  const std::string tip = Wnd().ItemToolTip(IDC_PORT);
  EXPECT_THAT(tip, ::testing::HasSubstr("Chip: FTDI SIO"));
  EXPECT_THAT(tip, ::testing::HasSubstr(
                       "MC18, MC18/MC20 (4000 Baud, 8E2): ungeeignet: läuft mit 9600 statt 4000"));
  EXPECT_THAT(tip, ::testing::HasSubstr("MC22, MC24 (4800 Baud, 8E2): geeignet"));
  // COM1 names no chip: no tooltip.
  Select(IDC_PORT, 0);
  EXPECT_EQ(Wnd().ItemToolTip(IDC_PORT), "");
}

TEST_F(UnfitAdapter, ABackupAtATypeItCannotCarryAsksFirstWithCancelTheDefault) {
  Start();
  ChooseAdapter(0);
  const fs::path target = dir_ / "files" / "sio.m18";

  // Cancel: no file, no confirmation asked for, nothing heard on the line.
  Backup(target, {platform::BoxResult::Cancel}, {});
  std::vector<platform::FakeEvent> boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].box, platform::BoxKind::Warning);
  EXPECT_THAT(boxes[0].text, ::testing::HasSubstr("FTDI SIO"));
  EXPECT_THAT(boxes[0].text, ::testing::HasSubstr("läuft mit 9600 statt 4000 Baud"));
  EXPECT_EQ(Status(), transfer::text::kAborted);
  EXPECT_FALSE(fs::exists(target));

  // OK: the backup runs as any other and saves what came.
  const sim::Bytes image = sim::GenerateImage(258, 7);
  Backup(target, {platform::BoxResult::Ok, platform::BoxResult::Ok, platform::BoxResult::Ok},
         image);
  EXPECT_EQ(Status(), transfer::text::kSaved);
  EXPECT_EQ(ReadAll(target), image);

  // The MC22's 4800 baud it does: no question.
  ChooseAdapter(2);
  const sim::Bytes mc22 = sim::GenerateImage(1024, 22);
  Backup(dir_ / "files" / "sio.m22", {platform::BoxResult::Ok, platform::BoxResult::Ok}, mc22);
  EXPECT_EQ(Status(), transfer::text::kSaved);
  boxes = Boxes();
  EXPECT_TRUE(std::none_of(boxes.begin(), boxes.end(), [](const platform::FakeEvent& e) {
    return e.box == platform::BoxKind::Warning;
  }));
}

TEST_F(UnfitAdapter, AFailedBackupNamesTheAdaptersFault) {
  Start();
  ChooseAdapter(0);
  // The user goes on; the transmitter never answers (at 9600 baud it would
  // hear nothing it understands).
  Backup(dir_ / "files" / "none.m18", {platform::BoxResult::Ok, platform::BoxResult::Ok}, {});
  EXPECT_THAT(Status(), ::testing::StartsWith("Nicht gespeichert"));
  EXPECT_THAT(Detail(), ::testing::HasSubstr(
                            "Adapter (FTDI SIO) kann diese Leitung nicht: läuft mit 9600 statt"));
  // Its record names the chip and what it means for the MC18's line.
  const std::vector<transfer::LogRecord> records = transfer::TransferLog(HistoryFolder()).Read();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].port.chip, "FTDI SIO");
  EXPECT_EQ(records[0].port.verdict, "ungeeignet: läuft mit 9600 statt 4000 Baud");
}

// Kabeltest… over the adapter, whose echo comes at the 9600 baud it falls
// back to: the verdict's long form names the chip's fault, and the record
// the verdict for the type tested; at the MC22's 4800 it does, and passes.
TEST_F(UnfitAdapter, ACableTestAtTheRateItFallsBackToNamesTheAdaptersFault) {
  Start();
  ChooseAdapter(0);
  sim3_->SetEcho(9600u);
  const auto cableTest = [&] {
    windows_.QueueBoxAnswer(platform::BoxResult::Ok);  // the cable is bridged
    Watchdog watchdog(TransferBound(1024, 3600, 5s), "the cable test");
    session_->Send({Message::Command, IDM_CABLETEST, Notify::Clicked});
  };
  cableTest();
  EXPECT_THAT(Status(), ::testing::StartsWith("Takt "));
  EXPECT_THAT(Detail(), ::testing::HasSubstr("Der Adapter (FTDI SIO) kann diese Leitung nicht: "
                                             "läuft mit 9600 statt 4000 Baud."));
  ChooseAdapter(2);
  sim3_->SetEcho(0u);
  cableTest();
  EXPECT_THAT(Status(), ::testing::StartsWith("Kabel in Ordnung"));
  EXPECT_THAT(Detail(), ::testing::Not(::testing::HasSubstr("FTDI SIO")));

  const std::vector<transfer::LogRecord> records = transfer::TransferLog(HistoryFolder()).Read();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, transfer::RecordKind::CableTest);
  EXPECT_EQ(records[0].port.chip, "FTDI SIO");
  EXPECT_EQ(records[0].port.verdict, "ungeeignet: läuft mit 9600 statt 4000 Baud");
  EXPECT_EQ(records[1].port.verdict, "geeignet");
}

TEST_F(ToolboxDlg, HelpShowsTheBox) {
  Start();
  session_->Send({Message::Command, ID_HELP, Notify::None});
  EXPECT_THAT(windows_.DescribedLog(), ::testing::Contains("help"));
  EXPECT_FALSE(session_->Ended());
}

}  // namespace
}  // namespace fw::testing

namespace fw::testing {
namespace {

// Adapters that cannot do 4000 or 4800 exactly round them; within what a
// UART takes (about 2 %) that is no reason to worry the user.
TEST(ToolboxDlgSpeed, OnlyASpeedOffByMoreThanAUartTakesIsShown) {
  struct Case {
    std::uint32_t actual;
    const char* status;
  } const cases[] = {
      {4000, "Funkwart Software."},
      {4008, "Funkwart Software."},
      {3920, "Funkwart Software."},
      {4100, "Achtung: 4100 statt 4000 Baud."},
      {3800, "Achtung: 3800 statt 4000 Baud."},
  };
  const TempDir temp("funkwart-speed");
  const fs::path& dir = temp.Path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actual);
    platform::FakeWindowSystem windows;
    platform::FakeSerialDeviceOpener devices;
    auto com1 = std::make_shared<platform::FakeSerialDevice>();
    com1->SetActualBaud(c.actual);
    devices.Add("COM1", com1, "/dev/ttyUSB0");
    app::CToolboxDlg dlg(app::DialogContext{windows, devices, (dir / "funkwart").string()});
    platform::FakeDialogSession session(windows, res::MainDialogTemplate(), dlg);
    AwaitPortList(session);
    EXPECT_EQ(session.Window().ItemText(IDC_STATUS), c.status);
    if (c.actual == 4100) {
      EXPECT_THAT(session.Window().ItemToolTip(IDC_STATUS),
                  ::testing::HasSubstr("ComPort läuft mit 4100 statt 4000 Baud"));
    }
  }
}

}  // namespace
}  // namespace fw::testing

namespace fw::testing {
namespace {

// The error box of a port that cannot be opened has no owner, so the user
// can still reach the window while it shows. This window system lets the
// test act inside that box.
class WindowsWithInputDuringErrorBox : public platform::FakeWindowSystem {
 public:
  void ErrorBox(std::string_view text, std::string_view caption) override {
    platform::FakeWindowSystem::ErrorBox(text, caption);
    if (auto act = std::exchange(duringNextBox, nullptr)) act();
  }
  std::function<void()> duringNextBox;
};

TEST(ToolboxDlgReentry, InputDuringAPortsErrorBoxFindsTheNewPortInPlace) {
  const TempDir temp("funkwart-reentry");
  const fs::path& dir = temp.Path();
  auto sim = sim::Simulator::Create({});
  ASSERT_TRUE(sim);
  setenv("FUNKWART_COM1", sim->SlavePath().c_str(), 1);
  setenv("FUNKWART_COM2", (dir / "missing").c_str(), 1);
  WindowsWithInputDuringErrorBox windows;
  IsolatedDevices isolated;
  RecordingDevices devices(isolated);
  {
    app::CToolboxDlg dlg(app::DialogContext{windows, devices, (dir / "funkwart").string()});
    platform::FakeDialogSession session(windows, res::MainDialogTemplate(), dlg);
    AwaitPortList(session);
    auto& w = session.Window();
    windows.duringNextBox = [&] {
      // The box comes once the new object is in place.
      ASSERT_NE(dlg.Port(), nullptr);
      EXPECT_FALSE(dlg.Port()->IsOpen());
      w.ListSetCurSel(IDC_TYPE, 2);
      session.Send({platform::Message::Command, IDC_TYPE, platform::Notify::SelChange});
      session.Send({platform::Message::Command, IDC_RECEIVE, platform::Notify::Clicked});
      session.Send({platform::Message::Command, IDC_SEND, platform::Notify::Clicked});
    };
    devices.log.clear();
    windows.ClearLog();
    w.ListSetCurSel(IDC_PORT, 1);
    session.Send({platform::Message::Command, IDC_PORT, platform::Notify::SelChange});

    // The type change replaced the port at once; each click tried the port
    // once more and, failing, started nothing.
    EXPECT_THAT(devices.log, ElementsAre("close COM1", "fail COM2 not found", "fail COM2 not found",
                                         "fail COM2 not found", "fail COM2 not found"));
    for (const auto& e : windows.Log()) {
      EXPECT_NE(e.kind, platform::FakeEvent::Kind::SaveDialog);
      EXPECT_NE(e.kind, platform::FakeEvent::Kind::OpenDialog);
    }
    EXPECT_EQ(w.ListEntries(IDC_SCOPE), (std::vector<std::string>{"ein Modell speichern"}));
    ASSERT_NE(dlg.Port(), nullptr);
    EXPECT_FALSE(dlg.Port()->IsOpen());
  }
  setenv("FUNKWART_COM1", "/nonexistent/funkwart-com1", 1);
  setenv("FUNKWART_COM2", "/nonexistent/funkwart-com2", 1);
}

}  // namespace
}  // namespace fw::testing

namespace fw::testing {
namespace {

using platform::BoxResult;
using platform::FakeSerialDevice;
using platform::WriterWake;
using namespace std::chrono_literals;

// The window on a fake COM1, for what a pseudo-terminal cannot show: line
// errors, how the device's drain ends, a worker thread that was not created.
class ToolboxDlgOnFake : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "files");
    devices_.Add("COM1", com1_, "/dev/fake-com1");
    dlg_ = std::make_unique<app::CToolboxDlg>(
        app::DialogContext{windows_, devices_, (dir_ / "funkwart").string()});
    dlg_->SetTransferLimits(ShortTransferLimits());
    session_ =
        std::make_unique<platform::FakeDialogSession>(windows_, res::MainDialogTemplate(), *dlg_);
    AwaitPortList(*session_);
  }

  void TearDown() override {
    session_.reset();
    dlg_.reset();
    EXPECT_THAT(com1_->Violations(), IsEmpty());
    EXPECT_THAT(windows_.Faults(), IsEmpty());
  }

  platform::FakeWindow& Wnd() { return session_->Window(); }
  std::string Status() { return Wnd().ItemText(IDC_STATUS); }
  std::string Detail() { return Wnd().ItemToolTip(IDC_STATUS); }
  void Click(int id) {
    session_->Send({platform::Message::Command, id, platform::Notify::Clicked});
  }
  void ClickTransfer(int id, std::size_t bytes) {
    fw::testing::ClickTransfer(*session_, id, bytes);
  }
  // A type change opens the port anew, even for the type already selected.
  void ReopenWithType(int type) {
    Wnd().ListSetCurSel(IDC_TYPE, type);
    session_->Send({platform::Message::Command, IDC_TYPE, platform::Notify::SelChange});
  }
  // True once the transfer has handed the window a progress position of `pos`.
  bool ProgressReached(int pos) const {
    for (const auto& e : windows_.Log()) {
      if (e.kind == platform::FakeEvent::Kind::ProgressPos && e.low == pos) return true;
    }
    return false;
  }

  const TempDir temp_{"funkwart-fake"};
  const fs::path dir_ = temp_.Path();
  platform::FakeWindowSystem windows_;
  platform::FakeSerialDeviceOpener devices_;
  std::shared_ptr<FakeSerialDevice> com1_ = std::make_shared<FakeSerialDevice>();
  std::unique_ptr<app::CToolboxDlg> dlg_;
  std::unique_ptr<platform::FakeDialogSession> session_;
};

// A garbled or lost byte still counts as a byte, so only the device's error
// counters can tell that a complete-looking image is not the transmitter's.
// The driver did not take a setting: the box and the status line's long
// form say what the listed chip is known not to do.
TEST_F(ToolboxDlgOnFake, ARefusedSettingNamesTheChipsKnownFault) {
  platform::PortInfo uart{"/dev/fake-mini", "ttyAMA9 \xE2\x80\x93 Mini-UART", "ttyAMA9", false};
  uart.chip.driver = "bcm2835-aux-uart";
  devices_.SetPorts({uart});
  devices_.AddError("/dev/fake-mini", platform::DeviceError::SettingsRefused, "/dev/fake-mini");
  // Plugged in while the window runs.
  ASSERT_EQ(devices_.NotifyPortsChanged(), 1);
  ASSERT_TRUE(session_->DeliverPosted());
  for (int i = 0; i < Wnd().ListCount(IDC_PORT); ++i) {
    if (Wnd().ListText(IDC_PORT, i) == uart.label) Wnd().ListSetCurSel(IDC_PORT, i);
  }
  session_->Send({platform::Message::Command, IDC_PORT, platform::Notify::SelChange});
  EXPECT_EQ(Status(), "ttyAMA9: Einstellung abgelehnt.");
  EXPECT_THAT(Detail(), ::testing::HasSubstr(
                            "(BCM2835 Mini-UART) kann diese Leitung nicht: keine Parität und keine "
                            "2 Stoppbits"));
  const auto& log = windows_.Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const platform::FakeEvent& e) {
    return e.kind == platform::FakeEvent::Kind::Box && e.box == platform::BoxKind::Error &&
           e.text.find("keine Parität und keine 2 Stoppbits") != std::string::npos;
  }));
}

TEST_F(ToolboxDlgOnFake, LineErrorsDuringABackupKeepTheOldFile) {
  using platform::kLineErrorBreak;
  using platform::kLineErrorFrame;
  using platform::kLineErrorOverrun;
  using platform::kLineErrorParity;
  enum class When { BeforeTheClick, WhileTheImageArrives, AfterTheLastByte };
  struct Case {
    const char* what;
    std::uint32_t errors;
    When when;
    bool counted;
    const char* status;
  };
  constexpr When kDuring = When::WhileTheImageArrives;
  constexpr const char* kSaved = "Daten gespeichert.";
  const Case cases[] = {
      {"parity", kLineErrorParity, kDuring, true, "Nicht gespeichert: Paritätsfehler."},
      {"frame", kLineErrorFrame, kDuring, true, "Nicht gespeichert: Rahmenfehler."},
      {"overrun", kLineErrorOverrun, kDuring, true, "Nicht gespeichert: Datenverlust."},
      {"break", kLineErrorBreak, kDuring, true, "Nicht gespeichert: Unterbrechung."},
      {"all four", kLineErrorParity | kLineErrorFrame | kLineErrorOverrun | kLineErrorBreak,
       kDuring, true, "Nicht gespeichert: Paritätsfehler."},
      {"all but parity", kLineErrorFrame | kLineErrorOverrun | kLineErrorBreak, kDuring, true,
       "Nicht gespeichert: Rahmenfehler."},
      {"break and overrun", kLineErrorBreak | kLineErrorOverrun, kDuring, true,
       "Nicht gespeichert: Datenverlust."},
      {"counted just after the last byte", kLineErrorParity, When::AfterTheLastByte, true,
       "Nicht gespeichert: Paritätsfehler."},
      {"before the user confirmed", kLineErrorParity | kLineErrorBreak, When::BeforeTheClick, true,
       kSaved},
      {"a device that counts none", kLineErrorParity, kDuring, false, kSaved},
  };
  // The tooltip's name of each kind.
  const std::pair<std::uint32_t, std::string> names[] = {
      {kLineErrorParity, "Paritätsfehler"},
      {kLineErrorFrame, "Rahmenfehler"},
      {kLineErrorOverrun, "Überlauf, Bytes verloren"},
      {kLineErrorBreak, "Leitungsunterbrechung (Break)"},
  };
  const sim::Bytes image = sim::GenerateImage(258, 4);  // MC18 [7], one model
  const sim::Bytes old = {1, 2, 3};
  const std::size_t half = image.size() / 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    com1_->SetLineErrorsCounted(c.counted);
    const fs::path target = dir_ / "files" / "m.m18";
    WriteAll(target, old);
    if (c.when == When::BeforeTheClick) com1_->RaiseLineErrors(c.errors);

    // The backup throws away what came before it, so the image is fed only
    // once the transfer runs: half, then the rest at the next chance.
    // After the last byte: at the second look that finds it taken, which is
    // surely while the backup listens for more.
    std::size_t fed = 0;
    int sawAllTaken = 0;
    bool raised = false;
    windows_.OnProcessEvents([&](platform::FakeWindow& w) {
      if (!w.InTransfer()) return;
      if (fed == 0) {
        com1_->Feed(sim::Bytes(image.begin(), image.begin() + static_cast<long>(half)));
        fed = half;
        if (c.when == When::WhileTheImageArrives) com1_->RaiseLineErrors(c.errors);
      } else if (fed < image.size()) {
        com1_->Feed(sim::Bytes(image.begin() + static_cast<long>(half), image.end()));
        fed = image.size();
      } else if (c.when == When::AfterTheLastByte && !raised &&
                 ProgressReached(static_cast<int>(image.size())) && ++sawAllTaken == 2) {
        com1_->RaiseLineErrors(c.errors);
        raised = true;
      }
    });
    windows_.ClearLog();
    windows_.QueueSaveAnswer(target.string());
    windows_.QueueBoxAnswer(BoxResult::Ok);  // the transmitter is ready
    ClickTransfer(IDC_RECEIVE, image.size());
    windows_.OnProcessEvents(nullptr);

    ASSERT_EQ(fed, image.size()) << "the transfer ended before the image was fed";
    EXPECT_EQ(raised, c.when == When::AfterTheLastByte);
    EXPECT_EQ(Status(), c.status);
    EXPECT_THAT(FilesIn(dir_ / "files"), ElementsAre("m.m18"));  // no partial file beside it
    if (std::string(c.status) == kSaved) {
      EXPECT_EQ(ReadAll(target), image);
      EXPECT_EQ(Detail(), "");
      continue;
    }
    EXPECT_EQ(ReadAll(target), old);
    const std::string detail = Detail();
    EXPECT_THAT(detail, ::testing::HasSubstr("258 Bytes kamen"));
    for (const auto& [bit, name] : names) {
      EXPECT_EQ(detail.find(name) != std::string::npos, (c.errors & bit) != 0)
          << name << " in: " << detail;
    }
  }
}

// A 258-byte file with MC18 [7] selected is a backup of that type: no size
// question comes between the file dialog and the confirmation.
class ToolboxDlgRestoreOnFake : public ToolboxDlgOnFake {
 protected:
  fs::path WriteBackup() {
    const fs::path file = dir_ / "files" / "r.m18";
    image_ = sim::GenerateImage(258, 8);
    WriteAll(file, image_);
    return file;
  }
  // `check`: the answer to the offer to check a restore that ended well.
  void RunRestore(const fs::path& file, std::optional<BoxResult> check = std::nullopt) {
    windows_.ClearLog();
    windows_.QueueOpenAnswer(file.string());
    windows_.QueueBoxAnswer(BoxResult::Ok);  // the transmitter is in receive mode
    if (check) windows_.QueueBoxAnswer(*check);
    ClickTransfer(IDC_SEND, image_.size());
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> boxes;
    for (const auto& d : windows_.DescribedLog()) {
      if (d.rfind("box Warning", 0) == 0) boxes.push_back(d);
    }
    return boxes;
  }
  sim::Bytes image_;
};

// Drains that wait briefly pass through; the long one that ends a restore
// fails, as when the adapter is pulled right after it took the last byte.
class LastDrainFails final : public platform::ForwardingSerialDevice {
 public:
  using ForwardingSerialDevice::ForwardingSerialDevice;
  WriterWake Drain(std::chrono::milliseconds timeout) override {
    if (timeout >= 1s) return WriterWake::Failed;
    return Inner().Drain(timeout);
  }
};

class LastDrainFailsOpener final : public platform::SerialDeviceOpener {
 public:
  explicit LastDrainFailsOpener(platform::SerialDeviceOpener& inner) : m_inner(inner) {}
  platform::OpenResult Open(std::string_view name) override {
    platform::OpenResult r = m_inner.Open(name);
    if (r.device) r.device = std::make_unique<LastDrainFails>(std::move(r.device));
    return r;
  }
  std::string PathFor(std::string_view name) const override { return m_inner.PathFor(name); }

 private:
  platform::SerialDeviceOpener& m_inner;
};

// Every byte is accepted at once; only the device's drain tells whether they
// left. A drain that fails means the device is gone, whenever it happens.
TEST_F(ToolboxDlgRestoreOnFake, TheDrainDecidesHowARestoreEnds) {
  struct Case {
    const char* what;
    WriterWake drain;
    bool onlyTheLast;    // every drain passes but the one after the last byte
    const char* status;  // a regular expression
  };
  const Case cases[] = {
      {"drained", WriterWake::Done, false, "Übertragung beendet\\."},
      {"never drained", WriterWake::Timeout, false, "Sendefehler: [0-9]+/258 Bytes\\."},
      // The first drain comes once the queue is a few bytes ahead.
      {"every drain fails", WriterWake::Failed, false, "Getrennt: [0-9]+ von 258 Bytes\\."},
      {"the last drain fails", WriterWake::Done, true, "Getrennt: 258 von 258 Bytes\\."},
  };
  const fs::path file = WriteBackup();
  LastDrainFailsOpener lastDrainFails(devices_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A port of its own each time: a failed drain marks the port's device gone.
    if (c.onlyTheLast) {
      dlg_->m_pPort.reset();
      dlg_->m_pPort = std::make_unique<serial::CComPort>("COM1", 4000, platform::kTwoStopBits,
                                                         lastDrainFails, serial::OpenFailureSink{});
      ASSERT_TRUE(dlg_->m_pPort->SetThreadsRunning(true));
    } else {
      ReopenWithType(0);
    }
    const std::size_t acceptedBefore = com1_->Accepted().size();
    com1_->SetDrainResult(c.drain);
    const bool sent = c.drain == WriterWake::Done && !c.onlyTheLast;
    RunRestore(file, sent ? std::optional(BoxResult::Cancel) : std::nullopt);
    EXPECT_THAT(Warnings(), IsEmpty());
    EXPECT_THAT(Status(), ::testing::MatchesRegex(c.status));
    const sim::Bytes all = com1_->Accepted();
    const sim::Bytes accepted(all.begin() + static_cast<long>(acceptedBefore), all.end());
    ASSERT_LE(accepted.size(), image_.size());
    EXPECT_TRUE(std::equal(accepted.begin(), accepted.end(), image_.begin()));
    if (c.drain == WriterWake::Done && !c.onlyTheLast) {
      EXPECT_EQ(accepted.size(), image_.size());
    } else {
      // The count in the status is what the device took.
      const std::string status = Status();
      const auto digits = status.find_first_of("0123456789");
      ASSERT_NE(digits, std::string::npos);
      EXPECT_EQ(std::stoul(status.substr(digits)), accepted.size());
    }
  }
}

// Without a writer nothing ever leaves the queue. The restore must notice on
// its own; the user should not have to find out that Escape ends it.
TEST_F(ToolboxDlgRestoreOnFake, RestoreWithoutAWriterThreadEndsByItself) {
  auto spare = std::make_shared<FakeSerialDevice>();
  devices_.Add("COM9", spare, "/dev/fake-com9");
  auto port = std::make_unique<serial::CComPort>("COM9", 4000, platform::kTwoStopBits, devices_,
                                                 serial::OpenFailureSink{});
  ASSERT_TRUE(port->IsOpen());
  port->SetTestHooks(
      [](serial::Worker who, std::function<void()> body) -> std::optional<std::thread> {
        if (who == serial::Worker::Writer) return std::nullopt;
        return std::thread(std::move(body));
      },
      {});
  EXPECT_FALSE(port->SetThreadsRunning(true));  // the reader alone runs
  dlg_->m_pPort = std::move(port);
  windows_.NoCancel();

  const fs::path file = WriteBackup();
  // Escape only as a last resort, once the restore should have ended, so
  // that one that waits for the user fails here with its status; one that
  // ignores Escape as well is ended by the click's watchdog.
  constexpr auto kEndsWithin = 10s;
  const auto t0 = std::chrono::steady_clock::now();
  bool escaped = false;
  windows_.OnProcessEvents([&](platform::FakeWindow& w) {
    if (!escaped && w.InTransfer() && std::chrono::steady_clock::now() - t0 > kEndsWithin) {
      escaped = true;
      w.RequestCancel();
    }
  });
  RunRestore(file);
  const auto took = std::chrono::steady_clock::now() - t0;
  windows_.OnProcessEvents(nullptr);

  EXPECT_FALSE(escaped);
  EXPECT_EQ(Status(), "Sendefehler: 0/258 Bytes.");
  EXPECT_LT(took, kEndsWithin);
  EXPECT_FALSE(Wnd().InTransfer());
  EXPECT_THAT(spare->Writes(), IsEmpty());
  dlg_->m_pPort.reset();
  EXPECT_THAT(spare->Violations(), IsEmpty());
  EXPECT_FALSE(spare->GetStats().held);
}

}  // namespace
}  // namespace fw::testing
