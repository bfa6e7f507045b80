// The serial devices present, from udev; a watch of their comings and goings;
// and the services known to take adapters from a program.
//
// Nothing here opens a device node: what udev and sysfs attributes tell is
// enough, and opening an on-board port would already move its modem lines
// (or, for the console, write to it).
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/PortListUdev.h"
#include "platform/linux/ProcScan.h"
#include "platform/linux/SerialDevicePosix.h"

namespace fw::platform::posix {
namespace {

// libudev allows separate contexts in separate threads, but its hash tables
// share one random key that a growing table rewrites without a lock. So all
// use of libudev here goes through this lock; it is held neither across a
// wait nor across the watch's callback.
std::mutex& UdevMutex() {
  static std::mutex mutex;
  return mutex;
}

struct UdevUnref {
  void operator()(udev* u) const noexcept { udev_unref(u); }
  void operator()(udev_enumerate* e) const noexcept { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const noexcept { udev_device_unref(d); }
  void operator()(udev_monitor* m) const noexcept { udev_monitor_unref(m); }
};
using UdevPtr = std::unique_ptr<udev, UdevUnref>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, UdevUnref>;
using DevicePtr = std::unique_ptr<udev_device, UdevUnref>;
using MonitorPtr = std::unique_ptr<udev_monitor, UdevUnref>;

UdevTtyFacts FactsOf(udev_device* dev) {
  UdevTtyFacts t;
  if (const char* s = udev_device_get_sysname(dev)) t.sysname = s;
  if (const char* s = udev_device_get_devnode(dev)) t.devnode = s;
  t.devnum = udev_device_get_devnum(dev);
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(dev)) {
    const char* name = udev_list_entry_get_name(entry);
    const char* value = udev_list_entry_get_value(entry);
    if (name != nullptr) t.properties.emplace(name, value != nullptr ? value : "");
  }
  if (const char* type = udev_device_get_sysattr_value(dev, "type")) t.uartType = type;
  // Parents belong to their child and are not unreferenced here.
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
  t.usbParent = usb != nullptr ||
                udev_device_get_parent_with_subsystem_devtype(dev, "usb", nullptr) != nullptr;
  if (usb != nullptr) {
    for (const char* name : {"idVendor", "idProduct", "bcdDevice", "version"}) {
      if (const char* value = udev_device_get_sysattr_value(usb, name)) {
        t.usbDevice.emplace(name, value);
      }
    }
  }
  if (udev_device* parent = udev_device_get_parent(dev)) {
    const char* driver = udev_device_get_driver(parent);
    t.driverParent = driver != nullptr;
    if (driver != nullptr) t.driver = driver;
  }
  return t;
}

// Device numbers never offered: the active console and what COM1 and COM2
// are mapped to (stat() only; a mapping to nothing hides nothing).
std::vector<dev_t> HiddenDevices(const PosixSerialDeviceOpener& opener,
                                 const std::string& sysfsRoot) {
  std::vector<dev_t> hidden = ActiveConsoleDevices(sysfsRoot);
  for (const char* port : {"COM1", "COM2"}) {
    struct stat st {};
    const std::string path = opener.PathFor(port);
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
      hidden.push_back(st.st_rdev);
    }
  }
  return hidden;
}

bool PortListSwitchedOff() {
  return std::getenv(kNoPortListVariable) != nullptr;
}

// Several events come together when an adapter is plugged in (and a hub
// brings many); the list is read once after the burst.
constexpr std::chrono::milliseconds kSettle{150};
// No wait without a bound, even where the stop eventfd would end it anyway;
// long, as each end of it wakes an idle program for nothing.
constexpr std::chrono::milliseconds kIdleWake{30000};

class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int Get() const noexcept { return fd_; }
  void Signal() const noexcept {
    const std::uint64_t one = 1;
    // Fails only on overflow of the counter, which a set eventfd never reaches.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
};

class UdevPortWatch final : public PortWatch {
 public:
  UdevPortWatch(UdevPtr udev, MonitorPtr monitor, std::unique_ptr<EventFd> stop,
                std::function<void()> changed)
      : udev_(std::move(udev)),
        monitor_(std::move(monitor)),
        monitorFd_(udev_monitor_get_fd(monitor_.get())),
        stop_(std::move(stop)),
        changed_(std::move(changed)),
        thread_([this] { Run(); }) {}

  // The join is what guarantees that no callback runs after this returns.
  ~UdevPortWatch() override {
    stop_->Signal();
    thread_.join();
    const std::lock_guard lock(UdevMutex());
    monitor_.reset();
    udev_.reset();
  }

