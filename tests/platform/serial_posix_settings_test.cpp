// A serial driver that takes TCSETS2 and keeps only part of it: the call
// succeeds once any part was applied, so what the driver dropped is only
// seen in its read-back. The port object, over the POSIX back end, must
// then stay closed and say which setting the device did not take.
//
// The device is a pseudo-terminal's slave (FUNKWART_COM1 points at it).
// ioctl is wrapped at link time (-Wl,--wrap, see tests/CMakeLists.txt): for
// that one slave, TCSETS2 hands the pty what the test's driver makes of the
// request, as a driver that rounds a speed or ignores a flag would.
//
// <asm/termbits.h> (termios2) must not be included with <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

#include "platform/SerialDevice.h"
#include "platform/linux/SerialDevicePosix.h"
#include "serial/ComPort.h"
#include "serial/OpenFailure.h"
#include "support/IsolatedDevices.h"
#include "support/Pty.h"
#include "support/ScopedEnv.h"

namespace {

// What the driver makes of a TCSETS2 request; returns the errno to refuse
// it with (nothing applied), or 0.
using Driver = int (*)(termios2&);
std::atomic<dev_t> g_device{0};  // 0: every ioctl is the real one
std::atomic<Driver> g_driver{nullptr};

bool IsDriven(int fd) {
  const dev_t device = g_device.load();
  struct stat st {};
  return device != 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
}

}  // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  const Driver driver = g_driver.load();
  if (request == TCSETS2 && driver != nullptr && IsDriven(fd)) {
    termios2 applied = *static_cast<const termios2*>(arg);
    if (const int e = driver(applied); e != 0) {
      errno = e;
      return -1;
    }
    return __real_ioctl(fd, request, &applied);
  }
  return __real_ioctl(fd, request, arg);
}

namespace fw::serial {
namespace {

using platform::DeviceError;

using fw::testing::Pty;

struct Case {
  const char* what;
  Driver driver;
  // The second line of the box; empty: the device counts as configured.
  const char* cause;
};

const Case kCases[] = {
    {"refuses the request as a whole", [](termios2&) { return EINVAL; },
     "nimmt die Leitungseinstellungen nicht an."},
    {"rounds the speed to a standard one",
     [](termios2& t) {
       t.c_ispeed = t.c_ospeed = 9600;
       return 0;
     },
     "stellt 9600 statt 4000 Baud ein."},
    {"rounds the output speed only",
     [](termios2& t) {
       t.c_ospeed = 4800;
       return 0;
     },
     "stellt 4800 statt 4000 Baud ein."},
    {"takes odd parity for even",
     [](termios2& t) {
       t.c_cflag |= PARODD;
       return 0;
     },
     "nimmt gerade Parität nicht an."},
    {"does not check parity",
     [](termios2& t) {
       t.c_iflag &= ~tcflag_t{INPCK};
       return 0;
     },
     "nimmt gerade Parität nicht an."},
    {"checks parity but does not mark the bytes with an error",
     [](termios2& t) {
       t.c_iflag &= ~tcflag_t{PARMRK};
       return 0;
     },
     "gibt die Bytes nicht unverändert weiter."},
    {"sends one stop bit",
     [](termios2& t) {
       t.c_cflag &= ~tcflag_t{CSTOPB};
       return 0;
     },
     "nimmt die Stoppbits nicht an."},
    {"keeps the hardware handshake",
     [](termios2& t) {
       t.c_cflag |= CRTSCTS;
       return 0;
     },
     "schaltet die Flusssteuerung nicht ab."},
    {"keeps XON/XOFF",
     [](termios2& t) {
       t.c_iflag |= IXON | IXOFF;
       return 0;
     },
     "schaltet die Flusssteuerung nicht ab."},
    {"stays a cooked, echoing terminal",
     [](termios2& t) {
       t.c_lflag |= ICANON | ECHO;
       return 0;
     },
     "gibt die Bytes nicht unverändert weiter."},
    {"strips the eighth bit",
     [](termios2& t) {
       t.c_iflag |= ISTRIP;
       return 0;
     },
     "gibt die Bytes nicht unverändert weiter."},
    // A UART divides its clock: off by less than it tolerates is the speed.
    {"rounds the speed by under 2 %",
     [](termios2& t) {
       t.c_ispeed = t.c_ospeed = 3972;
       return 0;
     },
     ""},
};

TEST(DriverKeepsPartOfTheSettings, PortStaysClosedAndNamesWhatWasNotTaken) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    const fw::testing::ScopedEnv com1(platform::posix::kCom1Variable, pty.SlavePath());
    fw::testing::IsolatedDevices devices;
    g_device = pty.Device();
    g_driver = c.driver;
    std::vector<std::pair<DeviceError, std::string>> told;
    CComPort port(
        "COM1", 4000, platform::kTwoStopBits, devices,
        [&](const platform::OpenResult& r) { told.emplace_back(r.error, OpenFailureText(r)); });
    g_driver = nullptr;

