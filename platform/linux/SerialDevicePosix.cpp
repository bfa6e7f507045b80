// POSIX (Linux) back end of the serial-device seam.
//
// One opened tty, used non-blocking. The overlapped model of SerialDevice.h
// is built on poll(): a Start call tries the operation at once and otherwise
// records it as pending with its deadline; the Await calls wait with ppoll()
// on the device and on a stop eventfd (the reader's also on a wake eventfd),
// perform the operation when the device is ready, and end it at its
// deadline. No operation ever runs in the background, so a cancelled
// operation never touches its buffer again. Nothing wakes on a tick: line
// errors are the driver's counters, read when TakeLineErrors asks.
//
// Facts this file relies on (measured, see the serial notes):
// - With VMIN=VTIME=0 a non-blocking read() of an empty tty returns 0, not
//   EAGAIN, and a hung-up tty returns 0 as well. A read is therefore only made
//   when poll() reports POLLIN; a read() of 0 after that, EIO, POLLHUP and
//   POLLERR all mean the device is gone.
// - A pty answers ENOTTY to TIOCMBIS and TIOCGICOUNT, and TIOCOUTQ is 0.
// - Root ignores TIOCEXCL; flock() is what keeps a second user out.
//
// Opening a device by port name, and the console guard, are in
// SerialOpenerPosix.cpp.
#include "platform/linux/SerialDevicePosix.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/linux/PosixShared.h"
#include "platform/linux/TtyIoctl.h"

namespace fw::platform::posix {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A deadline that never comes (an all-zero time-out: wait for ever).
constexpr Clock::time_point kNever = Clock::time_point::max();
// Longer than this counts as "never" (about 30 years), which keeps the
// arithmetic below far from overflow.
constexpr std::uint64_t kForeverMs = 1'000'000'000'000ULL;

constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;

// Bytes the driver may hold for sending before the next write waits; once
// it holds that many, the writer sleeps until about half of them have gone.
constexpr int kMaxBacklog = 16;
constexpr int kRefillBacklog = kMaxBacklog / 2;
// Frames are 12 bits with two stop bits (start, 8 data, parity), 11 with one.
constexpr std::uint32_t kFrameBitsOneStop = 11;
// Assumed while the device reports no speed: the slowest a transmitter uses.
constexpr std::uint32_t kFallbackBaud = 4000;
// Beyond the line's own time, what an adapter may take to have a byte in its
// transmitter and to say it is empty: two frames for the shift register and
// the byte before it, and a few USB frames.
constexpr milliseconds kAdapterDelay{20};
constexpr int kGraceFrames = 2;

// --- time ---

Clock::time_point AfterMs(Clock::time_point from, std::uint64_t ms) noexcept {
  if (ms >= kForeverMs) return kNever;
  return from + milliseconds(static_cast<milliseconds::rep>(ms));
}

Clock::time_point After(Clock::time_point from, milliseconds d) noexcept {
  if (d.count() <= 0) return from;
  return AfterMs(from, static_cast<std::uint64_t>(d.count()));
}

// Deadline of a one-byte read with the classic time-outs, or nullopt when the
// read is to return at once with what is there (interval MAXDWORD, both
// totals 0).
std::optional<Clock::time_point> ReadDeadline(const Timeouts& t, Clock::time_point now) noexcept {
  if (t.readInterval == kMaxDword && t.readMultiplier == 0 && t.readConstant == 0) {
    return std::nullopt;
  }
  std::uint64_t total = 0;
  if (t.readInterval == kMaxDword && t.readMultiplier == kMaxDword && t.readConstant != 0 &&
      t.readConstant != kMaxDword) {
    total = t.readConstant;  // return at the first byte, or after the constant
  } else {
    total = std::uint64_t{t.readMultiplier} + t.readConstant;  // n = 1
  }
  // Both totals 0: the interval time-out starts only with the first byte, so
  // a one-byte read waits until a byte comes.
  if (total == 0) return kNever;
  return AfterMs(now, total);
}

Clock::time_point WriteDeadline(const Timeouts& t, std::size_t n, Clock::time_point now) noexcept {
  if (t.writeMultiplier == 0 && t.writeConstant == 0) return kNever;
  const std::uint64_t per = t.writeMultiplier;
  const std::uint64_t count = n;
  if (per != 0 && count > kForeverMs / per) return kNever;
  return AfterMs(now, per * count + t.writeConstant);
}

// ppoll() until `until` (kNever: no limit); repeats after a signal. Returns
// ppoll's result (-1 with errno on failure).
int WaitFor(pollfd* fds, nfds_t n, Clock::time_point until) noexcept {
  for (;;) {
    timespec ts{};
    timespec* limit = nullptr;
    if (until != kNever) {
      const auto now = Clock::now();
      const auto rest = until > now ? until - now : Clock::duration::zero();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      limit = &ts;
    }
    const int r = ::ppoll(fds, n, limit, nullptr);
    if (r >= 0 || errno != EINTR) return r;
  }
}

constexpr short kBroken = POLLHUP | POLLERR | POLLNVAL;

// --- the device ---

class PosixSerialDevice final : public SerialDevice {
 public:
  // Takes ownership of the three descriptors.
  PosixSerialDevice(int fd, int stopFd, int wakeFd) noexcept
      : fd_(fd), stopFd_(stopFd), wakeFd_(wakeFd) {
    lineClock_.LimitAhead(static_cast<std::size_t>(kMaxBacklog));
    // Line errors count from the open on; a device without counters (every
    // pseudo-terminal) cannot report them. Counters that fail to read now
    // for another reason may read later, and count from then on.
    LineCounters now;
    const int e = TtyLineCounters(fd_, now);
    errorsCounted_ = !IsUnsupportedErrno(e);
    if (e == 0) errorsSeen_ = now;
  }

