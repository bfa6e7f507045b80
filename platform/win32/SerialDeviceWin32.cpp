// Win32 back end of the serial-device seam: one port opened for overlapped
// I/O, every operation with an OVERLAPPED, a manual-reset event and a buffer
// of its own, so that an operation the driver still holds never touches a
// caller's buffer.
//
// The reader keeps one overlapped ReadFile of one byte under way across
// Read calls. A Read first hands over what a read that ended brought, then
// reads what ClearCommError says waits in the driver (a read of no more
// than that completes at once), and only then waits on the read's event,
// the stop event and the wake event until its time-out. A read that the
// time-out passes stays under way, and its byte comes with a later Read: a
// quiet line costs one wait per Read and no cancel. The device's own read
// time-out, set once in Configure, is a plain total (kDeviceReadMs): a read
// no byte came for ends empty then and the next takes its place, within a
// Read that waits longer as well; and it tells an empty read that ended
// early (a driver that lost its device) from one that waited its time.
//
// A Write is one WriteFile of all its bytes, paced only by the line's own
// clock so that no more than a FIFO's worth goes ahead of the line. The
// device has no write time-out: the caller's time-out bounds the wait, and a
// write it passes is cancelled, with the count the driver reports.
//
// A cancel (CancelIoEx) waits at most kCancelWaitMs for the driver to hand
// the operation back. No WaitCommEvent: line errors are taken with
// ClearCommError when the owner asks.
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
// The device's read time-out: a plain total, without interval or
// multiplier. Wine never ends a read whose interval and multiplier ask to
// return at the first byte; a total it ends.
constexpr DWORD kDeviceReadMs = 5000;
// What a read may take to complete when its bytes already wait for it.
constexpr DWORD kQueuedReadWaitMs = 50;
// What a cancelled operation may take to be handed back by the driver.
constexpr DWORD kCancelWaitMs = 2000;

DWORD WaitMs(milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  if (timeout.count() >= static_cast<milliseconds::rep>(INFINITE)) return INFINITE - 1;
  return static_cast<DWORD>(timeout.count());
}

// The end of a wait of `timeout` from now; no later than WaitMs reaches.
Clock::time_point Deadline(milliseconds timeout) {
  return Clock::now() + milliseconds(WaitMs(timeout));
}

DWORD MsUntil(Clock::time_point until) {
  const auto now = Clock::now();
  if (until <= now) return 0;
  return WaitMs(std::chrono::ceil<milliseconds>(until - now));
}

std::uint32_t LineErrorsOf(DWORD ce) noexcept {
  std::uint32_t e = 0;
  if ((ce & CE_RXPARITY) != 0) e |= kLineErrorParity;
  if ((ce & CE_FRAME) != 0) e |= kLineErrorFrame;
  if ((ce & (CE_OVERRUN | CE_RXOVER)) != 0) e |= kLineErrorOverrun;
  if ((ce & CE_BREAK) != 0) e |= kLineErrorBreak;
  return e;
}

IoResult Ended(std::size_t count, IoEnd end) {
  return {count, end, DeviceError::None};
}
IoResult Failed(DeviceError e, std::size_t count = 0) {
  return {count, IoEnd::Failed, e == DeviceError::None ? DeviceError::Other : e};
}

// One overlapped operation: its OVERLAPPED, its manual-reset event, the
// bytes the driver reads into or writes from, and what it moved once it
// ended. The bytes are the operation's own, not the caller's: a driver that
// does not hand a cancelled operation back within its bound keeps the whole
// Op, and the caller's buffer is free all the same.
struct Op {
  OVERLAPPED ov{};
  Handle event;
  std::vector<std::uint8_t> bytes;
  bool pending = false;    // the driver holds it
  DWORD count = 0;         // what it moved, once it ended
  std::size_t handed = 0;  // of a read's bytes, those a Read has returned
  Clock::time_point started{};

