// POSIX (Linux) back end of the serial-device seam.
//
// One opened tty, used non-blocking. Read and Write wait with ppoll() on the
// device and on a stop eventfd (Read also on a wake eventfd) and do their
// work on the calling thread when the device is ready, so nothing runs in
// the background and a call that has returned never touches its buffer
// again. The caller's time-out is the only one: the driver's VMIN/VTIME stay
// 0. Nothing wakes on a tick: a quiet Read sleeps in ppoll() until a byte,
// a stop, a wake or its time-out, and line errors are the driver's
// counters, read when TakeLineErrors asks.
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
#include <mutex>
#include <utility>

#include "platform/linux/PosixShared.h"
#include "platform/linux/TtyIoctl.h"

namespace fw::platform::posix {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A deadline that never comes: a time-out too long to be meant (a caller
// that waits for a byte passes milliseconds::max()).
constexpr Clock::time_point kNever = Clock::time_point::max();
// Longer than this counts as "never" (about 30 years), which keeps the
// arithmetic below far from overflow.
constexpr std::uint64_t kForeverMs = 1'000'000'000'000ULL;

// What one read() of a tty can bring at most: the line discipline holds no
// more than this for its reader.
constexpr std::size_t kReadMax = 4096;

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

  DeviceError PurgeOutput() override {
    if (IsGone()) return DeviceError::Gone;
    if (int e = TtyFlushOutput(fd_); e != 0) return DeviceFailure(e);
    return DeviceError::None;
  }

  // --- reader ---

  DeviceError PurgeInput() override {
    rx_.Clear();
    marks_.Reset();
    if (IsGone()) return DeviceError::Gone;
    if (int e = TtyFlushInput(fd_); e != 0) return DeviceFailure(e);
    return DeviceError::None;
  }

  IoResult Read(std::uint8_t* buffer, std::size_t capacity, milliseconds timeout) override {
    if (buffer == nullptr || capacity == 0) return Failed(0, DeviceError::Other);
    if (StopRequested()) return {0, IoEnd::Stopped, DeviceError::None};
    if (IsGone()) return Failed(0, DeviceError::Gone);

    // What the read before brought beyond its caller's room comes first. It
    // is the caller's now, so from here on the call only looks for more and
    // ends with Done whatever else it finds.
    std::size_t got = rx_.TakeInto(buffer, capacity);
    const auto until = got > 0 ? Clock::now() : After(Clock::now(), timeout);
    for (;;) {
      if (got == 0 && IsGone()) return Failed(0, DeviceError::Gone);
      const bool room = got < capacity;
      // POLLHUP and POLLERR are reported whatever is asked for, so a hang-up
      // ends the wait even when there is no room to read into.
      pollfd fds[3] = {{stopFd_, POLLIN, 0},
                       {wakeFd_, POLLIN, 0},
                       {fd_, static_cast<short>(room ? POLLIN : 0), 0}};
      if (WaitFor(fds, 3, until) < 0) {
        if (got > 0) return Done(got);
        return Failed(0, DeviceError::Other);
      }
      if (fds[0].revents != 0 || StopRequested()) {
        if (got > 0) return Done(got);
        return {0, IoEnd::Stopped, DeviceError::None};
      }
      ReadOutcome outcome = ReadOutcome::Nothing;
      if (room && fds[2].revents != 0) {
        outcome = ReadIfReady(buffer + got, capacity - got, fds[2].revents, got);
      }
      // A wake asked for before the bytes came is used up by them all the
      // same: it was meant to end this wait, and the bytes end it.
      const bool woken = fds[1].revents != 0;
      if (woken) TakeWake();
      if (got > 0) return Done(got);
      switch (outcome) {
        case ReadOutcome::Gone:
          return Failed(0, DeviceError::Gone);
        case ReadOutcome::Error:
          return Failed(0, DeviceError::Other);
        case ReadOutcome::Bytes:
        case ReadOutcome::Nothing:
          break;
      }
      if (woken) return {0, IoEnd::Woken, DeviceError::None};
      if (Clock::now() >= until) return {0, IoEnd::Timeout, DeviceError::None};
    }
  }

  // --- writer ---

  IoResult Write(const std::uint8_t* data, std::size_t n, milliseconds timeout) override {
    if (StopRequested()) return {0, IoEnd::Stopped, DeviceError::None};
    if (IsGone()) return Failed(0, DeviceError::Gone);
    if (n == 0) return Done(0);
    if (data == nullptr) return Failed(0, DeviceError::Other);

    const auto until = After(Clock::now(), timeout);
    std::size_t done = 0;
    // The device found full by the last attempt, and whether the writer has
    // slept once before looking for room again.
    bool refused = false;
    bool waited = false;
    for (;;) {
      if (IsGone()) return Failed(done, DeviceError::Gone);
      const auto now = Clock::now();

      // The line still has a few bytes to send: sleep until about half of
      // them have gone, then write again, instead of looking every byte.
      if (const int ahead = Ahead(now); ahead >= kMaxBacklog) {
        if (now >= until) return {done, IoEnd::Timeout, DeviceError::None};
        const auto wake = now + FrameTime() * (ahead - kRefillBacklog);
        // A hang-up is reported whatever is asked for, and ends the write.
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd_, 0, 0}};
        if (WaitFor(fds, 2, std::min(until, wake)) < 0) return Failed(done, DeviceError::Other);
        if (fds[0].revents != 0 || StopRequested()) {
          return {done, IoEnd::Stopped, DeviceError::None};
        }
        if ((fds[1].revents & kBroken) != 0) MarkGone();
        refused = false;
        continue;
      }
      if (!refused) {
        if (const DeviceError e = WriteSome(data, n, done); e != DeviceError::None) {
          return Failed(done, e);
        }
        if (done == n) return Done(n);
        refused = true;
      }
      if (now >= until) return {done, IoEnd::Timeout, DeviceError::None};
      // The device took nothing although its driver reports room (a
      // pseudo-terminal reports none, whatever it holds): its transmit
      // buffer is full, and room comes back at the line's rate, a byte at a
      // time. Looking again only after a few bytes' time wakes the writer
      // once per few bytes instead of for every byte; half of the time left
      // keeps the write inside its time-out.
      if (!waited) {
        waited = true;
        const auto wake = std::min(now + FrameTime() * kRefillBacklog, now + (until - now) / 2);
        if (WaitForStop(wake)) return {done, IoEnd::Stopped, DeviceError::None};
        refused = false;
        continue;
      }
      pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd_, POLLOUT, 0}};
      if (WaitFor(fds, 2, until) < 0) return Failed(done, DeviceError::Other);
      if (fds[0].revents != 0 || StopRequested()) {
        return {done, IoEnd::Stopped, DeviceError::None};
      }
      if ((fds[1].revents & POLLOUT) != 0) {
        refused = false;
      } else if ((fds[1].revents & kBroken) != 0) {
        MarkGone();
      }
    }
  }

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
  // the line, where a purge cannot reach the bytes any more. The driver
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
  // Data bytes the last read() brought beyond its caller's room: one at
  // most (a 0xFF held back from the read before comes out beside a whole
  // read), more only where a caller gives less room than it gave before.
  struct RxBuffer {
    std::array<std::uint8_t, kReadMax + 1> bytes{};
    std::size_t next = 0;
    std::size_t count = 0;
    std::size_t TakeInto(std::uint8_t* out, std::size_t room) noexcept {
      const std::size_t n = std::min(room, count - next);
      std::copy_n(bytes.data() + next, n, out);
      next += n;
      return n;
    }
    void Clear() noexcept { next = count = 0; }
  };

  enum class ReadOutcome { Bytes, Nothing, Gone, Error };

  static IoResult Done(std::size_t n) noexcept { return {n, IoEnd::Done, DeviceError::None}; }
  static IoResult Failed(std::size_t n, DeviceError e) noexcept { return {n, IoEnd::Failed, e}; }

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

  // Reads what is waiting into out[0, room) if poll() reported the device
  // readable (revents), adding the data bytes to `got`. Never reads
  // otherwise: with VMIN=0 an empty read returns 0 as a hung-up device does.
  // One read() takes all that waits, up to the room: at line speed a reader
  // that paused finds several bytes, which would otherwise cost two system
  // calls each. Only called with nothing held in rx_.
  ReadOutcome ReadIfReady(std::uint8_t* out, std::size_t room, short revents,
                          std::size_t& got) noexcept {
    if ((revents & POLLIN) == 0) {
      if ((revents & kBroken) != 0) {
        MarkGone();
        return ReadOutcome::Gone;
      }
      return ReadOutcome::Nothing;
    }
    ssize_t n = 0;
    do {
      n = ::read(fd_, raw_.data(), std::min(room, raw_.size()));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      rx_.next = 0;
      rx_.count = marks_.Decode(raw_.data(), static_cast<std::size_t>(n), rx_.bytes.data());
      // Only marks, or a mark's first part: no data yet, and no hang-up.
      if (rx_.count == 0) return ReadOutcome::Nothing;
      got += rx_.TakeInto(out, room);
      return ReadOutcome::Bytes;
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

  // Resets the wake eventfd: the WakeReader calls so far are answered.
  void TakeWake() noexcept {
    std::uint64_t count = 0;
    const ssize_t r = ::read(wakeFd_, &count, sizeof count);
    (void)r;
  }

  const int fd_;
  const int stopFd_;
  const int wakeFd_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> gone_{false};

  // Set up by the owner before the workers run; read by them afterwards.
  std::uint32_t configuredBaud_ = 0;
  std::uint32_t frameBits_ = kFrameBitsOneStop + 1;
  SettingsRefusal refusal_;

  // TakeLineErrors, from any thread.
  std::mutex errorsLock_;
  bool errorsCounted_ = false;
  std::optional<LineCounters> errorsSeen_;  // none until a read worked

  // Reader thread only.
  std::array<std::uint8_t, kReadMax> raw_{};  // one read() as it came
  RxBuffer rx_;
  ErrorMarks marks_;  // its count also read by TakeLineErrors

  // Writer thread only.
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
