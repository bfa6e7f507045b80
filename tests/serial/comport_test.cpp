// CComPort against the scriptable fake device.
//
// Every test ends by checking that the port used the device only as its
// contract allows (the fake records each misuse).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/FakeSerialDevice.h"
#include "platform/fake/ForwardingSerialDevice.h"
#include "serial/ComPort.h"
#include "serial/OpenFailure.h"
#include "support/CpuTime.h"

namespace fw::serial {
namespace {

using platform::DeviceError;
using platform::FakeSerialDevice;
using platform::FakeSerialDeviceOpener;
using platform::WriteStep;
using Stats = FakeSerialDevice::Stats;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// "Did not hang / did not wait out a long time-out", never a speed goal.
constexpr milliseconds kPrompt{500};
constexpr milliseconds kGenerous{5000};

// The port object's failure reports, in the words the user is shown.
struct FailureRecorder {
  std::vector<std::string> texts;
  OpenFailureSink Sink() {
    return [this](const platform::OpenResult& r) { texts.push_back(OpenFailureText(r)); };
  }
};

// Counts and orders thread creation; can refuse one kind.
struct RecordingStarter {
  std::vector<Worker> started;
  std::optional<Worker> refuse;

  ThreadStarter Starter() {
    return [this](Worker who, std::function<void()> body) -> std::optional<std::thread> {
      if (refuse == who) return std::nullopt;
      started.push_back(who);
      return std::thread(std::move(body));
    };
  }
  std::ptrdiff_t Count(Worker who) const { return std::count(started.begin(), started.end(), who); }
};

template <class Pred>
bool Eventually(Pred pred, milliseconds timeout = kGenerous) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

using fw::testing::CpuSeconds;

// A sleeping reader uses next to nothing in a second; one that spins uses
// most of a core, with or without device calls.
constexpr double kQuietCpuSeconds = 0.2;

class ComPortTest : public ::testing::Test {
 protected:
  ComPortTest() { opener.Add("COM1", dev, "/dev/fake-com1"); }

  void TearDown() override {
    EXPECT_EQ(dev->Violations(), std::vector<std::string>{});
    EXPECT_EQ(dev->GetStats().closesWithOutstanding, 0);
  }

  std::unique_ptr<CComPort> MakePort(std::uint32_t baud = 4000) {
    return std::make_unique<CComPort>("COM1", baud, platform::kTwoStopBits, opener,
                                      failures.Sink());
  }
  std::unique_ptr<CComPort> StartedPort(const ComPortLimits& limits = {}) {
    auto port = MakePort();
    port->SetTestHooks(starter.Starter(), limits);
    EXPECT_TRUE(port->SetThreadsRunning(true));
    return port;
  }
  bool DevWaitUntil(const std::function<bool(const Stats&)>& pred) {
    return dev->WaitUntil(pred, kGenerous);
  }
  // Takes n bytes, waiting for each (bounded).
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

  std::shared_ptr<FakeSerialDevice> dev = std::make_shared<FakeSerialDevice>();
  FakeSerialDeviceOpener opener;
  FailureRecorder failures;
  RecordingStarter starter;
};

// ---------------------------------------------------------------- construction

TEST_F(ComPortTest, OpenPortConfiguresTheLineInOrder) {
  dev->SetActualBaud(3998);  // what the device took is read back, not assumed
  auto port = MakePort(4000);
  EXPECT_TRUE(port->IsOpen());
  EXPECT_TRUE(failures.texts.empty());
  EXPECT_EQ(port->OpenError(), DeviceError::None);
  EXPECT_EQ(port->DevicePath(), "/dev/fake-com1");
  EXPECT_EQ(port->ActualBaud(), std::optional<std::uint32_t>(3998));

  const auto log = dev->Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ((std::vector<std::string>(log.begin(), log.begin() + 2)),
            (std::vector<std::string>{"Configure", "PurgeOutput"}));
  const auto s = dev->Settings();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->baud, 4000u);
  EXPECT_EQ(s->stopBits, platform::kTwoStopBits);
  EXPECT_TRUE(s->raiseRts);