  // Only while the driver does not hold it: the buffer may move.
  void Arm(std::size_t n) {
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    ::ResetEvent(event.get());
    bytes.resize(n);
    pending = false;
    count = 0;
    handed = 0;
    started = Clock::now();
  }
  std::size_t Unhanded() const { return count - handed; }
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
    (void)Cancel(read_);
    (void)Cancel(write_);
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
    // No write time-out: a driver that ends a long write at its own time-out
    // leaves the caller guessing how far the line got; the caller's time-out
    // and the cancel after it say that.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = kDeviceReadMs;
    if (!::SetCommTimeouts(port_.get(), &timeouts)) {
      const DeviceError e = Failure(::GetLastError());
      return e == DeviceError::None ? DeviceError::Other : e;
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

  DeviceError PurgeOutput() override { return Purge(PURGE_TXCLEAR); }

  // --- reader ---

  DeviceError PurgeInput() override {
    // A read under way may already hold a byte from before the purge, and
    // one that ended holds what no Read returned yet: both go with it.
    (void)Cancel(read_);
    read_->count = 0;
    read_->handed = 0;
    return Purge(PURGE_RXCLEAR);
  }

  IoResult Read(std::uint8_t* buffer, std::size_t capacity, milliseconds timeout) override {
    if (StopRequested()) return Ended(0, IoEnd::Stopped);
    if (buffer == nullptr || capacity == 0) return Failed(DeviceError::Other);
    const Clock::time_point until = Deadline(timeout);
    for (;;) {
      if (read_->pending && ::WaitForSingleObject(read_->event.get(), 0) == WAIT_OBJECT_0) {
        const DeviceError e = EndRead();
        // Bytes the read brought before its device failed are handed over
        // first; a device that went says so from the next call on.
        if (e != DeviceError::None && read_->Unhanded() == 0) return Failed(e);
      }
      std::size_t got = HandOver(buffer, capacity);
      if (got < capacity && !read_->pending) {
        const DeviceError e = ReadWaiting(capacity - got);
        got += HandOver(buffer + got, capacity - got);
        if (e != DeviceError::None && got == 0) return Failed(e);
      }
      if (got > 0) {
        // A wake meant to end this wait is used up by bytes as well.
        (void)::WaitForSingleObject(wakeEvent_.get(), 0);
        return Ended(got, IoEnd::Done);
      }
      if (IsGone()) return Failed(DeviceError::Gone);
      if (!read_->pending) {
        if (const DeviceError e = StartRead(1); e != DeviceError::None) return Failed(e);
        if (!read_->pending) continue;  // ended at once
      }
      // The read before the wake: WaitForMultipleObjects reports the lowest
      // signalled index, and a byte that came is handed over rather than
      // lost behind a wake.
      HANDLE handles[3] = {stopEvent_.get(), read_->event.get(), wakeEvent_.get()};
      const DWORD r = ::WaitForMultipleObjects(3, handles, FALSE, MsUntil(until));
      if (r == WAIT_TIMEOUT) return Ended(0, IoEnd::Timeout);
      if (r == WAIT_OBJECT_0 || StopRequested()) return Ended(0, IoEnd::Stopped);
      if (r == WAIT_OBJECT_0 + 2) return Ended(0, IoEnd::Woken);
      if (r != WAIT_OBJECT_0 + 1) return Failed(DeviceError::Other);
    }
  }

  // --- writer ---

  IoResult Write(const std::uint8_t* data, std::size_t n, milliseconds timeout) override {
    if (StopRequested()) return Ended(0, IoEnd::Stopped);
    if (IsGone()) return Failed(DeviceError::Gone);
    if (n == 0) return Ended(0, IoEnd::Done);
    if (data == nullptr || n > MAXDWORD) return Failed(DeviceError::Other);
    const Clock::time_point until = Deadline(timeout);
    // The line has a FIFO's worth still to send: the write goes to the
    // driver once about half of it has gone.
    for (;;) {
      const auto now = Clock::now();
      const int ahead = lineClock_.BytesAhead(now);
      if (ahead < kMaxAhead) break;
      if (now >= until) return Ended(0, IoEnd::Timeout);
      const auto wake = std::min(until, now + lineClock_.FrameTime() * (ahead - kRefillAhead));
      if (WaitForStop(MsUntil(wake))) return Ended(0, IoEnd::Stopped);
    }

    write_->Arm(0);
    write_->bytes.assign(data, data + n);
    DWORD done = 0;
    if (::WriteFile(port_.get(), write_->bytes.data(), static_cast<DWORD>(n), &done, &write_->ov)) {
      lineClock_.Accepted(done, Clock::now());
      return Ended(done, done == n ? IoEnd::Done : IoEnd::Timeout);
    }
    if (const DWORD e = ::GetLastError(); e != ERROR_IO_PENDING) {
      const DeviceError error = Failure(e);
      return error == DeviceError::None ? Ended(0, IoEnd::Timeout) : Failed(error);
    }
    write_->pending = true;

    HANDLE handles[2] = {stopEvent_.get(), write_->event.get()};
    const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, MsUntil(until));
    if (r == WAIT_OBJECT_0 + 1) {
      write_->pending = false;
      DWORD moved = 0;
      DeviceError error = DeviceError::None;
      if (!::GetOverlappedResult(port_.get(), &write_->ov, &moved, FALSE)) {
        error = Failure(::GetLastError());
      }
      lineClock_.Accepted(moved, Clock::now());
      if (error != DeviceError::None) return Failed(error, moved);
      return Ended(moved, moved == n ? IoEnd::Done : IoEnd::Timeout);
    }
    // Time-out, stop or a failed wait: what the driver has not taken yet
    // must not go out after Write returned.
    const std::optional<DWORD> moved = Cancel(write_);
    if (!moved) return Failed(DeviceError::Gone);
    lineClock_.Accepted(*moved, Clock::now());
    if (IsGone()) return Failed(DeviceError::Gone, *moved);
    if (r == WAIT_OBJECT_0 || StopRequested()) return Ended(*moved, IoEnd::Stopped);
    if (r != WAIT_TIMEOUT) return Failed(DeviceError::Other, *moved);
    // It may have ended whole while the cancel went out.
    return Ended(*moved, *moved == n ? IoEnd::Done : IoEnd::Timeout);
  }

