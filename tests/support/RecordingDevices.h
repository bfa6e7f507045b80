// Wraps a serial-device opener and logs opens, line settings and closes in
// the order they happen, so tests can see which port was opened when.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/SerialDevice.h"
#include "platform/fake/ForwardingSerialDevice.h"

namespace fw::testing {

// Each opened device comes back inside a Device that writes to this object's log, so the opener
// must outlive the devices it hands out.
class RecordingDevices : public platform::SerialDeviceOpener {
 public:
  explicit RecordingDevices(platform::SerialDeviceOpener& inner) : inner_(inner) {}

  platform::OpenResult Open(std::string_view portName) override {
    platform::OpenResult r = inner_.Open(portName);
    const std::string name(portName);
    // A failed open has no device to wrap; its result goes back unchanged, with the error's text
    // in the log.
    if (!r.device) {
      log.push_back("fail " + name + " " + platform::ToString(r.error));
      return r;
    }
    log.push_back("open " + name);
    r.device = std::make_unique<Device>(std::move(r.device), name, log);
    return r;
  }
  std::string PathFor(std::string_view portName) const override { return inner_.PathFor(portName); }
  std::vector<platform::PortInfo> ListPorts() override { return inner_.ListPorts(); }
  std::unique_ptr<platform::PortWatch> WatchPorts(std::function<void()> changed) override {
    return inner_.WatchPorts(std::move(changed));
  }
  platform::PortTroubleSigns TroubleSigns() override { return inner_.TroubleSigns(); }

  // One list for all ports, which is what keeps their relative order. Opening COM1, setting 9600
  // baud and closing it gives "open COM1", "baud COM1 9600", "close COM1".
  std::vector<std::string> log;

 private:
  class Device : public platform::ForwardingSerialDevice {
   public:
    Device(std::unique_ptr<platform::SerialDevice> d, std::string name,
           std::vector<std::string>& log)
        : ForwardingSerialDevice(std::move(d)), name_(std::move(name)), log_(log) {}
    ~Device() override {
      // Done before the entry is written; left to the base class, whose destructor runs after this
      // body, the release would come after its own "close" line.
      ReleaseInner();
      log_.push_back("close " + name_);
    }
    platform::DeviceError Configure(const platform::LineSettings& s) override {
      // Written before the call, so settings that the inner device refuses are logged as well.
      log_.push_back("baud " + name_ + " " + std::to_string(s.baud));
      return Inner().Configure(s);
    }

   private:
    std::string name_;
    std::vector<std::string>& log_;
  };

  platform::SerialDeviceOpener& inner_;
};

}  // namespace fw::testing
