// Processes seen through the proc file system.
#include "platform/linux/ProcScan.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace fw::platform::posix {
namespace {

namespace fs = std::filesystem;

std::optional<pid_t> ParsePid(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::vector<pid_t> ProcessIds(const std::string& procRoot) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
    if (const auto pid = ParsePid(it->path().filename().native())) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string PidDir(const std::string& procRoot, pid_t pid) {
  return procRoot + "/" + std::to_string(pid);
}

// Whether one of the process's descriptors is the device. Only links into
// /dev are looked at: stat() of a descriptor of a file on a network file
// system could hang, one of a device never does.
bool HasDeviceOpen(const std::string& procRoot, pid_t pid, dev_t rdev) {
  std::error_code ec;
  for (fs::directory_iterator it(PidDir(procRoot, pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string link = it->path().native();
    std::array<char, 256> target{};
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (n <= 0 ||
        std::string_view(target.data(), static_cast<std::size_t>(n)).rfind("/dev/", 0) != 0) {
      continue;
    }
    struct stat st {};
    if (::stat(link.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) return true;
  }
  return false;
}

// The processes with a lock on the node, from the kernel's lock table. Lines
// read "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF" (file system major and
// minor in hex, then the inode); waiting requests ("1: -> FLOCK ...") hold
// nothing yet.
std::vector<pid_t> LockHolders(const std::string& procRoot, const struct stat& node) {
  std::vector<pid_t> pids;
  std::ifstream locks(procRoot + "/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, kind, mode, access, pidText, where;
    if (!(in >> id >> kind) || kind == "->") continue;
    if (!(in >> mode >> access >> pidText >> where)) continue;
    unsigned int major = 0;
    unsigned int minor = 0;
    unsigned long inode = 0;
    char colon1 = 0;
    char colon2 = 0;
    std::istringstream w(where);
    if (!(w >> std::hex >> major >> colon1 >> minor >> colon2 >> std::dec >> inode) ||
        colon1 != ':' || colon2 != ':') {
      continue;
    }
    if (major != ::major(node.st_dev) || minor != ::minor(node.st_dev) || inode != node.st_ino) {
      continue;
    }
    if (const auto pid = ParsePid(pidText)) pids.push_back(*pid);
  }
  return pids;
}

}  // namespace

std::string ProcessName(const std::string& procRoot, pid_t pid) {
  std::ifstream comm(PidDir(procRoot, pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool ProcessNamed(const std::string& procRoot, std::string_view name) {
  for (const pid_t pid : ProcessIds(procRoot)) {
    if (ProcessName(procRoot, pid) == name) return true;
  }
  return false;
}

std::vector<std::string> DeviceHolders(const std::string& procRoot, const struct stat& node,
                                       pid_t self) {
  std::vector<pid_t> pids = LockHolders(procRoot, node);
  if (S_ISCHR(node.st_mode)) {
    for (const pid_t pid : ProcessIds(procRoot)) {
      if (pid != self && HasDeviceOpen(procRoot, pid, node.st_rdev)) pids.push_back(pid);
    }
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());

  std::vector<std::string> holders;
  for (const pid_t pid : pids) {
    if (pid == self) continue;
    // A process that ended meanwhile has no name any more and holds nothing.
    const std::string name = ProcessName(procRoot, pid);
    if (!name.empty()) holders.push_back(name + " (PID " + std::to_string(pid) + ")");
  }
  return holders;
}

}  // namespace fw::platform::posix
