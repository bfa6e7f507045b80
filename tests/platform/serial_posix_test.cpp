// The POSIX serial back end, driven through a pseudo-terminal pair: the
// device under test is the pty slave (FUNKWART_COM1 points at it), the test
// plays the far end of the line on the master.
//
// Never opens a real serial port: the first on-board port is the kernel console here.
//
// <asm/termbits.h> (termios2) is used to read settings back; <termios.h>
// must not be included alongside it.
//
// ioctl and open are wrapped at link time (-Wl,--wrap, see
// tests/CMakeLists.txt). For the one pty slave a test names, ioctl answers
// what a pty cannot, as a serial driver would: TIOCGICOUNT with counters the
// test moves and TIOCOUTQ with a queue the test sets; read can put the marks
// of a byte received with a parity error before what it reads, or hand back
// input of the test's own in place of what it read. open can retarget a
// link just before it opens it, as another program could between the
// opener's check and its open.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialDevice.h"
#include "platform/linux/SerialDevicePosix.h"
#include "support/DropRoot.h"
#include "support/IsolatedDevices.h"
#include "support/Pty.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

struct DriverAnswers {
  std::atomic<dev_t> device{0};  // 0: every ioctl is the real one
  std::atomic<int> parity{0};
  std::atomic<int> failCountersOnce{0};   // errno of the next TIOCGICOUNT
  std::atomic<int> outputQueue{-1};       // TIOCOUTQ; -1: the pty's own answer
  std::atomic<bool> noCounters{false};    // TIOCGICOUNT unknown, as on many adapters
  std::atomic<bool> markNextRead{false};  // its first byte came with a parity error
};
DriverAnswers g_driver;

// What the next read of the faked device returns instead of the bytes it
// read; empty: what it read.
std::mutex g_nextReadLock;
std::vector<std::uint8_t> g_nextRead;

std::mutex g_swapLock;
std::string g_swapLink;  // empty: no swap waits
std::string g_swapTarget;
bool g_swapped = false;

bool IsFakedDevice(int fd) {
  const dev_t device = g_driver.device.load();
  struct stat st {};
  return device != 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
}

}  // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);
extern "C" int __real_open(const char* path, int flags, ...);
extern "C" ssize_t __real_read(int fd, void* buffer, size_t n);

// The line discipline's marks (PARMRK) before the first byte of the read,
// or input staged by the test in place of what was read.
extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t n) {
  if (IsFakedDevice(fd)) {
    std::vector<std::uint8_t> staged;
    {
      std::lock_guard lock(g_nextReadLock);
      if (!g_nextRead.empty() && g_nextRead.size() <= n) staged.swap(g_nextRead);
    }
    if (!staged.empty()) {
      const ssize_t got = __real_read(fd, buffer, n);
      if (got <= 0) {
        std::lock_guard lock(g_nextReadLock);
        g_nextRead.swap(staged);
        return got;
      }
      std::memcpy(buffer, staged.data(), staged.size());
      return static_cast<ssize_t>(staged.size());
    }
  }
  if (n <= 2 || !g_driver.markNextRead.load() || !IsFakedDevice(fd)) {
    return __real_read(fd, buffer, n);
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  const ssize_t got = __real_read(fd, bytes + 2, n - 2);
  if (got <= 0) return got;
  g_driver.markNextRead = false;
  bytes[0] = 0xFF;
  bytes[1] = 0x00;
  return got + 2;
}

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == TIOCGICOUNT && IsFakedDevice(fd)) {
    if (g_driver.noCounters.load()) {
      errno = ENOTTY;
      return -1;
    }
    if (const int e = g_driver.failCountersOnce.exchange(0); e != 0) {
      errno = e;
      return -1;
    }
    serial_icounter_struct counters{};
    counters.parity = g_driver.parity.load();
    std::memcpy(arg, &counters, sizeof counters);
    return 0;
  }
  if (request == TIOCOUTQ && g_driver.outputQueue.load() >= 0 && IsFakedDevice(fd)) {
    *static_cast<int*>(arg) = g_driver.outputQueue.load();
    return 0;
  }
  return __real_ioctl(fd, request, arg);
}

extern "C" int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  {
    std::lock_guard lock(g_swapLock);
    if (!g_swapLink.empty() && g_swapLink == path) {
      ::unlink(path);
      g_swapped = ::symlink(g_swapTarget.c_str(), path) == 0;
      g_swapLink.clear();
    }
  }
  return __real_open(path, flags, mode);
}

