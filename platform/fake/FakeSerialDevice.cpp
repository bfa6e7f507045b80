/*
 * Simulates serial ports in memory so that tests can drive both ends of them, and hands the ports
 * out by name. Scripting calls change the state under one mutex; Read, Write and Drain wait in
 * loops that look at that state again after each wake and decide how to end. Device calls go
 * through a scope object that locks, logs and counts the threads on each side. The opener reserves
 * a fake with Hold before it gives out a handle, and destroying the handle calls Release, so a
 * fake has one holder at a time and can be opened again.
 */
#include "platform/fake/FakeSerialDevice.h"
#include "platform/fake/ForwardingSerialDevice.h"

#include <algorithm>
#include <utility>

namespace fw::platform {

namespace {

// Gives the suffix that Read and Write append to their log entry, so these strings are part of
// what Log returns. A value outside the enum falls through to "?".
const char* EndName(IoEnd e) {
  switch (e) {
    case IoEnd::Done:
      return "Done";
    case IoEnd::Timeout:
      return "Timeout";
    case IoEnd::Stopped:
      return "Stopped";
    case IoEnd::Woken:
      return "Woken";
    case IoEnd::Failed:
      return "Failed";
  }
  return "?";
}

IoResult Failed(DeviceError e, std::size_t count = 0) {
  return IoResult{count, IoEnd::Failed, e};
}

// A stalled write is released by the test; this only keeps a broken test from
// hanging for ever.
constexpr std::chrono::seconds kStallLimit{30};

}  // namespace

// One device call: holds the fake's lock for its duration (waits release it),
// logs the call and checks that one side is used by one thread at a time.
class FakeSerialDevice::Call {
 public:
  // The lock is taken in the initialiser list, so the body already runs under it. A null side
  // marks a set-up call: it is logged, but it neither starts the worker phase nor takes part in
  // the thread check.
  Call(FakeSerialDevice& device, Side* side, const char* name)
      : m_device(device), m_side(side), m_lock(device.m_lock) {
    device.m_log.emplace_back(name);
    if (side != nullptr) {
      device.m_workerStarted = true;
      // A wait inside a call gives up the mutex but leaves inFlight raised, which is how an
      // overlap shows: a second Read that enters while the first one waits finds 1 here instead of
      // 0. It is recorded and then carries on.
      if (side->inFlight++ > 0) {
        device.ViolationLocked(std::string("two threads in ") + side->name + "-side calls (" +
                               name + ")");
      }
    }
  }
  // The body runs before m_lock is destroyed, so the count drops and the waiters are notified
  // while the mutex is still held.
  ~Call() {
    if (m_side != nullptr) --m_side->inFlight;
    m_device.ChangedLocked();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  std::unique_lock<std::mutex>& Lock() { return m_lock; }

 private:
  FakeSerialDevice& m_device;
  Side* m_side;
  std::unique_lock<std::mutex> m_lock;
};

// ---------------------------------------------------------------- scripting

void FakeSerialDevice::Feed(std::uint8_t byte) {
  // Takes no lock itself, because the vector overload locks m_lock, which is not recursive.
  Feed(std::vector<std::uint8_t>{byte});
}

void FakeSerialDevice::Feed(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(m_lock);
  // Bytes fed after a hang-up are dropped, so the input of a gone device stays empty.
  if (!m_gone) m_input.insert(m_input.end(), bytes.begin(), bytes.end());
  ChangedLocked();
}

void FakeSerialDevice::RaiseLineErrors(std::uint32_t errors) {
  std::lock_guard lock(m_lock);
  // Bits gather until TakeLineErrors collects them: raising 1 and then 4 gives 5, and raising 4
  // again changes nothing.
  m_lineErrors |= errors;
  ChangedLocked();
}

void FakeSerialDevice::SetLineErrorsCounted(bool counted) {
  std::lock_guard lock(m_lock);
  m_lineErrorsCounted = counted;
}

void FakeSerialDevice::RefuseReads(DeviceError error) {
  std::lock_guard lock(m_lock);
  // Wakes no one, so set it before the Read that is to fail; a Read that already waits looks at it
  // when it next wakes.
  m_refuseReads = error;
}

// Unread input is lost, and waiting calls are woken to report the hang-up. Hold does not clear
// m_gone, so the fake cannot be opened again afterwards.
void FakeSerialDevice::HangUp() {
  std::lock_guard lock(m_lock);
  m_gone = true;
  m_input.clear();
  ChangedLocked();
}

void FakeSerialDevice::ScriptWrites(const std::vector<WriteStep>& steps) {
  std::lock_guard lock(m_lock);
  // Appends, so steps left over from an earlier script are used first.
  m_writeScript.insert(m_writeScript.end(), steps.begin(), steps.end());
}

void FakeSerialDevice::SetDefaultWrite(const WriteStep& step) {
  std::lock_guard lock(m_lock);
  m_defaultWrite = step;
}

void FakeSerialDevice::SetDrainResult(WriterWake result) {
  std::lock_guard lock(m_lock);
  m_drainResult = result;
}

void FakeSerialDevice::SetActualBaud(std::optional<std::uint32_t> baud) {
  std::lock_guard lock(m_lock);
  m_actualBaud = baud;
  // Tells an explicit nullopt from a value that was never set; only in the second case does
  // ActualBaud fall back to the configured rate.
  m_actualBaudSet = true;
}

void FakeSerialDevice::RefuseSettings(DeviceError error, SettingsRefusal refusal) {
  std::lock_guard lock(m_lock);
  m_refuseSettings = error;
  m_refusal = refusal;
}

void FakeSerialDevice::StallWrites(bool stall) {
  std::lock_guard lock(m_lock);
  m_stallWrites = stall;
  ChangedLocked();
}

// ---------------------------------------------------------------- observation

FakeSerialDevice::Stats FakeSerialDevice::SnapshotLocked() const {
  // The fields assigned below are kept outside m_stats and filled in for each snapshot; inside
  // m_stats itself they stay at their defaults, so don't read them there.
  Stats s = m_stats;
  s.readOutstanding = m_reading;
  s.writeOutstanding = m_writing;
  s.stopped = m_stopped;
  s.gone = m_gone;
  s.inputWaiting = m_input.size();
  s.violations = m_violations.size();
  return s;
}

FakeSerialDevice::Stats FakeSerialDevice::GetStats() const {
  std::lock_guard lock(m_lock);
  return SnapshotLocked();
}

std::vector<std::vector<std::uint8_t>> FakeSerialDevice::Writes() const {
  std::lock_guard lock(m_lock);
  return m_writes;
}

std::vector<std::uint8_t> FakeSerialDevice::Accepted() const {
  std::lock_guard lock(m_lock);
  return m_accepted;
}

std::vector<std::string> FakeSerialDevice::Log() const {
  std::lock_guard lock(m_lock);
  return m_log;
}

std::vector<std::string> FakeSerialDevice::Violations() const {
  std::lock_guard lock(m_lock);
  return m_violations;
}

std::optional<LineSettings> FakeSerialDevice::Settings() const {
  std::lock_guard lock(m_lock);
  return m_settings;
}

// The predicate runs with m_lock held and must use only the Stats it is given: calling GetStats or
// Log from it would lock the same mutex twice. It is tested before the first wait, so a zero
// time-out makes this a plain check.
bool FakeSerialDevice::WaitUntil(const std::function<bool(const Stats&)>& pred,
                                 std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(m_lock);
  return m_observers.wait_until(lock, deadline, [&] { return pred(SnapshotLocked()); });
}

// ---------------------------------------------------------------- set-up

void FakeSerialDevice::SetupCallLocked(const char* name) {
  // The set-up phase lasts until the first reader-side or writer-side call and begins again with
  // the next Hold.
  if (m_workerStarted) ViolationLocked(std::string(name) + " after a worker call");
}

DeviceError FakeSerialDevice::Configure(const LineSettings& settings) {
  Call call(*this, nullptr, "Configure");
  SetupCallLocked("Configure");
  ++m_stats.configures;
  // A hang-up outranks a scripted refusal, and the settings are stored only on success.
  if (m_gone) return DeviceError::Gone;
  if (m_refuseSettings != DeviceError::None) return m_refuseSettings;
  m_settings = settings;
  return DeviceError::None;
}

SettingsRefusal FakeSerialDevice::RefusedSetting() const {
  std::lock_guard lock(m_lock);
  return m_refusal;
}

std::optional<std::uint32_t> FakeSerialDevice::ActualBaud() const {
  std::lock_guard lock(m_lock);
  if (m_actualBaudSet) return m_actualBaud;
  if (m_settings) return m_settings->baud;
  return std::nullopt;
}

DeviceError FakeSerialDevice::PurgeOutput() {
  Call call(*this, nullptr, "PurgeOutput");
  SetupCallLocked("PurgeOutput");
  // There is no output queue to empty, so a purge shows only in the log and in this counter.
  ++m_stats.purges;
  return m_gone ? DeviceError::Gone : DeviceError::None;
}

// ---------------------------------------------------------------- reader side

DeviceError FakeSerialDevice::PurgeInput() {
  // Counts as a reader-side call: it ends the set-up phase and must not overlap a Read.
  Call call(*this, &m_readerSide, "PurgeInput");
  ++m_stats.inputPurges;
  if (m_gone) return DeviceError::Gone;
  m_stats.bytesPurged += m_input.size();
  m_input.clear();
  return DeviceError::None;
}

IoResult FakeSerialDevice::Read(std::uint8_t* buffer, std::size_t capacity,
                                std::chrono::milliseconds timeout) {
  Call call(*this, &m_readerSide, "Read");
  // An index rather than a reference, because other threads can append to the log while this call
  // waits and so move its elements. The Call object has just added this call's entry as the last
  // one.
  const std::size_t logged = m_log.size() - 1;
  ++m_stats.reads;
  m_stats.lastReadTimeout = timeout;
  const auto deadline = Clock::now() + timeout;
  // A lambda, so that each way out still reaches the line that completes the log entry.
  const IoResult result = [&]() -> IoResult {
    if (buffer == nullptr || capacity == 0) {
      ViolationLocked("Read with no room");
      return Failed(DeviceError::Other);
    }
    for (;;) {
      // The order of these tests decides which reason wins when several hold: a stopped device
      // answers Stopped even with input waiting.
      if (m_stopped) return IoResult{0, IoEnd::Stopped, DeviceError::None};
      if (m_gone) return Failed(DeviceError::Gone);
      if (m_refuseReads != DeviceError::None) return Failed(m_refuseReads);
      if (!m_input.empty()) {
        // Bytes are reported before a wake, which they use up all the same.
        const std::size_t n = std::min(capacity, m_input.size());
        // With 6 bytes waiting and room for 4, the first 4 are handed over and the other 2 stay
        // for the next Read.
        std::copy_n(m_input.begin(), n, buffer);
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(n));
        m_wakeWanted = false;
        return IoResult{n, IoEnd::Done, DeviceError::None};
      }
      if (std::exchange(m_wakeWanted, false)) return IoResult{0, IoEnd::Woken, DeviceError::None};
      const auto now = Clock::now();
      // Tested after the input, so a zero time-out still collects bytes that are already there.
      if (now >= deadline) return IoResult{0, IoEnd::Timeout, DeviceError::None};
      m_reading = true;
      ShowLocked();
      // Can return for a change that doesn't concern this call, or for none at all, so the loop
      // tests everything again against the same deadline.
      m_cv.wait_until(call.Lock(), deadline);
      m_reading = false;
    }
  }();
  m_log[logged] += std::string(":") + EndName(result.end);
  return result;
}

// ---------------------------------------------------------------- writer side

IoResult FakeSerialDevice::Write(const std::uint8_t* data, std::size_t n,
                                 std::chrono::milliseconds timeout) {
  Call call(*this, &m_writerSide, "Write");
  const std::size_t logged = m_log.size() - 1;
  ++m_stats.writes;
  m_stats.lastWriteTimeout = timeout;
  const IoResult result = [&]() -> IoResult {
    // A null pointer is accepted when n is 0; such an empty write follows the script like the
    // others.
    if (n > 0 && data == nullptr) {
      ViolationLocked("Write of no bytes");
      return Failed(DeviceError::Other);
    }
    const std::vector<std::uint8_t> atStart(data, data + n);
    // Stored before the outcome is known, so Writes also lists calls that fail, time out or are
    // stopped.
    m_writes.push_back(atStart);
    if (m_stallWrites) {
      ++m_stats.stalledWrites;
      ChangedLocked();
      // Waits for m_stallWrites alone: RequestStop and HangUp wake it but do not end the stall.
      m_cv.wait_for(call.Lock(), kStallLimit, [&] { return !m_stallWrites; });
      --m_stats.stalledWrites;
    }
    // The clock starts after the stall, so time spent there does not use up the time-out.
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    // Tested before a step is taken, so a write to a gone device leaves the script untouched.
    if (m_gone) return Failed(DeviceError::Gone);

    WriteStep step = m_defaultWrite;
    if (!m_writeScript.empty()) {
      step = m_writeScript.front();
      m_writeScript.pop_front();
    }
    if (step.kind == WriteStep::Kind::Fail) return Failed(step.error);
    const bool accept = step.kind == WriteStep::Kind::Accept;
    // With a time-out of 100 ms, Accept after 30 ms ends Done at 30, Accept after 200 ms ends
    // Timeout at 100, and Zero after 30 ms ends Timeout at 30 without counting in writeTimeouts.
    const auto end = step.kind == WriteStep::Kind::Never ? deadline : start + step.delay;

    m_writing = true;
    for (;;) {
      // Comes before the step's own end, so on a stopped device even an Accept without delay
      // answers Stopped, and its step is used up.
      if (m_stopped) return IoResult{0, IoEnd::Stopped, DeviceError::None};
      if (m_gone) return Failed(DeviceError::Gone);
      const auto now = Clock::now();
      if (now >= end || now >= deadline) {
        // The device reads the bytes while the write is under way.
        if (!std::equal(atStart.begin(), atStart.end(), data)) {
          ViolationLocked("bytes of a write changed while it was under way");
        }
        // Success is tested before the time-out, so an Accept with delay and time-out both 0 is
        // Done.
        if (accept && now >= end) {
          m_accepted.insert(m_accepted.end(), atStart.begin(), atStart.end());
          return IoResult{n, IoEnd::Done, DeviceError::None};
        }
        if (now >= deadline) ++m_stats.writeTimeouts;
        return IoResult{0, IoEnd::Timeout, DeviceError::None};
      }
      ShowLocked();
      m_cv.wait_until(call.Lock(), std::min(end, deadline));
    }
  }();
  m_writing = false;
  m_log[logged] += std::string(":") + EndName(result.end);
  return result;
}

WriterWake FakeSerialDevice::Drain(std::chrono::milliseconds timeout) {
  Call call(*this, &m_writerSide, "Drain");
  ++m_stats.drains;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (m_stopped) return WriterWake::Stopped;
    if (m_gone) return WriterWake::Failed;
    // A scripted Timeout is the one result that is waited for; the others are returned at once.
    if (m_drainResult != WriterWake::Timeout) return m_drainResult;
    if (Clock::now() >= deadline) return WriterWake::Timeout;
    ShowLocked();
    m_cv.wait_until(call.Lock(), deadline);
  }
}

