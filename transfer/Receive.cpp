#include "transfer/Receive.h"

#include <algorithm>
#include <thread>

#include "serial/ComPort.h"

namespace fw::transfer::detail {

using std::chrono::milliseconds;

void ResponsivePause(FrontEnd& fe, milliseconds total) {
  const auto end = Clock::now() + total;
  for (;;) {
    fe.PumpEvents();
    const auto now = Clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, end - now));
  }
}

milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

namespace {

// What the receive loop has seen so far.
struct Progress {
  std::size_t received = 0;
  Clock::time_point start = Clock::now();
  Clock::time_point first = start;  // meaningful once a byte came
  Clock::time_point last = start;
};

// Takes n bytes from the port into the sink, sleeping while none is
// waiting, until all came, the user cancels, the line goes quiet for too
// long, or the device goes away. Until the first byte the status line counts
// down the seconds left.
Outcome ReceiveBytes(const TransferLimits& limits, FrontEnd& fe, serial::CComPort& port,
                     const ByteSink& sink, std::size_t n, Progress& rx) {
  const auto firstDeadline = Clock::now() + limits.firstByte;
  auto deadline = firstDeadline;
  auto nextEvents = Clock::now() + kSlice;
  std::optional<std::chrono::seconds> shownLeft;
  auto showCountdown = [&] {
    const auto left = std::chrono::ceil<std::chrono::seconds>(firstDeadline - Clock::now());
    const auto secs = std::max(left, std::chrono::seconds(0));
    if (shownLeft == secs) return;
    shownLeft = secs;
    fe.ShowStatus(status::WaitingForTransmitter(secs));
  };
  showCountdown();
  std::size_t& received = rx.received;
  while (received < n) {
    std::uint8_t byte = 0;
    if (port.GetByte(&byte)) {
      sink(byte);
      rx.last = Clock::now();
      if (++received == 1) {
        rx.first = rx.last;
        fe.ShowStatus(status::Plain(text::kStartTransmission));
      }
      fe.Progress(received);
      deadline = Clock::now() + limits.betweenBytes;
      if (Clock::now() >= nextEvents) {
        fe.PumpEvents();
        nextEvents = Clock::now() + kSlice;
      }
      continue;
    }
    // Nothing waiting: show what has come so far and sleep until the rest of
    // the image has come or the front end's next turn, whichever is first.
    // The reader hands over bytes some fifty times a second; taking them
    // once per turn shows the same progress with less than half the wake-ups.
    fe.Progress(received);
    for (;;) {
      if (Clock::now() >= nextEvents) {
        fe.PumpEvents();
        nextEvents = Clock::now() + kSlice;
      }
      if (fe.CancelRequested()) return Outcome::Cancelled;
      if (received == 0) showCountdown();
      const auto now = Clock::now();
      if (now >= deadline) {
        // Only a quiet line is a stall: the front end may have held this
        // thread up past the deadline while bytes kept coming.
        if (port.WaitForByte(milliseconds(0)) == serial::WaitResult::Ready) break;
        return received == 0 ? Outcome::NoFirstByte : Outcome::Stalled;
      }
      const auto slice = std::chrono::ceil<milliseconds>(
          std::max<Clock::duration>(std::min(nextEvents, deadline) - now, milliseconds(1)));
      const serial::WaitResult r = port.WaitForBytes(n - received, slice);
      if (r == serial::WaitResult::Gone) return Outcome::DeviceGone;
      if (r == serial::WaitResult::Closed) return Outcome::PortClosed;
      // Ready, or the slice is over: take whatever came meanwhile.
      if (r == serial::WaitResult::Ready ||
          port.WaitForByte(milliseconds(0)) == serial::WaitResult::Ready) {
        break;
      }
    }
  }
  return Outcome::Done;
}

// After the last expected byte the line must stay quiet: a transmitter that
// goes on sends another size than the one selected, and the bytes so far are
// not its image. Counts what else comes until the line is quiet again, and
// hands it to `sink` where there is one.
Outcome ListenForSurplus(const TransferLimits& limits, FrontEnd& fe, serial::CComPort& port,
                         std::size_t n, std::size_t& surplus, const ByteSink* sink) {
  auto quietUntil = Clock::now() + limits.quietPeriod;
  std::size_t shown = 0;
  for (;;) {
    std::uint8_t byte = 0;
    while (port.GetByte(&byte)) {
      ++surplus;
      if (sink != nullptr) (*sink)(byte);
      quietUntil = Clock::now() + limits.quietPeriod;
    }
    // A transmitter of another size may go on for many seconds: the user
    // sees that it does, not the words that stood while the image came.
    if (surplus != shown) {
      shown = surplus;
      fe.ShowStatus(status::CountingSurplus(n, surplus));
    }
    fe.PumpEvents();
    if (fe.CancelRequested()) return Outcome::Cancelled;
    const auto now = Clock::now();
    if (now >= quietUntil) break;
    const auto slice =
        std::chrono::ceil<milliseconds>(std::min<Clock::duration>(kSlice, quietUntil - now));
    const serial::WaitResult r = port.WaitForByte(slice);
    // Without a device nothing more can be heard, so nothing is known.
    if (r == serial::WaitResult::Gone) return Outcome::DeviceGone;
  }
  return surplus > 0 ? Outcome::Surplus : Outcome::Done;
}

// Only what the transmitter sends from now on belongs to this image:
// leftovers of an earlier stream, or noise from plugging the cable in, would
// shift every byte of the image. A port that cannot say it threw them away
// cannot promise that, and the transfer does not begin.
Outcome DiscardBefore(const TransferLimits& limits, serial::CComPort& port) {
  switch (port.DiscardInput(limits.discardWait)) {
    case serial::WaitResult::Ready:
      return Outcome::Done;
    case serial::WaitResult::Gone:
      return Outcome::DeviceGone;
    case serial::WaitResult::Closed:
      return Outcome::PortClosed;
    case serial::WaitResult::Timeout:
      break;
  }
  // The reader did not come round to it within its time: the device holds
  // it in a call that does not return, as one does that has gone away.
  return Outcome::DeviceGone;
}

}  // namespace