  // A read waits up to 5 s for its first byte; a write of one byte may take
  // 110 ms, one of a block 100 ms a byte more, within the writer's bound.
  port->SetTestHooks(starter.Starter(), {});
  ASSERT_TRUE(port->SetThreadsRunning(true));
  port->PutByte(0x01);
  ASSERT_TRUE(DevWaitUntil([](const Stats& st) { return st.writes == 1 && st.reads >= 1; }));
  EXPECT_EQ(dev->GetStats().lastReadTimeout, milliseconds(5000));
  EXPECT_EQ(dev->GetStats().lastWriteTimeout, milliseconds(110));
  port->PutBlock(Bytes(20, 0x02));
  ASSERT_TRUE(DevWaitUntil([](const Stats& st) { return st.writes == 2; }));
  EXPECT_EQ(dev->GetStats().lastWriteTimeout, milliseconds(2010));
  port->PutBlock(Bytes(1024, 0x03));
  ASSERT_TRUE(DevWaitUntil([](const Stats& st) { return st.writes == 3; }));
  EXPECT_EQ(dev->GetStats().lastWriteTimeout, milliseconds(10000));
}

TEST_F(ComPortTest, ClosedStateIsReportedOnceAndDoesNothing) {
  struct Case {
    const char* what;
    std::string name;
    DeviceError expected;
    const char* cause;  // the second line of the report says why
  };
  opener.AddError("COM2", DeviceError::PermissionDenied, "/dev/fake-com2");
  auto holder = MakePort();  // holds COM1, so a second open of it is refused
  ASSERT_TRUE(holder->IsOpen());
  const Case cases[] = {
      {"missing device", "COM9", DeviceError::NotFound, " gibt es nicht."},
      {"held by another port", "COM1", DeviceError::Busy,
       " wird von einem anderen Programm benutzt."},
      {"refused by the system", "COM2", DeviceError::PermissionDenied,
       "Kein Zugriff auf /dev/fake-com2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    failures.texts.clear();
    RecordingStarter closedStarter;
    auto port =
        std::make_unique<CComPort>(c.name, 4000, platform::kTwoStopBits, opener, failures.Sink());
    ASSERT_EQ(failures.texts.size(), 1u);
    const std::string& text = failures.texts[0];
    EXPECT_EQ(text.substr(0, text.find('\n')), "Kann ComPort nicht öffnen!");
    EXPECT_NE(text.find(c.cause, text.find('\n')), std::string::npos) << text;
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(port->OpenError(), c.expected);
    EXPECT_FALSE(port->DevicePath().empty());

    port->SetTestHooks(closedStarter.Starter(), {});
    EXPECT_FALSE(port->SetThreadsRunning(true));
    EXPECT_FALSE(port->SetThreadsRunning(false));
    EXPECT_TRUE(closedStarter.started.empty());

    std::uint8_t b = 0xAA;
    EXPECT_FALSE(port->GetByte(&b));
    EXPECT_EQ(b, 0xAA);
    EXPECT_TRUE(port->PutByte(0x11));  // kept, never sent
    EXPECT_EQ(port->TxPending(), 1u);
    EXPECT_EQ(port->WaitForByte(milliseconds(10000)), WaitResult::Closed);
    EXPECT_EQ(port->WaitUntilSent(milliseconds(10000)), WaitResult::Closed);
    EXPECT_FALSE(port->IsDeviceGone());

    const auto t0 = Clock::now();
    port.reset();
    EXPECT_LT(Since(t0), kPrompt);
    EXPECT_EQ(failures.texts.size(), 1u);
  }
  // Nobody to tell: the closed state all the same.
  CComPort untold("COM9", 4000, platform::kTwoStopBits, opener, {});
  EXPECT_FALSE(untold.IsOpen());
  EXPECT_EQ(untold.OpenError(), DeviceError::NotFound);
  EXPECT_TRUE(dev->Writes().empty());
}

// A device that opens but does not take the line as asked is no port: it is
// released at once, unused, and reported as one that does not open; a
// transfer never starts on it at whatever settings it kept.
TEST_F(ComPortTest, RefusedSettingsLeaveThePortClosedAndTheDeviceFree) {
  using platform::LineSetting;
  using platform::SettingsRefusal;
  struct Case {
    const char* what;
    DeviceError error;
    SettingsRefusal refusal;
    const char* cause;
  } const cases[] = {
      {"refused as a whole",
       DeviceError::SettingsRefused,
       {LineSetting::All, 4000, 0},
       "Gerät /dev/fake-com1 nimmt die Leitungseinstellungen nicht an. Einen anderen Adapter "
       "oder Treiber versuchen."},
      {"speed rounded",
       DeviceError::SettingsRefused,
       {LineSetting::Speed, 4000, 4800},
       "Gerät /dev/fake-com1 stellt 4800 statt 4000 Baud ein. Einen anderen Adapter oder "
       "Treiber versuchen."},
      {"parity dropped",
       DeviceError::SettingsRefused,
       {LineSetting::Parity, 4000, 0},
       "Gerät /dev/fake-com1 nimmt gerade Parität nicht an. Einen anderen Adapter oder Treiber "
       "versuchen."},
      {"unplugged while set up",
       DeviceError::Gone,
       {},
       "Gerät /dev/fake-com1 ist nicht mehr angeschlossen."},
  };
  // Linux adds what a user with a cable can do; Windows' text is its own.
  const std::string unpluggedAdvice = platform::ThisSystem() == platform::System::Linux
                                          ? " Den Adapter wieder einstecken und das Kabel prüfen."
                                          : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refusing = std::make_shared<FakeSerialDevice>();
    refusing->RefuseSettings(c.error, c.refusal);
    FakeSerialDeviceOpener devices;
    devices.Add("COM1", refusing, "/dev/fake-com1");
    FailureRecorder told;
    RecordingStarter closedStarter;
    auto port =
        std::make_unique<CComPort>("COM1", 4000, platform::kTwoStopBits, devices, told.Sink());
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(port->OpenError(), c.error);
    const std::string advice = c.error == DeviceError::Gone ? unpluggedAdvice : "";
    EXPECT_EQ(told.texts,
              std::vector<std::string>{std::string(kOpenFailedText) + "\n" + c.cause + advice});
    // Released, so that another try (another adapter plugged in under the
    // same name, a mended driver) can open it.
    EXPECT_FALSE(refusing->GetStats().held);
    EXPECT_EQ(refusing->Log(), (std::vector<std::string>{"Configure", "Close"}));

    port->SetTestHooks(closedStarter.Starter(), {});
    EXPECT_FALSE(port->SetThreadsRunning(true));
    EXPECT_TRUE(closedStarter.started.empty());
    port->PutByte(0x55);
    EXPECT_EQ(port->WaitUntilSent(kGenerous), WaitResult::Closed);
    port.reset();
    EXPECT_TRUE(refusing->Writes().empty());
    EXPECT_EQ(refusing->Violations(), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------- threads

TEST_F(ComPortTest, SetThreadsRunningFollowsItsStateTable) {
  struct Step {
    bool run;
    bool result;
    std::size_t threadsStarted;
    bool pausedAfter;
  };
  // open, no threads -> running -> paused -> running
  const Step steps[] = {
      {false, false, 0, false},  // no threads yet: nothing changes
      {true, true, 2, false},    // creates writer, then reader
      {true, true, 2, false},    // running: nothing changes
      {false, true, 2, true},    // pauses
      {false, false, 2, true},   // already paused
      {true, true, 2, false},    // resumes
      {true, true, 2, false},
  };
  auto port = MakePort();
  port->SetTestHooks(starter.Starter(), {});
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(port->SetThreadsRunning(s.run), s.result);
    EXPECT_EQ(starter.started.size(), s.threadsStarted);
    if (s.pausedAfter) {
      EXPECT_TRUE(Eventually([&] { return port->PauseInEffect(); }));
    } else if (s.threadsStarted > 0) {
      EXPECT_TRUE(Eventually([&] { return !port->PauseInEffect(); }));
    }
  }
  EXPECT_EQ(starter.started, (std::vector<Worker>{Worker::Writer, Worker::Reader}));
}

TEST_F(ComPortTest, PausedThreadsMoveNothingUntilResumed) {
  auto port = StartedPort();
  dev->Feed(0x01);
  EXPECT_EQ(Take(*port, 1), Bytes{0x01});

  ASSERT_TRUE(port->SetThreadsRunning(false));
  ASSERT_TRUE(Eventually([&] { return port->PauseInEffect(); }));
  const Stats before = dev->GetStats();
  dev->Feed(Bytes{0x02, 0x03, 0x04});
  EXPECT_TRUE(port->PutByte(0x70));
  // Not a timing claim: this only gives a wrongly running thread the chance to act.
  std::this_thread::sleep_for(milliseconds(300));
  std::uint8_t b = 0;
  EXPECT_FALSE(port->GetByte(&b));
  const Stats during = dev->GetStats();
  EXPECT_EQ(during.reads, before.reads);
  EXPECT_EQ(during.writes, 0);

  ASSERT_TRUE(port->SetThreadsRunning(true));
  EXPECT_EQ(Take(*port, 3), (Bytes{0x02, 0x03, 0x04}));
  EXPECT_EQ(port->WaitUntilSent(kGenerous), WaitResult::Ready);
  EXPECT_EQ(dev->Accepted(), Bytes{0x70});
}

TEST_F(ComPortTest, DestructionIsPromptInEveryState) {
  enum class State { NeverStarted, IdleRunning, Paused };
  for (State state : {State::NeverStarted, State::IdleRunning, State::Paused}) {
    SCOPED_TRACE(static_cast<int>(state));
    auto port = MakePort();
    port->SetTestHooks(nullptr, {});  // the real limits: 10 s writer wait, 5 s read
    if (state != State::NeverStarted) {
      ASSERT_TRUE(port->SetThreadsRunning(true));
      // Reader inside its wait, writer waiting for data.
      ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.readOutstanding; }));
    }
    if (state == State::Paused) {
      ASSERT_TRUE(port->SetThreadsRunning(false));
      ASSERT_TRUE(Eventually([&] { return port->PauseInEffect(); }));
    }
    const Stats before = dev->GetStats();
    const auto t0 = Clock::now();
    port.reset();
    EXPECT_LT(Since(t0), kPrompt);
    const Stats after = dev->GetStats();
    EXPECT_FALSE(after.held);  // the device is released
    if (state == State::NeverStarted) {
      EXPECT_EQ(after.reads + after.writes, 0);
    } else {
      EXPECT_EQ(after.stopRequests, before.stopRequests + 1);
    }
    // The next port can have the device at once.
    auto next = MakePort();
    EXPECT_TRUE(next->IsOpen());
  }
  EXPECT_TRUE(failures.texts.empty());
}

