// POSIX (Linux) serial-device opener: port names to device paths, the
// console guard, and an exclusive open that leaves the settings alone.
//
// The sysfs root used to find the active console is injectable through the
// opener's constructor (see SerialDevicePosix.h); SystemSerialDevices() always
// uses /sys.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/linux/PosixShared.h"
#include "platform/linux/ProcScan.h"
#include "platform/linux/SerialDevicePosix.h"
#include "platform/linux/TtyIoctl.h"

namespace fw::platform::posix {
namespace {

// --- errno → DeviceError, when opening ---

DeviceError OpenError(int e) noexcept {
  switch (e) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return DeviceError::NotFound;
    case EBUSY:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return DeviceError::Busy;
    case EACCES:
    case EPERM:
      return DeviceError::PermissionDenied;
    default:
      return DeviceError::Other;
  }
}

// --- descriptors ---

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const noexcept { return fd_; }
  int Release() noexcept { return std::exchange(fd_, -1); }
  void Reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool ParseDevNumber(const std::string& text, dev_t& out) {
  std::istringstream in(text);
  unsigned int major = 0;
  unsigned int minor = 0;
  char colon = 0;
  if (!(in >> major >> colon >> minor) || colon != ':') return false;
  out = makedev(major, minor);
  return true;
}

// A listed port's name: a plain path under /dev that cannot climb out of it.
bool IsDeviceNodeName(std::string_view name) {
  constexpr std::string_view kDev = "/dev/";
  if (name.size() <= kDev.size() || name.substr(0, kDev.size()) != kDev) return false;
  return name.find("/..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool IsActiveConsole(const std::string& sysfsRoot, dev_t rdev) {
  const auto consoles = ActiveConsoleDevices(sysfsRoot);
  return std::find(consoles.begin(), consoles.end(), rdev) != consoles.end();
}

}  // namespace

std::vector<dev_t> ActiveConsoleDevices(const std::string& sysfsRoot) {
  std::vector<dev_t> result{makedev(5, 1)};  // /dev/console always is the console
  std::ifstream active(sysfsRoot + "/class/tty/console/active");
  std::string name;
  while (active >> name) {
    if (name.find('/') != std::string::npos || name == "." || name == "..") continue;
    std::ifstream devFile(sysfsRoot + "/class/tty/" + name + "/dev");
    std::string text;
    dev_t dev{};
    if (devFile >> text && ParseDevNumber(text, dev)) result.push_back(dev);
  }
  return result;
}

PosixSerialDeviceOpener::PosixSerialDeviceOpener(std::string sysfsRoot)
    : sysfsRoot_(std::move(sysfsRoot)) {}

std::string PosixSerialDeviceOpener::PathFor(std::string_view portName) const {
  const char* variable = nullptr;
  std::string_view fallback;
  if (portName == "COM1") {
    variable = kCom1Variable;
    fallback = kDefaultCom1Path;
  } else if (portName == "COM2") {
    variable = kCom2Variable;
    fallback = kDefaultCom2Path;
  } else {
    return {};
  }
  if (const char* value = std::getenv(variable)) return value;
  return std::string(fallback);
}

OpenResult PosixSerialDeviceOpener::Open(std::string_view portName) {
  // Any other name must be a device the system lists now: a path from
  // elsewhere is never opened.
  if (IsDeviceNodeName(portName)) {
    const auto ports = ListPorts();
    const bool listed = std::any_of(ports.begin(), ports.end(),
                                    [&](const PortInfo& p) { return p.name == portName; });
    if (listed) return OpenPath(std::string(portName));
  }
  if (portName != "COM1" && portName != "COM2") {
    OpenResult none;
    none.error = DeviceError::NotFound;
    return none;
  }
  OpenResult result = OpenPath(PathFor(portName));
  // Named only where it is set: then it, not the machine, chose the path.
  const char* variable = portName == "COM1" ? kCom1Variable : kCom2Variable;
  if (std::getenv(variable) != nullptr) result.overrideVariable = variable;
  return result;
}

namespace {

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  struct group grp {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &grp, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->gr_name;
}

// Whether this process runs with the group's rights now.
bool ProcessHasGroup(gid_t gid) {
  if (::getegid() == gid) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = ::getgroups(n, groups.data());
  if (got < 0) return false;
  groups.resize(static_cast<std::size_t>(got));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Whether the group database makes the user a member, as a new login would.
bool UserListedInGroup(gid_t gid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* user = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &user) != 0 || user == nullptr) {
    return false;
  }
  int count = 32;
  std::vector<gid_t> groups;
  for (int attempt = 0; attempt < 4; ++attempt) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return std::find(groups.begin(), groups.end(), gid) != groups.end();
    }
    count = std::max(count, static_cast<int>(groups.size()) * 2);
  }
  return false;
}

