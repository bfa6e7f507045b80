// Serial devices for showing the port list without hardware: COM1 and COM2
// as the system maps them, plus "adapters" that are pseudo-terminals of the
// transmitter simulator. An adapter is plugged in while the simulator's link
// exists and pulled when it goes; it opens through the real POSIX back end.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialDevice.h"
#include "platform/linux/SerialDevicePosix.h"

namespace fw::demo {

struct DemoAdapter {
  std::string link;      // the simulator's --link path
  std::string label;     // as the list shows it
  std::string identity;  // as udev would give it
};

// "LINK|LABEL|IDENTITY" entries separated by ';', as FUNKWART_DEMO_ADAPTERS holds them.
std::vector<DemoAdapter> ParseDemoAdapters(const std::string& spec);

class DemoAdapters final : public platform::SerialDeviceOpener {
 public:
  DemoAdapters(std::vector<DemoAdapter> adapters, platform::SerialDeviceOpener& system);

  platform::OpenResult Open(std::string_view portName) override;
  std::string PathFor(std::string_view portName) const override;
  std::vector<platform::PortInfo> ListPorts() override;
  // Looks for links that came or went four times a second.
  std::unique_ptr<platform::PortWatch> WatchPorts(std::function<void()> changed) override;

 private:
  std::vector<DemoAdapter> m_adapters;
  platform::SerialDeviceOpener& m_system;
  platform::posix::PosixSerialDeviceOpener m_posix;
};

}  // namespace fw::demo