namespace fw::platform {

// Readable names in assertion messages.
void PrintTo(DeviceError e, std::ostream* os) {
  *os << ToString(e);
}
void PrintTo(IoEnd e, std::ostream* os) {
  constexpr const char* kNames[] = {"Done", "Timeout", "Stopped", "Woken", "Failed"};
  *os << kNames[static_cast<int>(e)];
}
void PrintTo(WriterWake w, std::ostream* os) {
  constexpr const char* kNames[] = {"Done", "Timeout", "Stopped", "Failed"};
  *os << kNames[static_cast<int>(w)];
}
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// What the port object gives a one-byte write, and the room of its reads.
constexpr milliseconds kByteWriteTimeout{110};
constexpr std::size_t kPortReadRoom = 64;
// Wait for ever: until a byte comes, or the device takes the bytes.
constexpr milliseconds kForever = milliseconds::max();

// How a Read or a Write ended, comparable in one assertion.
struct Ended {
  IoEnd end = IoEnd::Failed;
  std::size_t count = 0;
  DeviceError error = DeviceError::None;
  bool operator==(const Ended&) const = default;
};
Ended Of(const IoResult& r) {
  return {r.end, r.count, r.error};
}
void PrintTo(const Ended& e, std::ostream* os) {
  PrintTo(e.end, os);
  *os << " with " << e.count << " bytes";
  if (e.error != DeviceError::None) *os << ", " << ToString(e.error);
}

milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

Bytes AllByteValues() {
  Bytes b(256);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

using fw::testing::IsolatedDevices;
using fw::testing::ScopedEnv;

// Answers for the pty slave at `slavePath` as a serial driver would, while
// it lives: counters that start at 0, and the pty's own empty queue.
class FakeDriver {
 public:
  explicit FakeDriver(const std::string& slavePath) {
    struct stat st {};
    EXPECT_EQ(::stat(slavePath.c_str(), &st), 0) << slavePath;
    g_driver.device = st.st_rdev;
  }
  ~FakeDriver() {
    g_driver.device = 0;
    g_driver.parity = 0;
    g_driver.failCountersOnce = 0;
    g_driver.outputQueue = -1;
    g_driver.noCounters = false;
    g_driver.markNextRead = false;
    std::lock_guard lock(g_nextReadLock);
    g_nextRead.clear();
  }
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  void SetParityErrors(int count) { g_driver.parity = count; }
  void FailNextCounterRead(int error) { g_driver.failCountersOnce = error; }
  void SetOutputQueue(int bytes) { g_driver.outputQueue = bytes; }
  void AnswerNoCounters() { g_driver.noCounters = true; }
  void MarkNextRead() { g_driver.markNextRead = true; }
  // The next read of the device returns `bytes` (no more than it asks for)
  // in place of what it read.
  void ReplaceNextRead(const Bytes& bytes) {
    std::lock_guard lock(g_nextReadLock);
    g_nextRead = bytes;
  }
};

// Points the link `link` at `target` right before it is next opened.
class SwapBeforeOpen {
 public:
  SwapBeforeOpen(const std::string& link, const std::string& target) {
    std::lock_guard lock(g_swapLock);
    g_swapLink = link;
    g_swapTarget = target;
    g_swapped = false;
  }
  ~SwapBeforeOpen() {
    std::lock_guard lock(g_swapLock);
    g_swapLink.clear();
  }
  SwapBeforeOpen(const SwapBeforeOpen&) = delete;
  SwapBeforeOpen& operator=(const SwapBeforeOpen&) = delete;

  bool Happened() const {
    std::lock_guard lock(g_swapLock);
    return g_swapped;
  }
};

using fw::testing::TempDir;

using fw::testing::Pty;

// A second descriptor of a pty slave, for setting up and reading back its
// settings beside the device. Opened before the device: after TIOCEXCL only
// root could open it.
class SlaveFd {
 public:
  explicit SlaveFd(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0) ADD_FAILURE() << "cannot open " << path;
  }
  ~SlaveFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SlaveFd(const SlaveFd&) = delete;
  SlaveFd& operator=(const SlaveFd&) = delete;
  int Get() const { return fd_; }

  termios2 Settings() const {
    termios2 t{};
    if (::ioctl(fd_, TCGETS2, &t) != 0) ADD_FAILURE() << "TCGETS2 failed";
    return t;
  }
  void SetSettings(const termios2& t) const {
    if (::ioctl(fd_, TCSETS2, &t) != 0) ADD_FAILURE() << "TCSETS2 failed";
  }

 private:
  int fd_;
};

std::string Octal(tcflag_t bits) {
  char text[16];
  std::snprintf(text, sizeof text, "0%o", bits);
  return text;
}

// Configure's result, whatever the device held before. PARENB is not
// compared: the kernel's pty clears it on every change of settings.
termios2 Configured(std::uint32_t baud, bool twoStopBits) {
  termios2 t{};
  t.c_iflag = INPCK | PARMRK | IGNBRK;
  t.c_cflag = CS8 | CREAD | CLOCAL | HUPCL | BOTHER | (twoStopBits ? CSTOPB : 0);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  return t;
}

bool MatchesConfigured(const termios2& t, const termios2& want) {
  return t.c_iflag == want.c_iflag && t.c_oflag == want.c_oflag && t.c_lflag == want.c_lflag &&
         (t.c_cflag & ~tcflag_t{PARENB}) == want.c_cflag && t.c_ispeed == want.c_ispeed &&
         t.c_ospeed == want.c_ospeed && t.c_cc[VMIN] == 0 && t.c_cc[VTIME] == 0;
}

void ExpectConfigured(const termios2& t, std::uint32_t baud, bool twoStopBits) {
  const termios2 want = Configured(baud, twoStopBits);
  EXPECT_EQ(Octal(t.c_iflag), Octal(want.c_iflag));
  EXPECT_EQ(Octal(t.c_oflag), Octal(want.c_oflag));
  EXPECT_EQ(Octal(t.c_lflag), Octal(want.c_lflag));
  EXPECT_EQ(Octal(t.c_cflag & ~tcflag_t{PARENB}), Octal(want.c_cflag));
  EXPECT_EQ(t.c_ispeed, baud);
  EXPECT_EQ(t.c_ospeed, baud);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

// Reads `n` bytes as the reader thread does: into room for 64, each read
// bringing at least one byte and no more than there is room for.
Bytes ReadThroughDevice(SerialDevice& dev, std::size_t n, milliseconds limit) {
  Bytes got;
  const auto end = Clock::now() + limit;
  std::uint8_t buffer[kPortReadRoom];
  while (got.size() < n) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (left <= 0ms) break;
    const IoResult r = dev.Read(buffer, sizeof buffer, std::min(left, 500ms));
    if (r.end == IoEnd::Timeout && r.count == 0) continue;
    if (r.end != IoEnd::Done || r.count == 0 || r.count > sizeof buffer) {
      ADD_FAILURE() << "Read ended with " << ::testing::PrintToString(Of(r));
      break;
    }
    got.insert(got.end(), buffer, buffer + r.count);
  }
  return got;
}

// Writes each byte as a write of its own, as the writer thread does.
void WriteThroughDevice(SerialDevice& dev, const Bytes& bytes) {
  for (std::uint8_t b : bytes) {
    ASSERT_EQ(Of(dev.Write(&b, 1, kByteWriteTimeout)), (Ended{IoEnd::Done, 1}));
  }
}

// Writes until the device takes no more (the master reads nothing). A pty
// moves written data on to the master's side in the background, so room can
// reappear shortly after a refused write; the device counts as full only
// when it still takes no byte after a pause.
void FillUntilFull(SerialDevice& dev) {
  const Bytes chunk(4096, 0x55);
  const std::uint8_t probe = 0x55;
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 1000; ++i) {
      const IoResult r = dev.Write(chunk.data(), chunk.size(), 0ms);
      if (r.end == IoEnd::Timeout) break;
      ASSERT_EQ(Of(r), (Ended{IoEnd::Done, chunk.size()}));
    }
    std::this_thread::sleep_for(50ms);
    const IoResult r = dev.Write(&probe, 1, 0ms);
    if (r.end == IoEnd::Timeout && r.count == 0) return;
    ASSERT_EQ(Of(r), (Ended{IoEnd::Done, 1}));
  }
  FAIL() << "the pty never filled up";
}

// Waits until what the master sent has reached the slave, all of it.
void WaitUntilArrived(const SlaveFd& probe) {
  pollfd arrived{probe.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, 2000), 1) << "the bytes never reached the device";
  std::this_thread::sleep_for(50ms);  // all of them, not only the first
}

// --- fixture: a pty whose slave is COM1 ---

class SerialPosix : public ::testing::Test {
 protected:
  std::unique_ptr<SerialDevice> OpenCom1() {
    OpenResult r = devices_.Open("COM1");
    EXPECT_EQ(r.error, DeviceError::None) << r.path;
    EXPECT_EQ(r.path, pty_.SlavePath());
    return std::move(r.device);
  }

  // Opened and set up as the port object does it.
  std::unique_ptr<SerialDevice> OpenPort(std::uint32_t baud = 4000) {
    auto dev = OpenCom1();
    if (!dev) return dev;
    EXPECT_EQ(dev->Configure({baud, kTwoStopBits, true}), DeviceError::None);
    EXPECT_EQ(dev->PurgeOutput(), DeviceError::None);
    return dev;
  }

  Pty pty_;
  ScopedEnv com1_{posix::kCom1Variable, pty_.SlavePath()};
  IsolatedDevices devices_;
};

// --- line settings ---

struct SettingsCase {
  std::uint32_t baud;
  std::uint8_t stopBits;
  bool cstopb;
};

class SerialPosixSettings : public SerialPosix,
                            public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SerialPosixSettings, ReadBackThroughASecondDescriptor) {
  const SettingsCase c = GetParam();
  const SlaveFd probe(pty_.SlavePath());
  const termios2 before = probe.Settings();

  auto dev = OpenCom1();
  ASSERT_NE(dev, nullptr);
  const termios2 opened = probe.Settings();
  EXPECT_EQ(opened.c_cflag, before.c_cflag) << "Open must not change settings";
  EXPECT_EQ(opened.c_lflag, before.c_lflag) << "Open must not change settings";

  ASSERT_EQ(dev->Configure({c.baud, c.stopBits, true}), DeviceError::None);
  ExpectConfigured(probe.Settings(), c.baud, c.cstopb);
  EXPECT_EQ(dev->ActualBaud(), std::optional<std::uint32_t>(c.baud));
}

INSTANTIATE_TEST_SUITE_P(Line, SerialPosixSettings,
                         ::testing::Values(SettingsCase{4000, kTwoStopBits, true},
                                           SettingsCase{4800, kTwoStopBits, true},
                                           SettingsCase{4000, kOne5StopBits, true},
                                           SettingsCase{4000, kOneStopBit, false},
                                           SettingsCase{4800, kOneStopBit, false}),
                         [](const ::testing::TestParamInfo<SettingsCase>& i) {
                           return std::to_string(i.param.baud) + "Baud_StopCode" +
                                  std::to_string(i.param.stopBits);
                         });

TEST_F(SerialPosix, ConfigureRefusesImpossibleSettings) {
  auto dev = OpenCom1();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->Configure({0, kTwoStopBits, true}), DeviceError::Other);
  EXPECT_EQ(dev->Configure({4000, 3, true}), DeviceError::Other);
}