  WriterWake Drain(milliseconds timeout) override {
    if (StopRequested()) return WriterWake::Stopped;
    if (IsGone()) return WriterWake::Failed;
    const auto until = Deadline(timeout);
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

  // Copies what the last read brought and no Read returned yet.
  std::size_t HandOver(std::uint8_t* to, std::size_t room) {
    const std::size_t n = std::min(room, read_->Unhanded());
    std::copy_n(read_->bytes.begin() + static_cast<std::ptrdiff_t>(read_->handed), n, to);
    read_->handed += n;
    return n;
  }

  // Hands the driver a read of n bytes into the read's own buffer. Ended at
  // once, what it brought waits for HandOver; else the driver holds it.
  DeviceError StartRead(std::size_t n) {
    read_->Arm(n);
    DWORD got = 0;
    if (::ReadFile(port_.get(), read_->bytes.data(), static_cast<DWORD>(n), &got, &read_->ov)) {
      read_->count = got;
      return Judge();
    }
    const DWORD e = ::GetLastError();
    if (e == ERROR_IO_PENDING) {
      read_->pending = true;
      return DeviceError::None;
    }
    // A read that ran out its time-out at once is an empty read.
    const DeviceError error = Failure(e);
    return error == DeviceError::None ? Judge() : error;
  }

  // Takes the result of the read whose event is set.
  DeviceError EndRead() {
    DWORD n = 0;
    BOOL ok = ::GetOverlappedResult(port_.get(), &read_->ov, &n, FALSE);
    if (!ok && ::GetLastError() == ERROR_IO_INCOMPLETE) {
      // Still the driver's, its event set early: cleared, so that waiting on
      // it does not spin, and looked at once more in case it ended
      // meanwhile. An end after that sets the event again.
      ::ResetEvent(read_->event.get());
      ok = ::GetOverlappedResult(port_.get(), &read_->ov, &n, FALSE);
      if (!ok && ::GetLastError() == ERROR_IO_INCOMPLETE) return DeviceError::None;
    }
    const DWORD e = ok ? ERROR_SUCCESS : ::GetLastError();
    read_->pending = false;
    read_->count = std::min<DWORD>(n, static_cast<DWORD>(read_->bytes.size()));
    // A read that ran out the device's time-out reports it (wine: 1460),
    // which is no error but an empty read.
    const DeviceError error = Failure(e);
    return error == DeviceError::None ? Judge() : error;
  }

  // A read that ended: one that came back empty is fine when it waited
  // the device's time-out; once empty reads keep coming back at once, the
  // device is gone rather than spun on.
  DeviceError Judge() {
    if (read_->count != 0) {
      quickEmpty_.ByteCame();
      return DeviceError::None;
    }
    const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - read_->started);
    if (quickEmpty_.Accept(milliseconds(kDeviceReadMs), waited)) return DeviceError::None;
    gone_.store(true, std::memory_order_release);
    return DeviceError::Gone;
  }

