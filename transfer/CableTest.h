// The cable test: with the cable's receive and send lines bridged at its
// end, every byte sent comes straight back. A pattern that holds every byte
// value goes out at the type's exact line settings; what comes back says
// whether cable and adapter carry bytes unchanged, and its timing says at
// which rate the adapter really runs, whatever its driver reports.
//
// The rate is taken from the echo alone: the pattern is handed to the device
// in one write, so the line runs without a gap, and the time from the first
// echoed byte to the last covers that many frames. A USB adapter's latency
// delays the first and the last alike, and the writer's pacing never shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "transfer/StatusTexts.h"
#include "transfer/Transfer.h"
#include "transfer/TransmitterTypes.h"

namespace fw::transfer {

// What the test found; the first fault that applies, in this order.
enum class CableVerdict {
  Passed,      // every byte back unchanged, no line error, the rate as set
  Declined,    // the user did not start it
  PortClosed,  // no device behind the port
  DeviceGone,  // the adapter went away
  Cancelled,   // Escape, the close box, Ctrl-C
  SendFailed,  // the device did not take the pattern
  NoEcho,      // nothing came back: cable, plug, or no bridge
  Missing,     // fewer bytes came back than went out
  Surplus,     // more came back: something else sends on the line
  Changed,     // bytes came back different
  LineErrors,  // the device counted parity, framing, overrun or break errors
  RateOff,     // the echo came at another rate than the one set
};

// The verdict's name, a word for logs and reports ("passed", "no-echo").
const char* ToString(CableVerdict verdict) noexcept;

struct CableTestLimits {
  // From the hand-over until the first byte must be back.
  std::chrono::milliseconds firstEcho{2'000};
  // A line quiet this long after a byte has nothing more to give.
  std::chrono::milliseconds quiet{1'000};
  // How long the reader may take to throw away what came before.
  std::chrono::milliseconds discardWait{1'000};
  // Seconds of line the pattern fills at the type's rate, at least: long
  // enough that an adapter's latency (tens of milliseconds) and the reader's
  // turns are lost in it.
  std::chrono::milliseconds line{2'500};
  // A measured rate this far from the one set, as a fraction of it, is a
  // fault. The measurement is good to about 1.5 % over 2.5 s; the silent
  // fallbacks adapters are known for are 10 % and more.
  double rateTolerance = 0.04;
};

struct CableTestRequest {
  TransmitterType type = kDefaultType;  // the line speed
  PortSource port;
  CableTestLimits limits{};
  LogHook record;  // where the test's record goes; none: nowhere
  // The chip behind the port, as the port list names it: a rate off,
  // changed bytes or line errors name what is known to go wrong with it.
  platform::ChipIds adapter{};
};

// What one test found, as plain values that a log can keep.
struct CableTestResult {
  CableVerdict verdict = CableVerdict::Declined;
  TransmitterType type = kDefaultType;
  std::uint32_t wantedBaud = 0;               // the type's speed, as the device was set
  std::optional<std::uint32_t> reportedBaud;  // what the device says it runs at
  std::optional<std::uint32_t> measuredBaud;  // from the echo's timing, where it came whole
  std::size_t sent = 0;                       // bytes of the pattern
  std::size_t received = 0;                   // bytes back, surplus included
  std::size_t changed = 0;                    // of the first `sent` back, how many differ
  std::optional<std::size_t> firstChanged;    // offset of the first that differs
  std::uint32_t lineErrors = 0;               // platform::kLineError* bits
  std::chrono::milliseconds firstEcho{};      // from the hand-over to the first byte back
  std::chrono::microseconds span{};           // from the first byte back to the last
  StatusText status;                          // what the user was shown at the end

  bool Passed() const { return verdict == CableVerdict::Passed; }
};

// Bits of one frame at the line settings every type uses: start, 8 data,
// even parity, 2 stop.
inline constexpr unsigned kCableFrameBits = 12;

// The pattern for `baud`: every byte value in each round of 256, in an
// order of its own per round, as many rounds as fill `line` at that rate.
std::vector<std::uint8_t> CablePattern(std::uint32_t baud, std::chrono::milliseconds line);

// The rate at which `bytes` frames followed each other when the first of
// them ended `span` before the last: (bytes - 1) frames in that time.
std::optional<std::uint32_t> RateFromEcho(std::size_t bytes, std::chrono::microseconds span);

// Runs the test on the port the request names, at the type's speed (the
// caller has opened it so): asks the user to bridge the cable, throws away
// what came before, sends the pattern, takes the echo and judges it.
CableTestResult RunCableTest(const CableTestRequest& request, FrontEnd& frontEnd);

}  // namespace fw::transfer
