// What a real port must show after Configure; see SerialWin32Checks.h.
#include <gtest/gtest.h>
#include <windows.h>
// clang-format off
#include <dbt.h>
// clang-format on

#include <atomic>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <system_error>
#include <thread>

#include "SerialWin32Checks.h"
#include "platform/SerialDevice.h"
#include "platform/win32/SerialWin32.h"
#include "transfer/TransmitterTypes.h"

namespace fw::testing {

bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

using namespace fw::platform;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A check that Windows must pass and wine cannot: under wine it skips with
// the reason, on Windows it fails.
#define EXPECT_OR_SKIP_UNDER_WINE(condition, reason)                          \
  do {                                                                        \
    if (!(condition)) {                                                       \
      if (UnderWine()) GTEST_SKIP() << "wine cannot show this: " << (reason); \
      FAIL() << #condition << " is false: " << (reason);                      \
    }                                                                         \
  } while (false)

// The window asks for the watch while it starts, inside the system's dialog
// manager, where an exception would end the program. A system without a
// thread to spare gives no watch and no exception; a later watch works.
TEST(PortWatch, NoThreadForItMeansNoWatchAndNoEnd) {
  const win32::WatchThreadStart noThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  std::atomic<int> calls{0};
  std::unique_ptr<PortWatch> watch;
  EXPECT_NO_THROW(watch = win32::StartPortWatch([&] { ++calls; }, noThread));
  EXPECT_EQ(watch, nullptr);
  EXPECT_EQ(::FindWindowW(L"FunkwartPortWatch", nullptr), nullptr);
  EXPECT_EQ(SystemSerialDevices().WatchPorts({}), nullptr) << "a watch that tells nobody";
  watch = SystemSerialDevices().WatchPorts([&] { ++calls; });
  ASSERT_NE(watch, nullptr);
  EXPECT_NE(::FindWindowW(L"FunkwartPortWatch", nullptr), nullptr);
  watch.reset();
  EXPECT_EQ(calls.load(), 0);
}

// The system broadcasts a port of the Ports class arriving or leaving to
// every top-level window, also for an adapter whose driver announces no COM
// port interface; a message-only window never hears it. Sent here as the
// system sends it, to every window and from a thread other than the
// watch's, and answered there before the sending returns. The notice for
// the COM port interface the watch registered for comes to its window
// alone. Once the watch is destroyed nothing reaches the callback.
TEST(PortWatch, HearsTheSystemsPortNoticesUntilDestroyed) {
  std::atomic<int> calls{0};
  std::unique_ptr<PortWatch> watch = SystemSerialDevices().WatchPorts([&] { ++calls; });
  ASSERT_NE(watch, nullptr) << "no window thread for device notices";
  // What the system hands on: a header with the port's name after it.
  struct {
    DEV_BROADCAST_PORT_W port;
    wchar_t rest[8];
  } com7{};
  com7.port.dbcp_size = sizeof com7;
  com7.port.dbcp_devicetype = DBT_DEVTYP_PORT;
  wcscpy(com7.port.dbcp_name, L"COM7");
  DEV_BROADCAST_VOLUME stick{};
  stick.dbcv_size = sizeof stick;
  stick.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  stick.dbcv_unitmask = 1u << 4;
  DEV_BROADCAST_DEVICEINTERFACE_W comInterface{};
  comInterface.dbcc_size = sizeof comInterface;
  comInterface.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;

  const auto broadcast = [](WPARAM event, const void* what) {
    std::thread system([event, what] {
      DWORD_PTR answer = 0;
      ::SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(what),
                            SMTO_ABORTIFHUNG, 5000, &answer);
    });
    system.join();
  };
  struct Step {
    const char* what;
    std::function<void()> send;
    int calls;  // counted so far
  };
  const Step steps[] = {
      {"a port arrives", [&] { broadcast(DBT_DEVICEARRIVAL, &com7); }, 1},
      {"and leaves", [&] { broadcast(DBT_DEVICEREMOVECOMPLETE, &com7); }, 2},
      {"a stick's volume", [&] { broadcast(DBT_DEVICEARRIVAL, &stick); }, 2},
      {"some device node changed", [&] { broadcast(DBT_DEVNODES_CHANGED, nullptr); }, 2},
  };
  for (const Step& step : steps) {
    step.send();
    EXPECT_EQ(calls.load(), step.calls) << step.what;
  }
  const HWND window = ::FindWindowW(L"FunkwartPortWatch", nullptr);
  ASSERT_NE(window, nullptr) << "no top-level window: broadcasts pass it by";
  // Nothing the user sees: hidden, no task-bar entry.
  EXPECT_FALSE(::IsWindowVisible(window));
  const auto exStyle = ::GetWindowLongPtrW(window, GWL_EXSTYLE);
  EXPECT_NE(exStyle & WS_EX_TOOLWINDOW, 0);
  EXPECT_EQ(exStyle & WS_EX_APPWINDOW, 0);
  ::SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                 reinterpret_cast<LPARAM>(&comInterface));
  EXPECT_EQ(calls.load(), 3) << "the COM port interface arrives";
  watch.reset();  // joins the window thread
  EXPECT_EQ(::FindWindowW(L"FunkwartPortWatch", nullptr), nullptr);
  broadcast(DBT_DEVICEARRIVAL, &com7);
  EXPECT_EQ(calls.load(), 3);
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

