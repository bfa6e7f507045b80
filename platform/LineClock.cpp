/*
 * Keeps a single moment, when the line falls idle: Accepted pushes it back by a frame per byte,
 * and BytesAhead turns what remains into a byte count.
 */
#include "platform/LineClock.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace fw::platform {

void LineClock::Accepted(std::size_t bytes, TimePoint at) noexcept {
  if (frame_.count() <= 0 || bytes == 0) return;
  const TimePoint start = freeAt_ && *freeAt_ > at ? *freeAt_ : at;
  freeAt_ = start + frame_ * static_cast<std::int64_t>(bytes);
  // Capped from `at`, not from start, so backlog from earlier calls falls under the limit too.
  if (limit_ != 0) freeAt_ = std::min(*freeAt_, at + frame_ * static_cast<std::int64_t>(limit_));
}

std::optional<LineClock::TimePoint> LineClock::FreeAt() const noexcept {
  return freeAt_;
}

int LineClock::BytesAhead(TimePoint now) const noexcept {
  if (frame_.count() <= 0 || !freeAt_ || *freeAt_ <= now) return 0;
  const auto left = *freeAt_ - now;
  // Rounds up: with 1 ms frames, 2.5 ms left gives 3.
  const auto frames = (left + frame_ - std::chrono::nanoseconds(1)) / frame_;
  return frames > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                  : static_cast<int>(frames);
}

}  // namespace fw::platform
