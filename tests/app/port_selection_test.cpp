// The port list: what it offers, what it chooses at start from conf.ini and
// the devices present, what it remembers, and how it follows devices that
// come and go. Devices come from a fake list, never from the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/fake/FakeSerialDevice.h"
#include "support/AppHarness.h"
#include "support/HeldListing.h"

namespace fw::testing {
namespace {

using platform::Message;
using platform::Notify;
using platform::PortInfo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The first three fields are name, label and identity. The name is what gets opened, the label is
// what the list shows, and the identity is what conf.ini stores and what recognises an adapter
// under a new name.
const PortInfo kFtdi{"/dev/ttyUSB0", "ttyUSB0 \xE2\x80\x93 FT232R USB UART",
                     "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0", true, false};
const PortInfo kCp210x{"/dev/ttyUSB1", "ttyUSB1 \xE2\x80\x93 CP2102 USB to UART Bridge",
                       "usb-Silicon_Labs_CP2102_0001-if00-port0", true, false};
const PortInfo kAcm{"/dev/ttyACM0", "ttyACM0 \xE2\x80\x93 Modem", "usb-Maker_Modem-if00", true,
                    true};

class PortSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    opener_.Add("COM2", std::make_shared<platform::FakeSerialDevice>(), "/nonexistent/funkwart-com2");
  }
  void TearDown() override {
    Finish();
    temp_.Empty();
  }

