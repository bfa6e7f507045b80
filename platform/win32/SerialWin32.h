// Win32 back end of the serial-device seam: the parts that tests reach
// directly. Private to platform/win32 and its tests; the program uses
// SystemSerialDevices() from platform/SerialDevice.h only. Includes no
// <windows.h>: error codes are plain numbers here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/SerialDevice.h"

namespace fw::platform::win32 {

// Where an error code came from: opening a port, a call on an open device,
// or an operation that this program itself cancelled.
enum class ErrorSource { Open, Device, CancelledByUs };

// The seam's error for a Win32 error code. ERROR_TIMEOUT (1460) from an
// overlapped read or write is no error: the operation ended with what it
// moved. An aborted operation (995) that we did not cancel means the driver
// gave up on the device.
DeviceError ErrorFromWin32(std::uint32_t code, ErrorSource source) noexcept;

// "COM<n>" (n from 1 to 255, no leading zero) as the device path Open takes:
// "\\.\COM<n>", which also reaches COM10 and above. Empty for anything else.
std::string ComDevicePath(std::string_view portName);

// The settings the device reports now (GetCommState), for tests that check
// what a driver took; nothing for a device of another back end or when the
// driver does not answer.
struct SettingsReadBack {
  std::uint32_t baud = 0;
  std::uint8_t byteSize = 0;
  std::uint8_t parity = 0;    // 0 none, 1 odd, 2 even
  std::uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
  bool parityChecked = false;
  std::uint8_t rtsControl = 0xFF;  // 0 off, 1 on, 2 handshake, 3 toggle
  std::uint8_t dtrControl = 0xFF;  // 0 off, 1 on, 2 handshake
  bool rtsOn = false;              // RTS_CONTROL_ENABLE
  bool flowControl = true;         // any of CTS, DSR, XON/XOFF, RTS or DTR handshake
  bool replacesBytes = true;       // error character or null stripping
  bool abortsOnError = true;
};
std::optional<SettingsReadBack> ReadBackSettings(const SerialDevice& device);

// The first field of what the driver reports that is not what Configure
// asked (a speed within SpeedWithinTolerance counts as asked); nothing when
// every one is. Under wine the speed and the parity are not judged: wine
// reports them from the Unix terminal behind the port, which says nothing
// about them on a pseudo-terminal.
std::optional<SettingsRefusal> CheckSettings(const SettingsReadBack& back,
                                             const LineSettings& asked, bool underWine);

// Running under wine rather than Windows.
bool RunsUnderWine() noexcept;

// A present COM port as SetupAPI lists it.
struct ComPortEntry {
  std::string portName;      // "COM5"
  std::string friendlyName;  // "USB Serial Port (COM5)"; may be empty
  std::string instanceId;    // "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000"
  // Its hardware ids, then those of the devices above it until one names
  // the revision: "USB\\VID_0403&PID_6001&REV_0600".
  std::vector<std::string> hardwareIds{};
  std::string service{};  // the driver's service: "FTSER2K", "silabser", "usbser", "Serial"
};

// The chip ids in a port's hardware ids (VID_, PID_ and REV_ with four hex
// digits each, in any case, the first of each that is found), else in its
// instance id; the service as its driver. No USB ids without both VID and PID.
ChipIds ChipFromHardwareIds(const std::vector<std::string>& hardwareIds,
                            std::string_view instanceId, std::string_view service);

// What the port list shows for a port: "COM5 – USB Serial Port" from the
// friendly name "USB Serial Port (COM5)", the port's own number in
// parentheses at its end left out; the port name alone without a friendly
// name.
std::string PortLabel(std::string_view portName, std::string_view friendlyName);

// The list as the port list shows it: COM1 and COM2 left out (the core
// puts them first itself), every other port once, by its number, with the
// label above.
std::vector<PortInfo> PortsFromEntries(std::vector<ComPortEntry> entries);

// Starts the thread a port watch runs on. Tests hand in one that fails as
// a system without a thread to spare does (std::system_error).
using WatchThreadStart = std::thread (*)(std::function<void()> body);

// What WatchPorts does, on a thread from `start`: null, and never an
// exception, when the watch cannot run (no thread, no window for the
// system's notices, no memory).
std::unique_ptr<PortWatch> StartPortWatch(std::function<void()> changed, WatchThreadStart start);

// The device object behind an open handle; ownership of the handle passes.
std::unique_ptr<SerialDevice> MakeSerialDevice(void* handle);

}  // namespace fw::platform::win32
