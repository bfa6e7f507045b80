// How a serial back end tells a driver that lost its device from a quiet
// line: a read meant to wait that comes back empty at once, again and again,
// comes from a driver that no longer blocks, and the reader would spin on
// it. Pure arithmetic on a read's time-out and the time it took; the Win32
// back end uses it, where a removed adapter can behave so.
#pragma once

#include <chrono>

namespace fw::platform {

// Whether a read that ended with nothing after `waited` ended well before
// its time-out `total` allowed (under half of it). Never for a read meant to
// return at once (a total of 0); always for one meant to wait for a byte
// (milliseconds::max()).
bool EmptyReadEndedEarly(std::chrono::milliseconds total,
                         std::chrono::milliseconds waited) noexcept;

// Counts empty reads that ended early, in a row.
class QuickEmptyReads {
 public:
  // So many in a row mean the device is gone; fewer happen when a driver
  // ends a read early now and then.
  static constexpr int kLimit = 3;

  // A read came back empty after `waited`: false when it is the kLimit-th in
  // a row that ended early. A read that waited its time starts the count
  // again.
  bool Accept(std::chrono::milliseconds total, std::chrono::milliseconds waited) noexcept;
  // A read brought a byte: the driver still blocks.
  void ByteCame() noexcept { inARow_ = 0; }

 private:
  int inARow_ = 0;
};

}  // namespace fw::platform