TEST_F(ComPortTest, OnlyOneThreadCreatedIsStillStoppedBeforeRelease) {
  for (Worker refused : {Worker::Writer, Worker::Reader}) {
    SCOPED_TRACE(refused == Worker::Writer ? "writer refused" : "reader refused");
    RecordingStarter partial;
    partial.refuse = refused;
    auto port = MakePort();
    port->SetTestHooks(partial.Starter(), {});
    EXPECT_FALSE(port->SetThreadsRunning(true));
    EXPECT_FALSE(port->SetThreadsRunning(true));  // tries the missing one again, only that
    EXPECT_FALSE(port->SetThreadsRunning(false));
    const Worker running = refused == Worker::Writer ? Worker::Reader : Worker::Writer;
    EXPECT_EQ(partial.Count(running), 1);
    EXPECT_EQ(partial.Count(refused), 0);

    // The one thread that exists does its work.
    if (running == Worker::Reader) {
      dev->Feed(0x33);
      EXPECT_EQ(Take(*port, 1), Bytes{0x33});
    } else {
      port->PutByte(0x44);
      EXPECT_TRUE(DevWaitUntil([](const Stats& s) { return s.writes >= 1; }));
    }
    const auto t0 = Clock::now();
    port.reset();
    EXPECT_LT(Since(t0), kPrompt);
    EXPECT_FALSE(dev->GetStats().held);
  }
}

TEST_F(ComPortTest, ThreadPastItsLimitIsLetGoWithoutReleasingWhatItUses) {
  ComPortLimits limits;
  limits.writerStop = milliseconds(100);
  auto port = StartedPort(limits);
  dev->StallWrites(true);  // a hung driver: ignores the stop request
  port->PutByte(0x5A);
  ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.stalledWrites == 1; }));

  const auto t0 = Clock::now();
  port.reset();
  EXPECT_LT(Since(t0), kGenerous);
  // The writer still runs inside the device: the device stays held.
  EXPECT_TRUE(dev->GetStats().held);

  dev->StallWrites(false);
  EXPECT_TRUE(DevWaitUntil([](const Stats& s) { return !s.held; }));
}

// ---------------------------------------------------------------- receive path

TEST_F(ComPortTest, EveryByteValueArrivesOnceInDeviceOrder) {
  Bytes all(256);
  std::iota(all.begin(), all.end(), 0);
  auto port = MakePort();
  // Bytes that come before anyone asks are delivered first.
  dev->Feed(Bytes(all.begin(), all.begin() + 100));
  std::uint8_t b = 0xEE;
  EXPECT_FALSE(port->GetByte(&b));
  EXPECT_EQ(b, 0xEE);
  EXPECT_FALSE(port->GetByte(nullptr));
  port->SetTestHooks(starter.Starter(), {});
  ASSERT_TRUE(port->SetThreadsRunning(true));

  // The rest alternately into a read that waits and in bursts (several
  // taken by one read).
  std::size_t i = 100;
  while (i < all.size()) {
    if (i % 3 == 0) {
      ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.readOutstanding; }));
      dev->Feed(all[i++]);
    } else {
      const std::size_t end = std::min(all.size(), i + 7);
      dev->Feed(Bytes(all.begin() + static_cast<std::ptrdiff_t>(i),
                      all.begin() + static_cast<std::ptrdiff_t>(end)));
      i = end;
    }
  }
  EXPECT_EQ(Take(*port, all.size()), all);
  // Idle reads that ended empty delivered nothing.
  ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.inputWaiting == 0; }));
  EXPECT_EQ(port->WaitForByte(milliseconds(300)), WaitResult::Timeout);
  EXPECT_FALSE(port->GetByte(&b));
}

// The pause after a read that brought bytes is for a line that brings them
// one frame at a time; bytes that wait in the device in their hundreds are
// read straight on, not one buffer per pause.
TEST_F(ComPortTest, BytesBackedUpInTheDeviceAreReadWithoutPauses) {
  ComPortLimits limits;
  limits.readerPause = milliseconds(1000);
  Bytes many(3000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint8_t>(i * 13 + 1);
  dev->Feed(many);
  auto port = StartedPort(limits);
  EXPECT_EQ(port->WaitForBytes(many.size(), kGenerous), WaitResult::Ready);
  EXPECT_EQ(Take(*port, many.size()), many);
}

TEST_F(ComPortTest, AQuietLineLeavesTheReaderAsleepInItsRead) {
  auto port = StartedPort();  // the real limits, and the port's own 5 s read time-out
  ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.readOutstanding; }));
  const Stats before = dev->GetStats();
  std::this_thread::sleep_for(milliseconds(1000));
  const Stats after = dev->GetStats();
  // One read waits for the next byte: no cycle ends while nothing comes.
  EXPECT_EQ(after.reads, before.reads);
  EXPECT_TRUE(after.readOutstanding);

  dev->Feed(Bytes{0x10, 0x20});
  EXPECT_EQ(Take(*port, 2), (Bytes{0x10, 0x20}));
}