  ~PosixSerialDevice() override {
    TtySetExclusive(fd_, false);  // TIOCEXCL would outlive close() on a pty
    ::close(fd_);                 // also releases the flock
    ::close(stopFd_);
    ::close(wakeFd_);
  }

  // --- set-up ---

  DeviceError Configure(const LineSettings& settings) override {
    if (IsGone()) return DeviceError::Gone;
    if (settings.baud == 0 || settings.stopBits > kTwoStopBits) return DeviceError::Other;
    // 1.5 stop bits do not exist with 8 data bits on a UART: CSTOPB as for 2.
    const bool twoStopBits = settings.stopBits != kOneStopBit;
    refusal_ = SettingsRefusal{LineSetting::All, settings.baud, 0};
    // EINVAL: the driver refused the request as a whole and kept what it had.
    const int set = TtyConfigure(fd_, settings.baud, twoStopBits);
    if (set != 0 && set != EINVAL) return DeviceFailure(set);
    if (int e = TtySetRts(fd_, settings.raiseRts); e != 0 && !IsUnsupportedErrno(e)) {
      return DeviceFailure(e);
    }
    // TCSETS2 succeeds once any part of it was applied: what the driver
    // kept is only seen in its read-back, which decides.
    TtyLine line;
    if (int e = TtyReadLine(fd_, line); e != 0) return DeviceFailure(e);
    if (const auto r = CheckLine(line, settings, IsPseudoTerminal(fd_))) {
      if (set == 0) refusal_ = *r;
      return DeviceError::SettingsRefused;
    }
    configuredBaud_ = line.outputSpeed;
    frameBits_ = kFrameBitsOneStop + (twoStopBits ? 1 : 0);
    if (configuredBaud_ != 0) lineClock_.SetFrameTime(FrameTime());
    return DeviceError::None;
  }

  SettingsRefusal RefusedSetting() const override { return refusal_; }

  std::optional<std::uint32_t> ActualBaud() const override {
    if (IsGone()) return std::nullopt;
    std::uint32_t baud = 0;
    if (TtyGetSpeed(fd_, baud) != 0) return std::nullopt;
    return baud;
  }

  DeviceError SetTimeouts(const Timeouts& timeouts) override {
    if (IsGone()) return DeviceError::Gone;
    timeouts_ = timeouts;
    return DeviceError::None;
  }

  DeviceError PurgeOutput() override {
    if (IsGone()) return DeviceError::Gone;
    if (int e = TtyFlushOutput(fd_); e != 0) return DeviceFailure(e);
    return DeviceError::None;
  }

  // --- reader ---

