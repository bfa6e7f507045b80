#include "platform/fake/FakeSerialDevice.h"
#include "platform/fake/ForwardingSerialDevice.h"

#include <algorithm>
#include <utility>

namespace fw::platform {

namespace {

const char* WakeName(ReaderWake w) {
  switch (w) {
    case ReaderWake::ReadDone:
      return "ReadDone";
    case ReaderWake::Timeout:
      return "Timeout";
    case ReaderWake::Stopped:
      return "Stopped";
    case ReaderWake::Woken:
      return "Woken";
    case ReaderWake::Failed:
      return "Failed";
  }
  return "?";
}

IoStart Failed(DeviceError e) {
  return IoStart{IoStart::State::Failed, 0, e};
}

// A stalled write is released by the test; this only keeps a broken test from
// hanging for ever.
constexpr std::chrono::seconds kStallLimit{30};

}  // namespace

// One device call: holds the fake's lock for its duration (waits release it),
// logs the call and checks that one side is used by one thread at a time.
class FakeSerialDevice::Call {
 public:
  Call(FakeSerialDevice& device, Side* side, const char* name)
      : m_device(device), m_side(side), m_lock(device.m_lock) {
    device.m_log.emplace_back(name);
    if (side != nullptr) {
      device.m_workerStarted = true;
      if (side->inFlight++ > 0) {
        device.ViolationLocked(std::string("two threads in ") + side->name + "-side calls (" +
                               name + ")");
      }
    }
  }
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
  std::lock_guard lock(m_lock);
  FeedLocked(byte);
  ChangedLocked();
}

void FakeSerialDevice::Feed(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(m_lock);
  for (std::uint8_t b : bytes) FeedLocked(b);
  ChangedLocked();
}

void FakeSerialDevice::RaiseLineErrors(std::uint32_t errors) {
  std::lock_guard lock(m_lock);
  m_lineErrors |= errors;
  ChangedLocked();
}

void FakeSerialDevice::SetLineErrorsCounted(bool counted) {
  std::lock_guard lock(m_lock);
  m_lineErrorsCounted = counted;
}

void FakeSerialDevice::RefuseReads(DeviceError error) {
  std::lock_guard lock(m_lock);
  m_refuseReads = error;
}

void FakeSerialDevice::SetReadsTimeOut(bool timeOut) {
  std::lock_guard lock(m_lock);
  m_readsTimeOut = timeOut;
  if (!timeOut) m_read.deadline.reset();
}

void FakeSerialDevice::HangUp() {
  std::lock_guard lock(m_lock);
  m_gone = true;
  m_input.clear();
  ChangedLocked();
}

void FakeSerialDevice::ScriptWrites(const std::vector<WriteStep>& steps) {
  std::lock_guard lock(m_lock);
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

FakeSerialDevice::Stats FakeSerialDevice::GetStats() const {
  std::lock_guard lock(m_lock);
  Stats s = m_stats;
  s.readOutstanding = m_read.state != OpState::Idle;
  s.writeOutstanding = m_write.state != OpState::Idle;
  s.stopped = m_stopped;
  s.gone = m_gone;
  s.inputWaiting = m_input.size();
  s.violations = m_violations.size();
  return s;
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

std::optional<Timeouts> FakeSerialDevice::TimeoutsSet() const {
  std::lock_guard lock(m_lock);
  return m_timeouts;
}

bool FakeSerialDevice::WaitUntil(const std::function<bool(const Stats&)>& pred,
                                 std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(m_lock);
  auto snapshot = [&] {
    Stats s = m_stats;
    s.readOutstanding = m_read.state != OpState::Idle;
    s.writeOutstanding = m_write.state != OpState::Idle;
    s.stopped = m_stopped;
    s.gone = m_gone;
    s.inputWaiting = m_input.size();
    s.violations = m_violations.size();
    return s;
  };
  return m_observers.wait_until(lock, deadline, [&] { return pred(snapshot()); });
}

// ---------------------------------------------------------------- set-up

void FakeSerialDevice::SetupCallLocked(const char* name) {
  if (m_workerStarted) ViolationLocked(std::string(name) + " after a worker call");
}

DeviceError FakeSerialDevice::Configure(const LineSettings& settings) {
  Call call(*this, nullptr, "Configure");
  SetupCallLocked("Configure");
  ++m_stats.configures;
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

DeviceError FakeSerialDevice::SetTimeouts(const Timeouts& timeouts) {
  Call call(*this, nullptr, "SetTimeouts");
  SetupCallLocked("SetTimeouts");
  ++m_stats.setTimeouts;
  if (m_gone) return DeviceError::Gone;
  m_timeouts = timeouts;
  return DeviceError::None;
}

DeviceError FakeSerialDevice::PurgeOutput() {
  Call call(*this, nullptr, "PurgeOutput");
  SetupCallLocked("PurgeOutput");
  ++m_stats.purges;
  return m_gone ? DeviceError::Gone : DeviceError::None;
}

// ---------------------------------------------------------------- reader side

void FakeSerialDevice::FeedLocked(std::uint8_t byte) {
  if (m_gone) return;
  if (m_read.state == OpState::Pending) {
    // The device fills the buffer of the outstanding read, as real hardware does.
    *m_read.buffer = byte;
    m_read.count = 1;
    m_read.state = OpState::Ended;
    return;
  }
  m_input.push_back(byte);
}

void FakeSerialDevice::AdvanceLocked(Clock::time_point now) {
  if (m_read.state == OpState::Pending && m_read.deadline && now >= *m_read.deadline) {
    m_read.count = 0;  // the read time-out ran out with nothing received
    m_read.state = OpState::Ended;
  }
  if (m_write.state == OpState::Pending && m_write.deadline && now >= *m_write.deadline) {
    // The device reads the buffer while the write is under way.
    std::vector<std::uint8_t> current(m_write.data, m_write.data + m_write.n);
    if (current != m_write.atStart) ViolationLocked("buffer of a pending write changed");
    if (m_write.accept) m_accepted.insert(m_accepted.end(), current.begin(), current.end());
    m_write.state = OpState::Ended;
  }
}

DeviceError FakeSerialDevice::PurgeInput() {
  Call call(*this, &m_readerSide, "PurgeInput");
  ++m_stats.inputPurges;
  if (m_read.state != OpState::Idle) ViolationLocked("PurgeInput while a read is outstanding");
  if (m_gone) return DeviceError::Gone;
  m_stats.bytesPurged += m_input.size();
  m_input.clear();
  return DeviceError::None;
}

IoStart FakeSerialDevice::StartRead(std::uint8_t* buffer) {
  Call call(*this, &m_readerSide, "StartRead");
  ++m_stats.startReads;
  if (m_read.state != OpState::Idle) ViolationLocked("StartRead while a read is outstanding");
  if (m_gone) return Failed(DeviceError::Gone);
  if (m_refuseReads != DeviceError::None) return Failed(m_refuseReads);
  if (!m_input.empty()) {
    *buffer = m_input.front();
    m_input.pop_front();
    return IoStart{IoStart::State::Completed, 1, DeviceError::None};
  }
  m_read = ReadOp{OpState::Pending, buffer, std::nullopt, 0};
  if (m_readsTimeOut && m_timeouts) {
    const Timeouts& t = *m_timeouts;
    constexpr std::uint32_t kMax = 0xFFFFFFFFu;
    // A one-byte read: multiplier plus constant; with interval and
    // multiplier at their maximum, "at the first byte or after the constant".
    std::uint64_t ms = std::uint64_t{t.readMultiplier} + t.readConstant;
    if (t.readInterval == kMax && t.readMultiplier == kMax && t.readConstant != 0 &&
        t.readConstant != kMax) {
      ms = t.readConstant;
    }
    // All zero means no time-out: the read waits for data.
    if (ms > 0) m_read.deadline = Clock::now() + std::chrono::milliseconds(ms);
  }
  return IoStart{IoStart::State::Pending, 0, DeviceError::None};
}

ReaderWake FakeSerialDevice::AwaitReader(std::chrono::milliseconds timeout) {
  Call call(*this, &m_readerSide, "AwaitReader");
  ++m_stats.awaitReaders;
  const auto deadline = Clock::now() + timeout;
  auto result = [&]() -> ReaderWake {
    for (;;) {
      if (m_stopped) return ReaderWake::Stopped;
      if (m_gone) return ReaderWake::Failed;
      const auto now = Clock::now();
      AdvanceLocked(now);
      // The read is reported first when both have ended.
      if (m_read.state == OpState::Ended) return ReaderWake::ReadDone;
      if (std::exchange(m_wakeWanted, false)) return ReaderWake::Woken;
      if (now >= deadline) return ReaderWake::Timeout;
      auto wake = deadline;
      if (m_read.state == OpState::Pending && m_read.deadline) {
        wake = std::min(wake, *m_read.deadline);
      }
      ShowLocked();
      m_cv.wait_until(call.Lock(), wake);
    }
  }();
  m_log.back() += std::string(":") + WakeName(result);
  return result;
}

DeviceError FakeSerialDevice::CollectRead(std::size_t& count) {
  Call call(*this, &m_readerSide, "CollectRead");
  ++m_stats.collectReads;
  count = 0;
  if (m_read.state != OpState::Ended) {
    ViolationLocked("CollectRead of a read that has not ended");
    return m_gone ? DeviceError::Gone : DeviceError::Other;
  }
  const ReadOp done = std::exchange(m_read, ReadOp{});
  if (m_gone) return DeviceError::Gone;
  count = done.count;
  return DeviceError::None;
}

void FakeSerialDevice::CancelReader() {
  Call call(*this, &m_readerSide, "CancelReader");
  ++m_stats.cancelReaders;
  m_read = ReadOp{};
}

// ---------------------------------------------------------------- writer side

IoStart FakeSerialDevice::StartWrite(const std::uint8_t* data, std::size_t n) {
  Call call(*this, &m_writerSide, "StartWrite");
  ++m_stats.startWrites;
  if (m_write.state != OpState::Idle) ViolationLocked("StartWrite while a write is outstanding");
  m_writes.emplace_back(data, data + n);
  if (m_stallWrites) {
    ++m_stats.stalledWrites;
    ChangedLocked();
    m_cv.wait_for(call.Lock(), kStallLimit, [&] { return !m_stallWrites; });
    --m_stats.stalledWrites;
  }
  if (m_gone) return Failed(DeviceError::Gone);

  WriteStep step = m_defaultWrite;
  if (!m_writeScript.empty()) {
    step = m_writeScript.front();
    m_writeScript.pop_front();
  }
  switch (step.kind) {
    case WriteStep::Kind::Fail:
      return Failed(step.error);
    case WriteStep::Kind::Accept:
    case WriteStep::Kind::Zero: {
      const bool accept = step.kind == WriteStep::Kind::Accept;
      if (step.delay.count() == 0) {
        if (accept) m_accepted.insert(m_accepted.end(), data, data + n);
        return IoStart{IoStart::State::Completed, accept ? n : 0, DeviceError::None};
      }
      m_write =
          WriteOp{OpState::Pending,          data,   n,
                  Clock::now() + step.delay, accept, std::vector<std::uint8_t>(data, data + n)};
      return IoStart{IoStart::State::Pending, 0, DeviceError::None};
    }
    case WriteStep::Kind::Never:
      m_write = WriteOp{OpState::Pending, data,  n,
                        std::nullopt,     false, std::vector<std::uint8_t>(data, data + n)};
      return IoStart{IoStart::State::Pending, 0, DeviceError::None};
  }
  return Failed(DeviceError::Other);
}

WriterWake FakeSerialDevice::AwaitWrite(std::chrono::milliseconds timeout) {
  Call call(*this, &m_writerSide, "AwaitWrite");
  ++m_stats.awaitWrites;
  if (m_write.state == OpState::Idle) {
    ViolationLocked("AwaitWrite with no write outstanding");
    return WriterWake::Failed;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (m_stopped) return WriterWake::Stopped;
    if (m_gone) return WriterWake::Failed;
    const auto now = Clock::now();
    AdvanceLocked(now);
    if (m_write.state == OpState::Ended) return WriterWake::Done;
    if (now >= deadline) return WriterWake::Timeout;
    auto wake = deadline;
    if (m_write.deadline) wake = std::min(wake, *m_write.deadline);
    ShowLocked();
    m_cv.wait_until(call.Lock(), wake);
  }
}

DeviceError FakeSerialDevice::CollectWrite(std::size_t& count) {
  Call call(*this, &m_writerSide, "CollectWrite");
  ++m_stats.collectWrites;
  count = 0;
  if (m_write.state != OpState::Ended) {
    ViolationLocked("CollectWrite of a write that has not ended");
    return m_gone ? DeviceError::Gone : DeviceError::Other;
  }
  const WriteOp done = std::exchange(m_write, WriteOp{});
  if (m_gone) return DeviceError::Gone;
  count = done.accept ? done.n : 0;
  return DeviceError::None;
}

void FakeSerialDevice::CancelWrite() {
  Call call(*this, &m_writerSide, "CancelWrite");
  ++m_stats.cancelWrites;
  m_write = WriteOp{};
}

WriterWake FakeSerialDevice::Drain(std::chrono::milliseconds timeout) {
  Call call(*this, &m_writerSide, "Drain");
  ++m_stats.drains;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (m_stopped) return WriterWake::Stopped;
    if (m_gone) return WriterWake::Failed;
    if (m_drainResult != WriterWake::Timeout) return m_drainResult;
    if (Clock::now() >= deadline) return WriterWake::Timeout;
    ShowLocked();
    m_cv.wait_until(call.Lock(), deadline);
  }
}

// ---------------------------------------------------------------- any thread

void FakeSerialDevice::RequestStop() noexcept {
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
  if (!m_lineErrorsCounted) return std::nullopt;
  return std::exchange(m_lineErrors, 0u);
}

void FakeSerialDevice::ViolationLocked(std::string what) {
  m_violations.push_back(std::move(what));
}

bool FakeSerialDevice::Hold() {
  std::lock_guard lock(m_lock);
  if (m_stats.held) return false;
  m_stats.held = true;
  m_stopped = false;
  m_workerStarted = false;
  m_wakeWanted = false;
  m_read = ReadOp{};
  m_write = WriteOp{};
  ChangedLocked();
  return true;
}

void FakeSerialDevice::Release() {
  std::lock_guard lock(m_lock);
  if (m_read.state != OpState::Idle || m_write.state != OpState::Idle) {
    ++m_stats.closesWithOutstanding;
  }
  // Released: the buffers it was given are never touched again.
  m_read = ReadOp{};
  m_write = WriteOp{};
  m_stats.held = false;
  m_log.emplace_back("Close");
  ChangedLocked();
}

// ---------------------------------------------------------------- opener

// What the port owns: forwards to the shared fake and releases it when destroyed.
// Forwards to the shared fake and gives it back to the opener when released.
class FakeSerialDeviceOpener::Handle final : public ForwardingSerialDevice {
 public:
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