  UdevPortWatch(const UdevPortWatch&) = delete;
  UdevPortWatch& operator=(const UdevPortWatch&) = delete;

 private:
  using Clock = std::chrono::steady_clock;

  // True when a device was added or removed.
  bool Drain() {
    const std::lock_guard lock(UdevMutex());
    bool relevant = false;
    while (DevicePtr dev{udev_monitor_receive_device(monitor_.get())}) {
      const char* action = udev_device_get_action(dev.get());
      if (action == nullptr) continue;
      const std::string_view a(action);
      if (a == "add" || a == "remove") relevant = true;
    }
    return relevant;
  }

  void Run() {
    // Only this thread touches the monitor and the udev context once it runs.
    // A time point and a flag rather than an optional: GCC 12 at -O3 takes
    // the optional's value for uninitialised.
    bool pending = false;
    Clock::time_point due{};
    for (;;) {
      auto wait = kIdleWake;
      if (pending) {
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
        if (wait < std::chrono::milliseconds(0)) wait = std::chrono::milliseconds(0);
      }
      pollfd fds[2] = {{stop_->Get(), POLLIN, 0}, {monitorFd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(wait.count()));
      if (n < 0 && errno != EINTR) return;  // cannot wait any more: nothing more to report
      if (n > 0 && (fds[0].revents & POLLIN) != 0) return;
      if (n > 0 && (fds[1].revents & (POLLERR | POLLNVAL)) != 0) return;
      if (n > 0 && (fds[1].revents & POLLIN) != 0 && Drain() && !pending) {
        pending = true;
        due = Clock::now() + kSettle;
      }
      if (pending && Clock::now() >= due) {
        pending = false;
        changed_();
      }
    }
  }

  UdevPtr udev_;
  MonitorPtr monitor_;
  int monitorFd_;
  std::unique_ptr<EventFd> stop_;
  std::function<void()> changed_;
  std::thread thread_;  // last: starts once everything it uses is in place
};

}  // namespace

std::vector<UdevTtyFacts> ReadUdevTtys() {
  std::vector<UdevTtyFacts> ttys;
  const std::lock_guard lock(UdevMutex());
  UdevPtr udev{udev_new()};
  if (!udev) return ttys;
  EnumeratePtr enumerate{udev_enumerate_new(udev.get())};
  if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0) {
    return ttys;
  }
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    const char* syspath = udev_list_entry_get_name(entry);
    if (syspath == nullptr) continue;
    // A device removed since the scan is simply not there any more.
    DevicePtr dev{udev_device_new_from_syspath(udev.get(), syspath)};
    if (dev) ttys.push_back(FactsOf(dev.get()));
  }
  return ttys;
}

PortTroubleSigns TroubleSignsIn(const std::string& procRoot,
                                const std::vector<std::string>& ruleDirs) {
  PortTroubleSigns signs;
  signs.adapterClaimer = ProcessNamed(procRoot, "brltty");
  signs.modemProber = ProcessNamed(procRoot, "ModemManager");
  for (const std::string& dir : ruleDirs) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().native().find("brltty") != std::string::npos) {
        signs.adapterClaimer = true;
      }
    }
  }
  return signs;
}

std::vector<PortInfo> PosixSerialDeviceOpener::ListPorts() {
  if (PortListSwitchedOff()) return {};
  return BuildPortList(ReadUdevTtys(), HiddenDevices(*this, sysfsRoot_));
}

std::unique_ptr<PortWatch> PosixSerialDeviceOpener::WatchPorts(std::function<void()> changed) {
  if (!changed || PortListSwitchedOff()) return nullptr;
  const std::lock_guard lock(UdevMutex());
  UdevPtr udev{udev_new()};
  if (!udev) return nullptr;
  // "udev": events after udev has finished with the device (names, links and
  // permissions in place), not the kernel's raw ones.
  MonitorPtr monitor{udev_monitor_new_from_netlink(udev.get(), "udev")};
  if (!monitor ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor.get()) < 0 || udev_monitor_get_fd(monitor.get()) < 0) {
    return nullptr;
  }
  auto stop = std::make_unique<EventFd>();
  if (stop->Get() < 0) return nullptr;
  // The window asks for the watch while it starts: a system without a
  // thread to spare means a list that is only read at the start, not an end.
  try {
    return std::make_unique<UdevPortWatch>(std::move(udev), std::move(monitor), std::move(stop),
                                           std::move(changed));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

PortTroubleSigns PosixSerialDeviceOpener::TroubleSigns() {
  return TroubleSignsIn(std::string(kProcRoot), UdevRuleDirs());
}

}  // namespace fw::platform::posix