// Another program may have left any setting behind; Configure must not keep
// one of them. Each row starts from the configured state and spoils it in one
// way. CS7 and a cleared CREAD cannot be staged: a pty forces CS8|CREAD.
TEST(SerialPosixStaleSettings, ConfigureOverridesWhatAnotherProgramLeft) {
  struct Case {
    const char* what;
    void (*leave)(termios2&);  // nullptr: a fresh pty's own defaults (cooked)
    std::uint8_t stopBits = kTwoStopBits;
  };
  const Case cases[] = {
      {"fresh pty defaults", nullptr},
      {"CMSPAR", [](termios2& t) { t.c_cflag |= CMSPAR; }},
      {"PARODD", [](termios2& t) { t.c_cflag |= PARODD; }},
      {"IGNBRK cleared", [](termios2& t) { t.c_iflag &= ~tcflag_t{IGNBRK}; }},
      {"INPCK cleared", [](termios2& t) { t.c_iflag &= ~tcflag_t{INPCK}; }},
      {"BRKINT", [](termios2& t) { t.c_iflag |= BRKINT; }},
      {"PARMRK cleared", [](termios2& t) { t.c_iflag &= ~tcflag_t{PARMRK}; }},
      {"IGNPAR", [](termios2& t) { t.c_iflag |= IGNPAR; }},
      {"ISTRIP", [](termios2& t) { t.c_iflag |= ISTRIP; }},
      {"ICRNL|INLCR|IGNCR", [](termios2& t) { t.c_iflag |= ICRNL | INLCR | IGNCR; }},
      {"IXON|IXOFF|IXANY", [](termios2& t) { t.c_iflag |= IXON | IXOFF | IXANY; }},
      {"IUCLC|IMAXBEL|IUTF8", [](termios2& t) { t.c_iflag |= IUCLC | IMAXBEL | IUTF8; }},
      {"CRTSCTS", [](termios2& t) { t.c_cflag |= CRTSCTS; }},
      {"HUPCL cleared", [](termios2& t) { t.c_cflag &= ~tcflag_t{HUPCL}; }},
      {"CLOCAL cleared", [](termios2& t) { t.c_cflag &= ~tcflag_t{CLOCAL}; }},
      {"OPOST|ONLCR", [](termios2& t) { t.c_oflag |= OPOST | ONLCR; }},
      {"ECHO|ICANON|ISIG|IEXTEN", [](termios2& t) { t.c_lflag |= ECHO | ICANON | ISIG | IEXTEN; }},
      {"ECHONL|TOSTOP|NOFLSH", [](termios2& t) { t.c_lflag |= ECHONL | TOSTOP | NOFLSH; }},
      {"CSTOPB, one stop bit wanted", [](termios2& t) { t.c_cflag |= CSTOPB; }, kOneStopBit},
      {"VMIN and VTIME",
       [](termios2& t) {
         t.c_cc[VMIN] = 1;
         t.c_cc[VTIME] = 5;
       }},
      {"B9600",
       [](termios2& t) {
         t.c_cflag &= ~tcflag_t{CBAUD};
         t.c_cflag |= B9600;
       }},
      {"input speed of its own (CIBAUD)",
       [](termios2& t) { t.c_cflag |= tcflag_t{B9600} << IBSHIFT; }},
  };
  const IsolatedDevices devices;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool twoStopBits = c.stopBits != kOneStopBit;
    Pty pty;
    const SlaveFd probe(pty.SlavePath());
    ASSERT_GE(probe.Get(), 0);
    if (c.leave != nullptr) {
      termios2 t = probe.Settings();
      const termios2 clean = Configured(4000, twoStopBits);
      t.c_iflag = clean.c_iflag;
      t.c_oflag = clean.c_oflag;
      t.c_lflag = clean.c_lflag;
      t.c_cflag = clean.c_cflag | PARENB;
      t.c_ispeed = t.c_ospeed = 4000;
      t.c_cc[VMIN] = t.c_cc[VTIME] = 0;
      c.leave(t);
      probe.SetSettings(t);
    }
    // A row the kernel normalised away would prove nothing.
    ASSERT_FALSE(MatchesConfigured(probe.Settings(), Configured(4000, twoStopBits)))
        << "the stale setting did not take";

    OpenResult r = devices.OpenPath(pty.SlavePath());
    ASSERT_NE(r.device, nullptr) << ToString(r.error);
    ASSERT_EQ(r.device->Configure({4000, c.stopBits, true}), DeviceError::None);
    ExpectConfigured(probe.Settings(), 4000, twoStopBits);
  }
}

// --- data ---

TEST_F(SerialPosix, AllByteValuesPassUnchangedBothWaysWithoutEcho) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  const Bytes all = AllByteValues();

  WriteThroughDevice(*dev, all);
  EXPECT_EQ(pty_.Read(all.size(), 2s), all);

  pty_.Write(all);
  EXPECT_EQ(ReadThroughDevice(*dev, all.size(), 5s), all);

  EXPECT_TRUE(pty_.Read(1, 100ms).empty()) << "something was echoed to the line";
  std::uint8_t extra = 0;
  EXPECT_EQ(Of(dev->Read(&extra, 1, 100ms)), (Ended{IoEnd::Timeout, 0}))
      << "something more arrived";
}

TEST_F(SerialPosix, AReaderAndAWriterThreadAtOnce) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  const Bytes all = AllByteValues();

  auto received = std::async(std::launch::async, [&] { return ReadThroughDevice(*dev, 256, 10s); });
  auto sent = std::async(std::launch::async, [&] { WriteThroughDevice(*dev, all); });
  auto atMaster = std::async(std::launch::async, [&] { return pty_.Read(256, 10s); });
  // The transmitter on the master: one byte every 2 ms on absolute deadlines.
  auto next = Clock::now();
  for (std::uint8_t b : all) {
    next += 2ms;
    std::this_thread::sleep_until(next);
    pty_.Write({b});
  }
  sent.get();
  EXPECT_EQ(received.get(), all);
  EXPECT_EQ(atMaster.get(), all);
}

// --- opening ---

TEST_F(SerialPosix, ASecondOpenIsBusyUntilTheFirstDeviceIsDestroyed) {
  auto first = OpenCom1();
  ASSERT_NE(first, nullptr);
  OpenResult second = devices_.Open("COM1");
  EXPECT_EQ(second.error, DeviceError::Busy);
  EXPECT_EQ(second.device, nullptr);
  EXPECT_EQ(second.path, pty_.SlavePath());

  first.reset();
  auto third = OpenCom1();
  EXPECT_NE(third, nullptr);
}

// Root passes TIOCEXCL, so only an ordinary user shows that a held device
// keeps other programs out, and that releasing it lets them in again (a pty
// keeps TIOCEXCL past the close unless it is lifted first). Run as root, the
// check moves to a child that has become uid 65534.
TEST(SerialPosixExclusive, AnOrdinaryUsersPlainOpenIsBusyOnlyWhileTheDeviceIsHeld) {
  enum Step { kOk, kNoPty, kNotOpened, kOpenedWhileHeld, kOtherError, kRefusedAfterRelease };
  const IsolatedDevices devices;
  const auto check = [&devices]() -> int {
    // A pty of its own: its slave belongs to the user who runs the check.
    const Pty pty;
    if (pty.SlavePath().empty()) return kNoPty;
    const char* name = pty.SlavePath().c_str();
    return [name, &devices] {
      OpenResult held = devices.OpenPath(name);
      if (!held.device) return kNotOpened;
      const int second = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (second >= 0) {
        ::close(second);
        return kOpenedWhileHeld;
      }
      if (errno != EBUSY) return kOtherError;
      held.device.reset();
      const int third = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (third < 0) return kRefusedAfterRelease;
      ::close(third);
      return kOk;
    }();
  };
  const int result = ::geteuid() == 0 ? fw::testing::RunAsUser(65534, 65534, {}, check) : check();
  ASSERT_NE(result, fw::testing::kCouldNotDropRoot) << "the child could not become uid 65534";
  EXPECT_EQ(result, kOk) << "1 no pty, 2 back end did not open it, 3 opened while held, "
                            "4 refused but not with EBUSY, 5 still refused after release, "
                            "-1 child crashed";
}