  DeviceError PurgeInput() override {
    rx_ = RxBuffer{};
    marks_.Reset();
    if (IsGone()) return DeviceError::Gone;
    if (int e = TtyFlushInput(fd_); e != 0) return DeviceFailure(e);
    return DeviceError::None;
  }

  IoStart StartRead(std::uint8_t* buffer) override {
    if (read_.pending || buffer == nullptr) return Failed(DeviceError::Other);
    if (IsGone()) return Failed(DeviceError::Gone);
    // Bytes an earlier read() brought along are taken first, at once.
    if (rx_.Take(*buffer)) return Completed(1);

    const auto deadline = ReadDeadline(timeouts_, Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (WaitFor(&p, 1, Clock::time_point{}) < 0) return Failed(DeviceFailure(errno));

    switch (ReadIfReady(buffer, p.revents)) {
      case ReadOutcome::Byte:
        return Completed(1);
      case ReadOutcome::Gone:
        return Failed(DeviceError::Gone);
      case ReadOutcome::Error:
        return Failed(DeviceError::Other);
      case ReadOutcome::Nothing:
        break;
    }
    if (!deadline) return Completed(0);  // "return at once with what is there"
    read_ = ReadOp{};
    read_.pending = true;
    read_.buffer = buffer;
    read_.deadline = *deadline;
    return Pending();
  }

  ReaderWake AwaitReader(milliseconds timeout) override {
    if (StopRequested()) return ReaderWake::Stopped;
    if (read_.ended) return ReaderWake::ReadDone;

    const auto until = After(Clock::now(), timeout);
    for (;;) {
      const bool reading = read_.pending && !read_.ended;

      if (IsGone()) {
        if (reading) EndRead(0, DeviceError::Gone);
        if (read_.ended) return ReaderWake::ReadDone;
        return ReaderWake::Failed;
      }

      const auto now = Clock::now();
      if (reading && now >= read_.deadline) EndRead(0, DeviceError::None);  // time-out: 0 bytes
      if (read_.ended) return ReaderWake::ReadDone;
      if (now >= until) return ReaderWake::Timeout;

      const auto wake = reading ? std::min(until, read_.deadline) : until;

      // The device is polled even without a pending read (events 0) so that
      // a hang-up is noticed; POLLHUP and POLLERR are reported regardless.
      pollfd fds[3] = {{stopFd_, POLLIN, 0},
                       {wakeFd_, POLLIN, 0},
                       {fd_, static_cast<short>(reading ? POLLIN : 0), 0}};
      if (WaitFor(fds, 3, wake) < 0) return ReaderWake::Failed;
      if (fds[0].revents != 0 || StopRequested()) return ReaderWake::Stopped;
      if (fds[2].revents != 0) {
        if (reading) {
          switch (ReadIfReady(read_.buffer, fds[2].revents)) {
            case ReadOutcome::Byte:
              EndRead(1, DeviceError::None);
              break;
            case ReadOutcome::Gone:
              break;  // handled at the top of the loop
            case ReadOutcome::Error:
              EndRead(0, DeviceError::Other);
              break;
            case ReadOutcome::Nothing:
              break;
          }
        } else if ((fds[2].revents & kBroken) != 0) {
          MarkGone();
        }
      }
      // A byte that came with the wake is reported first; the wake is
      // taken all the same, as it was asked for before the byte was.
      if (fds[1].revents != 0) {
        TakeWake();
        if (!read_.ended) return ReaderWake::Woken;
      }
    }
  }

  DeviceError CollectRead(std::size_t& count) override {
    count = 0;
    if (!read_.ended) return DeviceError::Other;  // nothing ended to collect
    count = read_.count;
    const DeviceError error = read_.error;
    read_ = ReadOp{};
    return error;
  }

  void CancelReader() override { read_ = ReadOp{}; }

  // --- writer ---

  IoStart StartWrite(const std::uint8_t* data, std::size_t n) override {
    if (write_.pending) return Failed(DeviceError::Other);
    if (IsGone()) return Failed(DeviceError::Gone);
    if (n == 0) return Completed(0);
    if (data == nullptr) return Failed(DeviceError::Other);

    const auto deadline = WriteDeadline(timeouts_, n, Clock::now());
    std::size_t done = 0;
    const bool tried = Ahead(Clock::now()) < kMaxBacklog;
    if (tried) {
      if (DeviceError e = WriteSome(data, n, done); e != DeviceError::None) return Failed(e);
    }
    if (done == n) return Completed(n);
    write_ = WriteOp{};
    write_.pending = true;
    write_.data = data;
    write_.size = n;
    write_.done = done;
    write_.refused = tried;
    write_.deadline = deadline;
    return Pending();
  }

  WriterWake AwaitWrite(milliseconds timeout) override {
    if (StopRequested()) return WriterWake::Stopped;
    if (write_.ended) return WriterWake::Done;
    const auto until = After(Clock::now(), timeout);
    if (!write_.pending) {
      // Nothing to wait for: the wait only ends by its time-out or a stop.
      if (IsGone()) return WriterWake::Failed;
      return WaitForStop(until) ? WriterWake::Stopped : WriterWake::Timeout;
    }
    for (;;) {
      if (IsGone()) {
        EndWrite(DeviceError::Gone);
        return WriterWake::Done;
      }
      const auto now = Clock::now();
      if (now >= write_.deadline) {  // time-out: ends with what was accepted
        EndWrite(DeviceError::None);
        return WriterWake::Done;
      }
      if (now >= until) return WriterWake::Timeout;
      const auto limit = std::min(until, write_.deadline);

      // The line still has a few bytes to send: sleep until about half of
      // them have gone, then write again, instead of looking every byte.
      if (const int ahead = Ahead(now); ahead >= kMaxBacklog) {
        const auto wake = now + FrameTime() * (ahead - kRefillBacklog);
        // A hang-up is reported whatever is asked for, and ends the write.
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd_, 0, 0}};
        if (WaitFor(fds, 2, std::min(limit, wake)) < 0) return WriterWake::Failed;
        if (fds[0].revents != 0 || StopRequested()) return WriterWake::Stopped;
        if ((fds[1].revents & kBroken) != 0) MarkGone();
        write_.refused = false;
        continue;
      }
      if (!write_.refused) {
        const DeviceError e = WriteSome(write_.data, write_.size, write_.done);
        if (e != DeviceError::None || write_.done == write_.size) {
          EndWrite(e);
          return WriterWake::Done;
        }
        write_.refused = true;
      }
      // The device took nothing although its driver reports room (a
      // pseudo-terminal reports none, whatever it holds): its transmit
      // buffer is full, and room comes back at the line's rate, a byte at a
      // time. Looking again only after a few bytes' time wakes the writer
      // once per few bytes instead of for every byte; half of the time left
      // keeps the write inside its time-out.
      if (!write_.waited) {
        write_.waited = true;
        const auto wake = std::min(now + FrameTime() * kRefillBacklog, now + (limit - now) / 2);
        if (WaitForStop(wake)) return WriterWake::Stopped;
        write_.refused = false;
        continue;
      }
      pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd_, POLLOUT, 0}};
      if (WaitFor(fds, 2, limit) < 0) return WriterWake::Failed;
      if (fds[0].revents != 0 || StopRequested()) return WriterWake::Stopped;
      if ((fds[1].revents & POLLOUT) != 0) {
        write_.refused = false;
      } else if ((fds[1].revents & kBroken) != 0) {
        MarkGone();
      }
    }
  }

  DeviceError CollectWrite(std::size_t& count) override {
    count = 0;
    if (!write_.ended) return DeviceError::Other;
    count = write_.done;
    const DeviceError error = write_.error;
    write_ = WriteOp{};
    return error;
  }

  void CancelWrite() override { write_ = WriteOp{}; }

  // A serial driver takes a few kilobytes at once but reports room again
  // only when nearly all of it has gone out, seconds later at these speeds;
  // a byte written then would wait past its write time-out. So bytes go to
  // the driver only while it holds less than a UART's FIFO worth, which
  // keeps every write's wait well inside its time-out. A pseudo-terminal
  // reports no backlog (0).
  int Backlog() {
    int queued = 0;
    if (TtyOutputQueue(fd_, queued) != 0) queued = 0;
    backlogBound_ = static_cast<std::size_t>(std::max(queued, 0));
    return queued;
  }

  // How many bytes are still ahead of the line: what the driver holds, or
  // what the line cannot have sent yet at its rate, whichever is more. A
  // pseudo-terminal and a USB adapter's own buffer report nothing, and
  // without the line's own count a writer would fill them seconds ahead of
  // the line, where a cancel cannot reach the bytes any more. The driver
  // holds at most what it held when last asked plus what was written since,
  // so it is asked only when that could reach the limit.
  int Ahead(Clock::time_point now) {
    const int onLine = lineClock_.BytesAhead(now);
    if (onLine >= kMaxBacklog) return onLine;
    if (backlogBound_ < static_cast<std::size_t>(kMaxBacklog)) {
      return std::max(onLine, static_cast<int>(backlogBound_));
    }
    return std::max(onLine, Backlog());
  }

  // One frame on the line at the speed the device was set to.
  Clock::duration FrameTime() const {
    std::uint32_t baud = configuredBaud_;
    if (baud == 0) baud = ActualBaud().value_or(kFallbackBaud);
    if (baud == 0) baud = kFallbackBaud;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::microseconds(std::uint64_t{frameBits_} * 1'000'000 / baud + 1));
  }

  WriterWake Drain(milliseconds timeout) override {
    if (StopRequested()) return WriterWake::Stopped;
    if (IsGone()) return WriterWake::Failed;
    const auto until = After(Clock::now(), timeout);

    // The driver's queue, and the UART itself where the driver reports it
    // (TIOCSERGETLSR; a pty and most USB adapters do not). While bytes wait,
    // sleep for about as long as the line needs to send them.
    const auto grace = kGraceFrames * FrameTime() + kAdapterDelay;
    for (;;) {
      int queued = 0;
      if (int e = TtyOutputQueue(fd_, queued); e != 0) {
        if (!IsUnsupportedErrno(e)) return DrainFailure(e);
        queued = 0;
      }
      std::optional<bool> empty;
      if (queued == 0) {
        bool transmitterEmpty = true;
        if (int e = TtyTransmitterEmpty(fd_, transmitterEmpty); e == 0) {
          empty = transmitterEmpty;
        } else if (!IsUnsupportedErrno(e)) {
          return DrainFailure(e);
        }
      }
      const auto now = Clock::now();
      if (OutputSent(queued, empty, lineClock_.FreeAt(), now, grace)) break;
      if (now >= until) return WriterWake::Timeout;
      if (WaitForStop(std::min(until, now + FrameTime() * std::max(queued, 1)))) {
        return WriterWake::Stopped;
      }
    }

    // One more frame for the shift register.
    const auto end = Clock::now() + FrameTime();
    if (WaitForStop(std::min(until, end))) return WriterWake::Stopped;
    if (end > until) return WriterWake::Timeout;
    return WriterWake::Done;
  }

  // --- any thread ---

  void RequestStop() noexcept override {
    stopRequested_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    // The counter is never read back, so the eventfd stays readable: the stop
    // is sticky and wakes every later wait at once.
    const ssize_t r = ::write(stopFd_, &one, sizeof one);
    (void)r;
  }

  void WakeReader() noexcept override {
    const std::uint64_t one = 1;
    // Read back by the wait it ends, so that it ends one wait only.
    const ssize_t r = ::write(wakeFd_, &one, sizeof one);
    (void)r;
  }

  bool IsGone() const noexcept override { return gone_.load(std::memory_order_acquire); }

  std::optional<std::uint32_t> TakeLineErrors() override {
    std::lock_guard lock(errorsLock_);
    // A byte the line discipline marked had a parity or framing error; the
    // counters, where the driver keeps them, say which.
    const bool marked = marks_.TakeMarked() != 0;
    const auto withMarks = [marked](std::uint32_t counted) {
      if (marked && (counted & (kLineErrorParity | kLineErrorFrame)) == 0) {
        counted |= kLineErrorParity;
      }
      return counted;
    };
    const std::optional<std::uint32_t> unknown =
        marked ? std::optional<std::uint32_t>(kLineErrorParity) : std::nullopt;
    if (!errorsCounted_) return unknown;
    LineCounters now;
    if (int e = TtyLineCounters(fd_, now); e != 0) {
      // Unread counters are no proof of a clean line (a gone device answers
      // EIO); the snapshot stays, so nothing is lost if a later call succeeds.
      if (IsUnsupportedErrno(e)) errorsCounted_ = false;
      (void)DeviceFailure(e);
      return unknown;
    }
    const std::optional<LineCounters> was = std::exchange(errorsSeen_, now);
    // Without a count to compare with, what came before is unknown.
    if (!was) return unknown;
    return withMarks(LineErrorsBetween(*was, now));
  }

 private:
  struct ReadOp {
    bool pending = false;  // started and not yet collected or cancelled
    bool ended = false;    // finished; waits to be collected
    std::uint8_t* buffer = nullptr;
    Clock::time_point deadline = kNever;
    std::size_t count = 0;
    DeviceError error = DeviceError::None;
  };
  struct WriteOp {
    bool pending = false;
    bool ended = false;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t done = 0;  // bytes the device accepted so far
    bool refused = false;  // the last attempt found the device full
    bool waited = false;   // slept once before looking for room
    Clock::time_point deadline = kNever;
    DeviceError error = DeviceError::None;
  };

  // Bytes one read() brought beyond the one it was made for.
  struct RxBuffer {
    static constexpr std::size_t kSize = 64;      // what one read() takes at most
    std::array<std::uint8_t, kSize + 1> bytes{};  // a 0xFF held from the read before
    std::size_t next = 0;
    std::size_t count = 0;
    bool Take(std::uint8_t& byte) noexcept {
      if (next == count) return false;
      byte = bytes[next++];
      return true;
    }
  };

  enum class ReadOutcome { Byte, Nothing, Gone, Error };

  static IoStart Completed(std::size_t n) {
    return {IoStart::State::Completed, n, DeviceError::None};
  }
  static IoStart Pending() { return {IoStart::State::Pending, 0, DeviceError::None}; }
  static IoStart Failed(DeviceError e) { return {IoStart::State::Failed, 0, e}; }

  bool StopRequested() const noexcept { return stopRequested_.load(std::memory_order_acquire); }
  void MarkGone() noexcept { gone_.store(true, std::memory_order_release); }

  // The DeviceError of a failed call on the open device; records a hang-up.
  DeviceError DeviceFailure(int e) noexcept {
    if (IsGoneErrno(e)) {
      MarkGone();
      return DeviceError::Gone;
    }
    if (IsUnsupportedErrno(e)) return DeviceError::NotSerial;
    return DeviceError::Other;
  }

  WriterWake DrainFailure(int e) noexcept {
    (void)DeviceFailure(e);
    return WriterWake::Failed;
  }

  // Reads one byte into *buffer if poll() reported it readable (revents).
  // Never reads otherwise: with VMIN=0 an empty read returns 0 as a hung-up
  // device does. One read() takes whatever else is waiting too, and the next
  // reads are served from that: at line speed a reader that paused finds
  // several bytes, which would otherwise cost two system calls each.
  ReadOutcome ReadIfReady(std::uint8_t* buffer, short revents) noexcept {
    if ((revents & POLLIN) == 0) {
      if ((revents & kBroken) != 0) {
        MarkGone();
        return ReadOutcome::Gone;
      }
      return ReadOutcome::Nothing;
    }
    std::array<std::uint8_t, RxBuffer::kSize> raw{};
    ssize_t n = 0;
    do {
      n = ::read(fd_, raw.data(), raw.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      rx_.next = 0;
      rx_.count = marks_.Decode(raw.data(), static_cast<std::size_t>(n), rx_.bytes.data());
      // Only marks, or a mark's first part: no data yet, and no hang-up.
      if (!rx_.Take(*buffer)) return ReadOutcome::Nothing;
      return ReadOutcome::Byte;
    }
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // Nothing after all; the wait goes on unless the device hung up.
        if ((revents & kBroken) == 0) return ReadOutcome::Nothing;
      } else if (!IsGoneErrno(e)) {
        return ReadOutcome::Error;
      }
    }
    MarkGone();  // readable but empty (hang-up), EIO, or hung up
    return ReadOutcome::Gone;
  }

  // Writes as much of data[done, n) as the device takes now.
  DeviceError WriteSome(const std::uint8_t* data, std::size_t n, std::size_t& done) noexcept {
    while (done < n) {
      const ssize_t w = ::write(fd_, data + done, n - done);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
        backlogBound_ += static_cast<std::size_t>(w);
        lineClock_.Accepted(static_cast<std::size_t>(w), Clock::now());
        continue;
      }
      if (w == 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return DeviceFailure(errno) == DeviceError::Gone ? DeviceError::Gone : DeviceError::Other;
    }
    return DeviceError::None;
  }

  // Waits until a stop is requested (true) or `until` (false).
  bool WaitForStop(Clock::time_point until) noexcept {
    if (StopRequested()) return true;
    pollfd p{stopFd_, POLLIN, 0};
    const int r = WaitFor(&p, 1, until);
    return (r > 0 && p.revents != 0) || StopRequested();
  }

  void EndRead(std::size_t count, DeviceError e) noexcept {
    read_.ended = true;
    read_.count = count;
    read_.error = e;
  }

  // Resets the wake eventfd: the WakeReader calls so far are answered.
  void TakeWake() noexcept {
    std::uint64_t count = 0;
    const ssize_t r = ::read(wakeFd_, &count, sizeof count);
    (void)r;
  }

  void EndWrite(DeviceError e) noexcept {
    write_.ended = true;
    write_.error = e;
  }

  const int fd_;
  const int stopFd_;
  const int wakeFd_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> gone_{false};

  // Set up by the owner before the workers run; read by them afterwards.
  Timeouts timeouts_{};
  std::uint32_t configuredBaud_ = 0;
  std::uint32_t frameBits_ = kFrameBitsOneStop + 1;
  SettingsRefusal refusal_;

  // TakeLineErrors, from any thread.
  std::mutex errorsLock_;
  bool errorsCounted_ = false;
  std::optional<LineCounters> errorsSeen_;  // none until a read worked

  // Reader thread only.
  RxBuffer rx_;
  ErrorMarks marks_;  // its count also read by TakeLineErrors
  ReadOp read_;

  // Writer thread only.
  WriteOp write_;
  std::size_t backlogBound_ = 0;  // the driver holds no more than this
  LineClock lineClock_;
};

}  // namespace

