// Backups and restores that go wrong, each with an earlier file in place.
// Every transfer must end within its bound, say in the status line what
// happened, keep the earlier file, leave no partial file behind, and sleep
// (not spin) while it waits for the line.
//
// A transmitter that never starts or stops part-way through a backup, and a
// cancel, are covered in backup_restore_test; this adds the positions at the
// edges, the restore side, and faults of the device, the folder and the file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <regex>

#include "platform/FileSystem.h"
#include "support/AppHarness.h"

namespace fw::testing {
namespace {

using platform::BoxResult;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kAllModels = 8194;  // MC18/MC20, all models
constexpr std::size_t kOneModel = 258;    // MC18/MC20, one model
// Larger than what any pseudo-terminal buffers, and far longer on the line
// than a test runs: a restore of it ends only by a fault.
constexpr std::size_t kBeyondPtyBuffer = 65536;
// The line speed of the type these tests select, MC18/MC20.
constexpr std::uint32_t kBaud = 4000;
// Escape comes at a transfer's bound; one that ignores Escape too is ended
// this much later.
constexpr std::chrono::seconds kEscapeGrace{5};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The fake's file dialogs, plus the moment right after the user chose: what
// happens to the file between the dialog and the transfer.
class ChoosingWindows : public platform::FakeWindowSystem {
 public:
  std::function<void(const std::string&)> afterChoosing;

  std::optional<std::string> SaveFileName(const platform::FileDialogRequest& r) override {
    return Chosen(FakeWindowSystem::SaveFileName(r));
  }
  std::optional<std::string> OpenFileName(const platform::FileDialogRequest& r) override {
    return Chosen(FakeWindowSystem::OpenFileName(r));
  }

 private:
  std::optional<std::string> Chosen(std::optional<std::string> path) {
    if (path && afterChoosing) afterChoosing(*path);
    return path;
  }
};

// Mounts that only the calling thread sees: it moves into a private copy of
// the mount namespace and back again on destruction, so nothing mounted here
// reaches the machine, and a crash takes the mounts with it. The transfers
// do their file work on this thread; the port's threads, started earlier,
// stay outside and never touch files.
class PrivateMounts {
 public:
  PrivateMounts() {
    home_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
      why_ = ErrnoText("/proc/thread-self/ns/mnt");
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      why_ = ErrnoText("unshare(CLONE_NEWNS)");
      return;
    }
    inside_ = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = ErrnoText("mount --make-rprivate /");
      return;
    }
    ok_ = true;
  }
  ~PrivateMounts() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
      ::umount2(it->c_str(), MNT_DETACH);
    }
    if (inside_ && ::setns(home_, CLONE_NEWNS) != 0) {
      ADD_FAILURE() << ErrnoText("setns back to the original mount namespace");
    }
    if (home_ >= 0) ::close(home_);
  }
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }

  bool Tmpfs(const fs::path& at, std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (!ok_ || ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = ok_ ? ErrnoText("mount tmpfs") : why_;
      return false;
    }
    mounted_.push_back(at);
    return true;
  }
  // The folder stays as it is, seen through a read-only bind mount.
  bool ReadOnly(const fs::path& at) {
    if (!ok_ || ::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = ok_ ? ErrnoText("mount --bind") : why_;
      return false;
    }
    mounted_.push_back(at);
    if (::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      why_ = ErrnoText("mount -o remount,bind,ro");
      return false;
    }
    return true;
  }

 private:
  int home_ = -1;
  bool inside_ = false;
  bool ok_ = false;
  std::string why_;
  std::vector<fs::path> mounted_;
};

// The sent count in "…: <k> von <n> Bytes…", or nothing.
std::optional<std::size_t> CountIn(const std::string& status) {
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(": ([0-9]+) von "))) return std::nullopt;
  return static_cast<std::size_t>(std::stoull(m[1].str()));
}

// How one transfer went.
constexpr char kPortMissing[] = "COM1: Ger\xC3\xA4t fehlt.";

