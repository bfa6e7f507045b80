// POSIX (Linux) back end of the serial-device seam: the parts that tests
// reach directly. Private to platform/linux and its tests; the program uses
// SystemSerialDevices() from platform/SerialDevice.h only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/LineClock.h"
#include "platform/SerialDevice.h"
#include "platform/linux/TtyIoctl.h"

namespace fw::platform::posix {

// Where the kernel's sysfs is mounted; the opener of SystemSerialDevices()
// uses it. Tests inject another root (a directory of their own with
// class/tty/console/active and class/tty/<name>/dev) through the opener's
// constructor to declare some device "the console". There is deliberately no
// environment variable for it: the console guard cannot be switched off from
// outside the program.
inline constexpr std::string_view kSysfsRoot = "/sys";

// Default device paths of the two ports, and the environment variables that
// override them. A set variable is taken as the path whatever it holds (an
// empty value gives an empty path, which then is not found).
inline constexpr std::string_view kDefaultCom1Path = "/dev/ttyS0";
inline constexpr std::string_view kDefaultCom2Path = "/dev/ttyS1";
inline constexpr const char* kCom1Variable = "FUNKWART_COM1";
inline constexpr const char* kCom2Variable = "FUNKWART_COM2";

// While this variable is set (whatever it holds), ListPorts lists nothing and
// WatchPorts watches nothing. Only for tests that start the program itself:
// what it then offers, and may open at a first start, is what they map COM1
// and COM2 to, never a device of the machine they run on. It can only take
// devices out of the list; the console guard stays as it is.
inline constexpr const char* kNoPortListVariable = "FUNKWART_NO_PORT_LIST";

// Device numbers of the active kernel console(s) according to the sysfs tree
// under sysfsRoot: each name listed in class/tty/console/active, resolved
// through class/tty/<name>/dev ("major:minor"), plus /dev/console itself
// (5:1). Names without a readable dev file are skipped.
std::vector<dev_t> ActiveConsoleDevices(const std::string& sysfsRoot);

// The kinds of line error (kLineError* bits) whose TIOCGICOUNT counters differ
// between two snapshots: parity, frame, overrun (of the UART or of the
// driver's buffer), break.
std::uint32_t LineErrorsBetween(const LineCounters& was, const LineCounters& now) noexcept;

// Takes out the marks PARMRK puts into the input: 0xFF 0xFF is the data
// byte 0xFF; 0xFF 0x00 and a byte is a byte received with a parity or
// framing error, which is no data: dropped and counted. A mark may be split
// between two reads. 0xFF before anything else (no line discipline writes
// that) stays data, byte for byte.
class ErrorMarks {
 public:
  // Decodes `n` bytes read from the device into `out`, which has room for
  // n + 1 (a 0xFF held back from the bytes before may come out with them);
  // returns how many data bytes it wrote.
  std::size_t Decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out) noexcept;
  // Bytes dropped for an error since the last call.
  std::uint32_t TakeMarked() noexcept;
  // Forgets a mark begun before input was discarded.
  void Reset() noexcept { state_ = State::Data; }

 private:
  enum class State { Data, Escape, Marked };
  State state_ = State::Data;
  std::atomic<std::uint32_t> marked_{0};  // read by TakeLineErrors on any thread
};

// Whether the device has sent all it accepted, from what its driver tells:
// the bytes it still queues and, where it can tell, whether its transmitter
// is empty. A transmitter that still reports bytes `grace` after the line
// must have sent them all counts as empty: a USB adapter's driver only
// repeats what the adapter last reported, and an adapter that stops
// reporting would otherwise hold every drain to its time-out.
bool OutputSent(int queued, std::optional<bool> transmitterEmpty,
                std::optional<LineClock::TimePoint> lineFree, LineClock::TimePoint now,
                std::chrono::nanoseconds grace) noexcept;

// The first setting of what the driver reports that is not what Configure
// asked (a speed within SpeedWithinTolerance counts as asked); nothing when
// every one is. A pseudo-terminal has no line: the kernel clears PARENB on
// it whatever was set, so there the parity bit itself is not judged.
std::optional<SettingsRefusal> CheckLine(const TtyLine& line, const LineSettings& asked,
                                         bool pseudoTerminal) noexcept;

// Whether the terminal `fd` is the slave of a pseudo-terminal.
bool IsPseudoTerminal(int fd) noexcept;

// Not final: tests derive from it to keep the machine's devices out of reach
// (a port list of their own, which Open then takes its names from).
class PosixSerialDeviceOpener : public SerialDeviceOpener {
 public:
  explicit PosixSerialDeviceOpener(std::string sysfsRoot = std::string(kSysfsRoot));

  // "COM1"/"COM2" (exact spelling) through their mapping, or a device node
  // that ListPorts lists now; any other name is NotFound with an empty path.
  OpenResult Open(std::string_view portName) override;
  std::string PathFor(std::string_view portName) const override;
  std::vector<PortInfo> ListPorts() override;
  std::unique_ptr<PortWatch> WatchPorts(std::function<void()> changed) override;
  PortTroubleSigns TroubleSigns() override;

  // Opens a device by path: stat() it, refuse the active console (Console)
  // and anything that is no character device (NotSerial) before opening it,
  // then open, flock, check it is a terminal, TIOCEXCL. Settings unchanged.
  OpenResult OpenPath(const std::string& path) const;

 private:
  std::string sysfsRoot_;
};

}  // namespace fw::platform::posix
