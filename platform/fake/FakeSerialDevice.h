// A scriptable serial device for tests, and an opener that hands it out.
//
// FakeSerialDevice models the contract of SerialDevice.h: a Read waits until
// the test feeds bytes (or its time-out passes) and takes what was fed, up to
// its capacity; writes follow a script; every wait ends at once with Stopped
// after RequestStop, a Read ends with Woken after WakeReader, and a hung-up
// device answers Gone from then on.
//
// Uses of the device that the contract forbids are recorded as violations
// instead of being tolerated: two threads in reader-side (or writer-side)
// calls at once, set-up calls after a worker call, a Read with no room, a
// write's bytes changed while the write was under way. Tests assert that
// there are none.
//
// The test keeps a shared_ptr to the fake; the opener hands the port a handle
// that forwards to it, so the fake stays observable after the port has
// released the device. All members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SerialDevice.h"

namespace fw::platform {

// How one Write ends.
struct WriteStep {
  enum class Kind {
    Accept,  // all bytes taken: Done
    Zero,    // ends having taken nothing: Timeout (a device that gave up early)
    Never,   // takes nothing until the write's time-out passes
    Fail,    // refused at the start with `error`
  };
  Kind kind = Kind::Accept;
  // Accept and Zero: 0 ends at once; otherwise the write takes this long,
  // and ends at its time-out with nothing taken when that comes first.
  std::chrono::milliseconds delay{0};
  DeviceError error = DeviceError::Other;
};

class FakeSerialDevice final : public SerialDevice {
 public:
  struct Stats {
    int configures = 0, purges = 0;
    int reads = 0;          // Read calls
    int writes = 0;         // Write calls
    int writeTimeouts = 0;  // Writes whose time-out passed with bytes not taken
    int drains = 0;
    std::chrono::milliseconds lastReadTimeout{0}, lastWriteTimeout{0};
    int stopRequests = 0;
    int wakeRequests = 0;
    int inputPurges = 0;
    std::size_t bytesPurged = 0;                             // fed bytes PurgeInput discarded
    bool readOutstanding = false, writeOutstanding = false;  // a Read, a Write under way
    bool held = false;     // handed out by the opener and not yet released
    bool stopped = false;  // RequestStop since the last open
    bool gone = false;
    int closesWithOutstanding = 0;  // released while a Read or a Write was under way
    int stalledWrites = 0;          // Write calls held by StallWrites
    std::size_t inputWaiting = 0;   // fed bytes no read has taken yet
    std::size_t violations = 0;
  };

  FakeSerialDevice() = default;

  // ---- scripting ----
  void Feed(std::uint8_t byte);
  void Feed(const std::vector<std::uint8_t>& bytes);
  // Not None: every Read fails with that error.
  void RefuseReads(DeviceError error);
  // Line errors (kLineError* bits) the device saw; TakeLineErrors reports and
  // clears them. With counting off it answers nothing, as a pseudo-terminal.
  void RaiseLineErrors(std::uint32_t errors);
  void SetLineErrorsCounted(bool counted);
  // The peer hangs up: Gone from every later call.
  void HangUp();
  // Steps for the next Write calls, in order; then the default step.
  void ScriptWrites(const std::vector<WriteStep>& steps);
  void SetDefaultWrite(const WriteStep& step);
  // What Drain answers: Done, Failed, or Timeout (it then waits out its time-out).
  void SetDrainResult(WriterWake result);
  void SetActualBaud(std::optional<std::uint32_t> baud);
  // Not None: Configure answers that error and takes nothing, as a driver
  // that refuses the line settings; on SettingsRefused, RefusedSetting says
  // `refusal`.
  void RefuseSettings(DeviceError error, SettingsRefusal refusal = {});
  // Fault injection that breaks the contract on purpose: while set, Write
  // blocks and ignores RequestStop, as a hung driver would.
  void StallWrites(bool stall);

  // ---- observation ----
  Stats GetStats() const;
  // Bytes of every Write call, one entry per call, as given at the start.
  std::vector<std::vector<std::uint8_t>> Writes() const;
  // Bytes of the writes that the device accepted, in order.
  std::vector<std::uint8_t> Accepted() const;
  // Every call in order, with how each Read and Write ended ("Read:Done").
  std::vector<std::string> Log() const;
  std::vector<std::string> Violations() const;
  std::optional<LineSettings> Settings() const;
  // Waits (bounded) until pred holds on the stats; true if it did.
  bool WaitUntil(const std::function<bool(const Stats&)>& pred,
                 std::chrono::milliseconds timeout) const;

