// Test main for programs that ctest runs as one test; see SkippedRun.h.
#include <gtest/gtest.h>

#include "support/SkippedRun.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return fw::testing::ExitCodeCountingSkips(RUN_ALL_TESTS());
}
