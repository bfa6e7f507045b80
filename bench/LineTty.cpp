/*
 * Changes and reads terminal settings with bare Linux ioctls on the caller's descriptor, keeping
 * no state between calls.
 */
#include "bench/LineTty.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace fw::bench {

bool SetRawAtBaud(int fd, unsigned baud) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARODD | CBAUD | CIBAUD | CRTSCTS);
  // With PARODD cleared above, PARENB means even parity. BOTHER makes the kernel take the numeric
  // speeds below, such as 4000, instead of a CBAUD code.
  t.c_cflag |= CS8 | PARENB | CSTOPB | CREAD | CLOCAL | BOTHER;
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return ioctl(fd, TCSETS2, &t) == 0;
}

unsigned ReadBaud(int fd) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

bool SetSlaveOutput(int fd, bool flowing) {
  return ioctl(fd, TCXONC, flowing ? TCOON : TCOOFF) == 0;
}

bool DrainOutput(int fd) {
  // A nonzero argument makes TCSBRK wait for the output instead of sending a break.
  return ioctl(fd, TCSBRK, 1) == 0;
}

}  // namespace fw::bench
