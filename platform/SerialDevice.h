// Serial-device seam: the only way the program reaches a serial device.
//
// Contract
// - A SerialDevice is one opened device, held exclusively (a second open of
//   the same device reports Busy). Destroying it releases the device.
// - Bytes are raw: no value is changed, added, dropped or echoed. A byte
//   that arrives with a parity or framing error is no value the line
//   carried: where the system marks it (Linux) it is dropped, where it does
//   not (Windows) it is delivered as it came; either way it is reported
//   through TakeLineErrors.
// - The owner configures the device (Configure, PurgeOutput) before any
//   worker uses it. After that at most two threads use it at once: one
//   reader (PurgeInput, Read) and one writer (Write, Drain). RequestStop,
//   WakeReader, IsGone and TakeLineErrors may be called from any thread at
//   any time.
// - Every call returns within its time-out; none leaves work behind that
//   touches the caller's buffer once it has returned. What a back end keeps
//   under way between two calls (a read the system finishes later) is its
//   own, and its bytes come with a later Read.
// - Every wait ends at once, with Stopped, after RequestStop. The stop is
//   sticky: it lasts for the device's life. WakeReader ends one reader wait,
//   with Woken, and nothing else.
// - Line errors (parity, framing, overrun, break) never show as bytes of their
//   own: a break delivers no byte. Where the device counts them, the owner
//   learns of them through TakeLineErrors.
// - Nothing wakes while nothing happens: a Read on a quiet line sleeps until
//   a byte, a stop, a wake or its time-out; no back end wakes on a tick.
// - A device that went away (adapter unplugged, peer hung up) reports
//   DeviceError::Gone from every later call, never an empty read that would
//   make a caller spin.
// - Configure either leaves the device with every line setting it was asked
//   for, read back from the device, or answers SettingsRefused and says which
//   one it did not take: a device that applies some settings and drops others
//   is never reported as configured.
// - Back ends turn OS errors into DeviceError; callers never see errno.
// - Port names: "COM1" and "COM2" are always there, mapped by the back end.
//   Every other serial device present is listed by ListPorts, which never
//   opens a device and never lists the active system console; its name is
//   what Open takes for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw::platform {

enum class DeviceError {
  None,
  NotFound,          // no such device
  Busy,              // held by another user
  PermissionDenied,  // no access rights
  NotSerial,         // exists but is not a serial device
  Console,           // the active system console: never used as a port
  Gone,              // was open and went away (unplugged, hung up)
  SettingsRefused,   // did not take the line settings asked for
  Other,
};

// Short English name of an error, for diagnostics and test output.
const char* ToString(DeviceError e) noexcept;

// Stop-bit codes as the port object is given them.
inline constexpr std::uint8_t kOneStopBit = 0;
inline constexpr std::uint8_t kOne5StopBits = 1;
inline constexpr std::uint8_t kTwoStopBits = 2;

// A UART takes a speed that is off by up to about 2 %: a device that rounds
// the wanted speed by more breaks the line.
bool SpeedWithinTolerance(std::uint32_t actual, std::uint32_t wanted) noexcept;

// 8 data bits and even parity, checked, are fixed for every transmitter.
struct LineSettings {
  std::uint32_t baud = 0;  // passed to the device exactly (4000 stays 4000)
  std::uint8_t stopBits = kTwoStopBits;
  bool raiseRts = true;
};

// A line setting that a device did not take as asked.
enum class LineSetting {
  All,           // refused as a whole: the device kept what it had before
  Speed,         // took another speed, off by more than the tolerance
  DataBits,      // not 8 data bits
  Parity,        // not even parity, or not checked
  StopBits,      // not the stop bits asked for
  FlowControl,   // a handshake (CTS, DSR, DTR, RTS, XON/XOFF) stayed on
  ControlLines,  // RTS or DTR not raised or lowered as asked
  RawBytes,      // bytes would be changed: replaced, dropped, translated or echoed
};