// The reader sleeps in a read that lasts up to 5 s; what the owner hands it
// meanwhile does not wait for that read to end.
TEST_F(ComPortTest, AReaderAsleepInItsReadTakesOnADiscardAndAPauseAtOnce) {
  auto port = StartedPort();  // the real limits and time-outs
  ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.readOutstanding; }));
  EXPECT_EQ(port->DiscardInput(kPrompt), WaitResult::Ready);

  ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.readOutstanding; }));
  ASSERT_TRUE(port->SetThreadsRunning(false));
  EXPECT_TRUE(Eventually([&] { return port->PauseInEffect(); }, kPrompt));
  EXPECT_GE(dev->GetStats().wakeRequests, 2);

  ASSERT_TRUE(port->SetThreadsRunning(true));
  dev->Feed(0x42);
  EXPECT_EQ(Take(*port, 1), Bytes{0x42});
}

TEST_F(ComPortTest, RefusedReadOrHangUpIsReportedAndDoesNotSpin) {
  enum class Fault { RefusedRead, HangUpMidStream };
  for (Fault fault : {Fault::RefusedRead, Fault::HangUpMidStream}) {
    SCOPED_TRACE(fault == Fault::RefusedRead ? "refused read" : "hang-up");
    dev = std::make_shared<FakeSerialDevice>();
    opener.Add("COM1", dev);
    if (fault == Fault::RefusedRead) dev->RefuseReads(DeviceError::Other);
    auto port = StartedPort();
    if (fault == Fault::HangUpMidStream) {
      dev->Feed(Bytes{1, 2, 3});
      EXPECT_EQ(Take(*port, 3), (Bytes{1, 2, 3}));
      ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.readOutstanding; }));
      dev->HangUp();
    }
    const auto t0 = Clock::now();
    EXPECT_EQ(port->WaitForByte(milliseconds(20000)), WaitResult::Gone);
    EXPECT_LT(Since(t0), kGenerous);
    EXPECT_TRUE(port->IsDeviceGone());

    const Stats before = dev->GetStats();
    const double cpuBefore = CpuSeconds();
    std::this_thread::sleep_for(milliseconds(1000));
    const double cpu = CpuSeconds() - cpuBefore;
    const Stats after = dev->GetStats();
    EXPECT_LE(after.reads - before.reads, 2);
    // A reader that no longer calls the device can still spin.
    EXPECT_LT(cpu, kQuietCpuSeconds);
    EXPECT_FALSE(after.readOutstanding);  // not waiting in the device

    // Writes after the device went count as failed; the owner is told at once.
    EXPECT_TRUE(port->PutByte(0x99));
    EXPECT_EQ(port->WaitUntilSent(milliseconds(20000)), WaitResult::Gone);
    if (fault == Fault::HangUpMidStream) {
      EXPECT_TRUE(Eventually([&] { return port->BytesFailed() == 1; }));
      EXPECT_EQ(port->BytesWritten(), 0u);
    }
    port.reset();
    EXPECT_EQ(dev->Violations(), std::vector<std::string>{});
    EXPECT_EQ(dev->GetStats().closesWithOutstanding, 0);
  }
}

// Some drivers end a read at once with nothing instead of waiting out its
// time-out, or wait a far shorter time than asked.
class HastyReads final : public platform::ForwardingSerialDevice {
 public:
  enum class Mode { EmptyAtOnce, DoneWithNothing, OneMillisecond };
  HastyReads(std::unique_ptr<platform::SerialDevice> inner, Mode mode, std::atomic<int>& reads)
      : ForwardingSerialDevice(std::move(inner)), m_mode(mode), m_reads(reads) {}

  platform::IoResult Read(std::uint8_t* buffer, std::size_t capacity,
                          milliseconds timeout) override {
    ++m_reads;
    switch (m_mode) {
      case Mode::EmptyAtOnce:
        return platform::IoResult{0, platform::IoEnd::Timeout, DeviceError::None};
      case Mode::DoneWithNothing:
        return platform::IoResult{0, platform::IoEnd::Done, DeviceError::None};
      case Mode::OneMillisecond:
        break;
    }
    return Inner().Read(buffer, capacity, std::min(timeout, milliseconds(1)));
  }

 private:
  Mode m_mode;
  std::atomic<int>& m_reads;
};

class HastyReadsOpener final : public platform::SerialDeviceOpener {
 public:
  HastyReadsOpener(platform::SerialDeviceOpener& inner, HastyReads::Mode mode,
                   std::atomic<int>& reads)
      : m_inner(inner), m_mode(mode), m_reads(reads) {}
  platform::OpenResult Open(std::string_view name) override {
    platform::OpenResult r = m_inner.Open(name);
    if (r.device) r.device = std::make_unique<HastyReads>(std::move(r.device), m_mode, m_reads);
    return r;
  }
  std::string PathFor(std::string_view name) const override { return m_inner.PathFor(name); }

 private:
  platform::SerialDeviceOpener& m_inner;
  HastyReads::Mode m_mode;
  std::atomic<int>& m_reads;
};

