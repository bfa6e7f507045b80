// What a real port must show after Configure; see SerialWin32Checks.h.
#include <gtest/gtest.h>
#include <windows.h>
// clang-format off
#include <dbt.h>
// clang-format on

#include <atomic>

#include <chrono>
#include <cstdio>
#include <thread>

#include "SerialWin32Checks.h"
#include "platform/SerialDevice.h"
#include "platform/win32/SerialWin32.h"

namespace fw::testing {

bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

using namespace fw::platform;
using namespace std::chrono_literals;

// A check that Windows must pass and wine cannot: under wine it skips with
// the reason, on Windows it fails.
#define EXPECT_OR_SKIP_UNDER_WINE(condition, reason)                          \
  do {                                                                        \
    if (!(condition)) {                                                       \
      if (UnderWine()) GTEST_SKIP() << "wine cannot show this: " << (reason); \
      FAIL() << #condition << " is false";                                    \
    }                                                                         \
  } while (false)

// The watch's window gets the system's notices on a thread of its own; once
// the watch is destroyed the window is gone and no notice reaches the
// callback. The notice is sent by hand, as the system would send it.
TEST(PortWatch, CallsBackOnADeviceNoticeUntilDestroyed) {
  std::atomic<int> calls{0};
  std::unique_ptr<PortWatch> watch = SystemSerialDevices().WatchPorts([&] { ++calls; });
  ASSERT_NE(watch, nullptr) << "no window thread for device notices";
  const HWND window = ::FindWindowExW(HWND_MESSAGE, nullptr, L"FunkwartPortWatch", nullptr);
  ASSERT_NE(window, nullptr);
  // Answered on the watch's thread before SendMessage returns.
  ::SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
  ::SendMessageW(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);  // not about a port
  ::SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0);
  EXPECT_EQ(calls.load(), 2);
  watch.reset();  // joins the window thread
  EXPECT_EQ(::FindWindowExW(HWND_MESSAGE, nullptr, L"FunkwartPortWatch", nullptr), nullptr);
  EXPECT_EQ(calls.load(), 2);
  // The system's list, read without opening anything, never holds COM1 or
  // COM2 (the core puts those first itself).
  for (const PortInfo& p : SystemSerialDevices().ListPorts()) {
    EXPECT_NE(p.name, "COM1");
    EXPECT_NE(p.name, "COM2");
  }
}

class RealPort : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = PortUnderTest();
    if (port_.empty()) GTEST_SKIP() << MissingPortReason();
    OpenResult r = SystemSerialDevices().Open(port_);
    ASSERT_EQ(r.error, DeviceError::None) << port_ << ": " << ToString(r.error);
    device_ = std::move(r.device);
    ASSERT_EQ(device_->Configure({4000, kTwoStopBits, true}), DeviceError::None);
  }

  std::string port_;
  std::unique_ptr<SerialDevice> device_;
};

TEST_F(RealPort, TakesTheExactSpeedAndReportsIt) {
  const auto back = win32::ReadBackSettings(*device_);
  ASSERT_TRUE(back);
  ASSERT_TRUE(device_->ActualBaud());
  // What ActualBaud says is what the driver reports: the core's warning
  // rests on it.
  EXPECT_EQ(*device_->ActualBaud(), back->baud);
  EXPECT_OR_SKIP_UNDER_WINE(back->baud == 4000,
                            "4000 baud reads back as " + std::to_string(back->baud));
}

TEST_F(RealPort, KeepsEightBitsEvenParityTwoStopBitsAndNoFlowControl) {
  const auto back = win32::ReadBackSettings(*device_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->byteSize, 8);
  EXPECT_EQ(back->stopBits, TWOSTOPBITS);
  EXPECT_FALSE(back->flowControl);
  EXPECT_FALSE(back->replacesBytes);
  EXPECT_FALSE(back->abortsOnError);
  EXPECT_OR_SKIP_UNDER_WINE(
      back->parity == EVENPARITY,
      "a pseudo-terminal drops parity (reads back " + std::to_string(back->parity) + ")");
}

TEST_F(RealPort, RaisesRtsAsPartOfTheSettings) {
  const auto back = win32::ReadBackSettings(*device_);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->rtsOn);
}

TEST_F(RealPort, WaitsForLineEvents) {
  ASSERT_EQ(device_->SetTimeouts({MAXDWORD, 0, 0, 0, 0}), DeviceError::None);
  (void)device_->SetLineEventMask(kEvCts | kEvDsr | kEvRlsd | kEvBreak | kEvErr | kEvRing);
  std::uint32_t events = 0;
  const IoStart started = device_->StartLineEventWait(&events);
  if (started.state == IoStart::State::Pending) device_->CancelReader();
  EXPECT_OR_SKIP_UNDER_WINE(
      started.state == IoStart::State::Pending || started.state == IoStart::State::Completed,
      "line-event waits are not supported (error 50)");
}

TEST_F(RealPort, IsHeldExclusively) {
  OpenResult second = SystemSerialDevices().Open(port_);
  EXPECT_OR_SKIP_UNDER_WINE(second.error == DeviceError::Busy,
                            std::string("a second open gave ") + ToString(second.error));
}

TEST_F(RealPort, CountsLineErrorsAndDrainsAnEmptyQueue) {
  // Windows always counts line errors; right after opening there are none.
  const std::optional<std::uint32_t> errors = device_->TakeLineErrors();
  ASSERT_TRUE(errors);
  EXPECT_EQ(*errors, 0u);
  EXPECT_EQ(device_->Drain(2s), WriterWake::Done);
}

TEST_F(RealPort, StopEndsAPendingReadAndADrainAtOnceAndForGood) {
  // Timeouts that let a one-byte read wait until a byte comes.
  ASSERT_EQ(device_->SetTimeouts({0, 0, 0, 0, 0}), DeviceError::None);
  ASSERT_EQ(device_->PurgeInput(), DeviceError::None);
  std::uint8_t byte = 0;
  const IoStart started = device_->StartRead(&byte);
  ASSERT_EQ(started.state, IoStart::State::Pending) << "a byte was waiting on a quiet line";

  std::chrono::steady_clock::time_point stoppedAt;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stoppedAt = std::chrono::steady_clock::now();
    device_->RequestStop();
  });
  // Bounded far beyond the stop: a stop that does not wake ends in Timeout.
  const ReaderWake wake = device_->AwaitReader(10s);
  const auto woke = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_EQ(wake, ReaderWake::Stopped);
  const auto latency =
      std::chrono::duration_cast<std::chrono::microseconds>(woke - stoppedAt).count();
  RecordProperty("stop_to_wake_us", static_cast<int>(latency));
  std::printf("stop to wake: %lld us\n", static_cast<long long>(latency));
  device_->CancelReader();  // the buffer is free once this returns

  // Sticky: every later wait ends at once with Stopped.
  EXPECT_EQ(device_->AwaitReader(10s), ReaderWake::Stopped);
  EXPECT_EQ(device_->AwaitWrite(10s), WriterWake::Stopped);
  EXPECT_EQ(device_->Drain(10s), WriterWake::Stopped);
  EXPECT_FALSE(device_->IsGone());
}

}  // namespace
}  // namespace fw::testing
