// A serial-device opener whose listing waits while the test holds it: the
// window must come up, and stay usable, while its list is being read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SerialDevice.h"

namespace fw::testing {

class HeldListing final : public platform::SerialDeviceOpener {
 public:
  explicit HeldListing(platform::SerialDeviceOpener& inner) : inner_(inner) {}

  void Hold() {
    const std::lock_guard lock(lock_);
    held_ = true;
  }
  void Release() {
    {
      const std::lock_guard lock(lock_);
      held_ = false;
    }
    released_.notify_all();
  }

  platform::OpenResult Open(std::string_view portName) override { return inner_.Open(portName); }
  std::string PathFor(std::string_view portName) const override { return inner_.PathFor(portName); }
  std::vector<platform::PortInfo> ListPorts() override {
    std::unique_lock lock(lock_);
    // Bounded: a test that forgets to release fails instead of hanging.
    released_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
    lock.unlock();
    return inner_.ListPorts();
  }
  std::unique_ptr<platform::PortWatch> WatchPorts(std::function<void()> changed) override {
    return inner_.WatchPorts(std::move(changed));
  }
  platform::PortTroubleSigns TroubleSigns() override { return inner_.TroubleSigns(); }

 private:
  platform::SerialDeviceOpener& inner_;
  std::mutex lock_;
  std::condition_variable released_;
  bool held_ = false;
};

}  // namespace fw::testing
