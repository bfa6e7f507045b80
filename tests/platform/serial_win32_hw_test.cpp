// The Win32 serial back end on a real port of a Windows machine:
//   set FUNKWART_HW_PORT=COM5             (PowerShell: $env:FUNKWART_HW_PORT="COM5")
//   serial_win32_hw_test.exe
// Skips without the variable. With FUNKWART_HW_LOOPBACK=1 (TX wired to RX)
// every byte value also crosses the adapter and comes back. The manual
// part is docs/windows-serial-checklist.md.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "SerialWin32Checks.h"
#include "platform/SerialDevice.h"

namespace fw::testing {

std::string PortUnderTest() {
  const char* port = std::getenv("FUNKWART_HW_PORT");
  return port != nullptr ? port : "";
}

std::string MissingPortReason() {
  return "FUNKWART_HW_PORT names no port (e.g. COM5)";
}

namespace {

using namespace fw::platform;
using namespace std::chrono_literals;

TEST(Loopback, EveryByteValueComesBackUnchanged) {
  const char* loop = std::getenv("FUNKWART_HW_LOOPBACK");
  if (PortUnderTest().empty() || loop == nullptr || std::string(loop) != "1") {
    GTEST_SKIP() << "needs FUNKWART_HW_PORT and FUNKWART_HW_LOOPBACK=1 (TX wired to RX)";
  }
  OpenResult r = SystemSerialDevices().Open(PortUnderTest());
  ASSERT_EQ(r.error, DeviceError::None) << ToString(r.error);
  SerialDevice& d = *r.device;
  ASSERT_EQ(d.Configure({4000, kTwoStopBits, true}), DeviceError::None);
  ASSERT_EQ(d.SetTimeouts({20, 100, 10, 100, 10}), DeviceError::None);
  ASSERT_EQ(d.PurgeInput(), DeviceError::None);
  std::vector<std::uint8_t> all(256);
  std::iota(all.begin(), all.end(), std::uint8_t{0});
  const IoStart w = d.StartWrite(all.data(), all.size());
  std::size_t written = w.count;
  if (w.state == IoStart::State::Pending) {
    ASSERT_EQ(d.AwaitWrite(5s), WriterWake::Done);
    ASSERT_EQ(d.CollectWrite(written), DeviceError::None);
  }
  ASSERT_EQ(written, all.size());
  std::vector<std::uint8_t> got;
  for (int idle = 0; got.size() < all.size() && idle < 20;) {
    std::uint8_t b = 0;
    const IoStart s = d.StartRead(&b);
    std::size_t n = s.count;
    if (s.state == IoStart::State::Pending) {
      ASSERT_EQ(d.AwaitReader(5s), ReaderWake::ReadDone);
      ASSERT_EQ(d.CollectRead(n), DeviceError::None);
    }
    if (n == 1) {
      got.push_back(b);
    } else {
      ++idle;
    }
  }
  EXPECT_EQ(got, all);
  EXPECT_EQ(d.TakeLineErrors(), std::optional<std::uint32_t>(0));
}

}  // namespace
}  // namespace fw::testing