// What Configure found when it answered SettingsRefused.
struct SettingsRefusal {
  LineSetting setting = LineSetting::All;
  std::uint32_t wantedBaud = 0;  // the speed asked for
  std::uint32_t actualBaud = 0;  // on Speed: the one the device took; 0 if unknown
};

// How a Read or a Write ended.
enum class IoEnd {
  Done,     // Read: bytes came (count > 0); Write: the device took all n
  Timeout,  // the time-out passed: a Read with nothing, a Write with count of n taken
  Stopped,  // RequestStop was called; a Write's count is what was taken before
  Woken,    // WakeReader was called (reads only); nothing was read
  Failed,   // error says why, Gone once the device went; count: taken before
};

struct IoResult {
  std::size_t count = 0;  // bytes moved
  IoEnd end = IoEnd::Failed;
  DeviceError error = DeviceError::None;  // when Failed
};

// What ended a Drain.
enum class WriterWake { Done, Timeout, Stopped, Failed };

// Kinds of line error, as bits of TakeLineErrors' answer.
inline constexpr std::uint32_t kLineErrorParity = 0x1;
inline constexpr std::uint32_t kLineErrorFrame = 0x2;
inline constexpr std::uint32_t kLineErrorOverrun = 0x4;  // a byte was lost (UART or buffer)
inline constexpr std::uint32_t kLineErrorBreak = 0x8;

class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  SerialDevice() = default;
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // --- set-up, by the owner before the workers run ---
  // Sets speed, 8 data bits, even parity with checking, the stop bits, raw
  // input and output, no flow control, and raises RTS where the device has it;
  // then reads them back, and the read-back decides. SettingsRefused when the
  // device holds one that is not what was asked (a speed within
  // SpeedWithinTolerance counts as taken): the device must not be used. A
  // device that refused the request but already held every setting asked
  // for (from an earlier open) is configured.
  virtual DeviceError Configure(const LineSettings& settings) = 0;
  // After Configure answered SettingsRefused: which setting was not taken.
  virtual SettingsRefusal RefusedSetting() const = 0;
  // Line speed the device actually took, read back after Configure.
  virtual std::optional<std::uint32_t> ActualBaud() const = 0;
  // Discards output that waits in the device and has not been sent.
  virtual DeviceError PurgeOutput() = 0;

  // --- reader thread ---
  // Discards input that waits in the device and no Read has returned yet,
  // also what the back end holds from an earlier read. Called by the reader
  // (or by the owner before the workers run).
  virtual DeviceError PurgeInput() = 0;
  // Waits until at least one byte has come, then returns the bytes waiting,
  // up to `capacity` (at least 1), at once: Done. Ends earlier with Stopped,
  // with Woken, or with Failed; after `timeout` with Timeout and nothing.
  // A byte already waiting is returned at once whatever the time-out (a
  // time-out of 0 only looks). A capacity of 0 is misuse: Failed, Other.
  virtual IoResult Read(std::uint8_t* buffer, std::size_t capacity,
                        std::chrono::milliseconds timeout) = 0;

  // --- writer thread ---
  // Hands the device n bytes and waits until it has taken all (Done), or
  // until `timeout` passes (Timeout, with what it took), or a stop (Stopped).
  // Taken is not sent: Drain waits for that. The bytes are never touched
  // once Write has returned; what was not taken is not sent later.
  virtual IoResult Write(const std::uint8_t* data, std::size_t n,
                         std::chrono::milliseconds timeout) = 0;
  // Waits until the device has sent everything it took.
  virtual WriterWake Drain(std::chrono::milliseconds timeout) = 0;

  // --- any thread ---
  // Wakes every current and future wait of this device with Stopped.
  virtual void RequestStop() noexcept = 0;
  // Ends the reader's current Read, or its next one when none is under way:
  // with Woken, or with Done when bytes came meanwhile; either way the wake
  // is used up. So the owner can hand the reader work without waiting out
  // its read.
  virtual void WakeReader() noexcept = 0;
  // True once the device is known to have gone away.
  virtual bool IsGone() const noexcept = 0;
  // The kinds of line error (kLineError* bits) the device saw since the
  // previous call, or since it was opened; 0 when there were none. Nothing
  // when the device cannot tell (a pseudo-terminal counts no line errors).
  virtual std::optional<std::uint32_t> TakeLineErrors() = 0;
};