TEST_F(ComPortTest, ReadsThatEndAtOnceWithNothingDoNotMakeTheReaderSpin) {
  struct Case {
    const char* what;
    HastyReads::Mode mode;
  };
  const Case cases[] = {
      {"empty at once", HastyReads::Mode::EmptyAtOnce},
      {"done with nothing", HastyReads::Mode::DoneWithNothing},
      {"1 ms read time-out", HastyReads::Mode::OneMillisecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev = std::make_shared<FakeSerialDevice>();
    opener.Add("COM1", dev);
    std::atomic<int> reads{0};
    HastyReadsOpener hasty(opener, c.mode, reads);
    auto port =
        std::make_unique<CComPort>("COM1", 4000, platform::kTwoStopBits, hasty, failures.Sink());
    port->SetTestHooks(starter.Starter(), {});  // the real limits
    ASSERT_TRUE(port->SetThreadsRunning(true));
    ASSERT_TRUE(Eventually([&] { return reads >= 2; }));

    const int readsBefore = reads;
    const double cpuBefore = CpuSeconds();
    std::this_thread::sleep_for(milliseconds(1000));
    const double cpu = CpuSeconds() - cpuBefore;
    // The reader pauses 20 ms after a short empty cycle: about fifty reads.
    EXPECT_LE(reads - readsBefore, 100);
    EXPECT_LT(cpu, kQuietCpuSeconds);
    EXPECT_FALSE(port->IsDeviceGone());  // an empty read is no fault
    if (c.mode == HastyReads::Mode::OneMillisecond) {
      dev->Feed(Bytes{0x31, 0x32});
      EXPECT_EQ(Take(*port, 2), (Bytes{0x31, 0x32}));
    }
    port.reset();
    EXPECT_EQ(dev->Violations(), std::vector<std::string>{});
    EXPECT_EQ(dev->GetStats().closesWithOutstanding, 0);
  }
}

// ---------------------------------------------------------------- discarding input

// Before a backup everything received so far is thrown away: what the queue
// holds and what waits in the device.
TEST_F(ComPortTest, DiscardInputDropsEveryEarlierByteAndNoLaterOne) {
  enum class State { Running, Paused, NeverStarted };
  struct Case {
    const char* what;
    State state;
  };
  const Case cases[] = {
      {"running", State::Running},
      {"paused", State::Paused},
      {"threads never started", State::NeverStarted},
  };
  const Bytes before{0xA1, 0xA2, 0xA3};
  const Bytes after{0x01, 0x02, 0x03};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev = std::make_shared<FakeSerialDevice>();
    opener.Add("COM1", dev);
    auto port = MakePort();
    ComPortLimits limits;
    std::size_t inQueue = 0, inDevice = 0;
    switch (c.state) {
      case State::Running:
        // The pause after a read that brought bytes keeps later bytes in the
        // device until the discard wakes the reader.
        limits.readerPause = milliseconds(1000);
        port->SetTestHooks(starter.Starter(), limits);
        ASSERT_TRUE(port->SetThreadsRunning(true));
        ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.readOutstanding; }));
        dev->Feed(before[0]);
        ASSERT_EQ(port->WaitForByte(kGenerous), WaitResult::Ready);
        dev->Feed(Bytes(before.begin() + 1, before.end()));
        inQueue = 1;
        inDevice = 2;
        break;
      case State::Paused:
        // The reader parks out of a read that waits, woken, not at its end.
        port->SetTestHooks(starter.Starter(), limits);
        ASSERT_TRUE(port->SetThreadsRunning(true));
        ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.readOutstanding; }));
        dev->Feed(before[0]);
        ASSERT_EQ(port->WaitForByte(kGenerous), WaitResult::Ready);
        ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.readOutstanding; }));
        ASSERT_TRUE(port->SetThreadsRunning(false));
        ASSERT_TRUE(Eventually([&] { return port->PauseInEffect(); }, kPrompt));
        EXPECT_FALSE(dev->GetStats().readOutstanding);
        dev->Feed(Bytes(before.begin() + 1, before.end()));
        inQueue = 1;
        inDevice = 2;
        break;
      case State::NeverStarted:
        dev->Feed(before);
        inDevice = 3;
        break;
    }
    ASSERT_EQ(dev->GetStats().inputWaiting, inDevice);
    std::uint8_t b = 0;
    if (inQueue > 0) {
      ASSERT_EQ(port->WaitForByte(milliseconds(0)), WaitResult::Ready);
    }

    EXPECT_EQ(port->DiscardInput(kGenerous), WaitResult::Ready);
    EXPECT_FALSE(port->GetByte(&b));
    const Stats discarded = dev->GetStats();
    EXPECT_EQ(discarded.inputWaiting, 0u);
    EXPECT_EQ(discarded.bytesPurged, inDevice);

    if (c.state == State::NeverStarted) {
      port->SetTestHooks(starter.Starter(), {});
    }
    if (c.state != State::Running) {
      ASSERT_TRUE(port->SetThreadsRunning(true));
    }
    dev->Feed(after);
    EXPECT_EQ(Take(*port, after.size()), after);
    EXPECT_EQ(port->WaitForByte(milliseconds(300)), WaitResult::Timeout);
    port.reset();
    EXPECT_EQ(dev->Violations(), std::vector<std::string>{});
    EXPECT_EQ(dev->GetStats().closesWithOutstanding, 0);
  }
}

TEST_F(ComPortTest, DiscardInputOnAHungUpDeviceSaysGone) {
  enum class State { Running, Paused, NeverStarted };
  for (State state : {State::Running, State::Paused, State::NeverStarted}) {
    SCOPED_TRACE(static_cast<int>(state));
    dev = std::make_shared<FakeSerialDevice>();
    opener.Add("COM1", dev);
    auto port = MakePort();
    if (state != State::NeverStarted) {
      port->SetTestHooks(starter.Starter(), {});
      ASSERT_TRUE(port->SetThreadsRunning(true));
      ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.readOutstanding; }));
    }
    if (state == State::Paused) {
      ASSERT_TRUE(port->SetThreadsRunning(false));
      ASSERT_TRUE(Eventually([&] { return port->PauseInEffect(); }));
    }
    dev->HangUp();
    const auto t0 = Clock::now();
    EXPECT_EQ(port->DiscardInput(milliseconds(20000)), WaitResult::Gone);
    EXPECT_LT(Since(t0), kGenerous);
    EXPECT_TRUE(port->IsDeviceGone());
    port.reset();
    EXPECT_EQ(dev->Violations(), std::vector<std::string>{});
    EXPECT_EQ(dev->GetStats().closesWithOutstanding, 0);
  }
}

// Holds the reader inside one device call until the test lets it go, as a
// driver that is slow to answer would. A stop request lets it go too.
class ReaderGate {
 public:
  enum class Call { Read, PurgeInput };

  void Close(Call call) {
    std::lock_guard lock(m_lock);
    m_closed = call;
  }
  void Open() {
    {
      std::lock_guard lock(m_lock);
      m_closed.reset();
    }
    m_cv.notify_all();
  }
  void Stop() {
    {
      std::lock_guard lock(m_lock);
      m_stopped = true;
    }
    m_cv.notify_all();
  }
  // Waits (bounded) until the reader is held; true if it is.
  bool AwaitHeld() {
    std::unique_lock lock(m_lock);
    return m_cv.wait_for(lock, kGenerous, [&] { return m_held > 0; });
  }
  bool Held() const {
    std::lock_guard lock(m_lock);
    return m_held > 0;
  }
  // Called by the device before it does `call`.
  void Pass(Call call) {
    std::unique_lock lock(m_lock);
    auto open = [&] { return m_closed != call || m_stopped; };
    if (open()) return;
    ++m_held;
    m_cv.notify_all();
    // The bound only keeps a broken test from hanging.
    m_cv.wait_for(lock, 6 * kGenerous, open);
    --m_held;
  }

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_cv;
  std::optional<Call> m_closed;
  bool m_stopped = false;
  int m_held = 0;
};

class GatedDevice final : public platform::ForwardingSerialDevice {
 public:
  GatedDevice(std::unique_ptr<platform::SerialDevice> inner, ReaderGate& gate)
      : ForwardingSerialDevice(std::move(inner)), m_gate(gate) {}
  platform::IoResult Read(std::uint8_t* buffer, std::size_t capacity,
                          milliseconds timeout) override {
    m_gate.Pass(ReaderGate::Call::Read);
    return Inner().Read(buffer, capacity, timeout);
  }
  DeviceError PurgeInput() override {
    m_gate.Pass(ReaderGate::Call::PurgeInput);
    return Inner().PurgeInput();
  }
  void RequestStop() noexcept override {
    m_gate.Stop();
    Inner().RequestStop();
  }