struct Outcome {
  std::string status;
  double bound = 0;     // what the handler may take, in seconds
  double wall = 0;      // the whole handler
  double cpu = 0;       // CPU time of the process over it
  double waitWall = 0;  // from the last change of the progress bar to the end
  double waitCpu = 0;   // CPU time of the process over that wait
};

class Faults : public AppHarness {
 protected:
  // The window on our own window system, MC18/MC20 selected, and the earlier
  // backup in place.
  void StartWindow() {
    dlg_ = std::make_unique<app::CToolboxDlg>(
        app::DialogContext{ui_, devices_, (dir_ / "bin" / "funkwart").string()});
    dlg_->SetTransferLimits(ShortTransferLimits());
    session_ = std::make_unique<platform::FakeDialogSession>(ui_, res::MainDialogTemplate(), *dlg_);
    Select(IDC_TYPE, 1);
    WriteAll(Old(), old_);
  }

  // COM1's device goes away, and the port has noticed.
  void PullCom1() {
    // The adapter's node goes with it. A pseudo-terminal's number goes to
    // the next one made, by any test that runs beside this one, so the name
    // COM1 is mapped to must not lead to that test's line when the window
    // tries the port again.
    setenv("FUNKWART_COM1", (dir_ / "pulled-com1").c_str(), 1);
    sim1_.reset();
    for (int i = 0; i < 40 && !dlg_->Port()->IsDeviceGone(); ++i) {
      dlg_->Port()->WaitForByte(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(dlg_->Port()->IsDeviceGone());
  }

  // The line sends nothing more, as a UART that never gets to shift its
  // bytes out: what the program writes is refused. (A far end that only
  // stops reading is no such fault: a line goes on sending at its rate.)
  void StopLine() {
    const int fd = ::open(sim1_->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::tcflow(fd, TCOOFF), 0) << std::strerror(errno);
    ::close(fd);
  }

  fs::path Files() const { return dir_ / "files"; }
  fs::path Old() const { return Files() / "keep.m18"; }

  // Clicks `button` with `during` run at every ProcessEvents of the handler,
  // which is to end within `bound`.
  Outcome Measure(int button, std::chrono::seconds bound, const std::function<void()>& during) {
    Outcome r;
    r.bound = Seconds(bound);
    int lastPos = -1;
    Clock::time_point markWall = Clock::now();
    double markCpu = CpuSeconds();
    const double cpuStart = markCpu;
    const Clock::time_point start = Clock::now();
    bool overran = false;
    ui_.OnProcessEvents([&](platform::FakeWindow& w) {
      // A transfer that does not end by itself is cancelled here, so that
      // the test ends and says so instead of waiting for the harness to kill it.
      if (!overran && Clock::now() - start > bound) {
        overran = true;
        ui_.CancelTransferAfter(0);
      }
      if (during) during();
      const int pos = w.Progress(IDC_PROGRESS).pos;
      if (pos != lastPos) {
        lastPos = pos;
        markWall = Clock::now();
        markCpu = CpuSeconds();
      }
    });
    ui_.ClearLog();
    {
      Watchdog watchdog(bound + kEscapeGrace, button == IDC_SEND ? "the restore, even with Escape,"
                                                                 : "the backup, even with Escape,");
      Click(button);
    }
    const Clock::time_point end = Clock::now();
    const double cpuEnd = CpuSeconds();
    ui_.OnProcessEvents(nullptr);
    if (overran) {
      ui_.CancelTransferAfter(std::numeric_limits<int>::max());
      ADD_FAILURE() << "the transfer did not end within " << bound.count() << " s";
    }
    r.status = Status();
    r.wall = Seconds(end - start);
    r.cpu = cpuEnd - cpuStart;
    r.waitWall = Seconds(end - markWall);
    r.waitCpu = cpuEnd - markCpu;
    return r;
  }

  // A backup into `chosen`; the transmitter sends `image` with `send` once
  // the user has confirmed (no transmission when `send` is empty).
  Outcome Backup(const fs::path& chosen, int scope, std::optional<sim::SendOptions> send,
                 const sim::Bytes& image, const std::function<void()>& during = nullptr) {
    Wnd().ListSetCurSel(IDC_SCOPE, scope);
    ui_.QueueSaveAnswer(chosen.string());
    bool started = !send;
    const auto bound = send ? TransferBound(LineBytes(image, *send), kBaud, QuietTime(*send))
                            : TransferBound(0, kBaud);
    return Measure(IDC_RECEIVE, bound, [&] {
      if (!started && sim1_) started = sim1_->StartSend(image, *send);
      if (during) during();
    });
  }

  // A restore of `chosen` that is to end once `lineBytes` are on the line.
  Outcome Restore(const fs::path& chosen, std::size_t lineBytes,
                  const std::function<void()>& during = nullptr) {
    ui_.QueueOpenAnswer(chosen.string());
    return Measure(IDC_SEND, TransferBound(lineBytes, kBaud), during);
  }

  // Bytes the port has received and nobody took, waiting up to `timeout`
  // for `count` of them.
  sim::Bytes TakeQueued(std::size_t count, std::chrono::milliseconds timeout) {
    sim::Bytes got;
    const auto deadline = Clock::now() + timeout;
    while (got.size() < count && Clock::now() < deadline) {
      std::uint8_t b = 0;
      if (dlg_->Port()->GetByte(&b)) {
        got.push_back(b);
      } else if (dlg_->Port()->WaitForByte(50ms) == serial::WaitResult::Gone) {
        break;
      }
    }
    return got;
  }

  // What every fault shares: within the bound, no "saved" box, the bar
  // back at 0, no misuse of the window, and a wait that sleeps.
  void ExpectEndedCalmly(const Outcome& r, bool waitsForTheLine) {
    EXPECT_LT(r.wall, r.bound) << "did not end within its bound";
    EXPECT_THAT(ui_.DescribedLog(),
                ::testing::Not(::testing::Contains(HasSubstr("box Notice Information: Daten"))));
    EXPECT_EQ(Wnd().Progress(IDC_PROGRESS).pos, 0);
    EXPECT_THAT(ui_.Faults(), IsEmpty());
    if (waitsForTheLine) {
      // The wait must be long enough to tell sleeping from spinning: a loop
      // that polls without sleeping burns a whole core over it.
      EXPECT_GT(r.waitWall, 0.3) << "ended without waiting for the line";
      EXPECT_LT(r.waitCpu, 0.5 * r.waitWall)
          << "CPU " << r.waitCpu << " s over a wait of " << r.waitWall << " s: spinning?";
    }
  }

  ChoosingWindows ui_;
  const sim::Bytes old_ = sim::GenerateImage(kAllModels, 4711);
  const sim::Bytes image_ = sim::GenerateImage(kAllModels, 815);
};

TEST_F(Faults, BackupKeepsTheOldFileWhateverGoesWrong) {
  sim::SendOptions stallAfter1;
  stallAfter1.stop_after = 1;
  sim::SendOptions stallOneShort;
  stallOneShort.stop_after = kAllModels - 1;
  sim::SendOptions hangUpAt0;
  hangUpAt0.hang_up_after = 0;
  sim::SendOptions hangUpOneShort;
  hangUpOneShort.hang_up_after = kAllModels - 1;
  sim::SendOptions never;
  never.never_answer = true;
  sim::SendOptions stallAtMc22;
  stallAtMc22.stop_after = 1024;
  sim::SendOptions late;
  late.delay = 5000ms;
  const fs::path pipe = Files() / "pipe.m18";

  struct Case {
    const char* what;
    std::optional<sim::SendOptions> send;
    std::function<void()> before;  // after the window started, before the click
    fs::path chosen;
    Matcher<std::string> status;
    std::vector<std::string> files;
    bool waits;
    std::optional<int> cancelAfter{};  // Escape after this many event passes
  };
  const Case cases[] = {
      {"never answers", never, nullptr, Old(), Eq("Nicht gespeichert: keine Daten."), {"keep.m18"}, true},
      {"stalls at the size of another type",
       stallAtMc22,
       nullptr,
       Old(),
       Eq("Nicht gespeichert: wie MC22"),
       {"keep.m18"},
       true},
      {"Escape while waiting for the first byte",
       late,
       nullptr,
       Old(),
       Eq("Nicht gespeichert: Abbruch."),
       {"keep.m18"},
       false,
       3},
      {"stalls after the first byte",
       stallAfter1,
       nullptr,
       Old(),
       Eq("Nicht gespeichert: 1/8194 Bytes."),
       {"keep.m18"},
       true},
      {"stalls one byte short",
       stallOneShort,
       nullptr,
       Old(),
       Eq("Nicht gespeichert: 8193/8194 Bytes."),
       {"keep.m18"},
       true},
      {"hangs up before the first byte",
       hangUpAt0,
       nullptr,
       Old(),
       Eq("Nicht gespeichert: getrennt."),
       {"keep.m18"},
       false},
      {"hangs up one byte short",
       hangUpOneShort,
       nullptr,
       Old(),
       Eq("Nicht gespeichert: getrennt."),
       {"keep.m18"},
       false},
      // The port is tried once more before the file dialog; gone, it is
      // told at once and no file is asked for.
      {"device gone between selection and transfer",
       sim::SendOptions{},
       [this] { PullCom1(); },
       Old(),
       Eq(kPortMissing),
       {"keep.m18"},
       false},
      // A place that cannot take the file is said, and the dialog comes
      // again, before the user is told to start the transmitter.
      {"a FIFO is chosen",
       sim::SendOptions{},
       [&] { ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0); },
       pipe,
       Eq("Keine Datei ausgewählt."),
       {"keep.m18", "pipe.m18"},
       false},
      {"the folder goes after the file was chosen",
       sim::SendOptions{},
       [this] { ui_.afterChoosing = [this](const std::string&) { fs::remove_all(Files()); }; },
       Old(),
       Eq("Keine Datei ausgewählt."),
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUpFresh();
    StartWindow();
    if (c.before) c.before();
    if (c.cancelAfter) ui_.CancelTransferAfter(*c.cancelAfter);
    const Outcome r = Backup(c.chosen, 1, c.send, image_);
    ui_.afterChoosing = nullptr;
    ui_.NoCancel();
    EXPECT_EQ(ui_.PendingFileAnswers(), r.status == kPortMissing ? 1u : 0u);
    ui_.ClearFileAnswers();

    EXPECT_THAT(r.status, c.status);
    ExpectEndedCalmly(r, c.waits);
    if (c.files.empty()) {
      EXPECT_FALSE(fs::exists(Files())) << "a folder was made up";
    } else {
      EXPECT_THAT(FilesIn(Files()), ElementsAreArray(c.files)) << "partial file left behind?";
      EXPECT_EQ(ReadAll(Old()), old_) << "the earlier backup was changed";
    }
    if (c.chosen == pipe) {
      EXPECT_TRUE(fs::is_fifo(pipe)) << "the FIFO was replaced";
    }
    std::cout << "[ figures  ] backup, " << c.what << ": " << r.status << " after " << r.wall
              << " s; CPU " << r.waitCpu << " s over a wait of " << r.waitWall << " s\n";
  }
}

TEST_F(Faults, TransmitterSendingMoreThanTheScopeSavesNothing) {
  // The transmitter sends its whole memory while one model is selected: the
  // first bytes are no backup of one model, so nothing is saved, the status
  // says what the stream fits, and none of it is left for the next backup.
  StartWindow();
  const Outcome r = Backup(Old(), 0, sim::SendOptions{}, image_);
  EXPECT_EQ(r.status, "Nicht gespeichert: wie MC18/20 alle");
  EXPECT_EQ(ReadAll(Old()), old_);
  EXPECT_THAT(FilesIn(Files()), ElementsAre("keep.m18"));
  EXPECT_THAT(TakeQueued(1, 300ms), IsEmpty())
      << "the rest of the stream waits for the next backup";
}

TEST_F(Faults, WindowHeldUpWhileBytesArriveIsNoQuietLine) {
  // The transmitter pauses after 100 bytes; while the backup waits, the
  // window holds the thread up for longer than the between-bytes limit (a
  // slow repaint, a busy desktop), and the rest arrives meanwhile. The line
  // was never quiet that long, so the backup must go on and complete.
  StartWindow();
  sim::SendOptions send;
  send.preamble = sim::Bytes(image_.begin(), image_.begin() + 100);
  send.preamble_gap = 400ms;
  const sim::Bytes rest(image_.begin() + 100, image_.end());
  int waitingAt100 = 0;
  bool heldUp = false;
  const Outcome r = Backup(Old(), 1, send, rest, [&] {
    // The first call at 100 may come from taking the 100th byte; from the
    // second on, the backup is waiting in the gap.
    if (!heldUp && Wnd().Progress(IDC_PROGRESS).pos == 100 && ++waitingAt100 == 2) {
      heldUp = true;
      std::this_thread::sleep_for(1000ms);
    }
  });
  ASSERT_TRUE(heldUp);
  EXPECT_EQ(r.status, "Daten gespeichert.");
  EXPECT_EQ(ReadAll(Old()), image_);
}

TEST_F(Faults, RestoreEndsAndSaysHowFarItGot) {
  const fs::path big = Files() / "big.m18";
  const sim::Bytes bigImage = sim::GenerateImage(kBeyondPtyBuffer, 99);
  const fs::path pipe = Files() / "pipe.m18";
  // What the line must have got: nothing, or the file's first bytes.
  enum class Line { Nothing, Prefix };
  sim::Bytes receivedBeforeGone;

  struct Case {
    const char* what;
    std::function<void()> before;  // after the window started, before the click
    std::function<void()> during;  // at every ProcessEvents of the transfer
    fs::path chosen;
    Matcher<std::string> status;
    // Sent, by the status line; the fault comes then, so the restore is to
    // end soon after.
    std::size_t atLeast;
    Line line;
  };
  const Case cases[] = {
      {"the line never takes a byte", [this] { StopLine(); }, nullptr, big,
       MatchesRegex("Sendefehler: [0-9]+/65536 Bytes\\."), 0, Line::Nothing},
      {"the line stops taking bytes after 1000", nullptr,
       [this, stopped = false]() mutable {
         if (!stopped && sim1_->ReceivedCount() >= 1000) {
           StopLine();
           stopped = true;
         }
       },
       big, MatchesRegex("Sendefehler: [0-9]+/65536 Bytes\\."), 1000, Line::Prefix},
      {"hangs up after 100 bytes", nullptr,
       [&] {
         if (sim1_ && sim1_->ReceivedCount() >= 100) {
           receivedBeforeGone = sim1_->Received();
           sim1_.reset();
         }
       },
       Old(), MatchesRegex("Getrennt: [0-9]+ von 8194 Bytes\\."), 100, Line::Prefix},
      {"device gone between selection and transfer", [this] { PullCom1(); }, nullptr, Old(),
       Eq(kPortMissing), 0, Line::Nothing},
      {"the file is removed after it was chosen",
       [this] { ui_.afterChoosing = [](const std::string& p) { fs::remove(p); }; }, nullptr,
       Files() / "gone.m18", Eq("Keine Datei."), 0, Line::Nothing},
      {"a FIFO is chosen", [&] { ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0); }, nullptr, pipe,
       Eq("Keine Datei."), 0, Line::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUpFresh();
    StartWindow();
    WriteAll(big, bigImage);
    if (c.chosen.filename() == "gone.m18") WriteAll(c.chosen, image_);
    if (c.before) c.before();
    const Outcome r = Restore(c.chosen, c.atLeast, c.during);
    ui_.afterChoosing = nullptr;
    EXPECT_EQ(ui_.PendingFileAnswers(), r.status == kPortMissing ? 1u : 0u);
    ui_.ClearFileAnswers();

    EXPECT_THAT(r.status, c.status);
    ExpectEndedCalmly(r, false);
    const std::optional<std::size_t> sent = CountIn(r.status);
    if (sent) {
      EXPECT_GE(*sent, c.atLeast);
    }
    // A restore reads its file and nothing else.
    EXPECT_EQ(ReadAll(Old()), old_);
    EXPECT_EQ(ReadAll(big), bigImage);
    std::vector<std::string> expected{"big.m18", "keep.m18"};
    if (c.chosen == pipe) expected.push_back("pipe.m18");
    EXPECT_THAT(FilesIn(Files()), ElementsAreArray(expected));

    const sim::Bytes& sentFile = c.chosen == big ? bigImage : old_;
    const sim::Bytes got = sim1_ ? sim1_->Received() : receivedBeforeGone;
    receivedBeforeGone.clear();
    if (c.line == Line::Nothing) {
      EXPECT_THAT(got, IsEmpty());
    } else {
      EXPECT_GE(got.size(), c.atLeast);
      ASSERT_LE(got.size(), sentFile.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), sentFile.begin()))
          << "the line got other bytes than the file's first ones";
    }
    std::cout << "[ figures  ] restore, " << c.what << ": " << r.status << " after " << r.wall
              << " s, CPU " << r.cpu << " s\n";
  }
}

