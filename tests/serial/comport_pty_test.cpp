// CComPort over the real serial back end, on a pseudo-terminal pair: the
// port's side is the slave, reached as "COM1" through FUNKWART_COM1; the test
// plays the transmitter on the master.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialDevice.h"
#include "platform/fake/ForwardingSerialDevice.h"
#include "serial/ComPort.h"
#include "serial/OpenFailure.h"
#include "support/IsolatedDevices.h"
#include "support/Pty.h"

namespace fw::serial {
namespace {

using platform::DeviceError;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The upper bound for destroying a port, whether its reader is idle or has lost its device. A 110
// ms read still in progress fits in it several times.
constexpr milliseconds kPrompt{500};
constexpr milliseconds kGenerous{5000};

// The port object's failure reports, in the words the user is shown.
struct FailureRecorder {
  std::vector<std::string> texts;
  OpenFailureSink Sink() {
    return [this](const platform::OpenResult& r) { texts.push_back(OpenFailureText(r)); };
  }
};

// Forwards to the real device and counts the reader's calls.
struct ReaderCounts {
  std::atomic<int> reads{0};
};

class CountingDevice final : public platform::ForwardingSerialDevice {
 public:
  CountingDevice(std::unique_ptr<platform::SerialDevice> inner, std::shared_ptr<ReaderCounts> c)
      : ForwardingSerialDevice(std::move(inner)), m_counts(std::move(c)) {}
  platform::IoResult Read(std::uint8_t* b, std::size_t capacity, milliseconds t) override {
    ++m_counts->reads;
    return Inner().Read(b, capacity, t);
  }

 private:
  // Shared with the opener, so the counts stay readable after the port and its device are
  // destroyed.
  std::shared_ptr<ReaderCounts> m_counts;
};

class CountingOpener final : public platform::SerialDeviceOpener {
 public:
  std::shared_ptr<ReaderCounts> counts = std::make_shared<ReaderCounts>();
  platform::OpenResult Open(std::string_view name) override {
    platform::OpenResult r = devices.Open(name);
    if (r.device) r.device = std::make_unique<CountingDevice>(std::move(r.device), counts);
    return r;
  }
  std::string PathFor(std::string_view name) const override { return devices.PathFor(name); }

 private:
  fw::testing::IsolatedDevices devices;
};

using fw::testing::Pty;

class ComPortPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty.SlavePath().empty());
    // Never the machine's real ports: COM1 is this pty, COM2 does not exist.
    ::setenv("FUNKWART_COM1", pty.SlavePath().c_str(), 1);
    ::setenv("FUNKWART_COM2", "/nonexistent/funkwart-com2", 1);
  }
  std::unique_ptr<CComPort> StartedPort() {
    auto port =
        std::make_unique<CComPort>("COM1", 4000, platform::kTwoStopBits, opener, failures.Sink());
    EXPECT_TRUE(port->IsOpen());
    EXPECT_TRUE(port->SetThreadsRunning(true));
    return port;
  }
  Bytes Take(CComPort& port, std::size_t n) {
    Bytes got;
    const auto deadline = Clock::now() + kGenerous;
    while (got.size() < n && Clock::now() < deadline) {
      std::uint8_t b = 0;
      if (port.GetByte(&b)) {
        got.push_back(b);
      } else if (port.WaitForByte(milliseconds(100)) == WaitResult::Gone) {
        break;
      }
    }
    return got;
  }

  Pty pty;
  CountingOpener opener;
  FailureRecorder failures;
};

TEST_F(ComPortPtyTest, EveryByteValueBothWaysUnchanged) {
  Bytes all(256);
  std::iota(all.begin(), all.end(), 0);
  auto port = StartedPort();
  EXPECT_EQ(port->ActualBaud(), std::optional<std::uint32_t>(4000));

  pty.Write(all);
  EXPECT_EQ(Take(*port, all.size()), all);

  for (std::uint8_t b : all) port->PutByte(b);
  EXPECT_EQ(port->WaitUntilSent(milliseconds(20000)), WaitResult::Ready);
  EXPECT_EQ(pty.Read(all.size() + 1, milliseconds(1000)), all);  // nothing added
  EXPECT_EQ(port->BytesWritten(), all.size());
  EXPECT_EQ(port->BytesFailed(), 0u);
  std::uint8_t b = 0;
  EXPECT_FALSE(port->GetByte(&b));  // nothing echoed
  EXPECT_TRUE(failures.texts.empty());
}

TEST_F(ComPortPtyTest, IdleReaderSleepsInItsRead) {
  auto port = StartedPort();
  std::this_thread::sleep_for(milliseconds(200));
  const int reads = opener.counts->reads;
  std::this_thread::sleep_for(milliseconds(1000));
  // One read waits up to 5 s for the next byte: none ends in this second,
  // where a spinning reader would make thousands.
  EXPECT_EQ(opener.counts->reads - reads, 0);
  // ...and it does wait on the device, so what comes is still collected.
  EXPECT_GE(opener.counts->reads, 1);
  pty.Write({0x10, 0x20});
  EXPECT_EQ(Take(*port, 2), (Bytes{0x10, 0x20}));

  const auto t0 = Clock::now();
  port.reset();
  EXPECT_LT(Clock::now() - t0, kPrompt);
  // Released: the next port opens the same device.
  auto next = StartedPort();
  EXPECT_TRUE(failures.texts.empty());
}

TEST_F(ComPortPtyTest, HangUpIsReported) {
  auto port = StartedPort();
  pty.Write({0x01, 0x02});
  EXPECT_EQ(Take(*port, 2), (Bytes{0x01, 0x02}));
  pty.CloseMaster();
  const auto t0 = Clock::now();
  EXPECT_EQ(port->WaitForByte(milliseconds(20000)), WaitResult::Gone);
  EXPECT_LT(Clock::now() - t0, kGenerous);
  EXPECT_TRUE(port->IsDeviceGone());
  const int reads = opener.counts->reads;
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_LE(opener.counts->reads - reads, 1);
  const auto t1 = Clock::now();
  port.reset();
  EXPECT_LT(Clock::now() - t1, kPrompt);
}

TEST_F(ComPortPtyTest, MissingDeviceGivesTheClosedState) {
  CComPort port("COM2", 4000, platform::kTwoStopBits, opener, failures.Sink());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.OpenError(), DeviceError::NotFound);
  EXPECT_EQ(port.DevicePath(), "/nonexistent/funkwart-com2");
  EXPECT_EQ(failures.texts,
            std::vector<std::string>{
                "Kann ComPort nicht öffnen!\nDas Gerät /nonexistent/funkwart-com2 gibt es nicht. "
                "Den USB-Adapter einstecken oder unten in der Liste einen anderen Anschluss "
                "wählen.\nDer Pfad kommt aus der Umgebungsvariablen FUNKWART_COM2."});
  EXPECT_FALSE(port.SetThreadsRunning(true));
}

}  // namespace
}  // namespace fw::serial
