// The line's own clock, which both serial back ends use to keep a writer
// from running ahead of the line where the driver cannot tell how far it is.
#include "platform/LineClock.h"

#include <gtest/gtest.h>

namespace fw::platform {
namespace {

using namespace std::chrono_literals;
using TimePoint = LineClock::TimePoint;

TEST(LineClock, CountsWhatTheLineHasStillToSendAtItsRate) {
  const TimePoint t0{std::chrono::seconds(100)};
  LineClock clock;
  clock.Accepted(10, t0);
  EXPECT_EQ(clock.FreeAt(), std::nullopt) << "no rate, no line time";
  EXPECT_EQ(clock.BytesAhead(t0), 0);
  clock.SetFrameTime(3ms);
  clock.Accepted(10, t0);        // on the line until t0 + 30 ms
  clock.Accepted(5, t0 + 10ms);  // behind them: 15 ms more
  EXPECT_EQ(clock.FreeAt(), std::optional<TimePoint>(t0 + 45ms));
  // A byte partly on the line still counts.
  EXPECT_EQ(clock.BytesAhead(t0 + 10ms), 12);
  EXPECT_EQ(clock.BytesAhead(t0 + 44ms), 1);
  EXPECT_EQ(clock.BytesAhead(t0 + 45ms), 0);
  clock.Accepted(1, t0 + 1s);  // on a quiet line a byte starts when it comes
  EXPECT_EQ(clock.FreeAt(), std::optional<TimePoint>(t0 + 1s + 3ms));
}

TEST(LineClock, NeverCountsMoreAheadThanTheDeviceCanHold) {
  const TimePoint t0{std::chrono::seconds(100)};
  LineClock clock;
  clock.SetFrameTime(3ms);
  clock.LimitAhead(4);
  clock.Accepted(4096, t0);  // a pty takes them at once: no line sends that fast
  EXPECT_EQ(clock.BytesAhead(t0), 4);
  EXPECT_EQ(clock.FreeAt(), std::optional<TimePoint>(t0 + 12ms));
  clock.Accepted(1, t0 + 3ms);
  EXPECT_EQ(clock.BytesAhead(t0 + 3ms), 4);
}

}  // namespace
}  // namespace fw::platform