TEST_F(Faults, RestoreOfAFileCutAfterChoosingSendsWhatIsLeft) {
  StartWindow();
  ui_.afterChoosing = [](const std::string& p) { fs::resize_file(p, 100); };
  // The size, the receiving mode, and no check of the restore.
  for (auto answer : {BoxResult::Ok, BoxResult::Ok, BoxResult::Cancel}) ui_.QueueBoxAnswer(answer);
  const Outcome r = Restore(Old(), 100);
  ui_.afterChoosing = nullptr;
  EXPECT_EQ(r.status, "Übertragung beendet.");
  EXPECT_THAT(ui_.DescribedLog(), ::testing::Contains("range 1003 0..100"));
  ASSERT_TRUE(sim1_->WaitReceived(100, 2000ms));
  EXPECT_EQ(sim1_->Received(), sim::Bytes(old_.begin(), old_.begin() + 100));
  EXPECT_THAT(FilesIn(Files()), ElementsAre("keep.m18"));
}

TEST_F(Faults, TransmitterTalkingDuringARestoreLosesNothingEitherWay) {
  StartWindow();
  const sim::Bytes chatter = sim::GenerateImage(3000, 5);
  bool started = false;
  // No check of the restore: it would take what the transmitter said.
  for (auto answer : {BoxResult::Ok, BoxResult::Cancel}) ui_.QueueBoxAnswer(answer);
  const Outcome r = Restore(Old(), kAllModels, [&] {
    if (!started) started = sim1_->StartSend(chatter);
  });
  EXPECT_EQ(r.status, "Übertragung beendet.");
  ASSERT_TRUE(sim1_->WaitReceived(kAllModels, 2000ms));
  EXPECT_EQ(sim1_->Received(), old_);
  // What the transmitter said stays queued for the next backup.
  ASSERT_TRUE(sim1_->WaitSendDone(5000ms));
  EXPECT_EQ(TakeQueued(chatter.size(), 5000ms), chatter);
  EXPECT_EQ(ReadAll(Old()), old_);
}

