// Test main for widget tests: one QApplication for the whole run.
// FW_ONE_CTEST_ENTRY: the program runs as one ctest entry, which is skipped
// when every case skipped (see SkippedRun.h).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "support/SkippedRun.h"

int main(int argc, char** argv) {
  // Never fall back to a display: these machines have none.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
#ifdef FW_ONE_CTEST_ENTRY
  return fw::testing::ExitCodeCountingSkips(result);
#else
  return result;
#endif
}
