// The line's own clock: when a serial line has sent what its device
// accepted, at the line's rate. A device's driver tells how much it still
// queues, but not what its UART's FIFO or a USB adapter's own buffer holds,
// and a pseudo-terminal tells nothing at all; the clock fills that gap.
// Contract
// - Pure arithmetic on the times it is given; no clock is read, no thread
//   of its own. One owner (a device's writer) calls it.
// - Each accepted byte takes one frame, and none leaves before it was accepted.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace fw::platform {

class LineClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  void SetFrameTime(std::chrono::nanoseconds frame) noexcept { frame_ = frame; }
  std::chrono::nanoseconds FrameTime() const noexcept { return frame_; }
  // A device holds no more than this beyond what its driver reports (a
  // UART's FIFO); what it takes faster than that is not on a line at all
  // (a pseudo-terminal), so the clock never counts more bytes ahead. 0: no limit.
  void LimitAhead(std::size_t bytes) noexcept { limit_ = bytes; }
  void Accepted(std::size_t bytes, TimePoint at) noexcept;
  // The latest moment the last accepted byte can still be on the line;
  // nothing before the first byte, or without a rate.
  std::optional<TimePoint> FreeAt() const noexcept;
  // How many of the accepted bytes the line has not sent yet at `now`, a
  // byte partly sent counting whole; 0 without a rate.
  int BytesAhead(TimePoint now) const noexcept;

 private:
  std::chrono::nanoseconds frame_{0};
  std::size_t limit_ = 0;
  std::optional<TimePoint> freeAt_;
};

}  // namespace fw::platform