  void Com1(bool opens) {
    if (opens) {
      opener_.Add("COM1", std::make_shared<platform::FakeSerialDevice>(), "/nonexistent/funkwart-com1");
    } else {
      opener_.AddError("COM1", platform::DeviceError::NotFound, "/nonexistent/funkwart-com1");
    }
  }
  void StoreConf(const std::string& bytes) {
    std::ofstream(dir_ / "conf.ini", std::ios::binary) << bytes;
  }
  std::string StoredConf() const {
    std::ifstream in(dir_ / "conf.ini", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Plugs a device in (a fresh fake behind it); the window hears of it only
  // through Deliver.
  std::shared_ptr<platform::FakeSerialDevice> Plug(const PortInfo& info) {
    // Plugging the same name in again replaces the fake in devices_, so Held and Unplug then speak
    // of the new one.
    auto device = std::make_shared<platform::FakeSerialDevice>();
    opener_.Add(info.name, device, info.name);
    plugged_.push_back(info);
    opener_.SetPorts(plugged_);
    devices_[info.name] = device;
    return device;
  }
  void Unplug(const PortInfo& info) {
    // The adapter must have been plugged in under this name before; otherwise the map yields a
    // null pointer here.
    devices_[info.name]->HangUp();
    std::erase_if(plugged_, [&](const PortInfo& p) { return p.identity == info.identity; });
    opener_.SetPorts(plugged_);
  }
  // The watch reports, and the window's loop delivers what it posted.
  void Deliver() {
    // Expects exactly one watch to hear of the change. Needs a running session, since the posted
    // message is delivered through it.
    EXPECT_EQ(opener_.NotifyPortsChanged(), 1);
    EXPECT_TRUE(session_->DeliverPosted());
  }

  void Start() {
    StartWhileListing();
    AwaitPortList(*session_);
  }
  // The window is up; its devices are still being read.
  void StartWhileListing() {
    dlg_ = std::make_unique<app::CToolboxDlg>(
        app::DialogContext{windows_, listing_, (dir_ / "funkwart").string()});
    dlg_->SetTransferLimits(ShortTransferLimits());
    session_ =
        std::make_unique<platform::FakeDialogSession>(windows_, res::MainDialogTemplate(), *dlg_);
  }
  // Lets the listing go on after `delay`, from another thread, while the
  // window's thread may be waiting for it.
  void ReleaseListingAfter(std::chrono::milliseconds delay) {
    releaser_ = std::jthread([this, delay] {
      std::this_thread::sleep_for(delay);
      listing_.Release();
    });
  }
  std::size_t LogIndexOf(platform::FakeEvent::Kind kind) const {
    const auto& log = windows_.Log();
    const auto it = std::find_if(log.begin(), log.end(), [&](const auto& e) {
      return e.kind == kind &&
             (kind != platform::FakeEvent::Kind::Box || e.box == platform::BoxKind::Error);
    });
    return static_cast<std::size_t>(it - log.begin());
  }
  void Finish() {
    listing_.Release();
    releaser_ = {};
    if (!session_) return;
    window_ = &session_->Window();
    session_->Finish();
    session_.reset();
    dlg_.reset();
  }
  void Select(int id, int index) {
    session_->Window().ListSetCurSel(id, index);
    session_->Send({Message::Command, id, Notify::SelChange});
  }
  void SelectText(int id, const std::string& text) {
    const auto entries = Wnd().ListEntries(id);
    const auto it = std::find(entries.begin(), entries.end(), text);
    ASSERT_NE(it, entries.end()) << text;
    Select(id, static_cast<int>(it - entries.begin()));
  }
  platform::FakeWindow& Wnd() { return session_->Window(); }
  std::string Selected() {
    const int sel = Wnd().ListGetCurSel(IDC_PORT);
    return sel < 0 ? "" : Wnd().ListText(IDC_PORT, sel);
  }
  std::string Status() { return Wnd().ItemText(IDC_STATUS); }
  std::string Detail() { return Wnd().ItemToolTip(IDC_STATUS); }
  std::size_t Errors() const {
    return static_cast<std::size_t>(
        std::count_if(windows_.Log().begin(), windows_.Log().end(), [](const auto& e) {
          return e.kind == platform::FakeEvent::Kind::Box && e.box == platform::BoxKind::Error;
        }));
  }
  bool Held(const PortInfo& info) { return devices_[info.name]->GetStats().held; }

  const TempDir temp_{"funkwart-portlist"};
  const fs::path dir_ = temp_.Path();
  platform::FakeWindowSystem windows_;
  platform::FakeSerialDeviceOpener opener_;
  HeldListing listing_{opener_};
  std::jthread releaser_;
  std::vector<PortInfo> plugged_;
  std::map<std::string, std::shared_ptr<platform::FakeSerialDevice>> devices_;
  std::unique_ptr<app::CToolboxDlg> dlg_;
  std::unique_ptr<platform::FakeDialogSession> session_;
  platform::FakeWindow* window_ = nullptr;
};

// The closed list shows the start of an entry: an unplugged adapter's state
// comes right after its short name, which the status line keeps using.
TEST(PortChoices, TheStateOfAnUnpluggedAdapterFollowsItsShortName) {
  struct Case {
    std::string label;
    std::string absent;
  } const cases[] = {
      {"ttyUSB0 \xE2\x80\x93 FT232R USB UART", "ttyUSB0 fort \xE2\x80\x93 FT232R USB UART"},
      {"COM5 \xE2\x80\x93 USB Serial Port", "COM5 fort \xE2\x80\x93 USB Serial Port"},
      // A product name with a dash of its own keeps it.
      {"ttyACM0 \xE2\x80\x93 A \xE2\x80\x93 B", "ttyACM0 fort \xE2\x80\x93 A \xE2\x80\x93 B"},
      {"ttyAMA0", "ttyAMA0 fort"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const app::PortChoice listed{"/dev/x", c.label, "usb-x", true, false};
    const app::PortChoice absent = app::AbsentChoice(listed);
    EXPECT_EQ(app::ListText(absent), c.absent);
    EXPECT_FALSE(absent.present);
    EXPECT_EQ(absent.ShortName(), listed.ShortName());
    EXPECT_EQ(app::ListText(app::AbsentChoice(absent)), c.absent) << "marked twice";
  }
}

// Without its list text kept, a missing adapter is named from its identity
// as a user would name it, not by the identity itself.
TEST(PortChoices, AnIdentityAloneGivesAReadableName) {
  struct Case {
    const char* identity;
    const char* name;
  } const cases[] = {
      {"usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0", "FTDI FT232R USB UART"},
      {"usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0",
       "Silicon Labs CP2102 USB to UART Bridge Controller"},
      {"usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0",
       "Prolific Technology Inc. USB-Serial Controller"},  // no serial number
      {"usb-1a86_USB2.0-Serial-if00-port0", "1a86 USB2.0-Serial"},
      {"usb-Maker_Modem-if00", "Maker Modem"},
      {"usb-Pi_Pico_E66", "Pi Pico"},
      // Not udev's USB form: as it is.
      {"pci-0000:00:16.3", "pci-0000:00:16.3"},
      {"USB\\VID_0403&PID_6001\\A10K3XYZ", "USB\\VID_0403&PID_6001\\A10K3XYZ"},
      {"usb-", "usb-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    EXPECT_EQ(app::ReadableAdapterName(c.identity), c.name);
  }
}

TEST_F(PortSelection, StartChoiceFollowsTheSettingsAndTheDevicesPresent) {
  const std::string a = kFtdi.identity;
  const std::string b = kCp210x.identity;
  struct Case {
    const char* name;
    std::optional<std::string> conf;  // nothing: a first start
    bool com1Opens;
    std::vector<PortInfo> plugged;
    std::string selected;
    std::string status;
    std::size_t boxes;
    std::string writtenBack;
  } const cases[] = {
      {"first start, COM1 missing, one adapter",
       std::nullopt,
       false,
       {kFtdi},
       kFtdi.label,
       "COM1 fehlt: ttyUSB0 gewählt.",
       0,
       "00\n" + a + "\n"},
      {"first start, COM1 missing, two adapters",
       std::nullopt,
       false,
       {kFtdi, kCp210x},
       "COM1",
       "COM1: Gerät fehlt.",
       1,
       "00"},
      {"first start, COM1 there",
       std::nullopt,
       true,
       {kFtdi},
       "COM1",
       "Funkwart Software.",
       0,
       "00"},
      {"settings without adapter, COM1 missing",
       "03",
       false,
       {kFtdi},
       "COM1",
       "COM1: Gerät fehlt.",
       1,
       "03"},
      {"COM2 user, COM1 missing", "1", false, {}, "COM2", "Funkwart Software.", 0, "10"},
      {"adapter remembered and present",
       "13\n" + b + "\n",
       true,
       {kFtdi, kCp210x},
       kCp210x.label,
       "Funkwart Software.",
       0,
       "13\n" + b + "\n"},
      {"adapter remembered, absent",
       "13\n" + b + "\n",
       true,
       {kFtdi},
       "COM2",
       "Adapter fehlt, COM2 gewählt.",
       0,
       "13\n" + b + "\n"},
      {"adapter remembered, absent, fallback missing",
       "03\n" + b + "\n",
       false,
       {},
       "COM1",
       "COM1: Gerät fehlt.",
       1,
       "03\n" + b + "\n"},
      {"identity line without its end",
       "13\n" + b,
       true,
       {kCp210x},
       "COM2",
       "Funkwart Software.",
       0,
       "13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    windows_.ClearLog();
    Com1(c.com1Opens);
    plugged_.clear();
    opener_.SetPorts({});
    for (const PortInfo& p : c.plugged) Plug(p);
    if (c.conf) StoreConf(*c.conf);
    Start();
    std::vector<std::string> labels{"COM1", "COM2"};
    for (const PortInfo& p : c.plugged) labels.push_back(p.label);
    std::sort(labels.begin() + 2, labels.end());
    EXPECT_EQ(Wnd().ListEntries(IDC_PORT), labels);
    EXPECT_EQ(Selected(), c.selected);
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(Errors(), c.boxes);
    if (c.status.starts_with("Adapter fehlt")) {
      // Nothing but the identity is kept: a name made of it, not it.
      EXPECT_THAT(Detail(), HasSubstr("\xE2\x80\x9ESilicon Labs CP2102\xE2\x80\x9C"));
      EXPECT_THAT(Detail(), Not(HasSubstr(b)));
    }
    Finish();
    EXPECT_EQ(StoredConf(), c.writtenBack);
  }
}

// The adapter used last and missing at the next start is named by the list
// text the user saw, which the state file keeps beside conf.ini.
TEST_F(PortSelection, AMissingAdapterIsNamedByTheLabelTheUserSawLast) {
  Com1(true);
  Plug(kCp210x);
  StoreConf("13\n" + kCp210x.identity + "\n");
  Start();
  ASSERT_EQ(Selected(), kCp210x.label);
  Finish();
  EXPECT_EQ(StoredConf(), "13\n" + kCp210x.identity + "\n") << "conf.ini as it always was";

  Unplug(kCp210x);
  Start();
  EXPECT_EQ(Selected(), "COM2");
  EXPECT_EQ(Status(), "ttyUSB1 fehlt, COM2 gewählt.");
  EXPECT_EQ(Detail(), "Der zuletzt benutzte Adapter \xE2\x80\x9E" + kCp210x.label +
                          "\xE2\x80\x9C ist nicht angeschlossen. Steckt er, wählt Funkwart ihn "
                          "von selbst.");
  // Back while the window runs: taken as before.
  Plug(kCp210x);
  Deliver();
  EXPECT_EQ(Selected(), kCp210x.label);
  Finish();
  EXPECT_EQ(StoredConf(), "13\n" + kCp210x.identity + "\n");
}

TEST_F(PortSelection, APulledAdapterIsReportedAndTakenBackWhenItReturns) {
  Com1(true);
  Plug(kFtdi);
  StoreConf("02\n" + kFtdi.identity + "\n");
  Start();
  ASSERT_EQ(Selected(), kFtdi.label);
  ASSERT_TRUE(dlg_->Port()->IsOpen());

  Unplug(kFtdi);
  Deliver();
  EXPECT_EQ(Status(), "ttyUSB0 getrennt.");
  EXPECT_THAT(Detail(), HasSubstr("von selbst"));
  EXPECT_EQ(Selected(), "ttyUSB0 fort \xE2\x80\x93 FT232R USB UART");
  EXPECT_THAT(Wnd().ListEntries(IDC_PORT),
              ElementsAre("COM1", "COM2", "ttyUSB0 fort \xE2\x80\x93 FT232R USB UART"));
  EXPECT_FALSE(dlg_->Port()->IsOpen());
  EXPECT_FALSE(Held(kFtdi)) << "the old device must be let go at once";

  // A type change says where the port is; a transfer tries it and stops
  // before the file dialog.
  Select(IDC_TYPE, 3);
  EXPECT_EQ(Status(), "ttyUSB0: nicht angeschlossen.");
  EXPECT_EQ(Errors(), 0u);
  windows_.QueueSaveAnswer((dir_ / "x.m24").string());
  ClickTransfer(*session_, IDC_RECEIVE, 0);
  EXPECT_EQ(Errors(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "x.m24"));
  for (const auto& e : windows_.Log()) EXPECT_NE(e.kind, platform::FakeEvent::Kind::SaveDialog);

  // Back, under another name: the same adapter by its identity.
  PortInfo again = kFtdi;
  again.name = "/dev/ttyUSB1";
  again.label = "ttyUSB1 \xE2\x80\x93 FT232R USB UART";
  Plug(again);
  Deliver();
  EXPECT_EQ(Status(), "ttyUSB1 wieder verbunden.");
  EXPECT_EQ(Selected(), again.label);
  EXPECT_THAT(Wnd().ListEntries(IDC_PORT), ElementsAre("COM1", "COM2", again.label));
  EXPECT_TRUE(dlg_->Port()->IsOpen());
  EXPECT_TRUE(Held(again));
  EXPECT_EQ(dlg_->Port()->DevicePath(), "/dev/ttyUSB1");

  Finish();
  EXPECT_EQ(StoredConf(), "03\n" + kFtdi.identity + "\n");
  EXPECT_EQ(opener_.RunningWatches(), 0);
  EXPECT_EQ(window_->LatePosts(), 0);
}

TEST_F(PortSelection, OtherDevicesComeAndGoWithoutTouchingTheChosenPort) {
  Com1(true);
  Start();
  // Counted after the start, so a later difference would mean that a port was opened because of
  // another device.
  const int opens = opener_.OpenCalls();

  Plug(kCp210x);
  Deliver();
  EXPECT_EQ(Status(), "ttyUSB1 angeschlossen.");
  EXPECT_EQ(Selected(), "COM1");
  EXPECT_EQ(opener_.OpenCalls(), opens);

  // A modem manager that probes new devices is a warning worth giving.
  opener_.SetTroubleSigns({false, true});
  // With the second trouble sign set, the report names ModemManager instead of the plain
  // "angeschlossen".
  Plug(kAcm);
  Deliver();
  EXPECT_EQ(Status(), "ModemManager prüft ttyACM0.");
  EXPECT_THAT(Detail(), HasSubstr("ID_MM_DEVICE_IGNORE"));

  // Gone again at once: something took it, most likely a braille service.
  opener_.SetTroubleSigns({true, false});
  // With the first sign set, a device pulled right after it appeared is reported as such, with
  // brltty in the tooltip.
  Unplug(kAcm);
  Deliver();
  EXPECT_EQ(Status(), "ttyACM0 gleich wieder getrennt.");
  EXPECT_THAT(Detail(), HasSubstr("brltty"));
  EXPECT_EQ(Selected(), "COM1");
  EXPECT_EQ(opener_.OpenCalls(), opens);
  EXPECT_EQ(Errors(), 0u);
}

TEST_F(PortSelection, ChoosingAnotherPortForgetsTheUnpluggedAdapter) {
  Com1(true);
  Plug(kFtdi);
  StoreConf("00\n" + kFtdi.identity + "\n");
  Start();
  Unplug(kFtdi);
  Deliver();
  // Leaving the unplugged adapter's entry removes it from the list and ends the wait for its
  // return.
  SelectText(IDC_PORT, "COM2");
  EXPECT_THAT(Wnd().ListEntries(IDC_PORT), ElementsAre("COM1", "COM2"));
  Plug(kFtdi);
  Deliver();
  EXPECT_EQ(Selected(), "COM2");
  // The same identity now counts as a new device: it is announced but not selected.
  EXPECT_EQ(Status(), "ttyUSB0 angeschlossen.");
  Finish();
  // No identity line is left; 1 stands for COM2.
  EXPECT_EQ(StoredConf(), "10");
}

TEST_F(PortSelection, DeviceChangesWaitUntilATransferHasEnded) {
  Com1(true);
  Start();
  const void* port = dlg_->Port();
  std::vector<std::string> entriesDuring;
  windows_.OnProcessEvents([&](platform::FakeWindow& w) {
    if (!w.InTransfer() || !entriesDuring.empty()) return;
    Plug(kFtdi);
    Deliver();
    entriesDuring = w.ListEntries(IDC_PORT);
    w.RequestCancel();
  });
  windows_.QueueSaveAnswer((dir_ / "x.m18").string());
  ClickTransfer(*session_, IDC_RECEIVE, 258);
  windows_.OnProcessEvents(nullptr);
  EXPECT_THAT(entriesDuring, ElementsAre("COM1", "COM2"));
  EXPECT_THAT(Wnd().ListEntries(IDC_PORT), ElementsAre("COM1", "COM2", kFtdi.label));
  EXPECT_EQ(dlg_->Port(), port);
  // The transfer's end stays in view, the device's news follows in the tooltip.
  EXPECT_EQ(Status(), "Nicht gespeichert: Abbruch.");
  EXPECT_THAT(Detail(), HasSubstr("Übertragung abgebrochen: 0 von 258 Bytes"));
  EXPECT_THAT(Detail(), HasSubstr("ttyUSB0 angeschlossen."));
}

// The check after a restore is a transfer of its own: what it ended with
// stays in view, not the restore's result before it.
TEST_F(PortSelection, DeviceChangesDuringTheCheckOfARestoreKeepTheChecksEnd) {
  Com1(true);
  Start();
  const fs::path file = dir_ / "m.m18";
  WriteAll(file, sim::GenerateImage(258, 2));
  bool plugged = false;
  windows_.OnProcessEvents([&](platform::FakeWindow& w) {
    if (plugged || !w.InTransfer() || w.ItemText(IDC_STATUS).rfind("Warte auf Sender:", 0) != 0) {
      return;
    }
    plugged = true;
    Plug(kFtdi);
    Deliver();
    w.RequestCancel();
  });
  windows_.QueueOpenAnswer(file.string());
  windows_.QueueBoxAnswer(platform::BoxResult::Ok);  // the receiving mode
  windows_.QueueBoxAnswer(platform::BoxResult::Ok);  // the check
  ClickTransfer(*session_, IDC_SEND, 258);
  windows_.OnProcessEvents(nullptr);
  ASSERT_TRUE(plugged) << "the check never waited for the transmitter";
  EXPECT_EQ(Status(), "Nicht geprüft: Abbruch.");
  EXPECT_THAT(Detail(), HasSubstr("empfangen. Nicht verglichen."));
  EXPECT_THAT(Detail(), HasSubstr("ttyUSB0 angeschlossen."));
}

// The list keeps each entry's port, not its text: alike texts, or a text
// that changes, never put another device in the chosen one's place.
TEST_F(PortSelection, TwoAdaptersThatShowAlikeAreToldApart) {
  PortInfo twin = kFtdi;
  twin.name = "/dev/ttyUSB3";
  twin.identity = "usb-FTDI_FT232R_USB_UART_B20K4ABC-if00-port0";
  Com1(true);
  Plug(kFtdi);
  Plug(twin);
  StoreConf("02\n" + twin.identity + "\n");
  Start();
  EXPECT_THAT(Wnd().ListEntries(IDC_PORT), ElementsAre("COM1", "COM2", kFtdi.label, kFtdi.label));
  ASSERT_TRUE(dlg_->Port()->IsOpen());
  EXPECT_EQ(dlg_->Port()->DevicePath(), twin.name);
  EXPECT_TRUE(Held(twin));
  EXPECT_FALSE(Held(kFtdi));

  // Choosing the other one by its place in the list opens that one.
  const int sel = Wnd().ListGetCurSel(IDC_PORT);
  Select(IDC_PORT, sel == 2 ? 3 : 2);
  EXPECT_EQ(dlg_->Port()->DevicePath(), kFtdi.name);
  Finish();
  EXPECT_EQ(StoredConf(), "02\n" + kFtdi.identity + "\n");
}

TEST_F(PortSelection, TheChosenAdapterStaysChosenWhenItsTextChanges) {
  Com1(true);
  Plug(kCp210x);
  StoreConf("03\n" + kCp210x.identity + "\n");
  Start();
  ASSERT_EQ(Selected(), kCp210x.label);
  const void* port = dlg_->Port();
  const int opens = opener_.OpenCalls();

  // The system names the same adapter anew (its product text came late).
  PortInfo renamed = kCp210x;
  renamed.label = "ttyUSB1 \xE2\x80\x93 CP2102N USB to UART Bridge Controller";
  plugged_ = {renamed};
  opener_.SetPorts(plugged_);
  Deliver();
  EXPECT_EQ(Selected(), renamed.label);
  EXPECT_EQ(dlg_->Port(), port) << "the port in use is not touched";
  EXPECT_EQ(opener_.OpenCalls(), opens);

  // And pulled under its new text: it is the one awaited.
  Unplug(renamed);
  Deliver();
  EXPECT_EQ(Selected(), "ttyUSB1 fort \xE2\x80\x93 CP2102N USB to UART Bridge Controller");
  Finish();
  EXPECT_EQ(StoredConf(), "03\n" + kCp210x.identity + "\n");
}

// The window comes up before the system's devices are read; the list fills
// in afterwards with the remembered port still chosen.
TEST_F(PortSelection, TheWindowShowsWhileItsDevicesAreRead) {
  Com1(true);
  Plug(kFtdi);
  Plug(kCp210x);
  StoreConf("13\n" + kCp210x.identity + "\n");
  Start();
  Finish();  // the label the user saw goes beside conf.ini
  windows_.ClearLog();

  listing_.Hold();
  StartWhileListing();
  EXPECT_TRUE(Wnd().Shown());
  // COM1, COM2 and the remembered adapter as the user saw it last.
  EXPECT_THAT(Wnd().ListEntries(IDC_PORT), ElementsAre("COM1", "COM2", kCp210x.label));
  EXPECT_EQ(Selected(), kCp210x.label);
  EXPECT_EQ(Wnd().ItemText(IDC_TYPE), "MC24");
  EXPECT_THAT(Wnd().ListEntries(IDC_SCOPE), ElementsAre("ein Modell speichern"));
  EXPECT_FALSE(Held(kCp210x));

  listing_.Release();
  AwaitPortList(*session_);
  EXPECT_THAT(Wnd().ListEntries(IDC_PORT), ElementsAre("COM1", "COM2", kFtdi.label, kCp210x.label));
  EXPECT_EQ(Selected(), kCp210x.label);
  EXPECT_TRUE(Held(kCp210x));
  EXPECT_EQ(Status(), "Funkwart Software.");
  EXPECT_EQ(opener_.RunningWatches(), 1);
  Finish();
  EXPECT_EQ(StoredConf(), "13\n" + kCp210x.identity + "\n");
  EXPECT_EQ(window_->LatePosts(), 0);

  // Ended before the devices are in: nothing was chosen, conf.ini stays.
  for (const std::string& conf :
       {"13\n" + kCp210x.identity + "\n", std::string("12"), std::string()}) {
    SCOPED_TRACE(conf);
    if (conf.empty()) {
      fs::remove(dir_ / "conf.ini");
    } else {
      StoreConf(conf);
    }
    listing_.Hold();
    StartWhileListing();
    session_->Send({Message::Command, platform::kIdCancel, Notify::Clicked});
    ReleaseListingAfter(std::chrono::milliseconds(20));
    Finish();
    EXPECT_EQ(StoredConf(), conf.empty() ? "00" : conf);
    EXPECT_EQ(window_->LatePosts(), 0);
    EXPECT_EQ(opener_.RunningWatches(), 0);
  }
}

TEST_F(PortSelection, ARememberedPortThatFailsIsBoxedOverTheShownWindow) {
  Com1(true);
  opener_.AddError("COM2", platform::DeviceError::Busy, "/nonexistent/funkwart-com2");
  StoreConf("12");
  listing_.Hold();
  StartWhileListing();
  EXPECT_EQ(Errors(), 0u) << "no box before the list is in";
  listing_.Release();
  AwaitPortList(*session_);
  EXPECT_EQ(Errors(), 1u);
  EXPECT_LT(LogIndexOf(platform::FakeEvent::Kind::Shown),
            LogIndexOf(platform::FakeEvent::Kind::Box));
  EXPECT_EQ(Selected(), "COM2");
}

// A click that comes while the devices are read waits for them: a transfer
// runs only on the whole list, and only on the port the user saw chosen.
TEST_F(PortSelection, ATransferWaitsForTheWholeList) {
  struct Case {
    const char* name;
    bool plugged;  // the remembered adapter
    bool runs;
    std::string selected;
  } const cases[] = {
      {"the remembered adapter is there", true, true, kFtdi.label},
      {"it is missing: COM2 stands in, the click is dropped", false, false, "COM2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    windows_.ClearLog();
    Com1(true);
    plugged_.clear();
    opener_.SetPorts({});
    if (c.plugged) Plug(kFtdi);
    StoreConf("10\n" + kFtdi.identity + "\n");
    listing_.Hold();
    StartWhileListing();
    windows_.QueueSaveAnswer(std::nullopt);  // the user cancels the file dialog
    ReleaseListingAfter(std::chrono::milliseconds(50));
    ClickTransfer(*session_, IDC_RECEIVE, 0);
    EXPECT_EQ(Selected(), c.selected);
    EXPECT_EQ(windows_.PendingFileAnswers(), c.runs ? 0u : 1u);
    if (c.runs) {
      EXPECT_EQ(dlg_->Port()->DevicePath(), kFtdi.name);
    }
    windows_.ClearFileAnswers();
  }
}

}  // namespace
}  // namespace fw::testing