// Why a device that refused access can be used all the same.
enum class AccessHelp {
  Unknown,       // nothing we can tell
  JoinGroup,     // members of accessGroup may use it: join, then start a new session
  NewSession,    // the user is in accessGroup, but this session started before
  AccessChange,  // no group a user can join grants access: the device's own rights must change
};

struct OpenResult {
  std::unique_ptr<SerialDevice> device;  // null on failure
  DeviceError error = DeviceError::None;
  std::string path;  // the device path that was tried
  // What helps the user on failure: the setting that pointed the port at
  // this device (empty where none is set), and on PermissionDenied the
  // group whose members may use the device (empty if unknown).
  std::string overrideVariable;
  std::string accessGroup;
  AccessHelp accessHelp = AccessHelp::Unknown;
  // On Busy: the programs that hold the device, as far as the system shows
  // them ("ModemManager (PID 812)"); empty when it shows none.
  std::vector<std::string> holders;
  // On SettingsRefused: the setting the device did not take.
  SettingsRefusal refusal;
};

// What tells the chip behind a port, as the system knows it without opening
// the device; zero, nothing or empty where it does not tell.
struct ChipIds {
  std::uint16_t usbVendor = 0;  // idVendor; 0: no USB device behind the port
  std::uint16_t usbProduct = 0;
  std::optional<std::uint16_t> usbRevision;  // bcdDevice: the chip's revision
  std::optional<std::uint16_t> usbVersion;   // bcdUSB: 0x0110, 0x0200
  // The driver that serves the port, as the system names it (Linux: the
  // sysfs driver of its parent, "ftdi_sio", "serial8250"; Windows: the
  // device's service, "FTSER2K", "Serial"); also what tells a port without
  // USB ids. The report shows it for every listed port.
  std::string driver;
};

// A serial device the system has besides what COM1 and COM2 are mapped to.
struct PortInfo {
  std::string name;      // what Open takes for it (on Linux its device node)
  std::string label;     // what the port list shows: "ttyUSB0 – FT232R USB UART"
  std::string identity;  // the same for the same adapter at every plug-in
  bool usb = false;      // an adapter that can come and go
  // A modem manager may probe it with commands of its own after plug-in.
  bool modemProbe = false;
  ChipIds chip{};
};

// What on this system is known to take USB serial adapters from a program.
struct PortTroubleSigns {
  bool adapterClaimer = false;  // a service (for braille displays) that claims adapters
  bool modemProber = false;     // a service that probes new serial devices as modems
};

// A running watch of the device list; destroying it ends the watch, and no
// callback runs any more once the destructor has returned.
class PortWatch {
 public:
  virtual ~PortWatch() = default;
};

// Opens serial devices by port name; tests substitute fakes.
class SerialDeviceOpener {
 public:
  virtual ~SerialDeviceOpener() = default;
  // Opens the device for exclusive use, without changing its settings.
  // Takes "COM1", "COM2" or a name from ListPorts.
  virtual OpenResult Open(std::string_view portName) = 0;
  // The device path that Open would try for a port name.
  virtual std::string PathFor(std::string_view portName) const = 0;
  // Serial devices present now, other than the COM1 and COM2 devices, in the
  // order the list shows them. Opens none of them; never the console. An
  // opener that knows only COM1 and COM2 lists nothing.
  virtual std::vector<PortInfo> ListPorts() { return {}; }
  // Calls `changed` from a thread of its own soon after a serial device was
  // added or removed. Null when the system cannot report that.
  virtual std::unique_ptr<PortWatch> WatchPorts(std::function<void()> /*changed*/) {
    return nullptr;
  }
  // Signs of services that are known to interfere with adapters.
  virtual PortTroubleSigns TroubleSigns() { return {}; }
};

// The back end chosen at build time.
SerialDeviceOpener& SystemSerialDevices();

}  // namespace fw::platform
