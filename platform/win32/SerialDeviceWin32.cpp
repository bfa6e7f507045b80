// Win32 back end of the serial-device seam: one port opened for overlapped
// I/O. The seam's overlapped model is Windows' own, so every Start call is a
// ReadFile or WriteFile with an OVERLAPPED of its own, every Await call a
// WaitForMultipleObjects on its event and the stop event (the reader's also
// on its wake event), and a Cancel call CancelIoEx followed by waiting until
// the driver lets go of the buffer. No WaitCommEvent: line errors are taken
// with ClearCommError when the owner asks.
//
// Opening a port by name and the port list are in SerialOpenerWin32.cpp.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/EmptyReads.h"
#include "platform/LineClock.h"
#include "platform/win32/SerialSettingsWin32.h"
#include "platform/win32/SerialWin32.h"
#include "platform/win32/Win32Shared.h"

namespace fw::platform::win32 {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How often the output queue is looked at while draining.
constexpr DWORD kDrainTickMs = 5;
// Once the driver's queue is empty, the UART's transmit FIFO (16 bytes on a
// 16550) and the shift register may still hold bytes.
constexpr std::int64_t kFifoFrames = 17;
// Start bit, 8 data bits, parity, two stop bits.
constexpr std::int64_t kFrameBits = 12;
// Bytes a write may put ahead of the line before the next one waits, and
// how many it then lets go first: a USB adapter's driver completes writes
// as soon as its own buffer has them, seconds ahead of the line, where a
// cancel no longer reaches them.
constexpr int kMaxAhead = 16;
constexpr int kRefillAhead = kMaxAhead / 2;
// What a read may take to complete when a byte already waits for it.
constexpr DWORD kQueuedReadWaitMs = 50;
// What a cancelled operation may take to be handed back by the driver.
constexpr DWORD kCancelWaitMs = 2000;

DWORD WaitMs(milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  if (timeout.count() >= static_cast<milliseconds::rep>(INFINITE)) return INFINITE - 1;
  return static_cast<DWORD>(timeout.count());
}

std::uint32_t LineErrorsOf(DWORD ce) noexcept {
  std::uint32_t e = 0;
  if ((ce & CE_RXPARITY) != 0) e |= kLineErrorParity;
  if ((ce & CE_FRAME) != 0) e |= kLineErrorFrame;
  if ((ce & (CE_OVERRUN | CE_RXOVER)) != 0) e |= kLineErrorOverrun;
  if ((ce & CE_BREAK) != 0) e |= kLineErrorBreak;
  return e;
}

// One overlapped operation: its OVERLAPPED, its manual-reset event, the
// bytes the driver reads into or writes from, and what it ended with once it
// ended. The bytes are the operation's own, not the caller's: a driver that
// does not hand a cancelled operation back within its bound keeps the whole
// Op, and the caller's buffer is free all the same.
struct Op {
  OVERLAPPED ov{};
  Handle event;
  std::vector<std::uint8_t> bytes;
  bool pending = false;
  bool ended = false;
  DWORD count = 0;
  DeviceError error = DeviceError::None;
  Clock::time_point started{};

  bool Arm() {
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    ::ResetEvent(event.get());
    pending = false;
    ended = false;
    count = 0;
    error = DeviceError::None;
    started = Clock::now();
    return true;
  }
};

class Win32SerialDevice final : public SerialDevice {
 public:
  explicit Win32SerialDevice(HANDLE h) : port_(h) {
    stopEvent_ = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Auto-reset: the wait it ends takes it.
    wakeEvent_ = Handle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    read_ = NewOp();
    write_ = NewOp();
    lineClock_.LimitAhead(kMaxAhead);
  }

  bool Ready() const {
    return stopEvent_.ok() && wakeEvent_.ok() && read_->event.ok() && write_->event.ok();
  }

  ~Win32SerialDevice() override {
    CancelReader();
    CancelWrite();
    // What a driver did not hand back is still its own, also once the
    // handle is closed: left to it rather than freed under it.
    for (std::unique_ptr<Op>& op : abandoned_) (void)op.release();
  }