  // ---- SerialDevice ----
  DeviceError Configure(const LineSettings& settings) override;
  SettingsRefusal RefusedSetting() const override;
  std::optional<std::uint32_t> ActualBaud() const override;
  DeviceError PurgeOutput() override;
  DeviceError PurgeInput() override;
  IoResult Read(std::uint8_t* buffer, std::size_t capacity,
                std::chrono::milliseconds timeout) override;
  IoResult Write(const std::uint8_t* data, std::size_t n,
                 std::chrono::milliseconds timeout) override;
  WriterWake Drain(std::chrono::milliseconds timeout) override;
  void RequestStop() noexcept override;
  void WakeReader() noexcept override;
  bool IsGone() const noexcept override;
  std::optional<std::uint32_t> TakeLineErrors() override;

 private:
  friend class FakeSerialDeviceOpener;
  using Clock = std::chrono::steady_clock;
  struct Side {
    const char* name;
    int inFlight = 0;
  };
  class Call;

  // Opener side: false when already held.
  bool Hold();
  void Release();

  void ViolationLocked(std::string what);
  void SetupCallLocked(const char* name);
  Stats SnapshotLocked() const;
  void ChangedLocked() {
    m_cv.notify_all();
    m_observers.notify_all();
  }
  // Before a device call blocks: what it has counted so far becomes visible to
  // WaitUntil (device waiters are not woken, or two waits would wake each other).
  void ShowLocked() { m_observers.notify_all(); }

  mutable std::mutex m_lock;
  mutable std::condition_variable m_cv;         // device calls that wait
  mutable std::condition_variable m_observers;  // WaitUntil

  // script
  std::deque<std::uint8_t> m_input;
  DeviceError m_refuseReads = DeviceError::None;
  std::deque<WriteStep> m_writeScript;
  WriteStep m_defaultWrite;
  WriterWake m_drainResult = WriterWake::Done;
  std::optional<std::uint32_t> m_actualBaud;
  bool m_actualBaudSet = false;
  DeviceError m_refuseSettings = DeviceError::None;
  SettingsRefusal m_refusal;
  bool m_stallWrites = false;
  bool m_lineErrorsCounted = true;
  std::uint32_t m_lineErrors = 0;

  // device state
  bool m_stopped = false;
  bool m_gone = false;
  bool m_workerStarted = false;
  bool m_wakeWanted = false;  // WakeReader not yet answered by a Read
  std::optional<LineSettings> m_settings;

  Side m_readerSide{"reader"};
  Side m_writerSide{"writer"};
  bool m_reading = false;  // a Read is under way
  bool m_writing = false;  // a Write is under way

  // records
  Stats m_stats;
  std::vector<std::vector<std::uint8_t>> m_writes;
  std::vector<std::uint8_t> m_accepted;
  std::vector<std::string> m_log;
  std::vector<std::string> m_violations;
};

// Maps port names to prepared fakes or to an open error. A fake that is held
// answers Busy, one that hung up NotFound (its node is gone), an unknown name
// NotFound.
class FakeSerialDeviceOpener final : public SerialDeviceOpener {
 public:
  void Add(std::string portName, std::shared_ptr<FakeSerialDevice> device, std::string path = {});
  void AddError(std::string portName, DeviceError error, std::string path = {});

  OpenResult Open(std::string_view portName) override;
  std::string PathFor(std::string_view portName) const override;
  std::vector<PortInfo> ListPorts() override;
  std::unique_ptr<PortWatch> WatchPorts(std::function<void()> changed) override;
  PortTroubleSigns TroubleSigns() override;
  int OpenCalls() const;

  // The devices ListPorts reports from now on; Add the ones that open.
  void SetPorts(std::vector<PortInfo> ports);
  void SetTroubleSigns(PortTroubleSigns signs);
  // Adds the holders a Busy answer of portName names.
  void SetHolders(std::string portName, std::vector<std::string> holders);
  // Calls every running watch's callback, as a hot-plug would; the number called.
  int NotifyPortsChanged();
  int RunningWatches() const;

 private:
  class Handle;
  class Watch;
  struct Entry {
    std::shared_ptr<FakeSerialDevice> device;
    DeviceError error = DeviceError::None;
    std::string path;
  };
  mutable std::mutex m_lock;
  std::map<std::string, Entry, std::less<>> m_entries;
  std::map<std::string, std::vector<std::string>, std::less<>> m_holders;
  std::vector<PortInfo> m_ports;
  PortTroubleSigns m_signs;
  std::map<int, std::function<void()>> m_watches;
  int m_nextWatch = 0;
  int m_openCalls = 0;
};

}  // namespace fw::platform