// ---------------------------------------------------------------- any thread

void FakeSerialDevice::RequestStop() noexcept {
  // Uses no Call, since it may run while a Read or Write waits and must not count as a second
  // thread on that side. m_stopped stays set until the next Hold, so later calls end Stopped too.
  std::lock_guard lock(m_lock);
  m_log.emplace_back("RequestStop");
  ++m_stats.stopRequests;
  m_stopped = true;
  ChangedLocked();
}

void FakeSerialDevice::WakeReader() noexcept {
  std::lock_guard lock(m_lock);
  m_log.emplace_back("WakeReader");
  ++m_stats.wakeRequests;
  // A flag, so a wake sent before the Read begins is not lost; several wakes before one Read merge
  // into one.
  m_wakeWanted = true;
  ChangedLocked();
}

bool FakeSerialDevice::IsGone() const noexcept {
  std::lock_guard lock(m_lock);
  return m_gone;
}

std::optional<std::uint32_t> FakeSerialDevice::TakeLineErrors() {
  std::lock_guard lock(m_lock);
  m_log.emplace_back("TakeLineErrors");
  // With counting off, the gathered bits are kept and not cleared.
  if (!m_lineErrorsCounted) return std::nullopt;
  return std::exchange(m_lineErrors, 0u);
}

void FakeSerialDevice::ViolationLocked(std::string what) {
  m_violations.push_back(std::move(what));
}

