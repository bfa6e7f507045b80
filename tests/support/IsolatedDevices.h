// The POSIX serial back end as tests use it, cut off from the devices of the
// machine they run on: the console facts come from a sysfs tree in a folder
// of its own that names no console (so no test depends on which device is
// the console here), the port list holds only what the test lists, and a
// path that may lead to one of the machine's terminals stops the process
// before anything touches that path. On these machines the first on-board
// port is the kernel console, so nothing may rely on the guard of the back
// end alone.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SerialDevice.h"
#include "platform/linux/SerialDevicePosix.h"

namespace fw::testing {

// Whether `path` names one of the on-board ports or the console, whether
// or not it exists here. Reads the text only: no such path is ever looked up.
inline bool IsHostTerminalName(std::string_view path) {
  return path.rfind("/dev/ttyS", 0) == 0 || path == "/dev/console";
}

// Whether `path` may lead to one of this machine's terminals: by its name,
// and then any character device it resolves to but a pseudo-terminal's
// slave or a memory device such as /dev/null. Symbolic links are followed.
inline bool MayBeHostTerminal(const std::string& path) {
  if (IsHostTerminalName(path)) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  constexpr unsigned kMemoryMajor = 1;
  constexpr unsigned kFirstPtySlaveMajor = 136;
  constexpr unsigned kLastPtySlaveMajor = 143;
  const unsigned m = major(st.st_rdev);
  return m != kMemoryMajor && (m < kFirstPtySlaveMajor || m > kLastPtySlaveMajor);
}

namespace detail {

// The sysfs tree, made before the opener that reads it and removed after it.
class OwnSysfs {
 protected:
  OwnSysfs() {
    std::string name = (std::filesystem::temp_directory_path() / "funkwart-sysfs-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = name;
    std::filesystem::create_directories(root_ / "class" / "tty" / "console");
    std::ofstream(root_ / "class" / "tty" / "console" / "active");
    // Children that gave up root read it too.
    ::chmod(root_.c_str(), 0755);
  }
  ~OwnSysfs() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  OwnSysfs(const OwnSysfs&) = delete;
  OwnSysfs& operator=(const OwnSysfs&) = delete;

  std::filesystem::path root_;
};

}  // namespace detail

class IsolatedDevices : private detail::OwnSysfs, public platform::posix::PosixSerialDeviceOpener {
 public:
  IsolatedDevices() : PosixSerialDeviceOpener(root_.string()) {}

  // The devices ListPorts reports from now on; none at first.
  void SetListed(std::vector<platform::PortInfo> ports) {
    const std::lock_guard lock(mutex_);
    listed_ = std::move(ports);
  }

  platform::OpenResult Open(std::string_view portName) override {
    const bool com = portName == "COM1" || portName == "COM2";
    StopAtHostTerminal(com ? PathFor(portName) : std::string(portName));
    return PosixSerialDeviceOpener::Open(portName);
  }
  // Hides the back end's own, so that tests that open by path are guarded too.
  platform::OpenResult OpenPath(const std::string& path) const {
    StopAtHostTerminal(path);
    return PosixSerialDeviceOpener::OpenPath(path);
  }
  std::vector<platform::PortInfo> ListPorts() override {
    const std::lock_guard lock(mutex_);
    return listed_;
  }
  std::unique_ptr<platform::PortWatch> WatchPorts(std::function<void()> /*changed*/) override {
    return nullptr;
  }
  platform::PortTroubleSigns TroubleSigns() override { return {}; }

 private:
  // Not a test failure to carry on from: the next step would touch the device.
  static void StopAtHostTerminal(const std::string& path) {
    if (!MayBeHostTerminal(path)) return;
    std::fprintf(stderr,
                 "IsolatedDevices: %s may be a terminal of this machine; tests use "
                 "pseudo-terminals and missing paths only\n",
                 path.c_str());
    std::abort();
  }

  std::mutex mutex_;
  std::vector<platform::PortInfo> listed_;
};

}  // namespace fw::testing
