#include "transfer/CableTest.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "serial/ComPort.h"
#include "transfer/Receive.h"
#include "transfer/TransferLog.h"

namespace fw::transfer {

using namespace detail;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kRound = 256;

// The time `bytes` frames take on the line at `baud`.
Clock::duration LineTime(std::size_t bytes, std::uint32_t baud) {
  const auto us =
      std::uint64_t{bytes} * kCableFrameBits * 1'000'000 / std::max<std::uint32_t>(baud, 1);
  return microseconds(static_cast<microseconds::rep>(us));
}

StatusText CableStatus(const CableTestResult& r) {
  switch (r.verdict) {
    case CableVerdict::Passed:
      return status::CablePassed(r.measuredBaud.value_or(0), r.wantedBaud, r.sent);
    case CableVerdict::Declined:
    case CableVerdict::Cancelled:
      return status::Plain(text::kCableCancelled);
    case CableVerdict::PortClosed:
      return status::Plain(text::kCableClosed);
    case CableVerdict::DeviceGone:
      return status::Plain(text::kCableGone);
    case CableVerdict::SendFailed:
      return status::Plain(text::kCableSendFailed);
    case CableVerdict::NoEcho:
      return status::CableNoEcho();
    case CableVerdict::Missing:
      return status::CableMissing(r.received, r.sent);
    case CableVerdict::Surplus:
      return status::CableSurplus(r.received - r.sent, r.sent);
    case CableVerdict::Changed:
      return status::CableChanged(r.changed, r.sent, r.firstChanged.value_or(0));
    case CableVerdict::LineErrors:
      return status::CableLineErrors(r.lineErrors, r.sent);
    case CableVerdict::RateOff:
      return status::CableRateOff(r.measuredBaud.value_or(0), r.wantedBaud, r.reportedBaud);
  }
  return status::Plain(text::kCableCancelled);
}

// When the echo's first and last byte of the pattern came.
struct EchoTimes {
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> last;  // the pattern's last, not a surplus byte
};

// Sends the pattern in one write and takes what comes back into `echo`
// until the line has been quiet for the limit. Each byte's time is taken
// when the wait for it ends: the port wakes its waiter when the count
// waited for is reached, so the first and the last byte are timed within
// the reader's turn, whatever the front end does meanwhile.
CableVerdict Exchange(const CableTestLimits& limits, FrontEnd& fe, serial::CComPort& port,
                      std::uint32_t baud, const std::vector<std::uint8_t>& pattern,
                      std::vector<std::uint8_t>& echo, EchoTimes& times,
                      Clock::time_point& handed) {
  switch (port.DiscardInput(limits.discardWait)) {
    case serial::WaitResult::Ready:
      break;
    case serial::WaitResult::Closed:
      return CableVerdict::PortClosed;
    case serial::WaitResult::Gone:
    case serial::WaitResult::Timeout:
      // A reader that cannot come round to it is held in a device call
      // that does not return, as one is whose device has gone.
      return CableVerdict::DeviceGone;
  }
  port.TakeLineErrors();
  const std::size_t n = pattern.size();
  port.PutBlock(pattern);
  handed = Clock::now();
  // A line that never goes quiet (noise, a sender on it) is cut off once
  // the pattern would have come back at a quarter of its rate.
  const auto cap = handed + limits.firstEcho + 4 * LineTime(n, baud);
  auto deadline = std::min(handed + limits.firstEcho, cap);
  auto nextEvents = handed + kSlice;
  for (;;) {
    auto now = Clock::now();
    if (now >= nextEvents) {
      fe.PumpEvents();
      nextEvents = Clock::now() + kSlice;
    }
    if (fe.CancelRequested()) {
      port.DiscardOutput();
      return CableVerdict::Cancelled;
    }
    now = Clock::now();
    if (now >= deadline) break;
    // The queue is emptied after each wait, so it holds only what came since.
    const std::size_t want = echo.empty() || echo.size() >= n ? 1 : n - echo.size();
    const auto slice = std::chrono::ceil<milliseconds>(
        std::max<Clock::duration>(std::min(nextEvents, deadline) - now, milliseconds(1)));
    const serial::WaitResult r = port.WaitForBytes(want, slice);
    const auto at = Clock::now();
    if (r == serial::WaitResult::Gone) return CableVerdict::DeviceGone;
    if (r == serial::WaitResult::Closed) return CableVerdict::PortClosed;
    const std::size_t before = echo.size();
    std::uint8_t byte = 0;
    while (port.GetByte(&byte)) echo.push_back(byte);
    if (echo.size() == before) continue;
    if (before == 0) times.first = at;
    if (before < n && echo.size() >= n) times.last = at;
    deadline = std::min(at + limits.quiet, cap);
    fe.Progress(std::min(echo.size(), n));
  }
  return CableVerdict::Passed;  // judged by the caller from what came
}

}  // namespace

const char* ToString(CableVerdict verdict) noexcept {
  switch (verdict) {
    case CableVerdict::Passed:
      return "passed";
    case CableVerdict::Declined:
      return "declined";
    case CableVerdict::PortClosed:
      return "port-closed";
    case CableVerdict::DeviceGone:
      return "device-gone";
    case CableVerdict::Cancelled:
      return "cancelled";
    case CableVerdict::SendFailed:
      return "send-failed";
    case CableVerdict::NoEcho:
      return "no-echo";
    case CableVerdict::Missing:
      return "missing";
    case CableVerdict::Surplus:
      return "surplus";
    case CableVerdict::Changed:
      return "changed";
    case CableVerdict::LineErrors:
      return "line-errors";
    case CableVerdict::RateOff:
      return "rate-off";
  }
  return "unknown";
}

