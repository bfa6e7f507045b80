// Terminal settings the far end needs. termios2 is the only way to set or
// read a speed such as 4000 baud, and its header cannot share a translation
// unit with <termios.h>, so these live apart.
#pragma once

namespace fw::bench {

// Raw input and output at `baud` (8 data bits, no echo, no flow control),
// and a read() that returns as soon as one byte is there: how a minimal
// reader sets up its port.
bool SetRawAtBaud(int fd, unsigned baud);

// The line speed set on a terminal (a pty master reports its slave's); 0
// when it cannot be read.
unsigned ReadBaud(int fd);

// Holds back (false) or lets through (true) what is written to the slave of
// a pseudo-terminal: a writer then finds no room, as at a busy UART. `fd` is
// any descriptor of that slave.
bool SetSlaveOutput(int fd, bool flowing);

// Waits until what was written to `fd` has been sent (tcdrain).
bool DrainOutput(int fd);

}  // namespace fw::bench