 private:
  ReaderGate& m_gate;
};

class GatedOpener final : public platform::SerialDeviceOpener {
 public:
  GatedOpener(platform::SerialDeviceOpener& inner, ReaderGate& gate)
      : m_inner(inner), m_gate(gate) {}
  platform::OpenResult Open(std::string_view name) override {
    platform::OpenResult r = m_inner.Open(name);
    if (r.device) r.device = std::make_unique<GatedDevice>(std::move(r.device), m_gate);
    return r;
  }
  std::string PathFor(std::string_view name) const override { return m_inner.PathFor(name); }

 private:
  platform::SerialDeviceOpener& m_inner;
  ReaderGate& m_gate;
};

// A discard the reader does not answer in time is withdrawn. Left standing,
// the reader would serve it once it came back and throw away the first bytes
// of whatever the caller went on to receive.
TEST_F(ComPortTest, DiscardInputThatTimedOutDropsNoLaterByte) {
  ReaderGate gate;
  GatedOpener gated(opener, gate);
  gate.Close(ReaderGate::Call::Read);
  auto port =
      std::make_unique<CComPort>("COM1", 4000, platform::kTwoStopBits, gated, failures.Sink());
  port->SetTestHooks(starter.Starter(), {});
  ASSERT_TRUE(port->SetThreadsRunning(true));
  ASSERT_TRUE(gate.AwaitHeld());

  EXPECT_EQ(port->DiscardInput(milliseconds(50)), WaitResult::Timeout);
  // They wait in the device for the reader's next read.
  const Bytes later{0x10, 0x11, 0x12, 0x13};
  dev->Feed(later);
  gate.Open();
  EXPECT_EQ(Take(*port, later.size()), later);
  EXPECT_EQ(dev->GetStats().inputPurges, 0);

  // The next request is served as usual.
  dev->Feed(0xEE);
  EXPECT_EQ(port->DiscardInput(kGenerous), WaitResult::Ready);
  dev->Feed(Bytes{0x20, 0x21});
  EXPECT_EQ(Take(*port, 2), (Bytes{0x20, 0x21}));
  EXPECT_EQ(port->WaitForByte(milliseconds(300)), WaitResult::Timeout);
}

// A discard the reader has taken on when the time-out passes cannot be called
// back: returning then would let its purge eat bytes that come after the
// return. DiscardInput waits for it; a reader stuck in it leaves the port gone.
TEST_F(ComPortTest, DiscardInputWaitsForADiscardTheReaderIsServing) {
  struct Case {
    const char* what;
    milliseconds discardServe;
    bool purgeEnds;  // while DiscardInput still waits for it
    WaitResult expected;
  };
  const Case cases[] = {
      {"purge ends after the time-out", kGenerous, true, WaitResult::Ready},
      {"purge does not end", milliseconds(50), false, WaitResult::Gone},
  };
  // Long enough for a paused reader to take the request on.
  constexpr milliseconds kTimeout{300};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev = std::make_shared<FakeSerialDevice>();
    opener.Add("COM1", dev);
    ReaderGate gate;
    GatedOpener gated(opener, gate);
    gate.Close(ReaderGate::Call::PurgeInput);
    auto port =
        std::make_unique<CComPort>("COM1", 4000, platform::kTwoStopBits, gated, failures.Sink());
    ComPortLimits limits;
    limits.discardServe = c.discardServe;
    port->SetTestHooks(starter.Starter(), limits);
    ASSERT_TRUE(port->SetThreadsRunning(true));
    ASSERT_TRUE(port->SetThreadsRunning(false));  // a paused reader answers at once
    ASSERT_TRUE(Eventually([&] { return port->PauseInEffect(); }));
    dev->Feed(Bytes{0xA1, 0xA2});

    std::thread release;
    if (c.purgeEnds) {
      release = std::thread([&] {
        if (!gate.AwaitHeld()) return;
        // Held since after DiscardInput started: this passes its time-out.
        std::this_thread::sleep_for(2 * kTimeout);
        gate.Open();
      });
    }
    EXPECT_EQ(port->DiscardInput(kTimeout), c.expected);
    if (!c.purgeEnds) {
      EXPECT_TRUE(gate.Held());
      EXPECT_TRUE(port->IsDeviceGone());
      // No second request for a reader that is stuck in the first.
      const auto t0 = Clock::now();
      EXPECT_EQ(port->DiscardInput(milliseconds(20000)), WaitResult::Gone);
      EXPECT_LT(Since(t0), kGenerous);
      gate.Open();
    } else {
      const Bytes later{0x01, 0x02, 0x03};
      dev->Feed(later);
      ASSERT_TRUE(port->SetThreadsRunning(true));
      EXPECT_EQ(Take(*port, later.size()), later);
      EXPECT_EQ(port->WaitForByte(milliseconds(300)), WaitResult::Timeout);
      EXPECT_EQ(dev->GetStats().inputPurges, 1);
    }
    if (release.joinable()) release.join();
    port.reset();
    EXPECT_EQ(dev->Violations(), std::vector<std::string>{});
    EXPECT_EQ(dev->GetStats().closesWithOutstanding, 0);
  }
}

// ---------------------------------------------------------------- transmit path

TEST_F(ComPortTest, PutByteKeepsOrderOneDeviceWritePerByte) {
  Bytes all(256);
  std::iota(all.begin(), all.end(), 0);
  // Some writes end at once, some later (their bytes must stay intact).
  std::vector<WriteStep> steps;
  for (std::size_t i = 0; i < all.size(); ++i) {
    steps.push_back(i % 4 == 0 ? WriteStep{WriteStep::Kind::Accept, milliseconds(1)} : WriteStep{});
  }
  dev->ScriptWrites(steps);
  auto port = StartedPort();
  for (std::uint8_t b : all) EXPECT_TRUE(port->PutByte(b));
  EXPECT_EQ(port->WaitUntilSent(milliseconds(20000)), WaitResult::Ready);
  EXPECT_EQ(port->TxPending(), 0u);

  const auto writes = dev->Writes();
  ASSERT_EQ(writes.size(), all.size());
  for (std::size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i], Bytes{all[i]}) << i;
  EXPECT_EQ(dev->Accepted(), all);
  EXPECT_EQ(port->BytesWritten(), all.size());
  EXPECT_EQ(port->BytesFailed(), 0u);
  EXPECT_GE(dev->GetStats().drains, 1);
}

