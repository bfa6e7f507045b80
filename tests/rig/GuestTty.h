// What the guest's tests read from a serial device besides the port object:
// its termios2 settings, its output queue, and a 16550's own registers.
// <asm/termbits.h> lives in GuestTty.cpp alone; it cannot share a
// translation unit with <termios.h>.
#pragma once

#include <cstdint>
#include <optional>

namespace fw::rig {

// The settings as named flags, so the tests need no termios header.
struct TtySettings {
  std::uint32_t inputSpeed = 0;
  std::uint32_t outputSpeed = 0;
  bool eightBits = false;
  bool parity = false, oddParity = false, markSpaceParity = false, twoStopBits = false;
  bool receiver = false, ignoreModemLines = false, hardwareFlow = false;
  bool checkParity = false, ignoreParityErrors = false, markParityErrors = false,
       stripEighthBit = false;
  bool softwareFlowOut = false, softwareFlowIn = false, anyCharRestarts = false;
  bool crToNl = false, nlToCr = false, ignoreCr = false, breakInterrupts = false;
  bool outputProcessing = false;
  bool canonical = false, echo = false, signals = false, extendedInput = false;
  unsigned minChars = 0, timeTenths = 0;
};

std::optional<TtySettings> ReadSettings(int fd);

// Leaves what a careless program might: 9600 baud, 7 bits, odd mark/space
// parity, flow control of both kinds, a cooked terminal that translates,
// echoes and raises signals. True when the device took it.
bool LeaveJunkSettings(int fd);

// TIOCOUTQ: bytes the driver still holds for sending.
std::optional<int> OutputQueued(int fd);
// TIOCSERGETLSR: the transmitter (FIFO and shift register) is empty;
// nothing where the driver cannot tell.
std::optional<bool> TransmitterEmpty(int fd);

// A 16550's line control register and baud-rate divisor, read through its
// I/O ports (root only). Nothing for a device that is no port-mapped UART.
struct UartRegisters {
  std::uint8_t lineControl = 0;
  std::uint16_t divisor = 0;
  std::uint32_t baseBaud = 0;
};
std::optional<UartRegisters> ReadUartRegisters(int fd);

}  // namespace fw::rig
