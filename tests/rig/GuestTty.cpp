/*
 * Each function puts its question to the kernel through ioctl on a descriptor the caller owns, and
 * keeps nothing between calls. A failed call comes back as an empty optional or false, so a real
 * zero is never mistaken for no answer. The settings pass through termios2, while the UART's
 * registers are read past the driver, at the port address the driver reports.
 */
#include "GuestTty.h"

#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/io.h>
#include <sys/ioctl.h>

namespace fw::rig {

std::optional<TtySettings> ReadSettings(int fd) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
  TtySettings s;
  s.inputSpeed = t.c_ispeed;
  s.outputSpeed = t.c_ospeed;
  // CSIZE is a field of two bits, and CS7 shares one with CS8, so only comparing the whole field
  // tells them apart.
  s.eightBits = (t.c_cflag & CSIZE) == CS8;
  s.parity = (t.c_cflag & PARENB) != 0;
  s.oddParity = (t.c_cflag & PARODD) != 0;
  s.markSpaceParity = (t.c_cflag & CMSPAR) != 0;
  s.twoStopBits = (t.c_cflag & CSTOPB) != 0;
  s.receiver = (t.c_cflag & CREAD) != 0;
  s.ignoreModemLines = (t.c_cflag & CLOCAL) != 0;
  s.hardwareFlow = (t.c_cflag & CRTSCTS) != 0;
  s.checkParity = (t.c_iflag & INPCK) != 0;
  s.ignoreParityErrors = (t.c_iflag & IGNPAR) != 0;
  s.markParityErrors = (t.c_iflag & PARMRK) != 0;
  s.stripEighthBit = (t.c_iflag & ISTRIP) != 0;
  s.softwareFlowOut = (t.c_iflag & IXON) != 0;
  s.softwareFlowIn = (t.c_iflag & IXOFF) != 0;
  s.anyCharRestarts = (t.c_iflag & IXANY) != 0;
  s.crToNl = (t.c_iflag & ICRNL) != 0;
  s.nlToCr = (t.c_iflag & INLCR) != 0;
  s.ignoreCr = (t.c_iflag & IGNCR) != 0;
  s.breakInterrupts = (t.c_iflag & BRKINT) != 0;
  s.outputProcessing = (t.c_oflag & OPOST) != 0;
  s.canonical = (t.c_lflag & ICANON) != 0;
  s.echo = (t.c_lflag & ECHO) != 0;
  s.signals = (t.c_lflag & ISIG) != 0;
  s.extendedInput = (t.c_lflag & IEXTEN) != 0;
  s.minChars = t.c_cc[VMIN];
  s.timeTenths = t.c_cc[VTIME];
  return s;
}

bool LeaveJunkSettings(int fd) {
  termios2 t{};
  // Reading first keeps the line discipline and the control characters not set below.
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_iflag = IGNPAR | PARMRK | ISTRIP | IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | BRKINT;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
  // BOTHER makes the kernel take the numeric speeds below; without it the speed bits would be B0,
  // which hangs up.
  t.c_cflag = CS7 | PARENB | PARODD | CMSPAR | CRTSCTS | CREAD | BOTHER;
  t.c_ispeed = 9600;
  t.c_ospeed = 9600;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  return ::ioctl(fd, TCSETS2, &t) == 0;
}

std::optional<int> OutputQueued(int fd) {
  int n = 0;
  if (::ioctl(fd, TIOCOUTQ, &n) != 0) return std::nullopt;
  return n;
}

std::optional<bool> TransmitterEmpty(int fd) {
  unsigned int lsr = 0;
  if (::ioctl(fd, TIOCSERGETLSR, &lsr) != 0) return std::nullopt;
  return (lsr & TIOCSER_TEMT) != 0;
}

std::optional<UartRegisters> ReadUartRegisters(int fd) {
  serial_struct info{};
  if (::ioctl(fd, TIOCGSERIAL, &info) != 0 || info.port == 0 || info.io_type != SERIAL_IO_PORT) {
    return std::nullopt;
  }
  const auto base = static_cast<unsigned short>(info.port);
  if (::ioperm(base, 8, 1) != 0) return std::nullopt;
  // The divisor latch shares its ports with the data registers: DLAB set in
  // the line control register for the two reads, and cleared again at once.
  const auto lcrPort = static_cast<unsigned short>(base + 3);
  UartRegisters r;
  // Read before DLAB is set, so this is both the value reported and the one put back.
  r.lineControl = ::inb(lcrPort);
  ::outb(static_cast<unsigned char>(r.lineControl | 0x80), lcrPort);
  // With DLAB clear, this read would take a received byte from the driver.
  const unsigned low = ::inb(base);
  const unsigned high = ::inb(static_cast<unsigned short>(base + 1));
  ::outb(r.lineControl, lcrPort);
  ::ioperm(base, 8, 0);
  // For example, low 0x80 and high 0x01 give 384, which is 300 baud from a base of 115200.
  r.divisor = static_cast<std::uint16_t>(low | (high << 8));
  r.baseBaud = static_cast<std::uint32_t>(info.baud_base);
  return r;
}

}  // namespace fw::rig