TEST(SerialPosixOpen, FailuresAreReportedByKind) {
  const TempDir dir("fw-serial");
  const std::string regular = dir.Write("plain.txt", "not a tty");
  struct Case {
    const char* what;
    std::string path;
    DeviceError expected;
  };
  const Case cases[] = {
      {"missing path", (dir.Path() / "no-such-device").string(), DeviceError::NotFound},
      {"missing directory", "/nonexistent/funkwart/ttyX", DeviceError::NotFound},
      {"empty path", "", DeviceError::NotFound},
      {"regular file", regular, DeviceError::NotSerial},
      {"directory", dir.Path().string(), DeviceError::NotSerial},
      {"character device that is no tty", "/dev/null", DeviceError::NotSerial},
  };
  IsolatedDevices devices;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv com1(posix::kCom1Variable, c.path);
    OpenResult r = devices.Open("COM1");
    EXPECT_EQ(r.error, c.expected);
    EXPECT_EQ(r.device, nullptr);
    EXPECT_EQ(r.path, c.path);
  }
}

TEST(SerialPosixOpen, UnknownPortNamesAreNotFound) {
  // Besides COM1 and COM2 only device nodes as the port list names them are
  // port names; any other path is never opened, whatever it names: even a
  // terminal that opens once it is listed.
  Pty pty;
  IsolatedDevices devices;
  const std::vector<std::string> names{"COM3",
                                       "com1",
                                       "",
                                       "COM10",
                                       "/tmp/x",
                                       "dev/ttyUSB0",
                                       "/dev/",
                                       "/dev/null",
                                       pty.SlavePath(),
                                       "/dev/../tmp/x",
                                       "/dev/pts/../../tmp/x"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    OpenResult r = devices.Open(name);
    EXPECT_EQ(r.error, DeviceError::NotFound);
    EXPECT_EQ(r.device, nullptr);
    EXPECT_EQ(devices.PathFor(name), "");
  }
  devices.SetListed({{pty.SlavePath(), "pts", "pts", false, false}});
  OpenResult listed = devices.Open(pty.SlavePath());
  EXPECT_EQ(listed.error, DeviceError::None);
  EXPECT_NE(listed.device, nullptr);
}

// The tests' own guard: with a console of their own the back end's guard
// would not know this machine's, so nothing else keeps them off its ports.
TEST(IsolatedDevicesGuard, RefusesTheMachinesTerminalsByNameAndThroughLinks) {
  Pty pty;
  const TempDir dir("fw-serial");
  const auto link = [&dir](const char* name, const std::string& target) {
    const auto path = dir.Path() / name;
    std::filesystem::create_symlink(target, path);
    return path.string();
  };
  struct Case {
    std::string path;
    bool refused;
  };
  for (const char* name : {"/dev/ttyS0", "/dev/ttyS31", "/dev/console"}) {
    EXPECT_TRUE(fw::testing::IsHostTerminalName(name)) << name;  // the text alone
  }
  EXPECT_FALSE(fw::testing::IsHostTerminalName(pty.SlavePath()));
  const Case cases[] = {
      {"/dev/tty", true},  // a terminal, but no pty slave
      {link("to-tty", "/dev/tty"), true},
      {pty.SlavePath(), false},
      {link("to-pty", pty.SlavePath()), false},
      {"/dev/null", false},
      {(dir.Path() / "missing").string(), false},
      {dir.Write("plain.txt", "not a tty"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fw::testing::MayBeHostTerminal(c.path), c.refused);
  }
}

TEST(IsolatedDevicesGuardDeathTest, StopsTheProcessBeforeTheBackEndSeesThePath) {
  // The multiplexer is a character device but no pty slave, so the guard
  // refuses it; should the guard fail, the back end takes no unlisted name,
  // and opening it would only make a new pseudo-terminal.
  IsolatedDevices devices;
  EXPECT_DEATH(devices.Open("/dev/ptmx"), "may be a terminal of this machine");
}

TEST(SerialPosixOpen, PathForHonoursTheEnvironmentAndTheDefaults) {
  struct Case {
    const char* port;
    const char* variable;
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {"COM1", "FUNKWART_COM1", "/dev/serial/by-id/usb-FTDI-if00-port0",
       "/dev/serial/by-id/usb-FTDI-if00-port0"},
      {"COM2", "FUNKWART_COM2", "/dev/pts/42", "/dev/pts/42"},
      // The defaults are only compared here, never opened.
      {"COM1", "FUNKWART_COM1", std::nullopt, std::string(posix::kDefaultCom1Path)},
      {"COM2", "FUNKWART_COM2", std::nullopt, std::string(posix::kDefaultCom2Path)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.port) + " with " + c.value.value_or("(unset)"));
    ScopedEnv env(c.variable, c.value);
    EXPECT_EQ(SystemSerialDevices().PathFor(c.port), c.expected);
  }
}

// --- the console guard ---

class SerialPosixConsole : public SerialPosix {
 protected:
  // A sysfs tree in which `name` (with the pty slave's device number) is the
  // active console beside a virtual terminal.
  std::string FakeSysfs(const std::string& activeLine, const std::string& devLine) {
    root_.Write("class/tty/console/active", activeLine + "\n");
    root_.Write("class/tty/tty0/dev", "4:0\n");
    root_.Write("class/tty/fakecon/dev", devLine + "\n");
    return root_.Path().string();
  }
  std::string SlaveDevLine() { return DevLine(pty_.SlavePath()); }
  static std::string DevLine(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  }
  TempDir root_{"fw-serial"};
};

TEST_F(SerialPosixConsole, TheActiveConsoleIsRefused) {
  posix::PosixSerialDeviceOpener opener(FakeSysfs("tty0 fakecon", SlaveDevLine()));
  OpenResult r = opener.Open("COM1");
  EXPECT_EQ(r.error, DeviceError::Console);
  EXPECT_EQ(r.device, nullptr);
  EXPECT_EQ(r.path, pty_.SlavePath());

  // Refused before it was opened: nothing holds it.
  auto dev = OpenCom1();
  EXPECT_NE(dev, nullptr);
}

TEST_F(SerialPosixConsole, TheConsoleIsRecognisedThroughASymlink) {
  posix::PosixSerialDeviceOpener opener(FakeSysfs("fakecon", SlaveDevLine()));
  const auto link = root_.Path() / "by-id-link";
  std::filesystem::create_symlink(pty_.SlavePath(), link);
  ScopedEnv com1(posix::kCom1Variable, link.string());
  EXPECT_EQ(opener.Open("COM1").error, DeviceError::Console);
}

// Another program retargets the link between the opener's stat() and its
// open(): what was checked is harmless, what is opened is the console.
TEST_F(SerialPosixConsole, AConsoleSwappedInAfterTheCheckIsRefused) {
  Pty console;
  posix::PosixSerialDeviceOpener opener(FakeSysfs("fakecon", DevLine(console.SlavePath())));
  const std::string link = (root_.Path() / "port").string();
  std::filesystem::create_symlink(pty_.SlavePath(), link);
  OpenResult r = [&] {
    SwapBeforeOpen swap(link, console.SlavePath());
    OpenResult opened = opener.OpenPath(link);
    EXPECT_TRUE(swap.Happened()) << "the link was never opened";
    return opened;
  }();
  EXPECT_EQ(r.error, DeviceError::Console);
  EXPECT_EQ(r.device, nullptr);
  r.device.reset();
  // Let go at once: nothing holds the console.
  EXPECT_NE(posix::PosixSerialDeviceOpener().OpenPath(console.SlavePath()).device, nullptr);
}

TEST_F(SerialPosixConsole, AnotherConsoleDoesNotStopTheOpen) {
  posix::PosixSerialDeviceOpener opener(FakeSysfs("tty0 fakecon", "4:64"));
  OpenResult r = opener.Open("COM1");
  EXPECT_EQ(r.error, DeviceError::None);
  EXPECT_NE(r.device, nullptr);
}