  // --- set-up ---

  DeviceError Configure(const LineSettings& settings) override {
    if (IsGone()) return DeviceError::Gone;
    if (settings.baud == 0 || settings.stopBits > kTwoStopBits) return DeviceError::Other;
    DCB dcb = DcbFor(settings);
    // Built whole rather than from GetCommState, so that nothing another
    // program left set (flow control, an error character) survives.
    refusal_ = SettingsRefusal{LineSetting::All, settings.baud, 0};
    // SetCommState takes all or nothing: refused, the port keeps whatever it
    // had (9600 baud without parity, say), which no transmitter speaks. A
    // driver may also take the call and quietly keep or round a field. So
    // what decides is the line as the driver reports it afterwards: a
    // refusal that left a port already set exactly as asked (by an earlier
    // open of ours) changed nothing. Wine refuses every SetCommState on a
    // pseudo-terminal after the first, which the program's own reopening
    // of a port would otherwise always run into there.
    const bool taken = ::SetCommState(port_.get(), &dcb) != FALSE;
    if (!taken && Failure(::GetLastError()) == DeviceError::Gone) return DeviceError::Gone;
    const std::optional<SettingsReadBack> back = ReadBack();
    if (!back) return Refused(::GetLastError());
    actualBaud_.store(back->baud, std::memory_order_release);
    if (const std::optional<SettingsRefusal> r = CheckSettings(*back, settings, RunsUnderWine())) {
      // Refused, the port shows what it had before; only a change the
      // driver took and altered names the setting it did not take.
      if (taken) refusal_ = *r;
      return DeviceError::SettingsRefused;
    }
    if (back->baud != 0) {
      lineClock_.SetFrameTime(
          std::chrono::nanoseconds(kFrameBits * 1'000'000'000 / std::int64_t{back->baud}));
    }
    return DeviceError::None;
  }

  SettingsRefusal RefusedSetting() const override { return refusal_; }

  std::optional<std::uint32_t> ActualBaud() const override {
    if (IsGone()) return std::nullopt;
    const std::uint32_t baud = actualBaud_.load(std::memory_order_acquire);
    if (baud == 0) return std::nullopt;
    return baud;
  }

  DeviceError SetTimeouts(const Timeouts& t) override {
    if (IsGone()) return DeviceError::Gone;
    COMMTIMEOUTS ct{};
    ct.ReadIntervalTimeout = t.readInterval;
    ct.ReadTotalTimeoutMultiplier = t.readMultiplier;
    ct.ReadTotalTimeoutConstant = t.readConstant;
    ct.WriteTotalTimeoutMultiplier = t.writeMultiplier;
    ct.WriteTotalTimeoutConstant = t.writeConstant;
    if (!::SetCommTimeouts(port_.get(), &ct)) return Failure(::GetLastError());
    timeouts_ = t;
    return DeviceError::None;
  }

  DeviceError PurgeOutput() override { return Purge(PURGE_TXCLEAR); }

  // --- reader ---

  DeviceError PurgeInput() override { return Purge(PURGE_RXCLEAR); }

  IoStart StartRead(std::uint8_t* buffer) override {
    if (read_->pending || buffer == nullptr) return Failed(DeviceError::Other);
    if (IsGone()) return Failed(DeviceError::Gone);
    read_->Arm();
    read_->bytes.assign(1, 0);
    readOut_ = buffer;
    DWORD n = 0;
    if (::ReadFile(port_.get(), read_->bytes.data(), 1, &n, &read_->ov)) {
      // Completed at once; the event is set, so nothing stays behind.
      if (n == 0 && !AcceptEmptyRead()) return Failed(DeviceError::Gone);
      if (n != 0) {
        *buffer = read_->bytes[0];
        quickEmpty_.ByteCame();
      }
      return Completed(n);
    }
    const DWORD e = ::GetLastError();
    if (e != ERROR_IO_PENDING) return Failed(Failure(e));
    read_->pending = true;
    // Some drivers (wine's among them) leave every overlapped read pending
    // for a moment even when bytes wait in the device. The caller reads the
    // next byte at once only after a read that completed at once, so such a
    // read is finished here: a byte is waiting, so the wait is short.
    DWORD errors = 0;
    COMSTAT stat{};
    if (::ClearCommError(port_.get(), &errors, &stat)) {
      KeepLineErrors(errors);
      if (stat.cbInQue > 0 || ::WaitForSingleObject(read_->event.get(), 0) == WAIT_OBJECT_0) {
        HANDLE both[2] = {read_->event.get(), stopEvent_.get()};
        if (::WaitForMultipleObjects(2, both, FALSE, kQueuedReadWaitMs) == WAIT_OBJECT_0) {
          Finish(*read_);
          std::size_t count = 0;
          const DeviceError error = CollectRead(count);
          if (error != DeviceError::None) return Failed(error);
          if (count == 0 && !AcceptEmptyRead()) return Failed(DeviceError::Gone);
          if (count != 0) quickEmpty_.ByteCame();
          return Completed(count);
        }
      }
    }
    return Pending();
  }

  ReaderWake AwaitReader(milliseconds timeout) override {
    if (StopRequested()) return ReaderWake::Stopped;
    if (read_->ended) return ReaderWake::ReadDone;
    const bool reading = read_->pending;
    if (!reading && IsGone()) return ReaderWake::Failed;

    // The read before the wake: WaitForMultipleObjects reports the lowest
    // signalled index, and a read that ended is reported first.
    HANDLE handles[3] = {stopEvent_.get(), read_->event.get(), wakeEvent_.get()};
    if (!reading) handles[1] = wakeEvent_.get();
    const DWORD n = reading ? 3 : 2;
    const DWORD r = ::WaitForMultipleObjects(n, handles, FALSE, WaitMs(timeout));
    if (r == WAIT_TIMEOUT) return ReaderWake::Timeout;
    if (r == WAIT_OBJECT_0 || StopRequested()) return ReaderWake::Stopped;
    if (r == WAIT_OBJECT_0 + n - 1) return ReaderWake::Woken;
    if (r != WAIT_OBJECT_0 + 1) return ReaderWake::Failed;
    Finish(*read_);
    if (read_->error == DeviceError::None && read_->count == 0 && !AcceptEmptyRead()) {
      read_->error = DeviceError::Gone;
    } else if (read_->count != 0) {
      quickEmpty_.ByteCame();
    }
    return ReaderWake::ReadDone;
  }

  DeviceError CollectRead(std::size_t& count) override { return Collect(*read_, count); }

  void CancelReader() override { Cancel(read_); }

  // --- writer ---

  IoStart StartWrite(const std::uint8_t* data, std::size_t n) override {
    if (write_->pending) return Failed(DeviceError::Other);
    if (IsGone()) return Failed(DeviceError::Gone);
    if (n == 0) return Completed(0);
    if (data == nullptr || n > 0xFFFFFFFFu) return Failed(DeviceError::Other);
    if (lineClock_.BytesAhead(Clock::now()) >= kMaxAhead) {
      // The line has a FIFO's worth still to send: the write is handed to
      // the driver once about half of it has gone (AwaitWrite).
      write_->Arm();
      write_->bytes.assign(data, data + n);
      write_->pending = true;
      held_ = true;
      return Pending();
    }
    write_->bytes.assign(data, data + n);
    return Issue();
  }

  WriterWake AwaitWrite(milliseconds timeout) override {
    if (StopRequested()) return WriterWake::Stopped;
    if (write_->ended) return WriterWake::Done;
    if (!write_->pending) {
      if (IsGone()) return WriterWake::Failed;
      return WaitForStop(WaitMs(timeout)) ? WriterWake::Stopped : WriterWake::Timeout;
    }
    const auto until = Clock::now() + timeout;
    if (held_) {
      for (;;) {
        const auto now = Clock::now();
        const int ahead = lineClock_.BytesAhead(now);
        if (ahead < kMaxAhead) break;
        if (now >= until) return WriterWake::Timeout;
        const auto wake = std::min(until, now + lineClock_.FrameTime() * (ahead - kRefillAhead));
        if (WaitForStop(WaitMs(std::chrono::ceil<milliseconds>(wake - now)))) {
          return WriterWake::Stopped;
        }
      }
      held_ = false;
      const IoStart started = Issue();
      if (started.state != IoStart::State::Pending) {
        write_->pending = true;
        write_->ended = true;
        write_->count = static_cast<DWORD>(started.count);
        write_->error = started.error;
        return WriterWake::Done;
      }
    }
    const auto left =
        std::max(milliseconds(0), std::chrono::ceil<milliseconds>(until - Clock::now()));
    HANDLE handles[2] = {stopEvent_.get(), write_->event.get()};
    const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, WaitMs(left));
    if (r == WAIT_TIMEOUT) return WriterWake::Timeout;
    if (r == WAIT_OBJECT_0 || StopRequested()) return WriterWake::Stopped;
    if (r != WAIT_OBJECT_0 + 1) return WriterWake::Failed;
    Finish(*write_);
    lineClock_.Accepted(write_->count, Clock::now());
    return WriterWake::Done;
  }

  DeviceError CollectWrite(std::size_t& count) override { return Collect(*write_, count); }

  void CancelWrite() override {
    if (held_) {
      // Never handed to the driver: nothing to take back.
      held_ = false;
      write_->pending = write_->ended = false;
      return;
    }
    Cancel(write_);
  }

  WriterWake Drain(milliseconds timeout) override {
    if (StopRequested()) return WriterWake::Stopped;
    if (IsGone()) return WriterWake::Failed;
    const auto until = Clock::now() + timeout;
    for (;;) {
      DWORD errors = 0;
      COMSTAT stat{};
      if (!::ClearCommError(port_.get(), &errors, &stat)) {
        (void)Failure(::GetLastError());
        return WriterWake::Failed;
      }
      KeepLineErrors(errors);
      if (stat.cbOutQue == 0) break;
      const auto now = Clock::now();
      if (now >= until) return WriterWake::Timeout;
      const auto rest = std::chrono::duration_cast<milliseconds>(until - now);
      if (WaitForStop(std::min<DWORD>(kDrainTickMs, WaitMs(rest) + 1))) return WriterWake::Stopped;
    }
    // The UART's FIFO and shift register, at the line's rate.
    if (lineClock_.FrameTime().count() > 0) {
      const auto end = Clock::now() + lineClock_.FrameTime() * kFifoFrames;
      const auto stopAt = std::min(end, until);
      const auto now = Clock::now();
      if (stopAt > now) {
        const auto ms = std::chrono::ceil<milliseconds>(stopAt - now);
        if (WaitForStop(WaitMs(ms))) return WriterWake::Stopped;
      }
      if (end > until) return WriterWake::Timeout;
    }
    return WriterWake::Done;
  }

  // --- any thread ---

  void RequestStop() noexcept override {
    stopRequested_.store(true, std::memory_order_release);
    ::SetEvent(stopEvent_.get());  // never reset: the stop is sticky
  }

  void WakeReader() noexcept override { ::SetEvent(wakeEvent_.get()); }

  bool IsGone() const noexcept override { return gone_.load(std::memory_order_acquire); }

  std::optional<std::uint32_t> TakeLineErrors() override {
    DWORD errors = 0;
    if (!IsGone()) {
      if (!::ClearCommError(port_.get(), &errors, nullptr)) {
        (void)Failure(::GetLastError());
        // What was kept stays for a later call.
        return std::nullopt;
      }
    }
    KeepLineErrors(errors);
    return lineErrors_.exchange(0, std::memory_order_acq_rel);
  }

  std::optional<SettingsReadBack> ReadBack() const {
    DCB d{};
    d.DCBlength = sizeof d;
    if (!::GetCommState(port_.get(), &d)) return std::nullopt;
    return ReadBackOf(d);
  }

 private:
  static IoStart Completed(std::size_t n) {
    return {IoStart::State::Completed, n, DeviceError::None};
  }
  static IoStart Pending() { return {IoStart::State::Pending, 0, DeviceError::None}; }
  static IoStart Failed(DeviceError e) { return {IoStart::State::Failed, 0, e}; }

  bool StopRequested() const noexcept { return stopRequested_.load(std::memory_order_acquire); }

  // The seam's error for a failed call on the open device; records a loss.
  DeviceError Failure(DWORD code) noexcept {
    const DeviceError e = ErrorFromWin32(code, ErrorSource::Device);
    if (e == DeviceError::Gone) gone_.store(true, std::memory_order_release);
    return e;
  }

  // A failed GetCommState after SetCommState: the device is gone, or it
  // cannot say what it holds, which is no line to use.
  DeviceError Refused(DWORD code) noexcept {
    const DeviceError e = Failure(code);
    return e == DeviceError::Gone ? e : DeviceError::SettingsRefused;
  }

  DeviceError Purge(DWORD what) {
    if (IsGone()) return DeviceError::Gone;
    if (!::PurgeComm(port_.get(), what)) return Failure(::GetLastError());
    return DeviceError::None;
  }

  void KeepLineErrors(DWORD ce) noexcept {
    if (const std::uint32_t e = LineErrorsOf(ce); e != 0) {
      lineErrors_.fetch_or(e, std::memory_order_acq_rel);
    }
  }

  // Hands the write's bytes to the driver.
  IoStart Issue() {
    write_->Arm();
    DWORD done = 0;
    if (::WriteFile(port_.get(), write_->bytes.data(), static_cast<DWORD>(write_->bytes.size()),
                    &done, &write_->ov)) {
      lineClock_.Accepted(done, Clock::now());
      return Completed(done);
    }
    const DWORD e = ::GetLastError();
    if (e == ERROR_IO_PENDING) {
      write_->pending = true;
      return Pending();
    }
    return Failed(Failure(e));
  }

  // Takes the result of an operation whose event is set; a read's byte goes
  // to the caller's buffer.
  void Finish(Op& op) {
    DWORD n = 0;
    if (::GetOverlappedResult(port_.get(), &op.ov, &n, FALSE)) {
      op.count = n;
      op.error = DeviceError::None;
    } else {
      const DWORD e = ::GetLastError();
      op.count = n;  // a timed-out write reports what went out
      op.error = Failure(e);
    }
    op.ended = true;
    if (&op == read_.get() && op.count != 0 && readOut_ != nullptr) *readOut_ = op.bytes[0];
  }

  static std::unique_ptr<Op> NewOp() {
    auto op = std::make_unique<Op>();
    op->event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return op;
  }

  // Hands over what an ended operation brought, and frees it for the next.
  static DeviceError Collect(Op& op, std::size_t& count) {
    count = 0;
    if (!op.ended) return DeviceError::Other;
    count = op.count;
    const DeviceError e = op.error;
    op.pending = op.ended = false;
    return e;
  }

  // Ends a pending operation and waits, at most kCancelWaitMs, until the
  // driver has handed it back. A driver that holds a cancelled request
  // longer has lost its device: the operation is left to it, with its
  // OVERLAPPED, event and bytes, and a new one takes its place.
  void Cancel(std::unique_ptr<Op>& op) {
    if (op->pending && !op->ended) {
      ::CancelIoEx(port_.get(), &op->ov);
      if (::WaitForSingleObject(op->event.get(), kCancelWaitMs) != WAIT_OBJECT_0) {
        gone_.store(true, std::memory_order_release);
        abandoned_.push_back(std::move(op));
        op = NewOp();
        return;
      }
      // Ended by the cancel (995) or completed meanwhile: nothing lost. Any
      // other failure is the device's, e.g. a hang-up that came first. The
      // event is set, so this does not wait.
      DWORD n = 0;
      if (!::GetOverlappedResult(port_.get(), &op->ov, &n, FALSE)) {
        const DWORD e = ::GetLastError();
        if (ErrorFromWin32(e, ErrorSource::CancelledByUs) == DeviceError::Gone) {
          gone_.store(true, std::memory_order_release);
        }
      }
    }
    op->pending = false;
    op->ended = false;
  }

  // A read that came back empty: fine when its time-out has passed or it
  // was meant to return at once; false, and the device gone rather than
  // spun on, once empty reads that should have waited keep coming back at
  // once.
  bool AcceptEmptyRead() {
    const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - read_->started);
    if (quickEmpty_.Accept(timeouts_, waited)) return true;
    gone_.store(true, std::memory_order_release);
    return false;
  }