std::vector<std::uint8_t> CablePattern(std::uint32_t baud, milliseconds line) {
  const std::uint64_t frames =
      (std::uint64_t{baud} *
           static_cast<std::uint64_t>(std::max<milliseconds::rep>(line.count(), 0)) +
       kCableFrameBits * 1000 - 1) /
      (kCableFrameBits * 1000);
  const std::size_t rounds =
      std::max<std::size_t>(1, static_cast<std::size_t>((frames + kRound - 1) / kRound));
  std::vector<std::uint8_t> pattern;
  pattern.reserve(rounds * kRound);
  for (std::size_t r = 0; r < rounds; ++r) {
    // An odd factor makes each round a permutation of all 256 values; the
    // offset gives each round an order of its own, so that a byte that
    // comes back as its neighbour of the round before is still seen.
    for (std::size_t v = 0; v < kRound; ++v) {
      pattern.push_back(static_cast<std::uint8_t>((v * 167 + r * 89) & 0xFF));
    }
  }
  return pattern;
}

std::optional<std::uint32_t> RateFromEcho(std::size_t bytes, microseconds span) {
  if (bytes < 2) return std::nullopt;
  // All at once is no line at all: an immeasurably high rate.
  const double seconds = static_cast<double>(std::max<microseconds::rep>(span.count(), 1)) / 1e6;
  const double rate = static_cast<double>(bytes - 1) * kCableFrameBits / seconds;
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::lround(std::min(rate, kMax)));
}

CableTestResult RunCableTest(const CableTestRequest& req, FrontEnd& fe) {
  CableTestResult result;
  result.type = req.type;
  result.wantedBaud = LineSpeed(req.type);
  const std::vector<std::uint8_t> pattern = CablePattern(result.wantedBaud, req.limits.line);
  result.sent = pattern.size();
  serial::CComPort* port = nullptr;
  auto finish = [&](CableVerdict verdict) {
    result.verdict = verdict;
    result.status = CableStatus(result);
    // What the line did to the bytes, or their rate, may be the chip's doing.
    if (verdict == CableVerdict::RateOff || verdict == CableVerdict::Changed ||
        verdict == CableVerdict::LineErrors) {
      result.status = detail::WithAdapterFault(std::move(result.status), req.adapter, req.type);
    }
    // A test the user did not want leaves the status line as it was.
    if (verdict == CableVerdict::Declined) return result;
    if (req.record.log != nullptr) {
      CableTestRecord r;
      if (req.record.port) r.port = req.record.port(req.type);
      if (port != nullptr && port->IsOpen()) {
        r.device = port->DevicePath();
        r.baud = result.reportedBaud;
      }
      r.sent = result.sent;
      r.received = std::min(result.received, result.sent) - result.changed;
      r.duration = std::chrono::duration_cast<std::chrono::milliseconds>(result.span);
      r.lineErrors = result.lineErrors;
      r.passed = result.Passed();
      r.status = result.status.text;
      r.detail = result.status.detail;
      if (const platform::FileError e = req.record.log->AppendCableTest(r);
          e != platform::FileError::None) {
        result.status =
            status::WithoutRecord(result.status, platform::Utf8FromPath(req.record.log->File()), e);
      }
    }
    fe.ShowStatus(result.status);
    return result;
  };

  if (!fe.Ask(Question::CableBridged, text::kConfirmCableTest)) {
    return finish(CableVerdict::Declined);
  }
  port = req.port ? req.port() : nullptr;
  if (port == nullptr || !port->IsOpen()) return finish(CableVerdict::PortClosed);
  result.reportedBaud = port->ActualBaud();

  std::vector<std::uint8_t> echo;
  echo.reserve(pattern.size() + kRound);
  EchoTimes times;
  Clock::time_point handed = Clock::now();
  const std::uint64_t failedBefore = port->BytesFailed();
  CableVerdict end = CableVerdict::Passed;
  {
    TransferScope busy(fe);
    fe.ShowStatus(status::Plain(text::kCableTestRunning));
    fe.ProgressRange(pattern.size());
    end = Exchange(req.limits, fe, *port, result.wantedBaud, pattern, echo, times, handed);
    fe.Progress(0);
  }
  result.received = echo.size();
  if (times.first) {
    result.firstEcho = std::chrono::duration_cast<milliseconds>(*times.first - handed);
  }
  if (times.first && times.last) {
    result.span = std::chrono::duration_cast<microseconds>(*times.last - *times.first);
    result.measuredBaud = RateFromEcho(pattern.size(), result.span);
  }
  result.lineErrors = port->TakeLineErrors().value_or(0);
  if (end != CableVerdict::Passed) return finish(end);

  const std::size_t compared = std::min(echo.size(), pattern.size());
  for (std::size_t i = 0; i < compared; ++i) {
    if (echo[i] == pattern[i]) continue;
    if (!result.firstChanged) result.firstChanged = i;
    ++result.changed;
  }
  if (echo.empty()) {
    // A device that refused the bytes could not have had them back.
    return finish(port->BytesFailed() > failedBefore ? CableVerdict::SendFailed
                                                     : CableVerdict::NoEcho);
  }
  if (echo.size() < pattern.size()) return finish(CableVerdict::Missing);
  if (echo.size() > pattern.size()) return finish(CableVerdict::Surplus);
  if (result.changed > 0) return finish(CableVerdict::Changed);
  if (result.lineErrors != 0) return finish(CableVerdict::LineErrors);
  const double off = std::abs(static_cast<double>(result.measuredBaud.value_or(0)) -
                              static_cast<double>(result.wantedBaud));
  if (off > req.limits.rateTolerance * result.wantedBaud) return finish(CableVerdict::RateOff);
  return finish(CableVerdict::Passed);
}

}  // namespace fw::transfer
