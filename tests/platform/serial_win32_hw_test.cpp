// The Win32 serial back end on a real port of a Windows machine:
//   set FUNKWART_HW_PORT=COM5             (PowerShell: $env:FUNKWART_HW_PORT="COM5")
//   serial_win32_hw_test.exe
// Skips without the variable. With FUNKWART_HW_LOOPBACK=1 (TX wired to RX)
// every byte value also crosses the adapter and comes back, and a write cut
// short by its time-out is seen to send what it took and no more. The
// manual part is docs/windows-serial-checklist.md.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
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
using Bytes = std::vector<std::uint8_t>;

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* loop = std::getenv("FUNKWART_HW_LOOPBACK");
    if (PortUnderTest().empty() || loop == nullptr || std::string(loop) != "1") {
      GTEST_SKIP() << "needs FUNKWART_HW_PORT and FUNKWART_HW_LOOPBACK=1 (TX wired to RX)";
    }
    OpenResult r = SystemSerialDevices().Open(PortUnderTest());
    ASSERT_EQ(r.error, DeviceError::None) << ToString(r.error);
    device_ = std::move(r.device);
    ASSERT_EQ(device_->Configure({4000, kTwoStopBits, true}), DeviceError::None);
    ASSERT_EQ(device_->PurgeInput(), DeviceError::None);
  }

  // What comes back until the line is quiet for a second, read as the port
  // object reads: a 64-byte buffer, a pause after each Read that brought
  // bytes.
  Bytes ReadBack() {
    Bytes got;
    std::uint8_t buffer[64];
    for (;;) {
      const IoResult r = device_->Read(buffer, sizeof buffer, 1s);
      if (r.end != IoEnd::Done) {
        EXPECT_EQ(r.end, IoEnd::Timeout) << ToString(r.error);
        return got;
      }
      got.insert(got.end(), buffer, buffer + r.count);
      std::this_thread::sleep_for(20ms);
    }
  }

  std::unique_ptr<SerialDevice> device_;
};

TEST_F(Loopback, EveryByteValueComesBackUnchanged) {
  Bytes all(256);
  std::iota(all.begin(), all.end(), std::uint8_t{0});
  // One block, as the cable test hands it, within the port object's bound.
  const IoResult w = device_->Write(all.data(), all.size(), 256 * 100ms + 10ms);
  ASSERT_EQ(w.end, IoEnd::Done) << ToString(w.error);
  ASSERT_EQ(w.count, all.size());
  EXPECT_EQ(device_->Drain(10s), WriterWake::Done);
  EXPECT_EQ(ReadBack(), all);
  EXPECT_EQ(device_->TakeLineErrors(), std::optional<std::uint32_t>(0));
}

// A write its time-out passes ends with what the device took, and the rest
// never goes out afterwards: a UART's driver takes a block at the line's
// pace, a USB adapter's at once (then all of it is taken).
TEST_F(Loopback, AWriteCutShortSendsWhatItTookAndNothingLater) {
  Bytes block(1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const IoResult w = device_->Write(block.data(), block.size(), 100ms);
  ASSERT_TRUE(w.end == IoEnd::Done || w.end == IoEnd::Timeout) << ToString(w.error);
  ASSERT_LE(w.count, block.size());
  if (w.end == IoEnd::Done) {
    EXPECT_EQ(w.count, block.size());
  }
  RecordProperty("taken_within_100ms", static_cast<int>(w.count));
  std::printf("a write of 1024 bytes: %zu taken within 100 ms\n", w.count);
  EXPECT_EQ(device_->Drain(10s), WriterWake::Done);
  EXPECT_EQ(ReadBack(), Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(w.count)));
}

}  // namespace
}  // namespace fw::testing