TEST_F(SerialPosixConsole, ConsoleDevicesComeFromTheSysfsTree) {
  const std::string dev = SlaveDevLine();
  const auto consoles = posix::ActiveConsoleDevices(FakeSysfs("tty0 fakecon missing", dev));
  struct stat st {};
  ASSERT_EQ(::stat(pty_.SlavePath().c_str(), &st), 0);
  EXPECT_NE(std::find(consoles.begin(), consoles.end(), st.st_rdev), consoles.end());
  EXPECT_NE(std::find(consoles.begin(), consoles.end(), makedev(4, 0)), consoles.end());
  EXPECT_NE(std::find(consoles.begin(), consoles.end(), makedev(5, 1)), consoles.end())
      << "/dev/console itself";
  EXPECT_EQ(consoles.size(), 3u) << "a name without a dev file is skipped";
}

// --- reads and their time-outs ---

// A read on a quiet line waits its whole time-out and no longer, and leaves
// the caller's buffer as it was.
TEST_F(SerialPosix, AReadWithNothingArrivingEndsWithNothingAtItsTimeout) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  for (const milliseconds timeout : {0ms, 150ms, 150ms}) {
    SCOPED_TRACE(timeout.count());
    Bytes buffer(kPortReadRoom, 0xEE);
    const auto start = Clock::now();  // the time-out runs from the start of the read
    EXPECT_EQ(Of(dev->Read(buffer.data(), buffer.size(), timeout)), (Ended{IoEnd::Timeout, 0}));
    const auto took = Since(start);
    EXPECT_GE(took, timeout) << "the read ended early";
    EXPECT_LE(took, timeout + 500ms);
    EXPECT_EQ(buffer, Bytes(kPortReadRoom, 0xEE)) << "an empty read must not touch the buffer";
  }
}

// A byte that comes while a read waits ends it then, not at its time-out,
// also for a read that is to wait for ever.
TEST_F(SerialPosix, AReadEndsWhenAByteComes) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  std::uint8_t value = 0x5A;
  for (const milliseconds timeout : {10'000ms, kForever}) {
    SCOPED_TRACE(timeout == kForever ? "for ever" : "10 s");
    std::thread sender([this, value] {
      std::this_thread::sleep_for(100ms);
      pty_.Write({value});
    });
    std::uint8_t buffer[kPortReadRoom] = {};
    const auto start = Clock::now();
    EXPECT_EQ(Of(dev->Read(buffer, sizeof buffer, timeout)), (Ended{IoEnd::Done, 1}));
    EXPECT_LT(Since(start), 5s);
    EXPECT_EQ(buffer[0], value);
    sender.join();
    ++value;
  }
}

// All that waits comes at once, whatever the time-out (0 only looks), in as
// few reads as the room allows, never beyond it; the rest stays for the
// reads after it.
TEST_F(SerialPosix, AReadTakesWhatWaitsAtOnceButNoMoreThanItsRoom) {
  const SlaveFd probe(pty_.SlavePath());
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  struct Case {
    std::size_t room;
    milliseconds timeout;
  };
  constexpr std::size_t kSent = 10;
  constexpr std::size_t kGuard = 8;
  const Case cases[] = {{1, 0ms}, {3, 5s}, {kSent, 0ms}, {kPortReadRoom, 5s}, {kPortReadRoom, 0ms}};
  std::uint8_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("room " + std::to_string(c.room) + ", time-out " +
                 std::to_string(c.timeout.count()) + " ms");
    Bytes sent(kSent);
    for (std::uint8_t& b : sent) b = next++;
    pty_.Write(sent);
    WaitUntilArrived(probe);

    Bytes got;
    while (got.size() < kSent) {
      const std::size_t expected = std::min(c.room, kSent - got.size());
      Bytes buffer(c.room + kGuard, 0xEE);
      const auto start = Clock::now();
      const IoResult r = dev->Read(buffer.data(), c.room, c.timeout);
      ASSERT_EQ(Of(r), (Ended{IoEnd::Done, expected}));
      EXPECT_LT(Since(start), 1s) << "waited although bytes were there";
      EXPECT_EQ(Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(c.room), buffer.end()),
                Bytes(kGuard, 0xEE))
          << "written beyond the room";
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.count));
    }
    EXPECT_EQ(got, sent);
    std::uint8_t extra = 0;
    EXPECT_EQ(Of(dev->Read(&extra, 1, 0ms)), (Ended{IoEnd::Timeout, 0})) << "more than was sent";
  }
}

TEST_F(SerialPosix, MisusedReadsAndWritesFailAndMoveNothing) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  pty_.Write({0x42});
  std::uint8_t byte = 0;
  EXPECT_EQ(Of(dev->Read(&byte, 0, 1s)), (Ended{IoEnd::Failed, 0, DeviceError::Other}));
  EXPECT_EQ(Of(dev->Read(nullptr, 1, 1s)), (Ended{IoEnd::Failed, 0, DeviceError::Other}));
  EXPECT_EQ(Of(dev->Write(nullptr, 1, 1s)), (Ended{IoEnd::Failed, 0, DeviceError::Other}));
  EXPECT_EQ(Of(dev->Write(&byte, 0, 1s)), (Ended{IoEnd::Done, 0}));
  EXPECT_TRUE(pty_.Read(1, 100ms).empty()) << "a misused write sent something";
  // The byte that waited is still there for a proper read.
  EXPECT_EQ(ReadThroughDevice(*dev, 1, 2s), Bytes{0x42});
}

// WakeReader ends one read, whether it comes before the read or during it;
// a read that finds bytes uses the wake up all the same.
TEST_F(SerialPosix, WakeReaderEndsOneReadOrIsUsedUpByBytes) {
  const SlaveFd probe(pty_.SlavePath());
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  std::uint8_t buffer[kPortReadRoom] = {};

  dev->WakeReader();
  dev->WakeReader();  // two before one read: still one wake
  auto start = Clock::now();
  EXPECT_EQ(Of(dev->Read(buffer, sizeof buffer, 5s)), (Ended{IoEnd::Woken, 0}));
  EXPECT_LT(Since(start), 2s);
  EXPECT_EQ(Of(dev->Read(buffer, sizeof buffer, 200ms)), (Ended{IoEnd::Timeout, 0}));

  std::thread waker([&dev] {
    std::this_thread::sleep_for(100ms);
    dev->WakeReader();
  });
  start = Clock::now();
  EXPECT_EQ(Of(dev->Read(buffer, sizeof buffer, 10s)), (Ended{IoEnd::Woken, 0}));
  EXPECT_LT(Since(start), 5s);
  waker.join();

  // Bytes and a wake both waiting: the bytes, and the wake is gone with them.
  pty_.Write({0xA5, 0x5A});
  WaitUntilArrived(probe);
  dev->WakeReader();
  EXPECT_EQ(Of(dev->Read(buffer, sizeof buffer, 5s)), (Ended{IoEnd::Done, 2}));
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0xA5, 0x5A}));
  EXPECT_EQ(Of(dev->Read(buffer, sizeof buffer, 200ms)), (Ended{IoEnd::Timeout, 0}))
      << "the wake outlived the read that found bytes";
}

TEST_F(SerialPosix, PurgeInputDropsWhatArrivedBeforeItAndNothingAfter) {
  const SlaveFd probe(pty_.SlavePath());
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  pty_.Write({0x01, 0x02, 0x03, 0x04});
  pollfd arrived{probe.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, 2000), 1) << "the bytes never reached the device";

  ASSERT_EQ(dev->PurgeInput(), DeviceError::None);
  EXPECT_TRUE(ReadThroughDevice(*dev, 1, 300ms).empty()) << "a byte survived the purge";

  const Bytes after{0x00, 0xFF, 0x11, 0x13, 0x0D};
  pty_.Write(after);
  EXPECT_EQ(ReadThroughDevice(*dev, after.size(), 5s), after);
}

TEST_F(SerialPosix, PurgeInputAlsoDropsWhatARoomOfOneLeftWaiting) {
  const SlaveFd probe(pty_.SlavePath());
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  pty_.Write({0x01, 0x02, 0x03, 0x04});
  WaitUntilArrived(probe);

  std::uint8_t first = 0;
  ASSERT_EQ(Of(dev->Read(&first, 1, 2s)), (Ended{IoEnd::Done, 1}));
  ASSERT_EQ(first, 0x01);
  ASSERT_EQ(dev->PurgeInput(), DeviceError::None);
  EXPECT_TRUE(ReadThroughDevice(*dev, 1, 300ms).empty()) << "a byte survived the purge";

  const Bytes after{0x00, 0xFF, 0x11};
  pty_.Write(after);
  EXPECT_EQ(ReadThroughDevice(*dev, after.size(), 5s), after);
}

