// The main window's start, selection routine and ways to end, with the fake
// window system and the real ports on simulated transmitters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/FakeSerialDevice.h"
#include "support/AppHarness.h"

namespace fw::testing {
namespace {

using platform::Message;
using platform::Notify;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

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

TEST_F(ToolboxDlg, MissingCom1AtStartIsReportedTwice) {
  setenv("FUNKWART_COM1", (dir_ / "no-such-device").c_str(), 1);
  Start();
  EXPECT_EQ(Errors().size(), 2u);
  EXPECT_FALSE(dlg_->Port()->IsOpen());
  EXPECT_EQ(Status(), "Funkwart Software.");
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

// An adapter that cannot do 4000 or 4800 exactly and rounds them.
TEST(ToolboxDlgSpeed, RoundedLineSpeedIsShownInTheStatusLine) {
  platform::FakeWindowSystem windows;
  platform::FakeSerialDeviceOpener devices;
  auto com1 = std::make_shared<platform::FakeSerialDevice>();
  com1->SetActualBaud(4008);
  devices.Add("COM1", com1, "/dev/ttyUSB0");
  const fs::path dir = fs::temp_directory_path() / ("funkwart-speed-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    app::CToolboxDlg dlg(app::DialogContext{windows, devices, (dir / "funkwart").string()});
    platform::FakeDialogSession session(windows, res::MainDialogTemplate(), dlg);
    EXPECT_EQ(session.Window().ItemText(IDC_STATUS), "Achtung: 4008 statt 4000 Baud.");
    EXPECT_THAT(session.Window().ItemToolTip(IDC_STATUS),
                ::testing::HasSubstr("ComPort läuft mit 4008 statt 4000 Baud"));
    com1->SetActualBaud(4000);
    session.Window().ListSetCurSel(IDC_TYPE, 1);
    session.Send({platform::Message::Command, IDC_TYPE, platform::Notify::SelChange});
    // The empty first exchange, the start's COM1, the status, the selection's
    // COM1; the reopen at a matching speed adds nothing.
    const std::string warn = "Achtung: 4008 statt 4000 Baud.";
    EXPECT_EQ(windows.TextsOf(IDC_STATUS),
              (std::vector<std::string>{"", warn, "Funkwart Software.", warn}));
  }
  fs::remove_all(dir);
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

TEST(ToolboxDlgReentry, InputDuringAPortsErrorBoxIsDeferredOrDropped) {
  const fs::path dir =
      fs::temp_directory_path() / ("funkwart-reentry-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto sim = sim::Simulator::Create({});
  ASSERT_TRUE(sim);
  setenv("FUNKWART_COM1", sim->SlavePath().c_str(), 1);
  setenv("FUNKWART_COM2", (dir / "missing").c_str(), 1);
  WindowsWithInputDuringErrorBox windows;
  RecordingDevices devices(platform::SystemSerialDevices());
  {
    app::CToolboxDlg dlg(app::DialogContext{windows, devices, (dir / "funkwart").string()});
    platform::FakeDialogSession session(windows, res::MainDialogTemplate(), dlg);
    auto& w = session.Window();
    windows.duringNextBox = [&] {
      EXPECT_EQ(dlg.Port(), nullptr);  // the old object is gone, the new one not stored yet
      w.ListSetCurSel(IDC_TYPE, 2);
      session.Send({platform::Message::Command, IDC_TYPE, platform::Notify::SelChange});
      session.Send({platform::Message::Command, IDC_RECEIVE, platform::Notify::Clicked});
      session.Send({platform::Message::Command, IDC_SEND, platform::Notify::Clicked});
    };
    devices.log.clear();
    windows.ClearLog();
    w.ListSetCurSel(IDC_PORT, 1);
    session.Send({platform::Message::Command, IDC_PORT, platform::Notify::SelChange});

    // The type change ran once the first construction had ended; the clicks
    // found no port object and started nothing.
    EXPECT_THAT(devices.log,
                ElementsAre("close COM1", "fail COM2 not found", "fail COM2 not found"));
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
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fw::testing
