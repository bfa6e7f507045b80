// The port object created and destroyed many times on a simulated
// transmitter, with bytes moving both ways and the worker threads paused and
// resumed at random in between: nothing may hang, leak (LeakSanitizer checks
// at exit in the asan preset), change, drop or add a byte, or take longer to
// destroy than its stop limits allow.
//
// Fifty cycles always run; a thousand with FUNKWART_LONG_TESTS=1.
// FUNKWART_TEST_SEED=<n> repeats a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialDevice.h"
#include "serial/ComPort.h"
#include "serial/OpenFailure.h"
#include "support/IsolatedDevices.h"
#include "support/TestKnobs.h"
#include "tools/sim/Simulator.h"

namespace fw::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool IsPrefix(const sim::Bytes& part, const sim::Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

class PortLifecycle : public ::testing::Test {
 protected:
  void TearDown() override { setenv("FUNKWART_COM1", "/nonexistent/funkwart-com1", 1); }

  void RunCycles(int cycles) {
    const std::uint32_t seed = RunSeed();
    SCOPED_TRACE("FUNKWART_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    auto below = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };

    std::vector<std::string> failures;  // what the user would have been shown
    const serial::OpenFailureSink tell = [&](const platform::OpenResult& r) {
      failures.push_back(serial::OpenFailureText(r));
    };
    IsolatedDevices devices;
    const serial::ComPortLimits limits{};
    const double limitMs = static_cast<double>((limits.readerStop + limits.writerStop).count());
    std::vector<double> destroyMs;
    std::uint64_t bytesOut = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t pauses = 0;

    for (int cycle = 0; cycle < cycles && !HasFailure(); ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      sim::Options options;
      options.paced = false;
      std::string error;
      std::unique_ptr<sim::Simulator> sim = sim::Simulator::Create(options, &error);
      ASSERT_TRUE(sim) << error;
      setenv("FUNKWART_COM1", sim->SlavePath().c_str(), 1);

      auto port =
          std::make_unique<serial::CComPort>("COM1", 4000, platform::kTwoStopBits, devices, tell);
      ASSERT_TRUE(port->IsOpen()) << platform::ToString(port->OpenError());

      // What the transmitter sent, and what was handed to the port to send.
      sim::Bytes sentStream;
      sim::Bytes put;
      sim::Bytes got;
      bool threads = false;
      bool paused = false;
      // Mostly a port in use; now and then one destroyed before its threads start.
      const unsigned steps = below(8) == 0 ? below(4) : 8 + below(32);
      for (unsigned s = 0; s < steps; ++s) {
        switch (below(7)) {
          case 0:  // start or resume
            EXPECT_TRUE(port->SetThreadsRunning(true));
            threads = true;
            paused = false;
            break;
          case 1:  // pause: refused without threads and when already paused
            EXPECT_EQ(port->SetThreadsRunning(false), threads && !paused);
            if (threads && !paused) ++pauses;
            paused = paused || threads;
            break;
          case 2: {  // the transmitter sends
            const sim::Bytes image =
                sim::GenerateImage(below(1500), static_cast<std::uint32_t>(rng()));
            if (sim->StartSend(image))
              sentStream.insert(sentStream.end(), image.begin(), image.end());
            break;
          }
          case 3:  // the program sends
            for (unsigned n = below(80); n > 0; --n) {
              const auto b = static_cast<std::uint8_t>(rng());
              port->PutByte(b);
              put.push_back(b);
            }
            break;
          case 4: {  // the program takes what has come
            std::uint8_t b = 0;
            while (port->GetByte(&b)) got.push_back(b);
            break;
          }
          case 5: {  // the program waits for a byte, as a backup does
            port->WaitForByte(milliseconds(below(10)));
            std::uint8_t b = 0;
            if (port->GetByte(&b)) got.push_back(b);
            break;
          }
          case 6:
            std::this_thread::sleep_for(milliseconds(below(4)));
            break;
        }
      }

      const std::uint64_t writtenBefore = port->BytesWritten();
      EXPECT_EQ(port->BytesFailed(), 0u);
      const auto t0 = Clock::now();
      port.reset();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      destroyMs.push_back(ms);
      EXPECT_LT(ms, limitMs) << "destruction beyond the reader's and writer's stop limits";
      // A stop wakes both workers at once; a second here means one of them
      // waited out a time-out or was let go at its limit.
      EXPECT_LT(ms, static_cast<double>(limits.readerStop.count())) << "a worker was not woken";

      // Every byte taken is the transmitter's, in order; every byte the
      // transmitter got is the program's, in order, and none that was
      // counted as written is missing.
      EXPECT_TRUE(IsPrefix(got, sentStream)) << "received bytes changed, doubled or reordered";
      EXPECT_TRUE(sim->WaitReceived(writtenBefore, milliseconds(2000)));
      const sim::Bytes arrived = sim->Received();
      EXPECT_TRUE(IsPrefix(arrived, put)) << "sent bytes changed, doubled or reordered";
      EXPECT_GE(arrived.size(), writtenBefore);
      bytesOut += arrived.size();
      bytesIn += got.size();
      sim.reset();
    }

    EXPECT_TRUE(failures.empty()) << "an open failure was reported: " << failures.front();
    ASSERT_FALSE(destroyMs.empty());
    std::cout << "[ figures  ] " << destroyMs.size() << " port lifecycles (seed " << seed << "), "
              << pauses << " pauses, " << bytesOut << " bytes out, " << bytesIn
              << " bytes in; destruction ms: min " << Percentile(destroyMs, 0) << ", median "
              << Percentile(destroyMs, 0.5) << ", p99 " << Percentile(destroyMs, 0.99) << ", max "
              << Percentile(destroyMs, 1) << " (limit " << limitMs << ")\n";
  }
};

TEST_F(PortLifecycle, FiftyCyclesEndCleanly) {
  RunCycles(50);
}

TEST_F(PortLifecycle, ThousandCyclesEndCleanly) {
  if (!LongTestsWanted()) GTEST_SKIP() << "long test: set FUNKWART_LONG_TESTS=1";
  RunCycles(1000);
}

}  // namespace
}  // namespace fw::testing