// A block is one device write, in its place among single bytes queued
// before and after it, and counts as pending until that write has ended.
TEST_F(ComPortTest, PutBlockIsOneDeviceWriteInQueueOrder) {
  Bytes block(1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  // The block's write ends late: meanwhile all of it is pending.
  dev->ScriptWrites({WriteStep{}, WriteStep{WriteStep::Kind::Accept, milliseconds(300)}});
  auto port = StartedPort();
  EXPECT_TRUE(port->PutByte(0xA5));
  EXPECT_TRUE(port->PutBlock(block));
  EXPECT_TRUE(port->PutBlock({}));
  EXPECT_TRUE(port->PutByte(0x5A));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(port->TxPending(), block.size() + 1);
  EXPECT_EQ(port->WaitUntilSent(milliseconds(20000)), WaitResult::Ready);
  EXPECT_EQ(port->TxPending(), 0u);

  const auto writes = dev->Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], Bytes{0xA5});
  EXPECT_EQ(writes[1], block);
  EXPECT_EQ(writes[2], Bytes{0x5A});
  EXPECT_EQ(port->BytesWritten(), block.size() + 2);

  // Dropped before the writer takes it, a block leaves nothing behind: what
  // is queued afterwards goes in the writes it was queued as.
  ASSERT_TRUE(port->SetThreadsRunning(false));
  EXPECT_TRUE(port->PutBlock(block));
  EXPECT_EQ(port->DiscardOutput(), block.size());
  EXPECT_TRUE(port->PutByte(0x11));
  EXPECT_TRUE(port->PutBlock(block));
  ASSERT_TRUE(port->SetThreadsRunning(true));
  EXPECT_EQ(port->WaitUntilSent(milliseconds(20000)), WaitResult::Ready);
  ASSERT_EQ(dev->Writes().size(), 5u);
  EXPECT_EQ(dev->Writes()[3], Bytes{0x11});
  EXPECT_EQ(dev->Writes()[4], block);
}

TEST_F(ComPortTest, WriteOutcomesAreCountedAndNeverRepeated) {
  struct Case {
    const char* what;
    WriteStep first;
    std::uint64_t written, failed;
  };
  const Case cases[] = {
      {"accepted later", {WriteStep::Kind::Accept, milliseconds(5)}, 2, 0},
      {"zero bytes at once", {WriteStep::Kind::Zero, milliseconds(0)}, 1, 1},
      {"zero bytes later", {WriteStep::Kind::Zero, milliseconds(5)}, 1, 1},
      {"refused", {WriteStep::Kind::Fail, milliseconds(0), DeviceError::Other}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev = std::make_shared<FakeSerialDevice>();
    opener.Add("COM1", dev);
    dev->ScriptWrites({c.first});
    auto port = StartedPort();
    port->PutByte(0x42);
    port->PutByte(0x43);
    EXPECT_EQ(port->WaitUntilSent(milliseconds(20000)), WaitResult::Ready);
    EXPECT_EQ(dev->Writes(), (std::vector<Bytes>{{0x42}, {0x43}}));
    EXPECT_EQ(port->BytesWritten(), c.written);
    EXPECT_EQ(port->BytesFailed(), c.failed);
    EXPECT_FALSE(port->IsDeviceGone());
    port.reset();
    EXPECT_EQ(dev->Violations(), std::vector<std::string>{});
  }
}

TEST_F(ComPortTest, WriteThatNeverEndsEndsAtItsTimeOutAndIsNotRepeated) {
  ComPortLimits limits;
  limits.writerWait = milliseconds(200);
  limits.writePerByte = milliseconds(1000);  // the writer's bound decides
  dev->ScriptWrites({{WriteStep::Kind::Never}});
  auto port = StartedPort(limits);
  for (std::uint8_t b : Bytes{1, 2, 3}) port->PutByte(b);
  // A second write while the first is under way would be recorded as a
  // violation by the fake (checked in TearDown).
  ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.writes == 3; }));
  EXPECT_EQ(port->WaitUntilSent(kGenerous), WaitResult::Ready);
  EXPECT_EQ(dev->GetStats().writeTimeouts, 1);
  EXPECT_EQ(dev->GetStats().lastWriteTimeout, milliseconds(200));
  EXPECT_EQ(dev->Writes(), (std::vector<Bytes>{{1}, {2}, {3}}));
  EXPECT_EQ(dev->Accepted(), (Bytes{2, 3}));
  EXPECT_EQ(port->BytesWritten(), 2u);
  EXPECT_EQ(port->BytesFailed(), 1u);
}

TEST_F(ComPortTest, BytesStillQueuedAtDestructionAreNeverWritten) {
  dev->ScriptWrites({{WriteStep::Kind::Never}});
  ComPortLimits limits;
  limits.writePerByte = milliseconds(10000);  // the real 10 s writer bound decides
  auto port = StartedPort(limits);
  for (std::uint8_t b : Bytes{1, 2, 3, 4, 5}) port->PutByte(b);
  ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.writeOutstanding; }));
  EXPECT_EQ(port->TxPending(), 5u);  // four queued, one being written

  const auto t0 = Clock::now();
  port.reset();
  EXPECT_LT(Since(t0), kPrompt);  // the stop ended the write's wait
  EXPECT_EQ(dev->Writes(), (std::vector<Bytes>{{1}}));
  const auto log = dev->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Write:Stopped"), 1);
  EXPECT_TRUE(dev->Accepted().empty());
}

// A sender refills when the writer is down to a few bytes, and one that
// gives up drops the rest: the byte being written is finished, no later one
// is written.
TEST_F(ComPortTest, WaitUntilPendingWakesAtItsMarkAndDiscardOutputDropsTheRest) {
  ComPortLimits limits;
  limits.writerWait = milliseconds(200);
  limits.writePerByte = milliseconds(1000);  // the writer's bound decides
  dev->ScriptWrites({{}, {}, {WriteStep::Kind::Never}});
  auto port = StartedPort(limits);
  for (std::uint8_t b = 1; b <= 10; ++b) port->PutByte(b);

  // Two written, the third hangs: eight pending, seven of them queued.
  EXPECT_EQ(port->WaitUntilPending(8, kGenerous), WaitResult::Ready);
  ASSERT_TRUE(DevWaitUntil([](const Stats& s) { return s.writeOutstanding; }));
  EXPECT_EQ(port->TxPending(), 8u);
  const auto t0 = Clock::now();
  EXPECT_EQ(port->WaitUntilPending(7, milliseconds(100)), WaitResult::Timeout);
  EXPECT_GE(Since(t0), milliseconds(100));

  EXPECT_EQ(port->DiscardOutput(), 7u);
  EXPECT_EQ(port->TxPending(), 1u);
  // The hanging write ends at its limit, and nothing follows it.
  EXPECT_EQ(port->WaitUntilPending(0, kGenerous), WaitResult::Ready);
  EXPECT_EQ(dev->Writes(), (std::vector<Bytes>{{1}, {2}, {3}}));
  EXPECT_EQ(dev->Accepted(), (Bytes{1, 2}));
  EXPECT_EQ(port->BytesWritten() + port->BytesFailed(), 3u);
  EXPECT_EQ(port->DiscardOutput(), 0u);

  // The next bytes are written as usual.
  port->PutByte(11);
  EXPECT_EQ(port->WaitUntilSent(kGenerous), WaitResult::Ready);
  EXPECT_EQ(dev->Accepted(), (Bytes{1, 2, 11}));
}

