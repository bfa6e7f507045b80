// Funkwart on the kernel's real serial drivers: runs inside the rig's virtual
// machine only, on its 16550A UART (ttyS1) and its FTDI USB adapter
// (ttyUSB0). The far end of both lines is the transmitter simulator on the
// host; the test asks the host for its part over the console (GuestRig.h).
//
// The machine's ttyS0 is its console and is never opened here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "GuestRig.h"
#include "GuestTty.h"
#include "platform/fake/ForwardingSerialDevice.h"
#include "platform/linux/SerialDevicePosix.h"
#include "serial/ComPort.h"
#include "support/DropRoot.h"
#include "tools/sim/Simulator.h"
#include "transfer/AdapterChips.h"
#include "transfer/CableTest.h"
#include "transfer/StatusTexts.h"

namespace fw::rig {
namespace {

using namespace std::chrono_literals;
using platform::DeviceError;

// Frames of the host's socket that hold the guest's bytes before its UART
// has to wait (the host measures it; see the rig's host program).
std::size_t g_lineCapacity = 0;

struct PortCase {
  const char* name;
  const char* device;
  const char* line;  // the host's name of the line
  bool uart;         // a 16550A on I/O ports; otherwise the FTDI adapter
};

const PortCase kPorts[] = {
    {"Uart16550A", "/dev/ttyS1", "s1", true},
    {"FtdiAdapter", "/dev/ttyUSB0", "u1", false},
};

std::string PortName(const ::testing::TestParamInfo<PortCase>& info) {
  return info.param.name;
}

void PrintTo(const PortCase& p, std::ostream* os) {
  *os << p.device;
}

// A descriptor of its own on a device the port object holds: root passes
// the exclusive flag, and no lock is taken.
class Probe {
 public:
  explicit Probe(const char* device) : m_fd(::open(device, O_RDONLY | O_NOCTTY | O_NONBLOCK)) {}
  ~Probe() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

bool WaitForNode(const char* device, bool present, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    struct stat st {};
    if ((::stat(device, &st) == 0) == present) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string Request(const char* verb, const PortCase& p, const std::string& rest = {}) {
  return std::string(verb) + " " + p.line + (rest.empty() ? "" : " " + rest);
}

// ---------------------------------------------------------------- the list

TEST(RealPortList, OffersTheUartAndTheAdapterButNeverTheConsole) {
  const std::vector<platform::PortInfo> ports = platform::SystemSerialDevices().ListPorts();
  std::vector<std::string> names;
  for (const platform::PortInfo& p : ports) names.push_back(p.name + " | " + p.label);
  const auto find = [&](const std::string& name) -> const platform::PortInfo* {
    for (const platform::PortInfo& p : ports) {
      if (p.name == name) return &p;
    }
    return nullptr;
  };
  const platform::PortInfo* uart = find("/dev/ttyS1");
  const platform::PortInfo* adapter = find("/dev/ttyUSB0");
  ASSERT_NE(uart, nullptr) << ::testing::PrintToString(names);
  ASSERT_NE(adapter, nullptr) << ::testing::PrintToString(names);
  EXPECT_EQ(uart->label.rfind("ttyS1 \xE2\x80\x93 ", 0), 0u) << uart->label;
  EXPECT_FALSE(uart->usb);
  EXPECT_EQ(adapter->label.rfind("ttyUSB0 \xE2\x80\x93 ", 0), 0u) << adapter->label;
  EXPECT_TRUE(adapter->usb);
  // The chips, from the kernel's own sysfs (this guest runs no udev daemon):
  // the FTDI converter by its USB ids, the UART by its driver, and what the
  // table makes of them.
  EXPECT_EQ(adapter->chip.usbVendor, 0x0403);
  EXPECT_EQ(adapter->chip.usbProduct, 0x6001);
  EXPECT_TRUE(adapter->chip.usbRevision.has_value());
  EXPECT_EQ(adapter->chip.driver, "ftdi_sio");
  const transfer::AdapterVerdict ftdi =
      transfer::JudgeAdapter(adapter->chip, transfer::TransmitterType::Mc18);
  ASSERT_NE(ftdi.family, nullptr);
  EXPECT_EQ(ftdi.fit, transfer::Fit::Fine) << ftdi.family->name;
  EXPECT_EQ(uart->chip.usbVendor, 0);
  // A PC's on-board port comes through the PNP driver, which calls itself
  // "serial".
  EXPECT_EQ(uart->chip.driver, "serial");
  const transfer::AdapterVerdict builtIn =
      transfer::JudgeAdapter(uart->chip, transfer::TransmitterType::Mc18);
  ASSERT_NE(builtIn.family, nullptr) << uart->chip.driver;
  EXPECT_EQ(builtIn.fit, transfer::Fit::SmallRateError);
  // The console, and the slots the driver reserved without a chip behind them.
  for (const platform::PortInfo& p : ports) {
    EXPECT_TRUE(p.name == "/dev/ttyS1" || p.name == "/dev/ttyUSB0") << p.name;
  }
}

class RealPort : public ::testing::TestWithParam<PortCase> {
 protected:
  void SetUp() override {
    // A test that pulled the adapter plugs it back in; a failed one may not have.
    if (!GetParam().uart && !WaitForNode(GetParam().device, true, 0ms)) {
      ASSERT_TRUE(AskHost("plug").ok);
      ASSERT_TRUE(WaitForNode(GetParam().device, true, 10s));
    }
  }
};

// ---------------------------------------------------------------- settings

TEST_P(RealPort, SettingsReadBackExactlyWhateverThePortHeldBefore) {
  const PortCase& p = GetParam();
  for (const std::uint32_t baud : {4000u, 4800u}) {
    SCOPED_TRACE(baud);
    {
      const int fd = ::open(p.device, O_RDWR | O_NOCTTY | O_NONBLOCK);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_TRUE(LeaveJunkSettings(fd));
      ::close(fd);
    }
    serial::CComPort port(p.device, baud, platform::kTwoStopBits, platform::SystemSerialDevices(),
                          {});
    ASSERT_TRUE(port.IsOpen()) << ToString(port.OpenError());
    EXPECT_EQ(port.ActualBaud(), std::optional<std::uint32_t>(baud));

    const Probe probe(p.device);
    ASSERT_GE(probe.fd(), 0);
    const std::optional<TtySettings> s = ReadSettings(probe.fd());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->outputSpeed, baud);
    EXPECT_EQ(s->inputSpeed, baud);
    // 8 data bits, even parity checked, two stop bits.
    EXPECT_TRUE(s->eightBits);
    EXPECT_TRUE(s->parity) << "a pty drops PARENB; a real driver must keep it";
    EXPECT_FALSE(s->oddParity);
    EXPECT_FALSE(s->markSpaceParity);
    EXPECT_TRUE(s->twoStopBits);
    EXPECT_TRUE(s->checkParity);
    EXPECT_FALSE(s->ignoreParityErrors);
    // Marked, the back end drops the byte and counts it; unmarked, the
    // kernel would put 0x00, a byte the line never carried, in its place.
    EXPECT_TRUE(s->markParityErrors);
    EXPECT_FALSE(s->stripEighthBit);
    EXPECT_TRUE(s->receiver);
    EXPECT_TRUE(s->ignoreModemLines);
    // No flow control and no translation of any kind.
    EXPECT_FALSE(s->hardwareFlow);
    EXPECT_FALSE(s->softwareFlowOut);
    EXPECT_FALSE(s->softwareFlowIn);
    EXPECT_FALSE(s->anyCharRestarts);
    EXPECT_FALSE(s->crToNl);
    EXPECT_FALSE(s->nlToCr);
    EXPECT_FALSE(s->ignoreCr);
    EXPECT_FALSE(s->breakInterrupts);
    EXPECT_FALSE(s->outputProcessing);
    EXPECT_FALSE(s->canonical);
    EXPECT_FALSE(s->echo);
    EXPECT_FALSE(s->signals);
    EXPECT_FALSE(s->extendedInput);
    EXPECT_EQ(s->minChars, 0u);
    EXPECT_EQ(s->timeTenths, 0u);

    if (p.uart) {
      // What the chip itself was given: the driver's read-back repeats the
      // number asked for, the divisor is what the line runs at.
      const std::optional<UartRegisters> r = ReadUartRegisters(probe.fd());
      ASSERT_TRUE(r.has_value()) << "TIOCGSERIAL or ioperm failed";
      EXPECT_EQ(r->lineControl, 0x1F) << "8 bits (0x03), 2 stop bits (0x04), parity (0x08), even "
                                         "(0x10), no stick parity or break; got 0x"
                                      << std::hex << int{r->lineControl};
      ASSERT_GT(r->divisor, 0);
      EXPECT_EQ(r->divisor, (r->baseBaud + baud / 2) / baud) << "the nearest divisor";
      const double actual = static_cast<double>(r->baseBaud) / r->divisor;
      EXPECT_NEAR(actual / baud, 1.0, 0.02) << "within a UART's tolerance: " << actual;
    }
  }
}

// A speed beyond the chip: the driver takes TCSETS2 all the same and shows
// the speed it fell back to only in its read-back. No transfer at that one.
TEST_P(RealPort, ASpeedTheDriverCannotMakeLeavesThePortClosed) {
  std::optional<platform::OpenResult> told;
  serial::CComPort port(GetParam().device, 4'000'000, platform::kTwoStopBits,
                        platform::SystemSerialDevices(), [&](const platform::OpenResult& r) {
                          told.emplace();
                          told->error = r.error;
                          told->refusal = r.refusal;
                        });
  EXPECT_FALSE(port.IsOpen());
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->error, DeviceError::SettingsRefused);
  EXPECT_EQ(told->refusal.setting, platform::LineSetting::Speed);
  EXPECT_NE(told->refusal.actualBaud, 4'000'000u);
  EXPECT_NE(told->refusal.actualBaud, 0u);
}

// ---------------------------------------------------------------- an idle port

// How often this process's threads have been switched to, all together:
// each wake-up from a sleep, and each return to a CPU after being taken off.
std::uint64_t WakeUpsOfThisProcess() {
  std::uint64_t switches = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key;
      std::uint64_t n = 0;
      if (words >> key >> n &&
          (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:")) {
        switches += n;
      }
    }
  }
  return switches;
}

// A port that is open with nothing on its line sleeps: a driver that counts
// line errors (both of these do) gives the reader no reason to wake, and
// what the line does is still learnt when the owner asks.
TEST_P(RealPort, AnIdlePortWakesAtMostOnceASecondAndLineErrorsAreStillSeen) {
  const PortCase& p = GetParam();
  serial::CComPort port(p.device, 4000, platform::kTwoStopBits, platform::SystemSerialDevices(),
                        {});
  ASSERT_TRUE(port.IsOpen());
  ASSERT_TRUE(port.SetThreadsRunning(true));
  std::this_thread::sleep_for(300ms);

  // A count over a window, this test's own sleep included; no speed is timed.
  constexpr auto kWindow = 10s;
  const std::uint64_t before = WakeUpsOfThisProcess();
  const double share = CpuShareOver(kWindow);
  const std::uint64_t wakeUps = WakeUpsOfThisProcess() - before;
  std::printf("[ figures  ] %s idle: %llu wake-ups in %lld s, %.3f %% of a core\n", p.name,
              static_cast<unsigned long long>(wakeUps),
              static_cast<long long>(std::chrono::seconds(kWindow).count()), share * 100);
  EXPECT_LE(wakeUps, static_cast<std::uint64_t>(std::chrono::seconds(kWindow).count()))
      << "an idle port must wake the program at most once a second";
  EXPECT_LT(share, 0.20) << "an idle port must cost almost no CPU";

  if (p.uart) {
    // A break is a line error, and no byte.
    ASSERT_TRUE(AskHost(Request("break", p)).ok);
    std::uint32_t seen = 0;
    const auto until = Clock::now() + 3s;
    while ((seen & platform::kLineErrorBreak) == 0 && Clock::now() < until) {
      seen |= port.TakeLineErrors().value_or(0);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(seen, platform::kLineErrorBreak);
    std::uint8_t byte = 0;
    EXPECT_FALSE(port.GetByte(&byte)) << "a break delivered byte " << int{byte};
  } else {
    EXPECT_EQ(port.TakeLineErrors(), std::optional<std::uint32_t>(0)) << "counters are read";
  }
}

// ---------------------------------------------------------------- exclusive use

TEST_P(RealPort, ASecondOpenerIsRefusedWhileThePortIsHeld) {
  const PortCase& p = GetParam();
  // devtmpfs makes the node root's alone; an ordinary user must be refused
  // for the port being held, not for the node's mode.
  ASSERT_EQ(::chmod(p.device, 0666), 0);
  const auto plainOpenAsNobody = [&] {
    return fw::testing::RunAsUser(65534, 65534, {}, [&] {
      const int fd = ::open(p.device, O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    });
  };
  const auto openerAsNobody = [&] {
    return fw::testing::RunAsUser(65534, 65534, {}, [&] {
      return static_cast<int>(platform::posix::PosixSerialDeviceOpener().OpenPath(p.device).error);
    });
  };
  ASSERT_EQ(plainOpenAsNobody(), 0) << "an ordinary user may open the free port";
  {
    serial::CComPort port(p.device, 4000, platform::kTwoStopBits, platform::SystemSerialDevices(),
                          {});
    ASSERT_TRUE(port.IsOpen());
    EXPECT_EQ(plainOpenAsNobody(), EBUSY) << "the exclusive flag: another program is kept out";
    EXPECT_EQ(openerAsNobody(), static_cast<int>(DeviceError::Busy));
    // Root passes the exclusive flag; the lock keeps a second Funkwart out.
    EXPECT_EQ(platform::SystemSerialDevices().Open(p.device).error, DeviceError::Busy);
  }
  EXPECT_EQ(plainOpenAsNobody(), 0) << "free again once the port object is gone";
}

// ---------------------------------------------------------------- transfers

// The host starts sending once the backup listens, i.e. at the first look
// at the window after the port's input was thrown away.
void SendWhenListening(GuestApp& app, const std::string& request) {
  auto asked = std::make_shared<bool>(false);
  app.Windows().OnProcessEvents([asked, request](platform::FakeWindow& w) {
    if (*asked || !w.InTransfer()) return;
    *asked = true;
    EXPECT_TRUE(AskHost(request).ok) << request;
  });
}

// When the progress bar last moved, while a transfer runs.
struct ProgressClock {
  int position = -1;
  Clock::time_point moved{};
};
std::shared_ptr<ProgressClock> TrackProgress(GuestApp& app,
                                             std::function<void(platform::FakeWindow&)> also = {}) {
  auto clock = std::make_shared<ProgressClock>();
  app.Windows().OnProcessEvents([clock, also](platform::FakeWindow& w) {
    if (also) also(w);
    const int pos = w.Progress(IDC_PROGRESS).pos;
    if (pos != clock->position) {
      clock->position = pos;
      clock->moved = Clock::now();
    }
  });
  return clock;
}

transfer::TransferLimits RigLimits() {
  transfer::TransferLimits limits;
  limits.firstByte = 20s;
  limits.betweenBytes = 3s;
  // The drain is what "Übertragung beendet." waits for, not a pause after it.
  limits.finalPause = 0ms;
  return limits;
}

constexpr int kTypeMc18Mc20 = 1;
constexpr int kTypeMc22 = 2;
constexpr int kOneModel = 0;
constexpr int kAllModels = 1;

TEST_P(RealPort, AFullImageGoesBothWaysByteExact) {
  const PortCase& p = GetParam();
  constexpr std::size_t kSize = 8194;
  constexpr std::uint32_t kSeed = 41;
  const Bytes image = sim::GenerateImage(kSize, kSeed);

  GuestApp app(std::string("full-") + p.name);
  app.Dlg().SetTransferLimits(RigLimits());
  ASSERT_TRUE(app.SelectPort(p.device))
      << ::testing::PrintToString(app.Wnd().ListEntries(IDC_PORT));
  app.SelectTypeAndScope(kTypeMc18Mc20, kAllModels);

  // Backup: the host sends at 4000 baud, paced by itself.
  const fs::path target = app.File("voll.m18");
  app.Windows().QueueSaveAnswer(target.string());
  SendWhenListening(
      app, Request("send", p, std::to_string(kSize) + " " + std::to_string(kSeed) + " 4000"));
  app.Click(IDC_RECEIVE);
  EXPECT_EQ(app.Status(), "Daten gespeichert.") << app.Detail();
  EXPECT_TRUE(ReadFileBytes(target) == image) << "the file is not the image";

  // Restore. On the UART the host stops reading now and then, until the
  // socket behind the guest's port is full and the port has to wait (QEMU
  // sends a guest's output at once, at any line rate): three times on the
  // way, for less than a byte's write time-out, where the driver must not be
  // given more than its small queue; and near the end, where the port's
  // last bytes wait in the UART and the drain has to wait for them.
  std::string holds;
  std::size_t endHold = 0;
  constexpr std::size_t kLeftInUart = 8;
  if (p.uart) {
    // The last stall on the way must be over before the one at the end begins.
    ASSERT_GT(g_lineCapacity, 0u);
    ASSERT_LT(6000 + 2 * g_lineCapacity + kLeftInUart, kSize)
        << "the host's sockets hold too much for these stalls: " << g_lineCapacity;
    endHold = kSize - g_lineCapacity - kLeftInUart;
    holds = "hold=2000:20,4000:20,6000:20," + std::to_string(endHold) + ":600";
  }
  ASSERT_TRUE(AskHost(Request("expect", p, holds)).ok);
  app.Windows().QueueOpenAnswer(target.string());
  // The receiving mode, and no check of the restore: the status is read
  // the moment the restore ends.
  app.Windows().QueueBoxAnswer(platform::BoxResult::Ok);
  app.Windows().QueueBoxAnswer(platform::BoxResult::Cancel);
  app.Windows().OnProcessEvents({});
  const Probe probe(p.device);
  std::atomic<int> mostQueued{0};
  std::optional<std::jthread> sampler;
  sampler.emplace([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int queued = OutputQueued(probe.fd()).value_or(-1);
      if (queued > mostQueued) mostQueued = queued;
      std::this_thread::sleep_for(1ms);
    }
  });
  app.Click(IDC_SEND);
  // At once: what the host has at the moment the status is out.
  const Reply line =
      AskHost(Request("received", p, std::to_string(kSize) + " " + std::to_string(kSeed)));
  const std::string status = app.Status();
  sampler.reset();
  const std::optional<int> queued = OutputQueued(probe.fd());
  const std::optional<bool> empty = TransmitterEmpty(probe.fd());

  EXPECT_EQ(status, "Übertragung beendet.") << app.Detail();
  ASSERT_TRUE(line.ok) << line.text;
  EXPECT_EQ(line.Number("equal"), 1) << line.text;
  EXPECT_EQ(line.Number("got") + line.Number("waiting"), static_cast<long long>(kSize))
      << "every byte has left the guest's port: " << line.text;
  EXPECT_EQ(queued, std::optional<int>(0));
  EXPECT_LE(mostQueued.load(), 16) << "the driver was given more than a UART's FIFO";
  std::printf("[ figures  ] %s restore: the driver held at most %d bytes\n", p.name,
              mostQueued.load());
  if (p.uart) {
    EXPECT_EQ(line.Number("held"), 0)
        << "the status came while the line was stalled: " << line.text;
    std::vector<long long> stalled;
    std::istringstream in(line.values.count("stalled") ? line.values.at("stalled") : "");
    for (std::string n; std::getline(in, n, ',');) stalled.push_back(std::atoll(n.c_str()));
    ASSERT_EQ(stalled.size(), 4u) << line.text;
    // Every stall really held the port back: else it showed nothing.
    for (std::size_t i = 0; i + 1 < stalled.size(); ++i) {
      EXPECT_EQ(stalled[i], static_cast<long long>(g_lineCapacity)) << i << ": " << line.text;
    }
    const long long leftInUart =
        static_cast<long long>(kSize) - static_cast<long long>(endHold) - stalled.back();
    EXPECT_GE(leftInUart, 1) << line.text;
    EXPECT_LE(leftInUart, 16) << "more than the FIFO: the writer itself was stalled. " << line.text;
    EXPECT_EQ(empty, std::optional<bool>(true));
  }
}

// ---------------------------------------------------------------- a pulled adapter

TEST(FtdiAdapter, PulledMidTransferEndsItAndPluggedBackTheNextBackupWorks) {
  const PortCase& p = kPorts[1];
  if (!WaitForNode(p.device, true, 0ms)) {
    ASSERT_TRUE(AskHost("plug").ok);
    ASSERT_TRUE(WaitForNode(p.device, true, 10s));
  }
  constexpr std::size_t kSize = 1024;  // MC22, 4800 baud
  constexpr std::size_t kPullAt = 500;
  GuestApp app("pull");
  app.Dlg().SetTransferLimits(RigLimits());
  ASSERT_TRUE(app.SelectPort(p.device));
  app.SelectTypeAndScope(kTypeMc22, kOneModel);

  // The system's watch of the device list reports each change. This machine
  // runs no udev daemon, so the test delivers the watch's message itself,
  // once the device node has gone or come.
  const auto pluggedBack = [&] {
    ASSERT_TRUE(WaitForNode(p.device, false, 5s));
    app.DevicesChanged();
    EXPECT_EQ(app.Status(), "ttyUSB0 getrennt.") << app.Detail();
    ASSERT_TRUE(AskHost("plug").ok);
    ASSERT_TRUE(WaitForNode(p.device, true, 10s)) << "the adapter did not come back as ttyUSB0";
    app.DevicesChanged();
    EXPECT_EQ(app.Status(), "ttyUSB0 wieder verbunden.") << app.Detail();
  };
  const auto noSpinWhileGone = [&] {
    const double share = CpuShareOver(2s);
    std::printf("[ figures  ] pulled adapter, port object still there: %.1f %% of a core\n",
                share * 100);
    EXPECT_LT(share, 0.20) << "a gone device must not make a thread spin";
  };

  {
    SCOPED_TRACE("pulled mid-backup");
    const fs::path target = app.File("alt.m22");
    const Bytes old = sim::GenerateImage(300, 99);
    WriteFileBytes(target, old);
    app.Windows().QueueSaveAnswer(target.string());
    app.Windows().QueueBoxAnswer(platform::BoxResult::Yes);  // replace it
    app.Windows().QueueBoxAnswer(platform::BoxResult::Ok);
    auto asked = std::make_shared<bool>(false);
    const auto progress = TrackProgress(app, [asked](platform::FakeWindow& w) {
      if (*asked || !w.InTransfer()) return;
      *asked = true;
      EXPECT_TRUE(AskHost("send u1 1024 7 4800 stop-after=500 pull-after=500").ok);
    });
    app.Click(IDC_RECEIVE);
    const auto ended = Clock::now();
    EXPECT_EQ(app.Status(), "Nicht gespeichert: getrennt.") << app.Detail();
    EXPECT_NE(app.Detail().find("von 1024 Bytes empfangen. Datei nicht gespeichert."),
              std::string::npos)
        << app.Detail();
    EXPECT_GE(progress->position, static_cast<int>(kPullAt) - 1);
    EXPECT_LT(ended - progress->moved, 2s) << "the backup went on after the adapter was pulled";
    EXPECT_TRUE(ReadFileBytes(target) == old) << "the old file was touched";
    noSpinWhileGone();
    pluggedBack();
  }
  {
    SCOPED_TRACE("pulled mid-restore");
    const fs::path source = app.File("quelle.m22");
    WriteFileBytes(source, sim::GenerateImage(kSize, 8));
    ASSERT_TRUE(AskHost("expect u1 pull-at=" + std::to_string(kPullAt)).ok);
    app.Windows().QueueOpenAnswer(source.string());
    const auto progress = TrackProgress(app);
    app.Click(IDC_SEND);
    const auto ended = Clock::now();
    EXPECT_EQ(app.Status().rfind("Getrennt: ", 0), 0u) << app.Status() << " / " << app.Detail();
    EXPECT_NE(app.Detail().find("von 1024 Bytes gesendet."), std::string::npos) << app.Detail();
    EXPECT_GE(progress->position, static_cast<int>(kPullAt) - 1);
    EXPECT_LT(progress->position, static_cast<int>(kSize));
    EXPECT_LT(ended - progress->moved, 2s) << "the restore went on after the adapter was pulled";
    noSpinWhileGone();
    pluggedBack();
  }
  {
    SCOPED_TRACE("the next backup, nothing chosen anew");
    const fs::path target = app.File("danach.m22");
    app.Windows().QueueSaveAnswer(target.string());
    SendWhenListening(app, "send u1 1024 9 4800");
    app.Click(IDC_RECEIVE);
    EXPECT_EQ(app.Status(), "Daten gespeichert.") << app.Detail();
    EXPECT_TRUE(ReadFileBytes(target) == sim::GenerateImage(kSize, 9));
  }
}

// ---------------------------------------------------------------- a break

TEST(Uart16550A, ABreakMidBackupGivesNoByteAndNothingIsSaved) {
  GuestApp app("break");
  app.Dlg().SetTransferLimits(RigLimits());
  ASSERT_TRUE(app.SelectPort("/dev/ttyS1"));
  app.SelectTypeAndScope(kTypeMc18Mc20, kOneModel);  // 258 bytes
  const fs::path target = app.File("alt.m18");
  const Bytes old = sim::GenerateImage(300, 98);
  WriteFileBytes(target, old);
  app.Windows().QueueSaveAnswer(target.string());
  app.Windows().QueueBoxAnswer(platform::BoxResult::Yes);
  app.Windows().QueueBoxAnswer(platform::BoxResult::Ok);
  SendWhenListening(app, "send s1 258 5 4000 break-after=100");
  app.Click(IDC_RECEIVE);
  // 258 bytes came and the line was quiet afterwards (a byte for the break
  // would have made 259, a surplus); the break counter alone tells.
  EXPECT_EQ(app.Status(), "Nicht gespeichert: Unterbrechung.") << app.Detail();
  EXPECT_NE(app.Detail().find("(Leitungsunterbrechung (Break)) während 258 Bytes kamen"),
            std::string::npos)
      << app.Detail();
  EXPECT_TRUE(ReadFileBytes(target) == old) << "the old file was touched";
}

// "Kabeltest…" from the window's menu, the host bridging the line: the
// guest's driver gets the whole pattern in one write and sends it as its
// UART or adapter sends, the host echoes each byte at the type's rate, and
// the test finds every byte back at that rate.
TEST_P(RealPort, TheCableTestPassesOnABridgedLine) {
  const PortCase& p = GetParam();
  GuestApp app(std::string("cable-") + p.name);
  ASSERT_TRUE(app.SelectPort(p.device))
      << ::testing::PrintToString(app.Wnd().ListEntries(IDC_PORT));
  for (const auto& [type, baud] : {std::pair{kTypeMc18Mc20, 4000u}, std::pair{kTypeMc22, 4800u}}) {
    SCOPED_TRACE(baud);
    app.SelectTypeAndScope(type, kOneModel);
    ASSERT_TRUE(AskHost(Request("echo", p, "baud=" + std::to_string(baud))).ok);
    ASSERT_TRUE(app.ChooseMenu(transfer::text::kCableTestEntry))
        << ::testing::PrintToString(app.Wnd().MenuEntries());
    ASSERT_TRUE(AskHost(Request("echo", p, "off")).ok);
    const std::optional<transfer::CableTestResult>& r = app.Dlg().LastCableTest();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Passed()) << transfer::ToString(r->verdict) << ": " << r->status.detail;
    EXPECT_EQ(r->received, r->sent);
    EXPECT_EQ(r->lineErrors, 0u);
    ASSERT_TRUE(r->measuredBaud);
    EXPECT_NEAR(*r->measuredBaud, baud, baud * 0.03);
    EXPECT_EQ(app.Status(), r->status.text);
    std::printf(
        "[ figures  ] %s cable test at %u baud: measured %u baud over %lld us, "
        "first echo after %lld ms\n",
        p.name, baud, *r->measuredBaud, static_cast<long long>(r->span.count()),
        static_cast<long long>(r->firstEcho.count()));
  }
}

INSTANTIATE_TEST_SUITE_P(Rig, RealPort, ::testing::ValuesIn(kPorts), PortName);

// Runs only where the rig's image says it is inside its virtual machine: on
// any other machine ttyS1 is a real port, and ttyS0 may be the console.
bool InsideTheRig() {
  std::ifstream cmdline("/proc/cmdline");
  const std::string line((std::istreambuf_iterator<char>(cmdline)), {});
  struct stat st {};
  return line.find("funkwart_rig=1") != std::string::npos &&
         ::stat("/funkwart-rig-guest", &st) == 0 && ::getpid() != 1;
}

}  // namespace
}  // namespace fw::rig

int main(int argc, char** argv) {
  if (!fw::rig::InsideTheRig()) {
    std::fprintf(stderr, "funkwart-guest-test runs inside the rig's virtual machine only.\n");
    return 2;
  }
  // The main window opens COM1 at every start: nothing here.
  ::setenv("FUNKWART_COM1", "/nonexistent/funkwart-com1", 1);
  ::setenv("FUNKWART_COM2", "/nonexistent/funkwart-com2", 1);
  ::testing::InitGoogleTest(&argc, argv);
  const fw::rig::Reply hello = fw::rig::AskHost("hello");
  if (!hello.ok || hello.Number("capacity") <= 0) {
    std::fprintf(stderr, "no answer from the rig's host\n");
    return 3;
  }
  fw::rig::g_lineCapacity = static_cast<std::size_t>(hello.Number("capacity"));
  return RUN_ALL_TESTS();
}
