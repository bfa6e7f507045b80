// Two Funkwart processes on one device. The second is started in the middle
// of the first one's backup and restore: it must get the error box and leave
// the device alone, and the first one's transfers must arrive byte-exact.
//
// The second process is funkwart-second-instance, the real application and
// port code on the scripted window system (the Qt build would wait in its
// modal error box for a user).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "support/AppHarness.h"

extern char** environ;

namespace fw::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;
using platform::BoxResult;
using namespace std::chrono_literals;

constexpr std::size_t kImageSize = 8194;
// How long the second process may run; a transfer waits for it.
constexpr std::chrono::milliseconds kChildLimit = 30s;

struct Child {
  bool ended = false;  // by itself, within the limit
  int exitCode = -1;
  std::vector<std::string> lines;
};

// Runs the second instance to its end, at most `limit`; a child that
// overruns is killed.
Child RunSecondInstance(const fs::path& exePath, std::chrono::milliseconds limit) {
  Child child;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = FW_SECOND_INSTANCE;
  std::string arg = exePath.string();
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return child;
  }

  const auto deadline = Clock::now() + limit;
  std::string text;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;  // end of output: the child is ending
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);

  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return child;
    }
    std::this_thread::sleep_for(5ms);
  }
  child.ended = WIFEXITED(status);
  child.exitCode = child.ended ? WEXITSTATUS(status) : -1;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) child.lines.push_back(line);
  return child;
}

class ExclusiveUse : public AppHarness {
 protected:
  fs::path SecondExe() const { return dir_ / "second" / "funkwart"; }
};

TEST_F(ExclusiveUse, SecondProcessGetsTheBoxWhileTheFirstTransfersByteExact) {
  Start();
  // The second process runs inside the transfer: give it time to come and go.
  transfer::TransferLimits limits;
  limits.firstByte = 60s;
  limits.betweenBytes = 60s;
  limits.finalPause = 20ms;
  dlg_->SetTransferLimits(limits);
  Select(IDC_TYPE, 1);
  Wnd().ListSetCurSel(IDC_SCOPE, 1);
  fs::create_directories(SecondExe().parent_path());
  // Where the system shows who holds the device, the box names that process.
  const auto busy =
      ::testing::AllOf(::testing::StartsWith("Error: Kann ComPort nicht öffnen! | Ger\xC3\xA4t " +
                                             sim1_->LinkPath() + " wird "),
                       ::testing::HasSubstr("benutzt"));

  // Backup: the transmitter starts, and while its bytes arrive the second
  // process tries the same device.
  const sim::Bytes image = sim::GenerateImage(kImageSize, 31);
  const fs::path file = dir_ / "files" / "first.m18";
  windows_.QueueSaveAnswer(file.string());
  Child duringBackup;
  bool started = false;
  bool ran = false;
  windows_.OnProcessEvents([&](platform::FakeWindow&) {
    if (!started) {
      started = sim1_->StartSend(image);
    } else if (!ran) {
      ran = true;
      duringBackup = RunSecondInstance(SecondExe(), kChildLimit);
    }
  });
  ClickTransfer(IDC_RECEIVE, kImageSize, kChildLimit);
  windows_.OnProcessEvents(nullptr);
  ASSERT_TRUE(ran) << "the backup ended before the second process could run";
  EXPECT_EQ(Status(), "Daten gespeichert.");
  EXPECT_EQ(ReadAll(file), image);
  EXPECT_TRUE(duringBackup.ended);
  EXPECT_EQ(duringBackup.exitCode, 0);
  // COM1 for the stored selection refused; the start's provisional COM1 is
  // refused too, but tells nobody.
  EXPECT_THAT(duringBackup.lines, ElementsAre(busy));

  // Restore: half-way through, the second process tries again.
  sim1_->ClearReceived();
  windows_.QueueOpenAnswer(file.string());
  windows_.QueueBoxAnswer(BoxResult::Ok);      // the transmitter is in receive mode
  windows_.QueueBoxAnswer(BoxResult::Cancel);  // no check of the restore
  Child duringRestore;
  ran = false;
  windows_.OnProcessEvents([&](platform::FakeWindow&) {
    if (!ran && sim1_->ReceivedCount() >= kImageSize / 2) {
      ran = true;
      duringRestore = RunSecondInstance(SecondExe(), kChildLimit);
    }
  });
  ClickTransfer(IDC_SEND, kImageSize, kChildLimit);
  windows_.OnProcessEvents(nullptr);
  ASSERT_TRUE(ran) << "the restore ended before the second process could run";
  EXPECT_EQ(Status(), "Übertragung beendet.");
  ASSERT_TRUE(sim1_->WaitReceived(kImageSize, 5s));
  EXPECT_EQ(sim1_->Received(), image);
  EXPECT_TRUE(duringRestore.ended);
  EXPECT_THAT(duringRestore.lines, ElementsAre(busy));
  EXPECT_FALSE(dlg_->Port()->IsDeviceGone());

  // Once the first process has let the device go, the second one gets it:
  // the boxes above were about the device being taken, nothing else.
  session_->Finish();
  const Child afterwards = RunSecondInstance(SecondExe(), kChildLimit);
  EXPECT_TRUE(afterwards.ended);
  EXPECT_EQ(afterwards.exitCode, 0);
  EXPECT_THAT(afterwards.lines, IsEmpty());
  std::cout << "[ figures  ] second process: " << duringBackup.lines.size()
            << " error boxes during the backup, " << duringRestore.lines.size()
            << " during the restore, " << afterwards.lines.size()
            << " once the first had let go; both transfers byte-exact\n";
}

}  // namespace
}  // namespace fw::testing
