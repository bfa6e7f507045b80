/*
 * Decides in filled pixels, not positions, whether a bar needs drawing. SetPos compares the new
 * length with the one Drawn last recorded, so Drawn has to follow a drawing or later answers rest
 * on a stale length, width and time.
 */
#include "platform/ProgressState.h"

#include <algorithm>

namespace fw::platform {

void ProgressState::SetRange(int low, int high) {
  m_low = low;
  m_high = high;
  m_pos = EmptyRange() ? low : std::clamp(m_pos, low, high);
}

ProgressState::Draw ProgressState::SetPos(int pos, Clock::time_point now) {
  m_pos = EmptyRange() ? m_low : std::clamp(pos, m_low, m_high);
  const int filled = FilledPixels();
  if (filled == m_drawn) {
    // Back at the drawn length, an earlier waiting position has nothing left to show.
    m_pending = false;
    return Draw::Nothing;
  }
  // A full bar does not count as a step forward, so neither m_step nor the frame time holds it
  // back.
  const bool stepForward = m_drawn >= 0 && filled > m_drawn && filled < m_width;
  if (stepForward && filled - m_drawn < m_step) {
    m_pending = false;
    return Draw::Nothing;
  }
  if (stepForward && FrameLeft(now).count() > 0) {
    m_pending = true;
    return Draw::AtFrameEnd;
  }
  return Draw::Now;
}

void ProgressState::Drawn(int width, int step, std::chrono::nanoseconds frame,
                          Clock::time_point now) {
  m_width = std::max(1, width);
  m_step = std::max(1, step);
  m_frame = frame;
  m_drawn = FilledPixels();
  m_pending = false;
  m_shownAt = now;
}

std::chrono::nanoseconds ProgressState::FrameLeft(Clock::time_point now) const {
  if (!m_shownAt) return std::chrono::nanoseconds(0);
  const auto since = now - *m_shownAt;
  return std::max<std::chrono::nanoseconds>(m_frame - since, std::chrono::nanoseconds(0));
}

int ProgressState::FilledPixels() const {
  if (EmptyRange()) return 0;
  // Multiplies before dividing, in long long against overflow: 200 pixels at 1 of 3 give 66.
  return static_cast<int>(static_cast<long long>(m_width) * (m_pos - m_low) / (m_high - m_low));
}

}  // namespace fw::platform
