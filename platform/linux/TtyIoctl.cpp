// termios2 and the other tty ioctls. <asm/termbits.h> and <sys/ioctl.h> only:
// <termios.h> must not be included here (it redefines struct termios).
#include "platform/linux/TtyIoctl.h"

#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace fw::platform::posix {
namespace {

// ioctl, repeated when a signal interrupted it; 0 or errno.
template <typename Arg>
int Ioctl(int fd, unsigned long request, Arg arg) noexcept {
  for (;;) {
    if (::ioctl(fd, request, arg) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int TtyGetSpeed(int fd, std::uint32_t& baud) noexcept {
  termios2 t{};
  if (int e = Ioctl(fd, TCGETS2, &t); e != 0) return e;
  baud = t.c_ospeed;
  return 0;
}

int TtyConfigure(int fd, std::uint32_t baud, bool twoStopBits) noexcept {
  termios2 t{};
  if (int e = Ioctl(fd, TCGETS2, &t); e != 0) return e;

  // Each flag word is written whole: a bit another program left behind
  // (mark/space parity, a signal on break, flow control) would change or
  // drop bytes of a backup.
  //
  // INPCK|PARMRK: a byte with a parity or framing error comes as 0xFF 0x00
  // and the byte, and a data byte 0xFF as 0xFF 0xFF; the back end takes the
  // marks out, drops the marked byte and counts it. INPCK alone would put
  // 0x00 in its place, a byte the line never carried. IGNPAR is no way
  // out: with it the line discipline passes the input of a USB adapter's
  // driver on unread (its "real raw" path), the marked byte as data.
  // IGNBRK: a break adds no byte.
  t.c_iflag = INPCK | PARMRK | IGNBRK;
  t.c_oflag = 0;
  t.c_lflag = 0;
  // CLOCAL: DCD neither blocks nor hangs up; HUPCL lowers the modem lines on
  // the last close, as on a port nobody has opened. CIBAUD stays 0, so the
  // input speed follows the output speed.
  t.c_cflag = CS8 | PARENB | CREAD | CLOCAL | BOTHER | HUPCL;
  if (twoStopBits) t.c_cflag |= CSTOPB;
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  // The other control characters have no effect in this mode.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;

  return Ioctl(fd, TCSETS2, &t);
}

int TtyReadLine(int fd, TtyLine& line) noexcept {
  termios2 t{};
  if (int e = Ioctl(fd, TCGETS2, &t); e != 0) return e;
  line.inputSpeed = t.c_ispeed;
  line.outputSpeed = t.c_ospeed;
  line.eightBits = (t.c_cflag & CSIZE) == CS8;
  line.parity = (t.c_cflag & PARENB) != 0;
  line.oddOrStick = (t.c_cflag & (PARODD | CMSPAR)) != 0;
  line.checkParity = (t.c_iflag & INPCK) != 0;
  line.marksErrors = (t.c_iflag & PARMRK) != 0;
  line.twoStopBits = (t.c_cflag & CSTOPB) != 0;
  line.hardwareFlow = (t.c_cflag & CRTSCTS) != 0;
  line.softwareFlow = (t.c_iflag & (IXON | IXOFF | IXANY)) != 0;
  // Checked parity without the marks puts 0x00 for a byte with an error.
  line.changesBytes =
      (t.c_iflag & IGNBRK) == 0 || ((t.c_iflag & INPCK) != 0 && (t.c_iflag & PARMRK) == 0) ||
      (t.c_iflag & (BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC)) != 0 ||
      (t.c_oflag & OPOST) != 0 || (t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN)) != 0;
  return 0;
}

int TtySetRts(int fd, bool raise) noexcept {
  int bits = TIOCM_RTS;
  return Ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &bits);
}

int TtySetExclusive(int fd, bool on) noexcept {
  return Ioctl(fd, on ? TIOCEXCL : TIOCNXCL, nullptr);
}

int TtyFlushOutput(int fd) noexcept {
  return Ioctl(fd, TCFLSH, TCOFLUSH);
}

int TtyFlushInput(int fd) noexcept {
  return Ioctl(fd, TCFLSH, TCIFLUSH);
}

int TtyOutputQueue(int fd, int& bytes) noexcept {
  int n = 0;
  if (int e = Ioctl(fd, TIOCOUTQ, &n); e != 0) return e;
  bytes = n;
  return 0;
}

int TtyTransmitterEmpty(int fd, bool& empty) noexcept {
  unsigned int lsr = 0;
  if (int e = Ioctl(fd, TIOCSERGETLSR, &lsr); e != 0) return e;
  empty = (lsr & TIOCSER_TEMT) != 0;
  return 0;
}

int TtyLineCounters(int fd, LineCounters& counters) noexcept {
  serial_icounter_struct ic{};
  if (int e = Ioctl(fd, TIOCGICOUNT, &ic); e != 0) return e;
  counters.cts = ic.cts;
  counters.dsr = ic.dsr;
  counters.rng = ic.rng;
  counters.dcd = ic.dcd;
  counters.frame = ic.frame;
  counters.overrun = ic.overrun;
  counters.parity = ic.parity;
  counters.brk = ic.brk;
  counters.bufOverrun = ic.buf_overrun;
  return 0;
}

}  // namespace fw::platform::posix