// Reserves the fake for one handle. The stop, the pending wake and the set-up phase start afresh
// with each opening; input, scripts, counters and records carry over.
bool FakeSerialDevice::Hold() {
  std::lock_guard lock(m_lock);
  if (m_stats.held) return false;
  m_stats.held = true;
  m_stopped = false;
  m_workerStarted = false;
  m_wakeWanted = false;
  ChangedLocked();
  return true;
}

void FakeSerialDevice::Release() {
  std::lock_guard lock(m_lock);
  if (m_reading || m_writing) ++m_stats.closesWithOutstanding;
  m_stats.held = false;
  m_log.emplace_back("Close");
  ChangedLocked();
}

// ---------------------------------------------------------------- opener

// What the port owns: forwards to the shared fake and releases it when destroyed.
// Forwards to the shared fake and gives it back to the opener when released.
class FakeSerialDeviceOpener::Handle final : public ForwardingSerialDevice {
 public:
  // The base is initialised before m_fake, so it receives the pointer before the move empties the
  // parameter.
  explicit Handle(std::shared_ptr<FakeSerialDevice> fake)
      : ForwardingSerialDevice(fake), m_fake(std::move(fake)) {}
  ~Handle() override { m_fake->Release(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

 private:
  std::shared_ptr<FakeSerialDevice> m_fake;
};

void FakeSerialDeviceOpener::Add(std::string portName, std::shared_ptr<FakeSerialDevice> device,
                                 std::string path) {
  std::lock_guard lock(m_lock);
  m_entries[std::move(portName)] = Entry{std::move(device), DeviceError::None, std::move(path)};
}

void FakeSerialDeviceOpener::AddError(std::string portName, DeviceError error, std::string path) {
  std::lock_guard lock(m_lock);
  m_entries[std::move(portName)] = Entry{nullptr, error, std::move(path)};
}

// Takes the fake's lock inside the opener's, through IsGone and Hold. The fake never calls the
// opener, so the two are locked in this order alone. The path is filled in on failure too.
OpenResult FakeSerialDeviceOpener::Open(std::string_view portName) {
  std::lock_guard lock(m_lock);
  ++m_openCalls;
  OpenResult result;
  const auto it = m_entries.find(portName);
  if (it == m_entries.end()) {
    result.error = DeviceError::NotFound;
    result.path = "/fake/" + std::string(portName);
    return result;
  }
  const Entry& e = it->second;
  result.path = e.path.empty() ? "/fake/" + std::string(portName) : e.path;
  if (!e.device) {
    result.error = e.error == DeviceError::None ? DeviceError::NotFound : e.error;
    return result;
  }
  // Tested before Hold, so a fake that hung up while held answers NotFound and not Busy.
  if (e.device->IsGone()) {
    result.error = DeviceError::NotFound;
    return result;
  }
  if (!e.device->Hold()) {
    result.error = DeviceError::Busy;
    if (const auto h = m_holders.find(portName); h != m_holders.end()) result.holders = h->second;
    return result;
  }
  result.device = std::make_unique<Handle>(e.device);
  return result;
}

std::string FakeSerialDeviceOpener::PathFor(std::string_view portName) const {
  std::lock_guard lock(m_lock);
  const auto it = m_entries.find(portName);
  if (it != m_entries.end() && !it->second.path.empty()) return it->second.path;
  return "/fake/" + std::string(portName);
}

// Keeps one callback registered for as long as it lives. It refers to the opener, which must
// outlive it.
class FakeSerialDeviceOpener::Watch final : public PortWatch {
 public:
  Watch(FakeSerialDeviceOpener& opener, int id) : m_opener(opener), m_id(id) {}
  ~Watch() override {
    std::lock_guard lock(m_opener.m_lock);
    m_opener.m_watches.erase(m_id);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  FakeSerialDeviceOpener& m_opener;
  int m_id;
};

std::vector<PortInfo> FakeSerialDeviceOpener::ListPorts() {
  std::lock_guard lock(m_lock);
  return m_ports;
}

std::unique_ptr<PortWatch> FakeSerialDeviceOpener::WatchPorts(std::function<void()> changed) {
  std::lock_guard lock(m_lock);
  const int id = m_nextWatch++;
  m_watches.emplace(id, std::move(changed));
  return std::make_unique<Watch>(*this, id);
}

PortTroubleSigns FakeSerialDeviceOpener::TroubleSigns() {
  std::lock_guard lock(m_lock);
  return m_signs;
}

void FakeSerialDeviceOpener::SetPorts(std::vector<PortInfo> ports) {
  std::lock_guard lock(m_lock);
  m_ports = std::move(ports);
}

void FakeSerialDeviceOpener::SetTroubleSigns(PortTroubleSigns signs) {
  std::lock_guard lock(m_lock);
  m_signs = signs;
}

void FakeSerialDeviceOpener::SetHolders(std::string portName, std::vector<std::string> holders) {
  std::lock_guard lock(m_lock);
  m_holders[std::move(portName)] = std::move(holders);
}

int FakeSerialDeviceOpener::NotifyPortsChanged() {
  // Callbacks are copied and then called without the lock, because one that lists the ports or
  // destroys its watch locks m_lock itself and would deadlock.
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(m_lock);
    for (const auto& [id, fn] : m_watches) callbacks.push_back(fn);
  }
  for (const auto& fn : callbacks) fn();
  return static_cast<int>(callbacks.size());
}

int FakeSerialDeviceOpener::RunningWatches() const {
  std::lock_guard lock(m_lock);
  return static_cast<int>(m_watches.size());
}

int FakeSerialDeviceOpener::OpenCalls() const {
  std::lock_guard lock(m_lock);
  return m_openCalls;
}

}  // namespace fw::platform