// ---------------------------------------------------------------- bounded waits

TEST_F(ComPortTest, WaitForByteWakesPromptlyAndRespectsItsBound) {
  auto port = StartedPort();

  // Bound: nothing comes.
  auto t0 = Clock::now();
  EXPECT_EQ(port->WaitForByte(milliseconds(150)), WaitResult::Timeout);
  EXPECT_GE(Since(t0), milliseconds(150));
  EXPECT_LT(Since(t0), kGenerous);

  // Woken by the arrival, long before its time-out.
  std::thread feeder([&] {
    std::this_thread::sleep_for(milliseconds(100));
    dev->Feed(0x7E);
  });
  t0 = Clock::now();
  EXPECT_EQ(port->WaitForByte(milliseconds(20000)), WaitResult::Ready);
  EXPECT_LT(Since(t0), kGenerous);
  feeder.join();

  // A byte already queued: at once, and it stays there for GetByte.
  EXPECT_EQ(port->WaitForByte(milliseconds(0)), WaitResult::Ready);
  EXPECT_EQ(Take(*port, 1), Bytes{0x7E});

  // Woken by the device going away.
  std::thread hangUp([&] {
    std::this_thread::sleep_for(milliseconds(100));
    dev->HangUp();
  });
  t0 = Clock::now();
  EXPECT_EQ(port->WaitForByte(milliseconds(20000)), WaitResult::Gone);
  EXPECT_LT(Since(t0), kGenerous);
  hangUp.join();
}

TEST_F(ComPortTest, WaitForBytesWakesWhenTheCountIsReached) {
  auto port = StartedPort();
  dev->Feed(Bytes{1, 2});
  EXPECT_EQ(port->WaitForBytes(2, milliseconds(20000)), WaitResult::Ready);

  // Fewer than wanted: the bound ends the wait, and what came stays queued.
  auto t0 = Clock::now();
  EXPECT_EQ(port->WaitForBytes(3, milliseconds(150)), WaitResult::Timeout);
  EXPECT_GE(Since(t0), milliseconds(150));

  // The byte that makes the count wakes the waiter long before its bound.
  std::thread feeder([&] {
    std::this_thread::sleep_for(milliseconds(100));
    dev->Feed(0x03);
  });
  t0 = Clock::now();
  EXPECT_EQ(port->WaitForBytes(3, milliseconds(20000)), WaitResult::Ready);
  EXPECT_LT(Since(t0), kGenerous);
  feeder.join();
  EXPECT_EQ(Take(*port, 3), (Bytes{1, 2, 3}));

  // Once the device is gone no more come: fewer are enough, none is Gone.
  dev->Feed(0x04);
  ASSERT_EQ(port->WaitForByte(kGenerous), WaitResult::Ready);
  dev->HangUp();
  ASSERT_TRUE(Eventually([&] { return port->IsDeviceGone(); }));
  EXPECT_EQ(port->WaitForBytes(5, milliseconds(20000)), WaitResult::Ready);
  EXPECT_EQ(Take(*port, 1), Bytes{0x04});
  t0 = Clock::now();
  EXPECT_EQ(port->WaitForBytes(5, milliseconds(20000)), WaitResult::Gone);
  EXPECT_LT(Since(t0), kGenerous);
}

TEST_F(ComPortTest, WaitUntilSentWakesPromptlyAndRespectsItsBound) {
  struct Case {
    const char* what;
    std::vector<WriteStep> writes;
    platform::WriterWake drain;
    milliseconds timeout;
    WaitResult expected;
  };
  const WriteStep later{WriteStep::Kind::Accept, milliseconds(30)};
  const Case cases[] = {
      {"writes end, drain done",
       {later, later, later},
       platform::WriterWake::Done,
       milliseconds(20000),
       WaitResult::Ready},
      {"write never ends",
       {{WriteStep::Kind::Never}},
       platform::WriterWake::Done,
       milliseconds(150),
       WaitResult::Timeout},
      {"drain does not end",
       {},
       platform::WriterWake::Timeout,
       milliseconds(150),
       WaitResult::Timeout},
      {"drain fails", {}, platform::WriterWake::Failed, milliseconds(20000), WaitResult::Gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev = std::make_shared<FakeSerialDevice>();
    opener.Add("COM1", dev);
    dev->ScriptWrites(c.writes);
    dev->SetDrainResult(c.drain);
    ComPortLimits limits;
    limits.writePerByte = milliseconds(1000);  // a write that never ends outlasts the wait
    auto port = StartedPort(limits);
    for (std::uint8_t b : Bytes{7, 8, 9}) port->PutByte(b);
    const auto t0 = Clock::now();
    EXPECT_EQ(port->WaitUntilSent(c.timeout), c.expected);
    EXPECT_LT(Since(t0), kGenerous);
    if (c.expected == WaitResult::Timeout) {
      EXPECT_GE(Since(t0), c.timeout);
    }
    if (c.expected == WaitResult::Ready) {
      EXPECT_EQ(dev->Accepted(), (Bytes{7, 8, 9}));
      EXPECT_EQ(port->TxPending(), 0u);
    }
    port.reset();
    EXPECT_EQ(dev->Violations(), std::vector<std::string>{});
  }

  // Woken by the device going away while a write hangs.
  dev = std::make_shared<FakeSerialDevice>();
  opener.Add("COM1", dev);
  dev->ScriptWrites({{WriteStep::Kind::Never}});
  auto port = StartedPort();
  port->PutByte(1);
  std::thread hangUp([&] {
    std::this_thread::sleep_for(milliseconds(100));
    dev->HangUp();
  });
  const auto t0 = Clock::now();
  EXPECT_EQ(port->WaitUntilSent(milliseconds(20000)), WaitResult::Gone);
  EXPECT_LT(Since(t0), kGenerous);
  hangUp.join();
  EXPECT_TRUE(Eventually([&] { return port->BytesFailed() == 1; }));
}

}  // namespace
}  // namespace fw::serial
