// A complete backup whose place fails it at the save: the bytes the
// transmitter sent are not thrown away; the window says why and offers the
// save dialog again, and only a cancel there ends the backup unsaved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/AppHarness.h"

namespace fw::testing {
namespace {

using platform::BoxResult;
using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int kMc22 = 2;

class SaveFailure : public AppHarness {
 protected:
  // A backup of MC22 into `target`, whose folder goes while the bytes come,
  // so that the save after the last byte fails; then `second` is given to
  // the save dialog that comes again (nothing: cancelled).
  void RunBackup(const fs::path& target, const std::optional<fs::path>& second,
                 const sim::Bytes& image) {
    Select(IDC_TYPE, kMc22);
    windows_.QueueSaveAnswer(target.string());
    windows_.QueueSaveAnswer(second ? std::optional(second->string()) : std::nullopt);
    sim::Simulator* sim = sim1_.get();
    bool started = false;
    bool removed = false;
    windows_.OnProcessEvents([&, sim](platform::FakeWindow& w) {
      if (!started) started = sim->StartSend(image);
      if (!removed && w.InTransfer() && w.Progress(IDC_PROGRESS).pos > 0) {
        removed = true;
        fs::remove_all(target.parent_path());
      }
    });
    windows_.ClearLog();
    ClickTransfer(IDC_RECEIVE, image.size());
    windows_.OnProcessEvents(nullptr);
    sim->WaitSendDone(5s);
    ASSERT_TRUE(removed);
  }
};

TEST_F(SaveFailure, TheImageIsKeptAndSavedWhereTheUserSaysNext) {
  Start();
  const sim::Bytes image = sim::GenerateImage(1024, 7);
  fs::create_directories(dir_ / "files" / "weg");
  const fs::path second = dir_ / "files" / "zweiter Ort.m22";
  RunBackup(dir_ / "files" / "weg" / "m.m22", second, image);

  EXPECT_EQ(Status(), "Daten gespeichert.");
  EXPECT_EQ(ReadAll(second), image);
  const auto log = windows_.DescribedLog();
  // Why, and that the bytes are still there, before the dialog comes again.
  EXPECT_THAT(log, Contains(::testing::AllOf(
                       ::testing::StartsWith("box Notice Speichern: Schreibfehler:"),
                       HasSubstr("gibt es nicht."),
                       HasSubstr("Die Daten sind noch da: bitte einen anderen Ort"))));
  EXPECT_THAT(
      log, Contains(::testing::StartsWith("save " + (dir_ / "files" / "weg" / "m.m22").string())));
  EXPECT_THAT(log, Contains("box Notice Information: Daten gespeichert."));
}

TEST_F(SaveFailure, ACancelAtTheSecondDialogEndsItUnsaved) {
  Start();
  const sim::Bytes image = sim::GenerateImage(1024, 8);
  fs::create_directories(dir_ / "files" / "weg");
  RunBackup(dir_ / "files" / "weg" / "m.m22", std::nullopt, image);
  EXPECT_EQ(Status(), "Nicht gespeichert: Schreibfehler.");
  EXPECT_THAT(FilesIn(dir_ / "files"), ::testing::IsEmpty());
  EXPECT_THAT(windows_.DescribedLog(),
              ::testing::Not(Contains("box Notice Information: Daten gespeichert.")));
}

}  // namespace
}  // namespace fw::testing