// Some adapters round 4000 baud to a rate their clock divides into; within
// what a UART takes that is fine, and the window stays silent about it. An
// adapter off by more cannot carry the transmitter's line: the window warns
// with the rate it took, and this test fails, so that the checklist's user
// knows that adapter is no use for a 4000-baud transmitter.
TEST_F(RealPort, TakesTheSpeedWithinTheLinesToleranceAndReportsIt) {
  const auto back = win32::ReadBackSettings(*device_);
  ASSERT_TRUE(back);
  ASSERT_TRUE(device_->ActualBaud());
  // What ActualBaud says is what the driver reports: the core's warning
  // rests on it.
  EXPECT_EQ(*device_->ActualBaud(), back->baud);
  RecordProperty("baud", std::to_string(back->baud));
  std::printf("%s: 4000 baud reads back as %lu\n", port_.c_str(),
              static_cast<unsigned long>(back->baud));
  EXPECT_OR_SKIP_UNDER_WINE(transfer::SpeedWithinTolerance(back->baud, 4000),
                            "4000 baud reads back as " + std::to_string(back->baud) +
                                ", more than 2 % off: this adapter cannot carry a 4000-baud "
                                "transmitter, and the window warns with that rate");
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

// The first Read on a quiet line leaves its device read under way; a wake
// ends the Read that waits on it and nothing more: two wakes before a Read
// are one, and the Read after that waits its time again.
TEST_F(RealPort, WakeReaderEndsOneReadAtATime) {
  ASSERT_EQ(device_->PurgeInput(), DeviceError::None);
  std::uint8_t buffer[64];
  EXPECT_EQ(device_->Read(buffer, sizeof buffer, 200ms).end, IoEnd::Timeout)
      << "a byte came on a quiet line";

  device_->WakeReader();
  device_->WakeReader();
  const IoResult woken = device_->Read(buffer, sizeof buffer, 10s);
  EXPECT_EQ(woken.end, IoEnd::Woken);
  EXPECT_EQ(woken.count, 0u);
  EXPECT_EQ(device_->Read(buffer, sizeof buffer, 200ms).end, IoEnd::Timeout)
      << "two wakes ended two Reads";

  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    device_->WakeReader();
  });
  // Bounded far beyond the wake: a wake that does not end the wait times out.
  EXPECT_EQ(device_->Read(buffer, sizeof buffer, 10s).end, IoEnd::Woken);
  waker.join();
}

// A Read on a quiet line ends with nothing once its time-out has passed,
// not before; a time-out of 0 only looks.
TEST_F(RealPort, ReadsOnAQuietLineEndAtTheirTimeOut) {
  ASSERT_EQ(device_->PurgeInput(), DeviceError::None);
  std::uint8_t buffer[64];
  for (const milliseconds timeout : {0ms, 1ms, 100ms, 600ms, 0ms}) {
    const auto start = std::chrono::steady_clock::now();
    const IoResult r = device_->Read(buffer, sizeof buffer, timeout);
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(r.end, IoEnd::Timeout) << timeout.count() << " ms";
    EXPECT_EQ(r.count, 0u);
    // The system's wait may end a clock tick early; a Read that does not
    // wait at all, or waits on, is off by far more.
    EXPECT_GE(took, timeout - 20ms) << timeout.count() << " ms";
    EXPECT_LT(took, timeout + 3s) << timeout.count() << " ms";
  }
  EXPECT_FALSE(device_->IsGone());
}

// No room to read into, no bytes to write from: misuse fails at once, and
// nothing to write is done at once, without touching the device.
TEST_F(RealPort, CallsWithoutRoomOrBytesEndAtOnce) {
  std::uint8_t buffer[64];
  for (std::uint8_t* const to : {static_cast<std::uint8_t*>(nullptr), buffer}) {
    const IoResult misuse = device_->Read(to, to == nullptr ? sizeof buffer : 0, 10s);
    EXPECT_EQ(misuse.end, IoEnd::Failed);
    EXPECT_EQ(misuse.error, DeviceError::Other);
  }
  const std::uint8_t byte = 0x55;
  const IoResult noBytes = device_->Write(&byte, 0, 1s);
  EXPECT_EQ(noBytes.end, IoEnd::Done);
  EXPECT_EQ(noBytes.count, 0u);
  const IoResult noData = device_->Write(nullptr, 1, 1s);
  EXPECT_EQ(noData.end, IoEnd::Failed);
  EXPECT_EQ(noData.error, DeviceError::Other);
  EXPECT_FALSE(device_->IsGone());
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

TEST_F(RealPort, StopEndsAWaitingReadAndEveryLaterCallAtOnceAndForGood) {
  ASSERT_EQ(device_->PurgeInput(), DeviceError::None);
  std::uint8_t buffer[64];
  ASSERT_EQ(device_->Read(buffer, sizeof buffer, 100ms).end, IoEnd::Timeout)
      << "a byte came on a quiet line";

  std::chrono::steady_clock::time_point stoppedAt;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stoppedAt = std::chrono::steady_clock::now();
    device_->RequestStop();
  });
  // Bounded far beyond the stop: a stop that does not wake ends in Timeout.
  const IoResult r = device_->Read(buffer, sizeof buffer, 10s);
  const auto woke = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_EQ(r.end, IoEnd::Stopped);
  const auto latency =
      std::chrono::duration_cast<std::chrono::microseconds>(woke - stoppedAt).count();
  RecordProperty("stop_to_wake_us", static_cast<int>(latency));
  std::printf("stop to wake: %lld us\n", static_cast<long long>(latency));

  // Sticky: every later wait ends at once with Stopped, and nothing is sent.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device_->Read(buffer, sizeof buffer, 10s).end, IoEnd::Stopped);
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  const IoResult w = device_->Write(bytes, sizeof bytes, 10s);
  EXPECT_EQ(w.end, IoEnd::Stopped);
  EXPECT_EQ(w.count, 0u);
  EXPECT_EQ(device_->Drain(10s), WriterWake::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(device_->IsGone());
}

}  // namespace
}  // namespace fw::testing
