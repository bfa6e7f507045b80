// What an open that failed tells besides the error: who holds a busy device,
// and what gives access to a device that refused it.
//
// Every device here is a pseudo-terminal this test created. Root may open
// anything and is let in past TIOCEXCL, so what an ordinary user meets is
// looked at in a child that gave root up.
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/SerialDevice.h"
#include "platform/linux/ProcScan.h"
#include "platform/linux/SerialDevicePosix.h"
#include "support/DropRoot.h"
#include "support/IsolatedDevices.h"
#include "support/Pty.h"

namespace fw::platform::posix {
namespace {

using fw::testing::IsolatedDevices;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

using fw::testing::Pty;

// A child process that opens the device, locks it as a second Funkwart would,
// names itself `name` and holds on until the object goes.
class Holder {
 public:
  Holder(const std::string& device, const char* name) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      ::prctl(PR_SET_NAME, name);
      const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      char byte = 0;
      while (::read(release[0], &byte, 1) < 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = '0';
    if (pid_ < 0 || ::read(ready[0], &ok, 1) != 1 || ok != '1') ADD_FAILURE() << "no holder";
    ::close(ready[0]);
  }
  ~Holder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(OpenHelp, ABusyDeviceNamesTheProgramThatHoldsIt) {
  const IsolatedDevices devices;
  Pty pty;
  // This process has the device open too; it is not the one to name.
  const int own = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  {
    const Holder holder(pty.SlavePath(), "fw-holder");
    const OpenResult r = devices.OpenPath(pty.SlavePath());
    EXPECT_EQ(r.error, DeviceError::Busy);
    EXPECT_THAT(r.holders, ElementsAre("fw-holder (PID " + std::to_string(holder.Pid()) + ")"));
  }
  // Once the holder is gone the device opens, and a failure that is not
  // Busy names no one.
  const OpenResult free = devices.OpenPath(pty.SlavePath());
  EXPECT_EQ(free.error, DeviceError::None);
  EXPECT_THAT(free.holders, IsEmpty());
  ::close(own);
}

// Another user's program: its descriptors are hidden from us, its lock on
// the device is not. Here this test (root) holds the device the way the
// program does, and a child as nobody tries to open it.
TEST(OpenHelp, AHolderWhoseDescriptorsAreHiddenIsFoundByItsLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look as another user";
  const IsolatedDevices devices;
  Pty pty;
  ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0666), 0);
  OpenResult held = devices.OpenPath(pty.SlavePath());
  ASSERT_NE(held.device, nullptr) << ToString(held.error);

  const pid_t self = ::getpid();
  const std::string expected =
      ProcessName(std::string(kProcRoot), self) + " (PID " + std::to_string(self) + ")";
  enum { kOk, kNotBusy, kFdsVisible, kWrongHolders };
  const int result = fw::testing::RunAsUser(kNobody, kNogroup, {}, [&] {
    const OpenResult r = devices.OpenPath(pty.SlavePath());
    if (r.error != DeviceError::Busy) return int{kNotBusy};
    std::error_code ec;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(self) + "/fd", ec);
    if (!ec) return int{kFdsVisible};
    return r.holders == std::vector<std::string>{expected} ? int{kOk} : int{kWrongHolders};
  });
  ASSERT_NE(result, fw::testing::kCouldNotDropRoot);
  if (result == kFdsVisible) GTEST_SKIP() << "this system shows nobody root's descriptors";
  EXPECT_EQ(result, kOk) << "1 not busy, 3 holders not \"" << expected << "\", -1 child crashed";
}

// What helps depends on who owns the device and on the user's groups, as the
// group database has them (a new login) and as this process has them.
TEST(OpenHelp, PermissionDeniedSaysWhatGivesAccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners and drop privileges";
  const IsolatedDevices devices;
  // getgrgid answers in a buffer of its own that the next call overwrites.
  const auto groupName = [](gid_t gid) {
    const group* g = ::getgrgid(gid);
    return g != nullptr ? std::string(g->gr_name) : std::string();
  };
  const std::string serialName = groupName(20);
  const std::string nogroupName = groupName(kNogroup);
  if (serialName.empty() || nogroupName.empty()) GTEST_SKIP() << "no groups 20 and 65534";

  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    gid_t userGid;  // the child's group (nobody's own group is 65534)
    AccessHelp help;
    std::string accessGroup;
  };
  const Case cases[] = {
      {"only root may use it", 0, 0, 0600, kNogroup, AccessHelp::DeviceRule, ""},
      {"its group has no rights on it", 0, 20, 0600, kNogroup, AccessHelp::DeviceRule, ""},
      {"its group may use it", 0, 20, 0660, kNogroup, AccessHelp::JoinGroup, serialName},
      {"the user joined the group after logging in", 0, kNogroup, 0660, 12345,
       AccessHelp::LogInAgain, nogroupName},
      {"the user is in the group, but the owner's rights apply", kNobody, kNogroup, 0060, kNogroup,
       AccessHelp::Unknown, nogroupName},
  };
  enum { kOk, kOpened, kNotDenied, kWrongGroup, kWrongHelp = 10 };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    ASSERT_EQ(::chown(pty.SlavePath().c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(pty.SlavePath().c_str(), c.mode), 0);
    const int result = fw::testing::RunAsUser(kNobody, c.userGid, {}, [&] {
      const OpenResult r = devices.OpenPath(pty.SlavePath());
      if (r.device) return int{kOpened};
      if (r.error != DeviceError::PermissionDenied) return int{kNotDenied};
      if (r.accessHelp != c.help) return kWrongHelp + static_cast<int>(r.accessHelp);
      if (r.accessGroup != c.accessGroup) return int{kWrongGroup};
      return int{kOk};
    });
    ASSERT_NE(result, fw::testing::kCouldNotDropRoot);
    EXPECT_EQ(result, kOk) << "1 opened, 2 not denied, 3 wrong group, 10+n help n (0 Unknown, "
                              "1 JoinGroup, 2 LogInAgain, 3 DeviceRule), -1 child crashed";
  }
}

}  // namespace
}  // namespace fw::platform::posix
