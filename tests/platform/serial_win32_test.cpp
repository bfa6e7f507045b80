// The Win32 serial back end: its error mapping and port list as tables, and
// under wine the device, the port object and the transfers against the
// transmitter simulator on a host pseudo-terminal that wine maps to COM1
// (tests/platform/win32-sim.sh starts it and names its folder in
// FUNKWART_SIM_DIR).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <thread>
#include <vector>

#include "SerialWin32Checks.h"
#include "platform/SerialDevice.h"
#include "platform/fake/FakeWindow.h"
#include "platform/win32/SerialWin32.h"
#include "serial/ComPort.h"
#include "serial/OpenFailure.h"
#include "support/CpuTime.h"
#include "support/FakeFrontEnd.h"
#include "support/Watchdog.h"
#include "transfer/Transfer.h"

namespace fw::testing {

namespace fs = std::filesystem;

// An unset variable and one set to the empty string both give "", the value on which the fixture
// below skips its tests. The folder's name plays no part in the result: with a simulator the port
// is COM1.
std::string PortUnderTest() {
  const char* dir = std::getenv("FUNKWART_SIM_DIR");
  return dir != nullptr && *dir != '\0' ? "COM1" : "";
}

std::string MissingPortReason() {
  return "no simulator on COM1 (run through tests/platform/win32-sim.sh)";
}

namespace {

using namespace fw::platform;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// One code means different things by source, so the table pairs them. Code 2 is NotFound when
// opening but Gone on an open device, and 5 is Busy when opening but Other afterwards. Code 995
// counts as Gone unless the cancel was our own, in which case it is no error at all.
TEST(Win32SerialErrors, MapsEachCodeByWhereItCameFrom) {
  using win32::ErrorSource;
  struct Case {
    std::uint32_t code;
    ErrorSource source;
    DeviceError expected;
  } const cases[] = {
      {2, ErrorSource::Open, DeviceError::NotFound},  // no such port
      {3, ErrorSource::Open, DeviceError::NotFound},
      {123, ErrorSource::Open, DeviceError::NotFound},
      {5, ErrorSource::Open, DeviceError::Busy},  // another program holds it
      {32, ErrorSource::Open, DeviceError::Busy},
      {1167, ErrorSource::Open, DeviceError::NotFound},  // adapter pulled before the open
      {109, ErrorSource::Device, DeviceError::Gone},     // the far end hung up
      {21, ErrorSource::Device, DeviceError::Gone},
      {22, ErrorSource::Device, DeviceError::Gone},
      {1167, ErrorSource::Device, DeviceError::Gone},
      {31, ErrorSource::Device, DeviceError::Gone},
      {1617, ErrorSource::Device, DeviceError::Gone},
      {2, ErrorSource::Device, DeviceError::Gone},
      {995, ErrorSource::Device, DeviceError::Gone},  // aborted by the driver
      {995, ErrorSource::CancelledByUs, DeviceError::None},
      {1460, ErrorSource::Device, DeviceError::None},  // a time-out is no error
      {50, ErrorSource::Device, DeviceError::NotSerial},
      {1, ErrorSource::Open, DeviceError::NotSerial},
      {5, ErrorSource::Device, DeviceError::Other},
      {87, ErrorSource::Device, DeviceError::Other},
      {8, ErrorSource::Device, DeviceError::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win32::ErrorFromWin32(c.code, c.source), c.expected)
        << "error " << c.code << " from source " << static_cast<int>(c.source);
  }
}

TEST(Win32PortList, NamesDevicePathsThatReachEveryComPort) {
  struct Case {
    const char* name;
    const char* path;
  } const cases[] = {
      {"COM1", "\\\\.\\COM1"},
      {"COM10", "\\\\.\\COM10"},
      {"COM255", "\\\\.\\COM255"},
      {"COM256", ""},
      {"COM0", ""},
      {"COM01", ""},
      {"com3", ""},
      {"LPT1", ""},
      {"COM3\\..\\x", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(win32::ComDevicePath(c.name), c.path) << c.name;
  EXPECT_EQ(SystemSerialDevices().Open("LPT1").error, DeviceError::NotFound);
}

TEST(Win32PortList, ListsOtherPortsByNumberWithTheirFriendlyNames) {
  const std::vector<win32::ComPortEntry> entries = {
      {"COM10", "Bluetooth Link (COM10)", "BTHENUM\\{0000}\\7&1"},
      {"COM1", "Communications Port (COM1)", "ACPI\\PNP0501\\0"},
      {"COM5",
       "USB Serial Port (COM5)",
       "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000",
       {},
       "FTDIBUS"},
      {"COM3", "", ""},
      {"COM5", "USB Serial Port (COM5)", "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000"},
      {"COM2", "Communications Port (COM2)", "ACPI\\PNP0501\\1"},
      {"COM4", "USB-SERIAL CH340 (COM4)", "USB\\VID_1A86&PID_7523\\5&2"},
      {"LPT1", "Printer Port (LPT1)", "ACPI\\PNP0400\\0"},
  };
  const std::vector<PortInfo> ports = win32::PortsFromEntries(entries);
  ASSERT_EQ(ports.size(), 4u);
  const struct {
    const char *name, *label, *identity;
    bool usb;
  } expected[] = {
      {"COM3", "COM3", "COM3", false},
      {"COM4", "COM4 \xE2\x80\x93 USB-SERIAL CH340", "USB\\VID_1A86&PID_7523\\5&2", true},
      {"COM5", "COM5 \xE2\x80\x93 USB Serial Port", "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000",
       true},
      {"COM10", "COM10 \xE2\x80\x93 Bluetooth Link", "BTHENUM\\{0000}\\7&1", false},
  };
  for (std::size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(ports[i].name, expected[i].name);
    EXPECT_EQ(ports[i].label, expected[i].label);
    EXPECT_EQ(ports[i].identity, expected[i].identity);
    EXPECT_EQ(ports[i].usb, expected[i].usb) << ports[i].name;
  }
  // The driver's service goes with the port, for the report.
  EXPECT_EQ(ports[2].chip.driver, "FTDIBUS");
  EXPECT_EQ(ports[0].chip.driver, "");
}

// The chip from what SetupAPI tells of a port: its hardware ids (with its
// parents' where it names no revision), its instance id, its service.
TEST(Win32PortList, ChipIdsComeFromTheHardwareIds) {
  struct Case {
    const char* what;
    std::vector<std::string> hardwareIds;
    const char* instanceId;
    const char* service;
    std::uint16_t vendor, product;
    std::optional<std::uint16_t> revision;
  };
  const Case cases[] = {
      {"an adapter's own USB device",
       {"USB\\VID_10C4&PID_EA60&REV_0100", "USB\\VID_10C4&PID_EA60"},
       "USB\\VID_10C4&PID_EA60\\0001",
       "silabser",
       0x10C4,
       0xEA60,
       0x0100},
      {"a port below its USB device, in lower case",
       {"FTDIBUS\\COMPORT&VID_0403&PID_6001", "usb\\vid_0403&pid_6001&rev_0600"},
       "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000",
       "FTSER2K",
       0x0403,
       0x6001,
       0x0600},
      {"no hardware ids: the instance id",
       {},
       "FTDIBUS\\VID_0403+PID_6015+DN0123AB\\0000",
       "FTSER2K",
       0x0403,
       0x6015,
       std::nullopt},
      {"an interface of a composite device",
       {"USB\\VID_0403&PID_6010&REV_0700&MI_01"},
       "USB\\VID_0403&PID_6010&MI_01\\6&1",
       "FTSER2K",
       0x0403,
       0x6010,
       0x0700},
      {"a built-in port: no USB ids, its driver",
       {"ACPI\\PNP0501", "*PNP0501"},
       "ACPI\\PNP0501\\0",
       "Serial",
       0,
       0,
       std::nullopt},
      {"VID without PID, and digits that run on",
       {"USB\\VID_1A86&PIDX_7523", "USB\\VID_1A86&PID_75231"},
       "",
       "",
       0,
       0,
       std::nullopt},
      {"VID inside another word is no VID",
       {"BTHENUM\\{00001101}_VID&00010002_PID&0000"},
       "BTHENUM\\X_VID_0403&PID_6001",
       "BTHMODEM",
       0,
       0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChipIds chip = win32::ChipFromHardwareIds(c.hardwareIds, c.instanceId, c.service);
    EXPECT_EQ(chip.usbVendor, c.vendor);
    EXPECT_EQ(chip.usbProduct, c.product);
    EXPECT_EQ(chip.usbRevision, c.revision);
    EXPECT_EQ(chip.driver, c.service);
  }
  // And into the list's entry.
  const std::vector<PortInfo> ports = win32::PortsFromEntries(
      {{"COM7",
        "USB Serial Port (COM7)",
        "FTDIBUS\\VID_0403+PID_6001+A1\\0000",
        {"FTDIBUS\\COMPORT&VID_0403&PID_6001", "USB\\VID_0403&PID_6001&REV_0600"},
        "FTSER2K"}});
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].chip.usbProduct, 0x6001);
  EXPECT_EQ(ports[0].chip.usbRevision, 0x0600);
}

// What the driver reports after SetCommState, field by field: the first one
// that is not what was asked names the refusal. Under wine the speed and
// the parity are not judged (wine reads them from the Unix terminal).
TEST(Win32SerialSettings, ReadBackNamesTheFirstSettingNotTaken) {
  const LineSettings asked{4000, kTwoStopBits, true};
  win32::SettingsReadBack taken;
  taken.baud = 4000;
  taken.byteSize = 8;
  taken.parity = 2;  // even
  taken.stopBits = 2;
  taken.parityChecked = false;  // what GetCommState reports whatever was set
  taken.rtsControl = 1;
  taken.dtrControl = 1;
  taken.rtsOn = true;
  taken.flowControl = taken.replacesBytes = taken.abortsOnError = false;
  struct Case {
    const char* what;
    void (*spoil)(win32::SettingsReadBack&);
    std::optional<LineSetting> windows, wine;
  } const cases[] = {
      {"as asked", [](win32::SettingsReadBack&) {}, std::nullopt, std::nullopt},
      {"rounded by 1 %", [](win32::SettingsReadBack& b) { b.baud = 4040; }, std::nullopt,
       std::nullopt},
      {"rounded to 4800", [](win32::SettingsReadBack& b) { b.baud = 4800; }, LineSetting::Speed,
       std::nullopt},
      {"kept 9600", [](win32::SettingsReadBack& b) { b.baud = 9600; }, LineSetting::Speed,
       std::nullopt},
      {"7 data bits", [](win32::SettingsReadBack& b) { b.byteSize = 7; }, LineSetting::DataBits,
       LineSetting::DataBits},
      {"no parity", [](win32::SettingsReadBack& b) { b.parity = 0; }, LineSetting::Parity,
       std::nullopt},
      {"odd parity", [](win32::SettingsReadBack& b) { b.parity = 1; }, LineSetting::Parity,
       std::nullopt},
      {"one stop bit", [](win32::SettingsReadBack& b) { b.stopBits = 0; }, LineSetting::StopBits,
       LineSetting::StopBits},
      {"a handshake", [](win32::SettingsReadBack& b) { b.flowControl = true; },
       LineSetting::FlowControl, LineSetting::FlowControl},
      {"RTS low", [](win32::SettingsReadBack& b) { b.rtsControl = 0; }, LineSetting::ControlLines,
       LineSetting::ControlLines},
      {"RTS toggled", [](win32::SettingsReadBack& b) { b.rtsControl = 3; },
       LineSetting::ControlLines, LineSetting::ControlLines},
      {"DTR low", [](win32::SettingsReadBack& b) { b.dtrControl = 0; }, LineSetting::ControlLines,
       LineSetting::ControlLines},
      {"error character", [](win32::SettingsReadBack& b) { b.replacesBytes = true; },
       LineSetting::RawBytes, LineSetting::RawBytes},
      {"aborts on errors", [](win32::SettingsReadBack& b) { b.abortsOnError = true; },
       LineSetting::RawBytes, LineSetting::RawBytes},
      // Two wrong: the first in the order of the line (speed, bits, parity,
      // stop bits, handshakes, control lines, bytes) is named.
      {"9600 without parity",
       [](win32::SettingsReadBack& b) {
         b.baud = 9600;
         b.parity = 0;
       },
       LineSetting::Speed, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win32::SettingsReadBack back = taken;
    c.spoil(back);
    for (const bool wine : {false, true}) {
      const std::optional<SettingsRefusal> r = win32::CheckSettings(back, asked, wine);
      const std::optional<LineSetting> expected = wine ? c.wine : c.windows;
      EXPECT_EQ(r.has_value(), expected.has_value()) << (wine ? "under wine" : "on Windows");
      if (!r || !expected) continue;
      EXPECT_EQ(r->setting, *expected) << (wine ? "under wine" : "on Windows");
      EXPECT_EQ(r->wantedBaud, 4000u);
      EXPECT_EQ(r->actualBaud, r->setting == LineSetting::Speed ? back.baud : 0u);
    }
  }
}

// The port's name first, where a narrow list still shows it, then what the
// friendly name says besides: every friendly name ends in the port's own
// "(COMn)", which would say the name twice.
TEST(Win32PortList, LabelsNameThePortFirstThenTheFriendlyName) {
  struct Case {
    const char* port;
    const char* friendlyName;
    const char* label;
  } const cases[] = {
      {"COM5", "USB Serial Port (COM5)", "COM5 \xE2\x80\x93 USB Serial Port"},
      {"COM4", "USB-SERIAL CH340 (COM4)", "COM4 \xE2\x80\x93 USB-SERIAL CH340"},
      {"COM10", "Prolific USB-to-Serial Comm Port (COM10)",
       "COM10 \xE2\x80\x93 Prolific USB-to-Serial Comm Port"},
      {"COM255", "Silicon Labs CP210x USB to UART Bridge (COM255)",
       "COM255 \xE2\x80\x93 Silicon Labs CP210x USB to UART Bridge"},
      // Without the suffix, or with spaces around it.
      {"COM7", "Serielles USB-Gerät", "COM7 \xE2\x80\x93 Serielles USB-Gerät"},
      {"COM7", "  Serielles USB-Gerät  (COM7) ", "COM7 \xE2\x80\x93 Serielles USB-Gerät"},
      {"COM7", "USB Serial Port(com7)", "COM7 \xE2\x80\x93 USB Serial Port"},
      // Another port's number is part of the name: COM1 is no suffix of
      // COM11, and a name the driver never renumbered says where it was.
      {"COM11", "USB Serial Port (COM1)", "COM11 \xE2\x80\x93 USB Serial Port (COM1)"},
      {"COM1", "USB Serial Port (COM11)", "COM1 \xE2\x80\x93 USB Serial Port (COM11)"},
      // Nothing but the port: its name alone.
      {"COM3", "", "COM3"},
      {"COM3", "(COM3)", "COM3"},
      {"COM3", "COM3", "COM3"},
      {"COM3", "   ", "COM3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win32::PortLabel(c.port, c.friendlyName), c.label)
        << c.port << " \"" << c.friendlyName << '"';
  }
}

// The simulator's folder: image.bin, what it sends when asked; save/, what
// it received, one file per transmission after a quiet 1.5 s; control, its
// input (menu entry 1 sends 258 bytes of one model, entry 6 image.bin, each
// after a confirming empty line; "q" quits and hangs up the line).
class Simulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests below need no check of their
    // own for the simulator.
    if (PortUnderTest().empty()) GTEST_SKIP() << MissingPortReason();
    dir_ = std::getenv("FUNKWART_SIM_DIR");
    std::ifstream in(dir_ / "image.bin", std::ios::binary);
    image_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The backup test relies on this length: 8194 bytes is what the selected type and scope
    // transfer there. Stopping here points to a wrong image.bin instead of a failed transfer.
    ASSERT_EQ(image_.size(), 8194u);
  }

  void Tell(const std::string& line) {
    // Opened anew for each line and in append mode, so earlier commands stay in place. Binary mode
    // keeps Windows from turning the line end into CR LF. The ASSERT below leaves only this
    // helper; the calling test goes on.
    std::ofstream control(dir_ / "control", std::ios::binary | std::ios::app);
    control << line << '\n';
    control.flush();
    ASSERT_TRUE(control.good()) << "the simulator's control input did not take " << line;
  }
  void AskForImage() { Tell("6\n"); }  // the entry, then the confirmation

  // The next file the simulator saves, once it stopped growing.
  Bytes Saved() {
    // Each call moves on to the next number: the first one in a test waits for empfang-001.bin,
    // the second for empfang-002.bin. Call it exactly once per transmission, in order, or the
    // files no longer match what was sent.
    const fs::path file = dir_ / "save" / ("empfang-00" + std::to_string(++saved_) + ".bin");
    std::error_code ec;
    // At most 200 * 50 ms = 10 s for the file to appear, which has to cover the simulator's quiet
    // time as well. If it never appears, the stream below fails to open and the empty result fails
    // the caller's comparison.
    for (int i = 0; i < 200 && !fs::exists(file, ec); ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(200ms);
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
  Bytes image_;
  int saved_ = 0;
};

std::unique_ptr<SerialDevice> OpenConfigured() {
  OpenResult r = SystemSerialDevices().Open("COM1");
  if (r.error != DeviceError::None) {
    ADD_FAILURE() << "COM1: " << ToString(r.error);
    return nullptr;
  }
  EXPECT_EQ(r.device->Configure({4000, kTwoStopBits, true}), DeviceError::None);
  EXPECT_EQ(r.device->PurgeInput(), DeviceError::None);
  return std::move(r.device);
}

// How Reads brought what they brought.
struct Reads {
  Bytes bytes;
  std::size_t calls = 0;  // Reads that brought bytes
  std::size_t mostAtOnce = 0;
};

// Reads n bytes as the port object does: a 64-byte buffer, Reads of 5 s,
// and a pause of 20 ms after a Read that brought bytes, so that those that
// come meanwhile gather in the driver. Stops early after 10 s without a
// byte, or at a Read that ends any other way than with bytes or a time-out.
// What the last Read brought goes with it, also beyond n.
Reads ReadBytes(SerialDevice& d, std::size_t n) {
  Reads got;
  std::uint8_t buffer[64];
  auto last = std::chrono::steady_clock::now();
  while (got.bytes.size() < n && std::chrono::steady_clock::now() - last < 10s) {
    const IoResult r = d.Read(buffer, sizeof buffer, 5s);
    if (r.end == IoEnd::Timeout) continue;
    if (r.end != IoEnd::Done) {
      ADD_FAILURE() << "a read ended with " << static_cast<int>(r.end) << ": " << ToString(r.error);
      break;
    }
    EXPECT_GT(r.count, 0u);
    EXPECT_LE(r.count, sizeof buffer);
    got.bytes.insert(got.bytes.end(), buffer, buffer + std::min(r.count, sizeof buffer));
    ++got.calls;
    got.mostAtOnce = std::max(got.mostAtOnce, r.count);
    last = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20ms);
  }
  return got;
}

TEST_F(Simulator, EveryByteValueCrossesUnchangedBothWays) {
  std::unique_ptr<SerialDevice> d = OpenConfigured();
  ASSERT_NE(d, nullptr);
  Bytes all(256);
  std::iota(all.begin(), all.end(), std::uint8_t{0});
  // One block, as the cable test hands it, within the port object's bound.
  const IoResult w = d->Write(all.data(), all.size(), 256 * 100ms + 10ms);
  EXPECT_EQ(w.end, IoEnd::Done) << ToString(w.error);
  EXPECT_EQ(w.count, all.size());
  EXPECT_EQ(d->Drain(10s), WriterWake::Done);
  EXPECT_EQ(Saved(), all);

  // A Read that ends on a quiet line leaves its device read under way: the
  // byte that read takes comes first with a later Read, not lost or twice.
  std::uint8_t buffer[64];
  EXPECT_EQ(d->Read(buffer, sizeof buffer, 100ms).end, IoEnd::Timeout);
  AskForImage();  // 8194 bytes that hold every value
  const Reads got = ReadBytes(*d, image_.size());
  EXPECT_EQ(got.bytes, image_);
  // At line speed the bytes gather while the reader pauses and come several
  // to a Read.
  RecordProperty("reads_for_image", static_cast<int>(got.calls));
  std::printf("%zu bytes in %zu reads, at most %zu at once\n", got.bytes.size(), got.calls,
              got.mostAtOnce);
  EXPECT_GT(got.mostAtOnce, 1u) << "one byte per Read";
  // Nothing more came, and the line reported no errors.
  const IoResult extra = d->Read(buffer, sizeof buffer, 500ms);
  EXPECT_EQ(extra.end, IoEnd::Timeout);
  EXPECT_EQ(extra.count, 0u);
  EXPECT_EQ(d->TakeLineErrors(), std::optional<std::uint32_t>(0));
}

// Bytes that wait in the driver come with one Read, up to its room, the
// rest with the next; a wake that came meanwhile is used up by them, so the
// Read after them waits its time.
TEST_F(Simulator, WaitingBytesComeAtOnceUpToTheRoomAndUseUpAWake) {
  std::unique_ptr<SerialDevice> d = OpenConfigured();
  ASSERT_NE(d, nullptr);
  Tell("1\n");  // one model: 258 bytes
  // Until all have come: the simulator sends at the line's pace.
  std::this_thread::sleep_for(1500ms);
  d->WakeReader();
  std::uint8_t buffer[512];
  const IoResult first = d->Read(buffer, 100, 10s);
  EXPECT_EQ(first.end, IoEnd::Done);
  EXPECT_EQ(first.count, 100u);
  const IoResult rest = d->Read(buffer, sizeof buffer, 10s);
  EXPECT_EQ(rest.end, IoEnd::Done);
  EXPECT_EQ(rest.count, 158u);
  const IoResult after = d->Read(buffer, sizeof buffer, 300ms);
  EXPECT_EQ(after.end, IoEnd::Timeout) << "the wake outlived the bytes that used it up";
}

// PurgeInput drops what waits in the driver and also what a device read
// still under way took before it: what comes after it is the stream from
// where the purge cut it, with nothing from before.
TEST_F(Simulator, PurgeInputDropsWhatAReadUnderWayHolds) {
  std::unique_ptr<SerialDevice> d = OpenConfigured();
  ASSERT_NE(d, nullptr);
  std::uint8_t buffer[64];
  ASSERT_EQ(d->Read(buffer, sizeof buffer, 100ms).end, IoEnd::Timeout);
  AskForImage();
  // The read took the first byte, more wait; the image is 2.5 s long at the
  // pseudo-terminal's pace.
  std::this_thread::sleep_for(800ms);
  ASSERT_EQ(d->PurgeInput(), DeviceError::None);
  const Reads got = ReadBytes(*d, 200);
  ASSERT_GE(got.bytes.size(), 200u);
  const auto at = std::search(image_.begin(), image_.end(), got.bytes.begin(), got.bytes.end());
  ASSERT_NE(at, image_.end()) << "bytes from before the purge came after it";
  EXPECT_GT(at - image_.begin(), 0) << "the purge dropped nothing";
}

// A quiet line: a Read sleeps until its time-out, also past the device's
// own read time-out (5 s), whose empty end it neither returns early nor
// takes for a device that went.
TEST_F(Simulator, AQuietReadSleepsPastTheDevicesOwnReadTimeOut) {
  std::unique_ptr<SerialDevice> d = OpenConfigured();
  ASSERT_NE(d, nullptr);
  std::uint8_t buffer[64];
  const double cpuBefore = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const IoResult r = d->Read(buffer, sizeof buffer, 7s);
  const auto took = std::chrono::steady_clock::now() - start;
  const double cpu = CpuSeconds() - cpuBefore;
  EXPECT_EQ(r.end, IoEnd::Timeout) << ToString(r.error);
  EXPECT_GE(took, 7s - 20ms);
  EXPECT_FALSE(d->IsGone());
  RecordProperty("cpu_ms_over_quiet_7s_read", static_cast<int>(cpu * 1000));
  std::printf("CPU over a quiet read of 7 s: %.1f ms\n", cpu * 1000);
  EXPECT_LT(cpu, 0.25) << "the read spins instead of sleeping";
  // Shorter Reads one after the other, on the device read under way: one
  // of them outlasts it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d->Read(buffer, sizeof buffer, 1500ms).end, IoEnd::Timeout) << "read " << i;
  }
  EXPECT_FALSE(d->IsGone());
}

TEST_F(Simulator, BackupAndRestoreThroughThePortObject) {
  FakeWindowSystem windows;
  constexpr std::uint32_t kBaud = 4000;
  serial::CComPort port("COM1", kBaud, kTwoStopBits, SystemSerialDevices(), {});
  ASSERT_TRUE(port.IsOpen()) << ToString(port.OpenError());
  ASSERT_TRUE(port.SetThreadsRunning(true));

  // All models of an MC18/MC20: 8194 bytes.
  transfer::BackupRequest backup;
  backup.type = transfer::TransmitterType::Mc18Mc20;
  backup.scope = transfer::SaveScope::AllModels;
  backup.target = (dir_ / "backup.m18").string();
  backup.port = [&] { return &port; };
  backup.limits.firstByte = 10s;  // the simulator answers at once
  FakeFrontEnd frontEnd;
  bool asked = false;
  frontEnd.onEvents = [&] {
    if (!asked) AskForImage();
    asked = true;
  };
  transfer::TransferResult saved;
  {
    const Watchdog watchdog(TransferBound(image_.size(), kBaud), "the backup");
    saved = transfer::RunBackup(backup, frontEnd);
  }
  frontEnd.onEvents = nullptr;
  EXPECT_EQ(saved.outcome, transfer::Outcome::Done) << saved.status.text;
  EXPECT_EQ(saved.status.text, "Daten gespeichert.");
  std::ifstream in(backup.target, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), image_);

  transfer::RestoreRequest restore;
  restore.type = backup.type;
  restore.source = (dir_ / "image.bin").string();
  restore.port = backup.port;
  transfer::TransferResult sent;
  {
    const Watchdog watchdog(TransferBound(image_.size(), kBaud), "the restore");
    sent = transfer::RunRestore(restore, frontEnd);
  }
  EXPECT_EQ(Saved(), image_) << sent.status.text;
  EXPECT_EQ(sent.done, image_.size());
  EXPECT_TRUE(windows.Faults().empty());
}

// Leaves COM1 as another program might: XON/XOFF on, the rest as the port
// object sets it. Two steps, because wine refuses a SetCommState on a
// pseudo-terminal whose line control would change in nothing but parity
// (which a pseudo-terminal cannot hold).
void LeaveSoftwareFlowControl() {
  const HANDLE h = ::CreateFileW(L"\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(::GetCommState(h, &dcb));
  // Wine reads back no parity on a pseudo-terminal; asked for, as the port
  // object asks, so that only the handshake differs.
  dcb.Parity = EVENPARITY;
  dcb.fParity = TRUE;
  dcb.fOutX = dcb.fInX = TRUE;
  for (const int stopBits : {ONESTOPBIT, TWOSTOPBITS}) {
    dcb.StopBits = static_cast<BYTE>(stopBits);
    EXPECT_TRUE(::SetCommState(h, &dcb)) << "error " << ::GetLastError();
  }
  ::CloseHandle(h);
}

// A driver that refuses the settings leaves the port as it was: the port
// object looks at what the line then holds. Set as asked by an earlier
// open, it is used (wine refuses every SetCommState on a pseudo-terminal
// after the first, so the second open here is such a refusal); left with a
// handshake by another program, it stays closed, says so, and sends nothing.
TEST_F(Simulator, RefusedSettingsAreJudgedByWhatTheLineHolds) {
  for (int open = 0; open < 2; ++open) {
    serial::CComPort port("COM1", 4000, kTwoStopBits, SystemSerialDevices(), {});
    ASSERT_TRUE(port.IsOpen()) << "open " << open << ": " << ToString(port.OpenError());
  }
  LeaveSoftwareFlowControl();
  std::vector<std::string> told;
  serial::CComPort port("COM1", 4000, kTwoStopBits, SystemSerialDevices(),
                        [&](const OpenResult& r) { told.push_back(serial::OpenFailureText(r)); });
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.OpenError(), DeviceError::SettingsRefused);
  EXPECT_EQ(told, std::vector<std::string>{"Kann ComPort nicht öffnen!\nGerät COM1 nimmt "
                                           "die Leitungseinstellungen nicht an. Einen anderen "
                                           "Adapter oder Treiber versuchen."});
  EXPECT_FALSE(port.SetThreadsRunning(true));
  port.PutByte(0x55);
  EXPECT_EQ(port.WaitUntilSent(2s), serial::WaitResult::Closed);
  // The simulator keeps what it got once the line is quiet for 1.5 s.
  std::this_thread::sleep_for(2s);
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(dir_ / "save", ec)) << "bytes reached the transmitter";
}

// Last: the simulator quits and hangs up the line.
TEST_F(Simulator, FarEndHangingUpIsGoneWithoutSpinning) {
  serial::CComPort port("COM1", 4000, kTwoStopBits, SystemSerialDevices(), {});
  ASSERT_TRUE(port.IsOpen()) << ToString(port.OpenError());
  ASSERT_TRUE(port.SetThreadsRunning(true));
  Tell("q");
  for (int i = 0; i < 100 && !port.IsDeviceGone(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(port.IsDeviceGone());

  // A quiet second: the reader and writer wait instead of retrying at once.
  const double cpuBefore = CpuSeconds();
  EXPECT_EQ(port.WaitForByte(1s), serial::WaitResult::Gone);
  std::this_thread::sleep_for(1s);
  const double cpu = CpuSeconds() - cpuBefore;
  RecordProperty("cpu_ms_over_quiet_second", static_cast<int>(cpu * 1000));
  std::printf("CPU over a quiet second after the hang-up: %.1f ms\n", cpu * 1000);
  EXPECT_LT(cpu, 0.25) << "the port spins on a gone device";
  EXPECT_FALSE(port.PutByte(0x55) && port.WaitUntilSent(1s) == serial::WaitResult::Ready);
}

}  // namespace
}  // namespace fw::testing
