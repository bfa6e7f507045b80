// What the POSIX serial device and its opener share. Private to
// platform/linux.
#pragma once

#include <cerrno>
#include <memory>

#include "platform/SerialDevice.h"

namespace fw::platform::posix {

// Errors of an open device that mean it went away (hang-up, unplug).
inline bool IsGoneErrno(int e) noexcept {
  return e == EIO || e == ENXIO || e == ENODEV;
}

// Errors of a request the device does not know (every pty, many adapters).
inline bool IsUnsupportedErrno(int e) noexcept {
  return e == ENOTTY || e == EINVAL;
}

// The device on an open tty, with an eventfd for RequestStop and one for
// WakeReader; takes ownership of the three.
std::unique_ptr<SerialDevice> MakeSerialDevice(int fd, int stopFd, int wakeFd);

}  // namespace fw::platform::posix
