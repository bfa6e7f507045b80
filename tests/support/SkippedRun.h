// For a test program that ctest runs as one test rather than case by case:
// a run in which every case that ran skipped ends with kSkippedRun, which
// the test's SKIP_RETURN_CODE turns into "Skipped". Matching GoogleTest's
// "[  SKIPPED ]" in the output instead would also hide a run in which other
// cases passed or failed.
#pragma once

#include <gtest/gtest.h>

namespace fw::testing {

inline constexpr int kSkippedRun = 77;

// The exit code for RUN_ALL_TESTS' `result`: kSkippedRun when cases skipped
// and none passed or failed, `result` otherwise.
inline int ExitCodeCountingSkips(int result) {
  const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
  if (result == 0 && run.successful_test_count() == 0 && run.failed_test_count() == 0 &&
      run.skipped_test_count() > 0) {
    return kSkippedRun;
  }
  return result;
}

}  // namespace fw::testing