std::size_t ErrorMarks::Decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out) noexcept {
  constexpr std::uint8_t kMark = 0xFF;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = in[i];
    switch (state_) {
      case State::Data:
        if (b == kMark) {
          state_ = State::Escape;
        } else {
          out[count++] = b;
        }
        break;
      case State::Escape:
        if (b == kMark) {
          out[count++] = kMark;  // a data byte 0xFF, doubled
          state_ = State::Data;
        } else if (b == 0x00) {
          state_ = State::Marked;
        } else {
          // Not a mark: both are data.
          out[count++] = kMark;
          out[count++] = b;
          state_ = State::Data;
        }
        break;
      case State::Marked:
        marked_.fetch_add(1, std::memory_order_relaxed);  // the byte with the error
        state_ = State::Data;
        break;
    }
  }
  return count;
}

std::uint32_t ErrorMarks::TakeMarked() noexcept {
  return marked_.exchange(0, std::memory_order_relaxed);
}

bool OutputSent(int queued, std::optional<bool> transmitterEmpty,
                std::optional<LineClock::TimePoint> lineFree, LineClock::TimePoint now,
                std::chrono::nanoseconds grace) noexcept {
  if (queued > 0) return false;
  if (!transmitterEmpty || *transmitterEmpty) return true;
  return lineFree && now >= *lineFree + grace;
}

std::uint32_t LineErrorsBetween(const LineCounters& was, const LineCounters& now) noexcept {
  std::uint32_t errors = 0;
  if (now.parity != was.parity) errors |= kLineErrorParity;
  if (now.frame != was.frame) errors |= kLineErrorFrame;
  if (now.overrun != was.overrun || now.bufOverrun != was.bufOverrun) errors |= kLineErrorOverrun;
  if (now.brk != was.brk) errors |= kLineErrorBreak;
  return errors;
}

std::unique_ptr<SerialDevice> MakeSerialDevice(int fd, int stopFd, int wakeFd) {
  return std::make_unique<PosixSerialDevice>(fd, stopFd, wakeFd);
}

}  // namespace fw::platform::posix