// A read that decodes more data bytes than its caller has room for (a 0xFF
// held back from the read before comes out beside a whole read) keeps the
// rest: the next read hands it over first and then looks for more, and a
// purge drops it. A purge also forgets a mark begun before it, so that the
// byte after the purge is not taken for the marked one. What the reads bring
// is staged: no line discipline hands 0xFF before another byte.
TEST(SerialPosixHeldInput, WhatDidNotFitComesFirstAndAPurgeDropsItAndBegunMarks) {
  struct Case {
    const char* what;
    std::vector<Bytes> staged;  // what the reads before the purge bring
    Bytes before;               // the data they hand over
    bool purge;
    Bytes after;  // data bytes written after them
    Bytes read;   // what one read with room for 2 hands over after that
  };
  const Case cases[] = {
      {"held byte first, then what waits",
       {{0x10, 0xFF}, {0x41, 0x42}},
       {0x10, 0xFF, 0x41},
       false,
       {0x43},
       {0x42, 0x43}},
      {"held byte purged", {{0x10, 0xFF}, {0x41, 0x42}}, {0x10, 0xFF, 0x41}, true, {0x44}, {0x44}},
      {"begun mark purged", {{0x10, 0xFF, 0x00}}, {0x10}, true, {0x45}, {0x45}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    const SlaveFd probe(pty.SlavePath());
    FakeDriver driver(pty.SlavePath());
    OpenResult r = posix::PosixSerialDeviceOpener().OpenPath(pty.SlavePath());
    ASSERT_NE(r.device, nullptr) << ToString(r.error);
    SerialDevice& dev = *r.device;
    ASSERT_EQ(dev.Configure({4000, kTwoStopBits, true}), DeviceError::None);

    Bytes before;
    std::uint8_t room[4] = {};
    for (const Bytes& staged : c.staged) {
      driver.ReplaceNextRead(staged);
      pty.Write({0x00});  // what the staged bytes stand in for
      WaitUntilArrived(probe);
      // Room for just what is staged, so that one read() asks for all of it.
      const IoResult got = dev.Read(room, staged.size(), 2s);
      ASSERT_EQ(got.end, IoEnd::Done) << ::testing::PrintToString(Of(got));
      before.insert(before.end(), room, room + got.count);
    }
    EXPECT_EQ(before, c.before);
    if (c.purge) {
      ASSERT_EQ(dev.PurgeInput(), DeviceError::None);
    }
    pty.Write(c.after);
    WaitUntilArrived(probe);
    const IoResult got = dev.Read(room, 2, 1s);
    ASSERT_EQ(got.end, IoEnd::Done) << ::testing::PrintToString(Of(got));
    const Bytes read(room, room + got.count);
    EXPECT_EQ(read, c.read);
    std::uint8_t extra = 0;
    EXPECT_EQ(Of(dev.Read(&extra, 1, 0ms)), (Ended{IoEnd::Timeout, 0}));
  }
}

TEST_F(SerialPosix, APtyCannotTellLineErrors) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->TakeLineErrors(), std::nullopt);
  pty_.Write({0x55});
  EXPECT_EQ(ReadThroughDevice(*dev, 1, 2s), Bytes{0x55});
  EXPECT_EQ(dev->TakeLineErrors(), std::nullopt);
}