// What gives the user access to a device that refused it. On Linux serial
// devices belong to a group (dialout, uucp) whose members may use them; a
// device only root may use needs a device rule instead, and "join root" is
// no advice.
void SetAccessHelp(const struct stat& st, OpenResult& result) {
  constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
  const std::string group = st.st_gid == 0 ? std::string() : GroupName(st.st_gid);
  if (group.empty() || (st.st_mode & kGroupReadWrite) != kGroupReadWrite) {
    result.accessHelp = AccessHelp::DeviceRule;
    return;
  }
  result.accessGroup = group;
  if (ProcessHasGroup(st.st_gid)) {
    // The group's rights did not help (the owner's bits apply, or an ACL or
    // a security module refused): nothing a group change would fix.
    result.accessHelp = AccessHelp::Unknown;
  } else if (UserListedInGroup(st.st_gid)) {
    result.accessHelp = AccessHelp::LogInAgain;
  } else {
    result.accessHelp = AccessHelp::JoinGroup;
  }
}

}  // namespace

OpenResult PosixSerialDeviceOpener::OpenPath(const std::string& path) const {
  OpenResult result;
  result.path = path;
  struct stat before {};
  bool known = false;  // `before` describes the device
  auto fail = [&result, &before, &known](DeviceError e) {
    result.error = e;
    if (known && e == DeviceError::PermissionDenied) SetAccessHelp(before, result);
    if (known && e == DeviceError::Busy) {
      result.holders = DeviceHolders(std::string(kProcRoot), before, ::getpid());
    }
    return std::move(result);
  };

  // Safety first: nothing but stat() touches the device before it is known
  // not to be the console (opening a real port already moves DTR and RTS).
  if (::stat(path.c_str(), &before) != 0) return fail(OpenError(errno));
  known = true;
  if (!S_ISCHR(before.st_mode)) return fail(DeviceError::NotSerial);
  if (IsActiveConsole(sysfsRoot_, before.st_rdev)) return fail(DeviceError::Console);

  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(OpenError(errno));
  UniqueFd fd(raw);

  // The path may have been replaced between stat() and open().
  struct stat after {};
  if (::fstat(fd.Get(), &after) != 0) return fail(DeviceError::Other);
  if (!S_ISCHR(after.st_mode)) return fail(DeviceError::NotSerial);
  if (after.st_rdev != before.st_rdev && IsActiveConsole(sysfsRoot_, after.st_rdev)) {
    return fail(DeviceError::Console);
  }

  int locked = -1;
  do {
    locked = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return fail(errno == EWOULDBLOCK ? DeviceError::Busy : OpenError(errno));

  std::uint32_t speed = 0;
  if (int e = TtyGetSpeed(fd.Get(), speed); e != 0) {
    return fail(IsUnsupportedErrno(e) ? DeviceError::NotSerial : DeviceError::Other);
  }
  // Keeps out other users who are not root; flock is what protects as root.
  (void)TtySetExclusive(fd.Get(), true);

  UniqueFd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stopFd.Get() < 0 || wakeFd.Get() < 0) {
    (void)TtySetExclusive(fd.Get(), false);
    return fail(DeviceError::Other);
  }
  result.device = MakeSerialDevice(fd.Release(), stopFd.Release(), wakeFd.Release());
  result.error = DeviceError::None;
  return result;
}

}  // namespace fw::platform::posix

namespace fw::platform {

SerialDeviceOpener& SystemSerialDevices() {
  static posix::PosixSerialDeviceOpener opener;
  return opener;
}

}  // namespace fw::platform