TEST_F(Faults, ReadOnlyFolderRefusesTheBackupAndStillServesTheRestore) {
  StartWindow();
  PrivateMounts mounts;
  bool readOnly = mounts.ReadOnly(Files());
  // Without the privilege to mount, permission bits do the job (on the file
  // too: a writable file in a read-only folder is still saved, in place);
  // root would ignore them. They are given back however the test ends.
  struct Writable {
    fs::path folder, file;
    ~Writable() {
      std::error_code ec;
      if (!folder.empty()) fs::permissions(folder, fs::perms::owner_all, ec);
      if (!file.empty()) {
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
      }
    }
  } writableAgain;
  if (!readOnly && ::geteuid() != 0) {
    writableAgain.folder = Files();
    writableAgain.file = Old();
    fs::permissions(Old(), fs::perms::owner_read);
    fs::permissions(Files(), fs::perms::owner_read | fs::perms::owner_exec);
    readOnly = true;
  }
  if (!readOnly) GTEST_SKIP() << "cannot make a folder read-only for root here: " << mounts.Why();
  ASSERT_NE(platform::WriteNewFile(Files() / "probe", {}, nullptr), platform::FileError::None)
      << "the folder takes files after all";

  const Outcome backup = Backup(Old(), 1, std::nullopt, image_);
  EXPECT_EQ(backup.status, "Keine Datei ausgewählt.");
  EXPECT_THAT(ui_.DescribedLog(), ::testing::Contains(HasSubstr("schreibgeschützt")));
  ExpectEndedCalmly(backup, false);
  EXPECT_EQ(ReadAll(Old()), old_);
  EXPECT_THAT(FilesIn(Files()), ElementsAre("keep.m18"));

  for (auto answer : {BoxResult::Ok, BoxResult::Cancel}) ui_.QueueBoxAnswer(answer);
  const Outcome restore = Restore(Old(), kAllModels);
  EXPECT_EQ(restore.status, "Übertragung beendet.");
  ASSERT_TRUE(sim1_->WaitReceived(kAllModels, 2000ms));
  EXPECT_EQ(sim1_->Received(), old_);
}