// A counter read that fails once, on a driver's counters: a failure that may
// pass loses no error and ends no counting; only a device that no longer
// knows the request stops counting. The parity counter moves before each
// TakeLineErrors.
TEST(SerialPosixLineErrors, OneFailedCounterReadLosesNoErrorAndEndsNoCounting) {
  struct Case {
    const char* what;
    int error;
    bool atOpen;  // the read that fails is the one at the open
    std::optional<std::uint32_t> first;
    std::optional<std::uint32_t> second;
  };
  const Case cases[] = {
      {"interrupted: read again", EINTR, false, kLineErrorParity, kLineErrorParity},
      {"I/O error", EIO, false, std::nullopt, kLineErrorParity},
      {"I/O error at the open", EIO, true, std::nullopt, kLineErrorParity},
      {"the request no longer known", ENOTTY, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    FakeDriver driver(pty.SlavePath());
    if (c.atOpen) driver.FailNextCounterRead(c.error);
    OpenResult r = posix::PosixSerialDeviceOpener().OpenPath(pty.SlavePath());
    ASSERT_NE(r.device, nullptr) << ToString(r.error);
    if (!c.atOpen) {
      ASSERT_EQ(r.device->TakeLineErrors(), std::optional<std::uint32_t>(0)) << "counters unread";
      driver.FailNextCounterRead(c.error);
    }
    driver.SetParityErrors(1);
    EXPECT_EQ(r.device->TakeLineErrors(), c.first);
    driver.SetParityErrors(2);
    EXPECT_EQ(r.device->TakeLineErrors(), c.second);
  }
}

// A byte with a parity or framing error reaches the back end behind the
// line discipline's marks (0xFF 0x00): it is no data, so it is neither
// delivered as it came nor as the 0x00 the kernel would put in its place,
// and it is reported as a line error whether or not the driver counts.
TEST(SerialPosixLineErrors, AMarkedByteIsNoDataAndIsReportedAsAnError) {
  for (const bool counted : {true, false}) {
    SCOPED_TRACE(counted ? "driver counts line errors" : "driver counts none");
    Pty pty;
    FakeDriver driver(pty.SlavePath());
    if (!counted) driver.AnswerNoCounters();
    OpenResult r = posix::PosixSerialDeviceOpener().OpenPath(pty.SlavePath());
    ASSERT_NE(r.device, nullptr) << ToString(r.error);
    SerialDevice& dev = *r.device;
    ASSERT_EQ(dev.Configure({4000, kTwoStopBits, true}), DeviceError::None);
    const std::optional<std::uint32_t> clean =
        counted ? std::optional<std::uint32_t>(0) : std::nullopt;
    EXPECT_EQ(dev.TakeLineErrors(), clean);

    // 0x41 comes with the error; the 0xFF after it is data, which the
    // marks make the line discipline double.
    driver.MarkNextRead();
    pty.Write({0x41, 0x42, 0xFF, 0x00});
    EXPECT_EQ(ReadThroughDevice(dev, 4, 1s), (Bytes{0x42, 0xFF, 0x00}));
    EXPECT_EQ(dev.TakeLineErrors(), std::optional<std::uint32_t>(kLineErrorParity));
    EXPECT_EQ(dev.TakeLineErrors(), clean);
  }
}

// The marks as they come, also split between two reads.
TEST(SerialPosixLineErrors, ErrorMarksAreTakenOutWhereverAReadEnds) {
  struct Case {
    const char* what;
    std::vector<Bytes> reads;
    Bytes data;
    std::uint32_t marked;
  };
  const Case cases[] = {
      {"plain bytes", {{0x00, 0x01, 0x7F, 0xFE}}, {0x00, 0x01, 0x7F, 0xFE}, 0},
      {"a doubled 0xFF", {{0x10, 0xFF, 0xFF, 0x11}}, {0x10, 0xFF, 0x11}, 0},
      {"a marked byte", {{0x10, 0xFF, 0x00, 0x41, 0x11}}, {0x10, 0x11}, 1},
      {"a marked 0xFF", {{0xFF, 0x00, 0xFF, 0xFF, 0xFF}}, {0xFF}, 1},
      {"0xFF 0xFF split", {{0x10, 0xFF}, {0xFF, 0x11}}, {0x10, 0xFF, 0x11}, 0},
      {"mark split after 0xFF", {{0xFF}, {0x00, 0x41}}, {}, 1},
      {"mark split before its byte", {{0xFF, 0x00}, {0x41, 0x42}}, {0x42}, 1},
      {"two marked bytes", {{0xFF, 0x00, 0x01, 0xFF, 0x00, 0x02}}, {}, 2},
      // No line discipline writes this; nothing of it is dropped.
      {"0xFF before another byte", {{0xFF, 0x41}}, {0xFF, 0x41}, 0},
      {"the same, split", {{0xFF}, {0x41, 0x42, 0x43}}, {0xFF, 0x41, 0x42, 0x43}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    posix::ErrorMarks marks;
    Bytes data;
    for (const Bytes& read : c.reads) {
      Bytes out(read.size() + 1, 0xEE);
      const std::size_t n = marks.Decode(read.data(), read.size(), out.data());
      ASSERT_LE(n, read.size() + 1);
      data.insert(data.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(marks.TakeMarked(), c.marked);
    EXPECT_EQ(marks.TakeMarked(), 0u);
  }
}

TEST(SerialPosixLineErrors, CountersMapToErrorKinds) {
  using C = posix::LineCounters;
  const C was{3, 4, 5, 6, 7, 8, 9, 10, 11};
  auto moved = [&was](std::initializer_list<int C::*> counters) {
    C now = was;
    for (int C::*c : counters) ++(now.*c);
    return now;
  };
  C wrapped = was;
  wrapped.parity = INT_MAX;
  C wrappedNow = wrapped;
  wrappedNow.parity = INT_MIN;  // the kernel's counters are unsigned and wrap
  struct Case {
    const char* what;
    C was;
    C now;
    std::uint32_t errors;
  };
  const Case cases[] = {
      {"nothing moved", was, was, 0},
      {"modem lines only", was, moved({&C::cts, &C::dsr, &C::rng, &C::dcd}), 0},
      {"parity", was, moved({&C::parity}), kLineErrorParity},
      {"frame", was, moved({&C::frame}), kLineErrorFrame},
      {"overrun", was, moved({&C::overrun}), kLineErrorOverrun},
      {"buffer overrun", was, moved({&C::bufOverrun}), kLineErrorOverrun},
      {"break", was, moved({&C::brk}), kLineErrorBreak},
      {"parity, frame and break", was, moved({&C::parity, &C::frame, &C::brk}),
       kLineErrorParity | kLineErrorFrame | kLineErrorBreak},
      {"everything", was,
       moved({&C::cts, &C::dsr, &C::rng, &C::dcd, &C::frame, &C::overrun, &C::parity, &C::brk,
              &C::bufOverrun}),
       kLineErrorParity | kLineErrorFrame | kLineErrorOverrun | kLineErrorBreak},
      {"wrapped counter", wrapped, wrappedNow, kLineErrorParity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(posix::LineErrorsBetween(c.was, c.now), c.errors);
  }
}

// --- writes ---

TEST_F(SerialPosix, AWriteTheDeviceDoesNotTakeEndsWithZeroBytesAtItsTimeout) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  FillUntilFull(*dev);
  const std::uint8_t byte = 0xA5;
  const auto start = Clock::now();  // the time-out runs from the start of the write
  EXPECT_EQ(Of(dev->Write(&byte, 1, kByteWriteTimeout)), (Ended{IoEnd::Timeout, 0}))
      << "the caller must see that nothing was sent";
  const auto took = Since(start);
  EXPECT_GE(took, kByteWriteTimeout);
  EXPECT_LE(took, 1s);

  // Once the far end reads, the device takes bytes again.
  while (!pty_.Read(65536, 50ms).empty()) {
  }
  EXPECT_EQ(Of(dev->Write(&byte, 1, kByteWriteTimeout)), (Ended{IoEnd::Done, 1}));
}

// A block the far end does not read fills the pty: the write ends at its
// time-out with what the device took, and exactly that reaches the line,
// nothing of the rest later.
TEST_F(SerialPosix, ABlockThatDoesNotFitEndsAtItsTimeoutWithWhatWasTaken) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  Bytes block(256 * 1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i % 251);
  const auto start = Clock::now();
  const IoResult r = dev->Write(block.data(), block.size(), 300ms);
  const auto took = Since(start);
  EXPECT_EQ(r.end, IoEnd::Timeout);
  EXPECT_EQ(r.error, DeviceError::None);
  EXPECT_GT(r.count, 0u);
  EXPECT_LT(r.count, block.size());
  EXPECT_GE(took, 300ms);
  EXPECT_LE(took, 2s);

  Bytes received;
  for (Bytes got = pty_.Read(65536, 200ms); !got.empty(); got = pty_.Read(65536, 200ms)) {
    received.insert(received.end(), got.begin(), got.end());
  }
  EXPECT_EQ(received, Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(r.count)));
}

// A block goes to the device in one piece, as far as it takes it: the writer
// does not pace the bytes of one write (a pty takes it at once, where a line
// at 4000 Bd would take about three seconds).
TEST_F(SerialPosix, ABlockIsHandedOverWhole) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  Bytes block(1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
  const auto start = Clock::now();
  EXPECT_EQ(Of(dev->Write(block.data(), block.size(), 10s)), (Ended{IoEnd::Done, block.size()}));
  EXPECT_LT(Since(start), 1s) << "the block was paced byte by byte";
  EXPECT_EQ(pty_.Read(block.size(), 2s), block);
}

TEST_F(SerialPosix, AWriteTheDeviceHeldBackIsTakenOnceTheLineMovesAgain) {
  const SlaveFd slave(pty_.SlavePath());
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  // Output stopped, as a busy UART holds a writer back.
  ASSERT_EQ(::ioctl(slave.Get(), TCXONC, TCOOFF), 0);
  const std::uint8_t byte = 0x5A;
  EXPECT_EQ(Of(dev->Write(&byte, 1, 0ms)), (Ended{IoEnd::Timeout, 0})) << "taken while stopped";
  std::thread release([&] {
    std::this_thread::sleep_for(30ms);
    ::ioctl(slave.Get(), TCXONC, TCOON);
  });
  EXPECT_EQ(Of(dev->Write(&byte, 1, 5s)), (Ended{IoEnd::Done, 1}));
  release.join();
  EXPECT_EQ(pty_.Read(1, 2s), Bytes{byte});
}

// A pty takes whatever is written at once; the writer still keeps to the
// line's rate, so that what it reports as written is never more than a
// FIFO's worth ahead of what a line could have sent.
TEST_F(SerialPosix, SingleByteWritesKeepToTheLinesRateOnAPty) {
  auto dev = OpenPort(4800);
  ASSERT_NE(dev, nullptr);
  const Bytes bytes(64, 0x3C);
  const auto start = Clock::now();
  WriteThroughDevice(*dev, bytes);
  const auto took = Since(start);
  const auto frame = std::chrono::microseconds(12 * 1'000'000 / 4800);  // 2 stop bits
  EXPECT_GE(took, frame * (64 - 16)) << "ran more than 16 bytes ahead of the line";
  EXPECT_EQ(pty_.Read(64, 2s), bytes);
}

// A driver that still queues bytes (faked: a pty reports none). At this
// speed the line's clock frees the line in about 2 ms, so only the driver's
// queue can hold a write for longer.
TEST_F(SerialPosix, TheWriterHoldsBackWhileTheDriverQueuesBytes) {
  FakeDriver driver(pty_.SlavePath());
  auto dev = OpenPort(115200);
  ASSERT_NE(dev, nullptr);
  driver.SetOutputQueue(30);
  const Bytes bytes(64, 0x3C);
  std::size_t taken = 0;
  IoResult r{};
  for (; taken < bytes.size(); ++taken) {
    r = dev->Write(&bytes[taken], 1, 0ms);
    if (r.end != IoEnd::Done) break;
  }
  ASSERT_EQ(Of(r), (Ended{IoEnd::Timeout, 0})) << taken << " bytes went to a driver that queues 30";
  EXPECT_LE(taken, 16u);
  const auto start = Clock::now();
  EXPECT_EQ(Of(dev->Write(&bytes[taken], 1, 300ms)), (Ended{IoEnd::Timeout, 0}))
      << "written while the driver queues 30";
  EXPECT_GE(Since(start), 300ms);

  std::thread drained([&driver] {
    std::this_thread::sleep_for(50ms);
    driver.SetOutputQueue(0);
  });
  EXPECT_EQ(Of(dev->Write(&bytes[taken], 1, 5s)), (Ended{IoEnd::Done, 1}));
  drained.join();
  EXPECT_EQ(pty_.Read(taken + 1, 2s), Bytes(taken + 1, 0x3C));
}

TEST_F(SerialPosix, DrainWaitsWhileTheDriverQueuesBytes) {
  FakeDriver driver(pty_.SlavePath());
  auto dev = OpenPort(115200);
  ASSERT_NE(dev, nullptr);
  driver.SetOutputQueue(30);
  EXPECT_EQ(dev->Drain(300ms), WriterWake::Timeout);
  driver.SetOutputQueue(0);
  EXPECT_EQ(dev->Drain(5s), WriterWake::Done);
}

TEST_F(SerialPosix, DrainEndsAtOnceOnAPty) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  WriteThroughDevice(*dev, {1, 2, 3});
  const auto start = Clock::now();
  EXPECT_EQ(dev->Drain(10s), WriterWake::Done);
  EXPECT_LT(Since(start), 1s) << "a pty has no output queue to wait for";
}

// What a drain waits for. A pty reports neither a queue nor a transmitter,
// so the decision is checked here; the rig shows it on the FTDI driver in a
// virtual machine, whose adapter never reports its transmitter empty.
TEST(SerialPosixDrain, ATransmitterThatNeverSaysEmptyHoldsTheDrainOnlyForTheLinesTime) {
  using TimePoint = std::chrono::steady_clock::time_point;
  const TimePoint t0{std::chrono::seconds(100)};
  const TimePoint free = t0 + 1s + 3ms;  // when the line has sent the last byte

  const auto grace = 26ms;
  struct Case {
    const char* what;
    int queued;
    std::optional<bool> empty;
    std::optional<TimePoint> lineFree;
    TimePoint now;
    bool sent;
  };
  const Case cases[] = {
      {"bytes in the driver's queue", 3, std::nullopt, free, free + 10s, false},
      {"queue empty, transmitter unknown (pty, most adapters)", 0, std::nullopt, free, t0, true},
      {"queue and transmitter empty", 0, true, free, t0, true},
      {"transmitter busy while the line may still send", 0, false, free, free + grace - 1ms, false},
      {"transmitter still busy once the line must be done", 0, false, free, free + grace, true},
      {"transmitter busy and no line time known", 0, false, std::nullopt, t0 + 10s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(posix::OutputSent(c.queued, c.empty, c.lineFree, c.now, grace), c.sent);
  }
}

TEST_F(SerialPosix, PurgeOutputFlushesTheDevicesOutput) {
  int on = 1;
  ASSERT_EQ(::ioctl(pty_.Master(), TIOCPKT, &on), 0);
  auto dev = OpenCom1();
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(dev->PurgeOutput(), DeviceError::None);
  const Bytes status = pty_.Read(1, 1s);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_NE(status[0] & TIOCPKT_FLUSHWRITE, 0);
}

// --- stop ---

TEST_F(SerialPosix, RequestStopWakesAWaitingReaderAtOnceAndStaysInForce) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  std::atomic<bool> reading{false};
  auto woke = std::async(std::launch::async, [&] {
    std::uint8_t buffer[kPortReadRoom];
    reading = true;
    const IoResult r = dev->Read(buffer, sizeof buffer, kForever);
    return std::make_pair(Of(r), Clock::now());
  });
  while (!reading) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);
  const auto stopAt = Clock::now();
  dev->RequestStop();
  const auto [ended, at] = woke.get();
  EXPECT_EQ(ended, (Ended{IoEnd::Stopped, 0}));
  EXPECT_LT(at - stopAt, 300ms);

  // Sticky: every later call ends at once, and nothing is moved any more.
  pty_.Write({0x11});
  const auto start = Clock::now();
  std::uint8_t byte = 0x22;
  EXPECT_EQ(Of(dev->Read(&byte, 1, 10s)), (Ended{IoEnd::Stopped, 0}));
  EXPECT_EQ(dev->Drain(10s), WriterWake::Stopped);
  EXPECT_EQ(Of(dev->Write(&byte, 1, 10s)), (Ended{IoEnd::Stopped, 0}));
  EXPECT_LT(Since(start), 300ms);
  EXPECT_EQ(byte, 0x22) << "read after the stop";
  EXPECT_TRUE(pty_.Read(1, 100ms).empty()) << "written after the stop";
}