    if (*c.cause == '\0') {
      EXPECT_TRUE(port.IsOpen()) << ToString(port.OpenError());
      EXPECT_TRUE(told.empty());
      EXPECT_EQ(port.ActualBaud(), std::optional<std::uint32_t>(3972));
      continue;
    }
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.OpenError(), DeviceError::SettingsRefused);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, DeviceError::SettingsRefused);
    // COM1 is the pseudo-terminal through the variable, which the box names last.
    EXPECT_EQ(told[0].second, std::string(kOpenFailedText) + "\nGerät " + pty.SlavePath() + " " +
                                  c.cause +
                                  " Einen anderen Adapter oder Treiber versuchen.\nDer Pfad "
                                  "kommt aus der Umgebungsvariablen FUNKWART_COM1.");
    // No transfer at whatever the device kept: nothing reaches the line.
    EXPECT_FALSE(port.SetThreadsRunning(true));
    port.PutByte(0x55);
    EXPECT_EQ(port.WaitUntilSent(std::chrono::milliseconds(1000)), WaitResult::Closed);
    EXPECT_FALSE(pty.AnythingArrived());
  }
  g_device = 0;
}

// What decides is the line the driver reports: a refusal that left it set
// as asked, by an earlier open, changed nothing.
TEST(DriverKeepsPartOfTheSettings, RefusalOfALineAlreadySetAsAskedChangesNothing) {
  Pty pty;
  const fw::testing::ScopedEnv com1(platform::posix::kCom1Variable, pty.SlavePath());
  fw::testing::IsolatedDevices devices;
  g_device = pty.Device();
  { CComPort first("COM1", 4000, platform::kTwoStopBits, devices, {}); }
  g_driver = [](termios2&) { return EINVAL; };
  int told = 0;
  CComPort again("COM1", 4000, platform::kTwoStopBits, devices,
                 [&](const platform::OpenResult&) { ++told; });
  g_driver = nullptr;
  g_device = 0;
  EXPECT_TRUE(again.IsOpen()) << ToString(again.OpenError());
  EXPECT_EQ(told, 0);
}

// A pseudo-terminal has no line and the kernel clears PARENB on it,
// whatever was asked: there, and only there, the parity bit itself is not
// judged; the check of received parity (INPCK) still is.
TEST(DriverKeepsPartOfTheSettings, OnlyAPseudoTerminalMayDropTheParityBit) {
  platform::posix::TtyLine line;
  line.inputSpeed = line.outputSpeed = 4000;
  line.eightBits = line.checkParity = line.twoStopBits = true;
  line.parity = false;
  const platform::LineSettings asked{4000, platform::kTwoStopBits, true};
  EXPECT_EQ(platform::posix::CheckLine(line, asked, true), std::nullopt);
  const auto onALine = platform::posix::CheckLine(line, asked, false);
  ASSERT_TRUE(onALine.has_value());
  EXPECT_EQ(onALine->setting, platform::LineSetting::Parity);
  line.checkParity = false;
  EXPECT_NE(platform::posix::CheckLine(line, asked, true), std::nullopt);

  Pty pty;
  const int slave = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(platform::posix::IsPseudoTerminal(slave));
  ::close(slave);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(platform::posix::IsPseudoTerminal(null));
  ::close(null);
}

}  // namespace
}  // namespace fw::serial
