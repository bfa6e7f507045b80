// The guard that reports a serial device gone when its driver stops
// blocking: empty reads that should have waited and came back at once.
#include "platform/EmptyReads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace fw::platform {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kForEver = milliseconds::max();
// A read that waits 110 ms.
constexpr milliseconds kPort{110};

TEST(EmptyReads, EndEarlyOnlyBeforeHalfTheirTimeOut) {
  struct Case {
    milliseconds total;
    int waitedMs;
    bool early;
  } const cases[] = {
      {milliseconds(0), 0, false},  // returns at once by design
      {kPort, 0, true},
      {kPort, 54, true},
      {kPort, 55, false},
      {kPort, 400, false},
      {kForEver, 5000, true},  // waits for a byte: never empty, and no overflow
      {milliseconds(5000), 2499, true},
      {milliseconds(5000), 2500, false},
      {kPort, -1, true},  // a clock that went back
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EmptyReadEndedEarly(c.total, milliseconds(c.waitedMs)), c.early)
        << c.total.count() << " ms after " << c.waitedMs << " ms";
  }
}

// Each letter a read on the port's time-outs: 'q' empty at once, 'w' empty
// after its whole time-out, 'b' a byte. The reads are accepted up to
// `refusedAt` (its index in the run), which is refused: the device is gone.
TEST(EmptyReads, QuickEmptiesInARowMeanTheDeviceIsGone) {
  static_assert(QuickEmptyReads::kLimit == 3, "the runs below count three");
  struct Case {
    const char* run;
    int refusedAt;  // -1: every read accepted
  } const cases[] = {
      {"qq", -1},     {"qqq", 2},
      {"wwwwww", -1}, {"qqwqq", -1},  // a read that waited starts the count again
      {"qqbqq", -1},                  // so does a byte
      {"qqwqqq", 5},
  };
  for (const Case& c : cases) {
    QuickEmptyReads guard;
    int refusedAt = -1;
    const std::string run = c.run;
    for (std::size_t i = 0; i < run.size() && refusedAt < 0; ++i) {
      if (run[i] == 'b') {
        guard.ByteCame();
      } else if (!guard.Accept(kPort, milliseconds(run[i] == 'q' ? 1 : 110))) {
        refusedAt = static_cast<int>(i);
      }
    }
    EXPECT_EQ(refusedAt, c.refusedAt) << c.run;
  }
}

}  // namespace
}  // namespace fw::platform
