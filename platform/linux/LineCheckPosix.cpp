// How the POSIX serial back end judges what a driver reports after TCSETS2,
// which succeeds once any part of the request was applied: a driver that
// cannot do a speed, a stop bit or a handshake setting changes it in its
// read-back and still answers 0.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/linux/SerialDevicePosix.h"

namespace fw::platform::posix {

namespace {

// The kernel's device numbers of pseudo-terminal slaves: Unix 98 ptys
// (/dev/pts/N, majors 136 to 143) and the old BSD ones (ttyp0 and the like).
constexpr unsigned kUnix98PtySlaveMajor = 136;
constexpr unsigned kUnix98PtyMajors = 8;
constexpr unsigned kBsdPtySlaveMajor = 3;

}  // namespace

std::optional<SettingsRefusal> CheckLine(const TtyLine& line, const LineSettings& asked,
                                         bool pseudoTerminal) noexcept {
  const auto refused = [&](LineSetting setting) {
    return SettingsRefusal{setting, asked.baud,
                           setting == LineSetting::Speed ? line.outputSpeed : 0};
  };
  // Both directions: CIBAUD 0 asks for the input speed to follow.
  if (!SpeedWithinTolerance(line.outputSpeed, asked.baud) ||
      !SpeedWithinTolerance(line.inputSpeed, asked.baud)) {
    return refused(LineSetting::Speed);
  }
  if (!line.eightBits) return refused(LineSetting::DataBits);
  if ((!line.parity && !pseudoTerminal) || line.oddOrStick || !line.checkParity) {
    return refused(LineSetting::Parity);
  }
  // 1.5 stop bits do not exist with 8 data bits on a UART: CSTOPB as for 2.
  if (line.twoStopBits != (asked.stopBits != kOneStopBit)) return refused(LineSetting::StopBits);
  if (line.hardwareFlow || line.softwareFlow) return refused(LineSetting::FlowControl);
  if (line.changesBytes) return refused(LineSetting::RawBytes);
  return std::nullopt;
}

bool IsPseudoTerminal(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return (m >= kUnix98PtySlaveMajor && m < kUnix98PtySlaveMajor + kUnix98PtyMajors) ||
         m == kBsdPtySlaveMajor;
}

}  // namespace fw::platform::posix
