// Backups and restores of random full images through the simulated
// transmitter, one after the other on the same window and port: every file
// and every byte the transmitter gets back must be identical to the image.
//
// Five round trips always run; the hundred run with FUNKWART_LONG_TESTS=1.
// FUNKWART_TEST_SEED=<n> repeats a run's images.
#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "support/AppHarness.h"
#include "support/TestKnobs.h"

namespace fw::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::BoxResult;

constexpr std::size_t kImageSize = 8194;  // MC18/MC20, all models

class RoundTrip : public AppHarness {
 protected:
  void RunRounds(int rounds) {
    Start();
    Select(IDC_TYPE, 1);
    const std::uint32_t runSeed = RunSeed();
    std::mt19937 seeds(runSeed);
    const fs::path files = dir_ / "files";
    const auto start = Clock::now();
    int passed = 0;
    for (int i = 0; i < rounds && !HasFailure(); ++i) {
      const auto seed = static_cast<std::uint32_t>(seeds());
      SCOPED_TRACE("round " + std::to_string(i) + ", FUNKWART_TEST_SEED=" +
                   std::to_string(runSeed) + ", image seed " + std::to_string(seed));
      const sim::Bytes image = sim::GenerateImage(kImageSize, seed);
      const fs::path file = files / ("Modell" + std::to_string(i) + ".m18");

      // The fake window keeps a log of every call; a hundred rounds would
      // grow it to millions of entries.
      windows_.ClearLog();

      // Backup: the transmitter starts once the user has confirmed.
      Wnd().ListSetCurSel(IDC_SCOPE, 1);
      windows_.QueueSaveAnswer(file.string());
      windows_.QueueBoxAnswer(BoxResult::Ok);
      windows_.QueueBoxAnswer(BoxResult::Ok);
      bool started = false;
      windows_.OnProcessEvents([&](platform::FakeWindow&) {
        if (!started) started = sim1_->StartSend(image);
      });
      ClickTransfer(IDC_RECEIVE, kImageSize);
      windows_.OnProcessEvents(nullptr);
      ASSERT_TRUE(sim1_->WaitSendDone(5s));
      EXPECT_EQ(Status(), "Daten gespeichert.");
      const bool stored = ReadAll(file) == image;
      EXPECT_TRUE(stored) << "the backup file differs from what the transmitter sent";

      // Restore of that file.
      sim1_->ClearReceived();
      windows_.QueueOpenAnswer(file.string());
      windows_.QueueBoxAnswer(BoxResult::Ok);
      windows_.QueueBoxAnswer(BoxResult::Cancel);  // no check of the restore
      ClickTransfer(IDC_SEND, kImageSize);
      EXPECT_EQ(Status(), "Übertragung beendet.");
      const bool arrived = sim1_->WaitReceived(kImageSize, 5s);
      const bool restored = arrived && sim1_->TakeReceived() == image;
      EXPECT_TRUE(restored) << "the transmitter got other bytes than the file's";

      if (stored && restored && !HasFailure()) ++passed;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    EXPECT_EQ(passed, rounds);
    // Nothing partial or temporary beside the backups, and nothing left
    // over or doubled in the receive queue.
    EXPECT_EQ(FilesIn(files).size(), static_cast<std::size_t>(passed));
    std::uint8_t extra = 0;
    EXPECT_FALSE(dlg_->Port()->GetByte(&extra)) << "a byte beyond the images was received";
    EXPECT_EQ(dlg_->Port()->BytesFailed(), 0u);
    std::cout << "[ figures  ] " << passed << " of " << rounds << " round trips of " << kImageSize
              << " bytes byte-identical both ways in " << seconds
              << " s (FUNKWART_TEST_SEED=" << runSeed << ")\n";
    RecordProperty("round_trips_passed", passed);
  }
};

TEST_F(RoundTrip, FiveFullImagesComeBackByteIdentical) {
  RunRounds(5);
}

TEST_F(RoundTrip, HundredFullImagesComeBackByteIdentical) {
  if (!LongTestsWanted()) GTEST_SKIP() << "long test: set FUNKWART_LONG_TESTS=1";
  RunRounds(100);
}

}  // namespace
}  // namespace fw::testing
