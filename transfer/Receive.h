// The receiving half that a backup and a verify share: both take the
// transmitter's memory the same way, with the same limits and rules, and
// differ only in what they do with the bytes once they are all there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "transfer/Transfer.h"

namespace fw::serial {
class CComPort;
}

namespace fw::transfer::detail {

using Clock = std::chrono::steady_clock;

// How long a transfer may go without letting the window process events.
inline constexpr std::chrono::milliseconds kSlice{50};

// Keeps the front end alive for a while without letting input through.
void ResponsivePause(FrontEnd& fe, std::chrono::milliseconds total);
std::chrono::milliseconds Since(Clock::time_point t);

class TransferScope {
 public:
  explicit TransferScope(FrontEnd& fe) : m_fe(fe) { m_fe.BeginBusy(); }
  ~TransferScope() { m_fe.EndBusy(); }
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

 private:
  FrontEnd& m_fe;
};

// Where the received bytes go, one at a time.
using ByteSink = std::function<void(std::uint8_t)>;

// What came of taking one image from the line.
struct Reception {
  Outcome end = Outcome::Done;
  std::size_t received = 0;  // bytes of the image
  std::size_t surplus = 0;   // bytes after them
  std::uint32_t lineErrors = 0;
  bool lineErrorsCounted = false;
  std::optional<std::uint32_t> baud;
  std::chrono::milliseconds waited{};    // from the start until the first byte
  std::chrono::milliseconds duration{};  // from the first to the last byte
  // Where the final pause began: the surplus listening is its first part.
  Clock::time_point pauseStart = Clock::now();

  // Copies the counts and times into a transfer's result.
  void Into(TransferResult& result) const;
};

// Takes one image of `n` bytes into `image`, with the front end busy (the
// caller holds a TransferScope): throws away what came before, waits for
// the first byte and each next one within the limits, then listens for
// surplus bytes, which go to `surplus` where one is given, and looks at the
// device's line-error counters. `port` null: the port is closed.
Reception ReceiveImage(const TransferLimits& limits, FrontEnd& fe, serial::CComPort* port,
                       std::size_t n, const ByteSink& image, const ByteSink* surplus = nullptr);

// Writes the record of a transfer that ended with `result` on `port` (null:
// none was asked for) and gives the status to show: the result's, with a
// long form that says so where the record could not be written.
StatusText Recorded(const LogHook& hook, RecordKind kind, TransmitterType type,
                    const serial::CComPort* port, const TransferResult& result);

// The rest of the final pause that began at `pauseStart`.
void FinishPause(FrontEnd& fe, const TransferLimits& limits, Clock::time_point pauseStart);

// False when the adapter cannot carry the type's line and the user, asked,
// does not want to go on; true without a question otherwise.
bool AdapterAccepted(const platform::ChipIds& adapter, bool acceptedBefore, TransmitterType type,
                     FrontEnd& fe);
// `s` with what is known to go wrong with the adapter at the type's line
// added to its long form.
StatusText WithAdapterFault(StatusText s, const platform::ChipIds& adapter, TransmitterType type);

}  // namespace fw::transfer::detail
