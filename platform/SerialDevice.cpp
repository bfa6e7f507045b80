/*
 * Names device errors with static strings and judges whether a line speed is near enough to the
 * wanted one, keeping no state.
 */
#include "platform/SerialDevice.h"

namespace fw::platform {

const char* ToString(DeviceError e) noexcept {
  switch (e) {
    case DeviceError::None:
      return "none";
    case DeviceError::NotFound:
      return "not found";
    case DeviceError::Busy:
      return "busy";
    case DeviceError::PermissionDenied:
      return "permission denied";
    case DeviceError::NotSerial:
      return "not a serial device";
    case DeviceError::Console:
      return "system console";
    case DeviceError::Gone:
      return "device gone";
    case DeviceError::SettingsRefused:
      return "line settings refused";
    case DeviceError::Other:
      return "other";
  }
  // Reached only by a value that matches no enumerator, so the result is never null.
  return "unknown";
}

bool SpeedWithinTolerance(std::uint32_t actual, std::uint32_t wanted) noexcept {
  // Larger minus smaller, as the unsigned difference would otherwise wrap.
  const std::uint64_t diff = actual > wanted ? actual - wanted : wanted - actual;
  // 64-bit products cannot overflow or round: for 9600, a difference of 192 passes (19200 <=
  // 19200) and 193 fails.
  return diff * 100 <= std::uint64_t{wanted} * 2;
}

}  // namespace fw::platform