TEST_F(SerialPosix, RequestStopWakesAWriterBlockedOnAFullDevice) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  FillUntilFull(*dev);

  auto woke = std::async(std::launch::async, [&] {
    const std::uint8_t byte = 0x33;
    const IoResult r = dev->Write(&byte, 1, kForever);
    return std::make_pair(Of(r), Clock::now());
  });
  std::this_thread::sleep_for(100ms);
  const auto stopAt = Clock::now();
  dev->RequestStop();
  const auto [ended, at] = woke.get();
  EXPECT_EQ(ended, (Ended{IoEnd::Stopped, 0}));
  EXPECT_LT(at - stopAt, 300ms);
}

// --- the device goes away ---

// After a hang-up every call reports Gone at once; nothing spins or reports
// an empty read.
void ExpectGoneEverywhere(SerialDevice& dev) {
  EXPECT_TRUE(dev.IsGone());
  const auto start = Clock::now();
  std::uint8_t byte = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Of(dev.Read(&byte, 1, 5s)), (Ended{IoEnd::Failed, 0, DeviceError::Gone}));
  }
  EXPECT_EQ(Of(dev.Write(&byte, 1, 5s)), (Ended{IoEnd::Failed, 0, DeviceError::Gone}));
  EXPECT_EQ(dev.Drain(5s), WriterWake::Failed);
  EXPECT_EQ(dev.Configure({4000, kTwoStopBits, true}), DeviceError::Gone);
  EXPECT_EQ(dev.PurgeOutput(), DeviceError::Gone);
  EXPECT_EQ(dev.PurgeInput(), DeviceError::Gone);
  EXPECT_EQ(dev.ActualBaud(), std::nullopt);
  EXPECT_EQ(dev.TakeLineErrors(), std::nullopt);
  EXPECT_LT(Since(start), 500ms) << "a call waited on a gone device";
}

TEST_F(SerialPosix, AHangUpEndsAWaitingReadWithGone) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  auto woke = std::async(std::launch::async, [&] {
    std::uint8_t buffer[kPortReadRoom];
    return Of(dev->Read(buffer, sizeof buffer, 5s));
  });
  std::this_thread::sleep_for(50ms);
  pty_.CloseMaster();
  EXPECT_EQ(woke.get(), (Ended{IoEnd::Failed, 0, DeviceError::Gone}));
  ExpectGoneEverywhere(*dev);
}

// The hang-up came while no read ran: the next read sees it at once, not at
// its time-out.
TEST_F(SerialPosix, AHangUpBeforeAReadEndsItAtOnceWithGone) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  pty_.CloseMaster();
  std::uint8_t buffer[kPortReadRoom];
  const auto start = Clock::now();
  EXPECT_EQ(Of(dev->Read(buffer, sizeof buffer, 5s)), (Ended{IoEnd::Failed, 0, DeviceError::Gone}));
  EXPECT_LT(Since(start), 500ms);
  ExpectGoneEverywhere(*dev);
}

TEST_F(SerialPosix, AHangUpEndsAWaitingWriteWithGone) {
  auto dev = OpenPort();
  ASSERT_NE(dev, nullptr);
  FillUntilFull(*dev);
  auto woke = std::async(std::launch::async, [&] {
    const std::uint8_t byte = 0x44;
    return Of(dev->Write(&byte, 1, 5s));
  });
  std::this_thread::sleep_for(50ms);
  pty_.CloseMaster();
  EXPECT_EQ(woke.get(), (Ended{IoEnd::Failed, 0, DeviceError::Gone}));
  ExpectGoneEverywhere(*dev);
}

}  // namespace
}  // namespace fw::platform