TEST_F(Faults, DiskThatFillsMidBackupKeepsTheOldFile) {
  StartWindow();
  // A file system with room for the earlier backup and one page more, so the
  // new one runs out of space after 4 KiB. Where mounting is not allowed, a
  // file-size limit refuses the bytes instead, as a full disk would.
  PrivateMounts mounts;
  const bool tmpfs = mounts.Tmpfs(Files(), 16 * 1024);
  rlimit oldLimit{};
  ::getrlimit(RLIMIT_FSIZE, &oldLimit);
  struct sigaction oldAction {};
  if (tmpfs) {
    WriteAll(Old(), old_);
  } else {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &oldAction);
    rlimit limit = oldLimit;
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0) << ErrnoText("setrlimit");
  }
  std::cout << "[ figures  ] disk full by "
            << (tmpfs ? "a 16 KiB tmpfs" : "a 4 KiB file-size limit (" + mounts.Why() + ")")
            << "\n";
  struct statvfs before {};
  ASSERT_EQ(::statvfs(Files().c_str(), &before), 0);
  if (tmpfs) {
    ASSERT_LT(before.f_bavail * before.f_frsize, kAllModels) << "room for the new file after all";
  }

  const Outcome r = Backup(Old(), 1, sim::SendOptions{}, image_);
  if (!tmpfs) {
    ::setrlimit(RLIMIT_FSIZE, &oldLimit);
    ::sigaction(SIGXFSZ, &oldAction, nullptr);
  }
  EXPECT_EQ(r.status, "Nicht gespeichert: Schreibfehler.");
  ExpectEndedCalmly(r, false);
  EXPECT_EQ(ReadAll(Old()), old_);
  EXPECT_THAT(FilesIn(Files()), ElementsAre("keep.m18"));
  if (tmpfs) {
    struct statvfs after {};
    ASSERT_EQ(::statvfs(Files().c_str(), &after), 0);
    EXPECT_EQ(after.f_bavail, before.f_bavail) << "the partial file still takes space";
  }
}

}  // namespace
}  // namespace fw::testing