  // Reads what waits in the driver, up to `room` bytes, with no read under
  // way: such a read completes at once.
  DeviceError ReadWaiting(std::size_t room) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!::ClearCommError(port_.get(), &errors, &stat)) {
      // A driver that cannot tell what waits still hands it to the read
      // of one byte; only a device that went ends the Read.
      const DeviceError e = Failure(::GetLastError());
      return e == DeviceError::Gone ? e : DeviceError::None;
    }
    KeepLineErrors(errors);
    if (stat.cbInQue == 0) return DeviceError::None;
    const DeviceError e = StartRead(std::min<std::size_t>(stat.cbInQue, room));
    if (e != DeviceError::None || !read_->pending) return e;
    // Some drivers (wine's among them) leave every overlapped read pending
    // for a moment even when its bytes wait; they are there, so the wait is
    // short. A read that outlasts it stays under way, and its bytes come
    // with a later Read.
    HANDLE both[2] = {read_->event.get(), stopEvent_.get()};
    if (::WaitForMultipleObjects(2, both, FALSE, kQueuedReadWaitMs) == WAIT_OBJECT_0) {
      return EndRead();
    }
    return DeviceError::None;
  }

  static std::unique_ptr<Op> NewOp() {
    auto op = std::make_unique<Op>();
    op->event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return op;
  }

  // Ends an operation the driver holds and waits, at most kCancelWaitMs,
  // until the driver has handed it back; then what it moved before it
  // ended. A driver that holds a cancelled request longer has lost its
  // device: the operation is left to it, with its OVERLAPPED, event and
  // bytes, a new one takes its place, and what it moved is not known.
  std::optional<DWORD> Cancel(std::unique_ptr<Op>& op) {
    if (!op->pending) return op->count;
    ::CancelIoEx(port_.get(), &op->ov);
    if (::WaitForSingleObject(op->event.get(), kCancelWaitMs) != WAIT_OBJECT_0) {
      gone_.store(true, std::memory_order_release);
      abandoned_.push_back(std::move(op));
      op = NewOp();
      return std::nullopt;
    }
    op->pending = false;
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
    op->count = std::min<DWORD>(n, static_cast<DWORD>(op->bytes.size()));
    op->handed = 0;
    return op->count;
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
  SettingsRefusal refusal_;

  // Reader thread only.
  std::unique_ptr<Op> read_;
  QuickEmptyReads quickEmpty_;

  // Writer thread only.
  std::unique_ptr<Op> write_;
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