  // True when a stop was requested before `ms` passed.
  bool WaitForStop(DWORD ms) const {
    if (StopRequested()) return true;
    return ::WaitForSingleObject(stopEvent_.get(), ms) == WAIT_OBJECT_0 || StopRequested();
  }

  Handle port_;
  // Operations a driver did not hand back after their cancel; never freed.
  std::vector<std::unique_ptr<Op>> abandoned_;
  Handle stopEvent_;
  Handle wakeEvent_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> gone_{false};
  std::atomic<std::uint32_t> lineErrors_{0};
  std::atomic<std::uint32_t> actualBaud_{0};

  // Set up by the owner before the workers run.
  Timeouts timeouts_{};
  SettingsRefusal refusal_;

  // Reader thread only.
  std::unique_ptr<Op> read_;
  std::uint8_t* readOut_ = nullptr;  // the caller's buffer of the pending read
  QuickEmptyReads quickEmpty_;

  // Writer thread only.
  std::unique_ptr<Op> write_;
  bool held_ = false;  // the write waits for the line and is not yet the driver's
  LineClock lineClock_;
};

}  // namespace

DeviceError ErrorFromWin32(std::uint32_t code, ErrorSource source) noexcept {
  switch (code) {
    case ERROR_SUCCESS:
    case ERROR_TIMEOUT:  // an overlapped read or write ran out its time-out
      return DeviceError::None;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return source == ErrorSource::Open ? DeviceError::NotFound : DeviceError::Gone;
    case ERROR_ACCESS_DENIED:  // a port another program holds
    case ERROR_SHARING_VIOLATION:
      return source == ErrorSource::Open ? DeviceError::Busy : DeviceError::Other;
    case ERROR_OPERATION_ABORTED:
      return source == ErrorSource::CancelledByUs ? DeviceError::None : DeviceError::Gone;
    case ERROR_BROKEN_PIPE:           // 109: the far end of a pipe-like device hung up
    case ERROR_NOT_READY:             // 21
    case ERROR_BAD_COMMAND:           // 22: the driver no longer knows the request
    case ERROR_DEVICE_NOT_CONNECTED:  // 1167
    case ERROR_GEN_FAILURE:           // 31: USB serial drivers after removal
    case ERROR_DEVICE_REMOVED:        // 1617
    case ERROR_INVALID_HANDLE:        // 6
      return source == ErrorSource::Open ? DeviceError::NotFound : DeviceError::Gone;
    case ERROR_NOT_SUPPORTED:     // 50
    case ERROR_INVALID_FUNCTION:  // 1
      return DeviceError::NotSerial;
    default:
      return DeviceError::Other;
  }
}

std::optional<SettingsReadBack> ReadBackSettings(const SerialDevice& device) {
  if (const auto* d = dynamic_cast<const Win32SerialDevice*>(&device)) return d->ReadBack();
  return std::nullopt;
}

std::unique_ptr<SerialDevice> MakeSerialDevice(void* handle) {
  auto device = std::make_unique<Win32SerialDevice>(static_cast<HANDLE>(handle));
  if (!device->Ready()) return nullptr;
  return device;
}

}  // namespace fw::platform::win32
