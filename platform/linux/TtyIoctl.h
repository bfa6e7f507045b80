// Thin wrappers around the tty ioctls the POSIX serial back end needs.
//
// Private to platform/linux. Every function returns 0 on success or the errno
// of the failed call; nothing here interprets an error. The definitions live
// in TtyIoctl.cpp, the only translation unit that includes <asm/termbits.h>
// (struct termios2), which cannot be combined with <termios.h>.
#pragma once

#include <cstdint>

namespace fw::platform::posix {

// TCGETS2: the output speed in baud as the device holds it. Also serves as the
// test whether a descriptor is a terminal (ENOTTY or EINVAL when it is not).
int TtyGetSpeed(int fd, std::uint32_t& baud) noexcept;

// TCGETS2, then TCSETS2 with every flag word set, whatever the device held
// before: c_iflag INPCK|PARMRK|IGNBRK, c_oflag and c_lflag 0, c_cflag
// CS8|PARENB|CREAD|CLOCAL|HUPCL|BOTHER plus CSTOPB when twoStopBits (no
// PARODD, CMSPAR, CRTSCTS; CIBAUD 0), both speeds `baud`, VMIN=VTIME=0. Only
// the other control characters and the line discipline are kept.
int TtyConfigure(int fd, std::uint32_t baud, bool twoStopBits) noexcept;

// What TCGETS2 reports of the settings TtyConfigure makes, as named facts:
// a driver may take TCSETS2 and still keep, round or drop some of them.
struct TtyLine {
  std::uint32_t inputSpeed = 0, outputSpeed = 0;
  bool eightBits = false;     // CS8
  bool parity = false;        // PARENB
  bool oddOrStick = false;    // PARODD or CMSPAR
  bool checkParity = false;   // INPCK
  bool marksErrors = false;   // PARMRK
  bool twoStopBits = false;   // CSTOPB
  bool hardwareFlow = false;  // CRTSCTS
  bool softwareFlow = false;  // IXON, IXOFF or IXANY
  // Any flag that changes, drops, adds or echoes bytes in a way the back
  // end does not undo: breaks not ignored or raising signals, checked
  // parity without error marks (0x00 for a byte with an error), errors
  // ignored, stripped or translated input, output processing, a cooked or
  // echoing terminal.
  bool changesBytes = false;
};
int TtyReadLine(int fd, TtyLine& line) noexcept;

// TIOCMBIS (raise) or TIOCMBIC (lower) of RTS.
int TtySetRts(int fd, bool raise) noexcept;

// TIOCEXCL (on) or TIOCNXCL (off).
int TtySetExclusive(int fd, bool on) noexcept;

// TCFLSH with TCOFLUSH: discards output not yet sent.
int TtyFlushOutput(int fd) noexcept;

// TCFLSH with TCIFLUSH: discards input no read has taken.
int TtyFlushInput(int fd) noexcept;

// TIOCOUTQ: bytes the driver still holds for sending.
int TtyOutputQueue(int fd, int& bytes) noexcept;

// TIOCSERGETLSR: whether the transmitter (FIFO and shift register) is empty.
int TtyTransmitterEmpty(int fd, bool& empty) noexcept;

// The TIOCGICOUNT counters that line events are derived from.
struct LineCounters {
  int cts = 0, dsr = 0, rng = 0, dcd = 0;
  int frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
};
int TtyLineCounters(int fd, LineCounters& counters) noexcept;

}  // namespace fw::platform::posix
