// A progress bar as the window seam defines it, apart from any toolkit: the
// classic range and position the caller set, and when a new position is
// worth drawing. A transfer sets the position for every byte, hundreds of
// times a second, while the bar is a few hundred pixels wide and the
// screen shows some 60 frames a second: a position is drawn only when the
// filled length changes by as much as the bar draws anew for, and a step
// forward at most once a frame. A step back, an empty and a full bar, and
// the first position after a new range are drawn at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace fw::platform {

class ProgressState {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Draw {
    Nothing,     // no change a person could see
    Now,         // draw the bar now
    AtFrameEnd,  // draw it once FrameLeft() has passed
  };

  // Stores the range and clamps the position into it. The caller draws the
  // bar at once, then calls StartRun().
  void SetRange(int low, int high);
  // After a new range is drawn: its first step forward shows at once.
  void StartRun() { m_shownAt.reset(); }
  // Stores the position, clamped; whether and when to draw it.
  Draw SetPos(int pos, Clock::time_point now);

  // The bar was just handed the stored position: its contents' width in
  // pixels, the smallest change of the filled length it draws anew for, and
  // the frame time of the screen it is shown on.
  void Drawn(int width, int step, std::chrono::nanoseconds frame, Clock::time_point now);

  // A position waits for the end of the current frame.
  bool Pending() const { return m_pending; }
  // How long until the bar may be drawn again; 0 when it may now.
  std::chrono::nanoseconds FrameLeft(Clock::time_point now) const;

  int Low() const { return m_low; }
  int High() const { return m_high; }
  int Pos() const { return m_pos; }
  // A range 0..0 (or any high <= low) is an empty bar, never a busy one.
  bool EmptyRange() const { return m_high <= m_low; }
  // Pixels of the bar the stored position fills, at its last known width.
  int FilledPixels() const;

 private:
  int m_low = 0;
  int m_high = 100;
  int m_pos = 0;
  int m_drawn = -1;  // filled pixels last drawn; -1: not yet
  int m_width = 1;
  int m_step = 1;
  std::chrono::nanoseconds m_frame{16'666'667};
  bool m_pending = false;
  std::optional<Clock::time_point> m_shownAt;
};

// Of several bars by id (a map to ProgressState), draws through `show(id)`
// every one whose waiting position is due at `now`; how long until the
// next still waiting one is due, or nothing when none waits.
template <class Bars, class Show>
std::optional<std::chrono::nanoseconds> DrawDueProgress(Bars& bars,
                                                        ProgressState::Clock::time_point now,
                                                        Show show) {
  std::optional<std::chrono::nanoseconds> next;
  for (auto& [id, p] : bars) {
    if (!p.Pending()) continue;
    const std::chrono::nanoseconds wait = p.FrameLeft(now);
    if (wait.count() > 0) {
      next = next ? std::min(*next, wait) : wait;
    } else {
      show(id);
    }
  }
  return next;
}

}  // namespace fw::platform