void Reception::Into(TransferResult& result) const {
  result.done = received;
  result.surplus = surplus;
  result.lineErrors = lineErrors;
  result.lineErrorsCounted = lineErrorsCounted;
  result.baud = baud;
  result.waited = waited;
  result.duration = duration;
}

Reception ReceiveImage(const TransferLimits& limits, FrontEnd& fe, serial::CComPort* port,
                       std::size_t n, const ByteSink& image, const ByteSink* surplus) {
  Reception r;
  Progress rx;
  r.pauseStart = Clock::now();
  if (port == nullptr) {
    r.end = Outcome::PortClosed;
  } else {
    r.baud = port->ActualBaud();
    fe.ProgressRange(n - 1);
    r.end = DiscardBefore(limits, *port);
    port->TakeLineErrors();
    if (r.end == Outcome::Done) r.end = ReceiveBytes(limits, fe, *port, image, n, rx);
    r.pauseStart = Clock::now();
    if (r.end == Outcome::Done) r.end = ListenForSurplus(limits, fe, *port, n, r.surplus, surplus);
    // A byte the line garbled, or lost, still counts as a byte: only the
    // device's error counters tell.
    const std::optional<std::uint32_t> errors = port->TakeLineErrors();
    r.lineErrors = errors.value_or(0);
    r.lineErrorsCounted = errors.has_value();
    if (r.end == Outcome::Done && r.lineErrors != 0) r.end = Outcome::LineErrors;
  }
  r.received = rx.received;
  if (rx.received > 0) {
    r.waited = std::chrono::duration_cast<milliseconds>(rx.first - rx.start);
    r.duration = std::chrono::duration_cast<milliseconds>(rx.last - rx.first);
  } else {
    r.waited = Since(rx.start);
  }
  return r;
}

void FinishPause(FrontEnd& fe, const TransferLimits& limits, Clock::time_point pauseStart) {
  const auto rest = limits.finalPause - (Clock::now() - pauseStart);
  ResponsivePause(fe, std::chrono::ceil<milliseconds>(std::max<Clock::duration>(rest, {})));
}

bool AdapterAccepted(const platform::ChipIds& adapter, bool acceptedBefore, TransmitterType type,
                     FrontEnd& fe) {
  if (acceptedBefore) return true;
  const AdapterVerdict verdict = JudgeAdapter(adapter, type);
  return !verdict.Unfit() ||
         fe.Ask(Question::UnfitAdapter, status::UnfitAdapterQuestion(verdict, type));
}

StatusText WithAdapterFault(StatusText s, const platform::ChipIds& adapter, TransmitterType type) {
  const std::string fault = status::AdapterFault(JudgeAdapter(adapter, type));
  if (!fault.empty()) s.detail += (s.detail.empty() ? "" : " ") + fault;
  return s;
}

}  // namespace fw::transfer::detail
