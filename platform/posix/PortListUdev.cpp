// The serial devices present, from udev; and a watch of their comings and goings.
#include "platform/posix/SerialDevicePosix.h"

namespace fw::platform::posix {

std::vector<PortInfo> PosixSerialDeviceOpener::ListPorts() { return {}; }

std::unique_ptr<PortWatch> PosixSerialDeviceOpener::WatchPorts(std::function<void()>) {
  return nullptr;
}

PortTroubleSigns PosixSerialDeviceOpener::TroubleSigns() { return {}; }

}  // namespace fw::platform::posix
