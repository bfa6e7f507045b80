// The list of serial devices present, built from what udev knows about each
// tty; and the signs of services known to take adapters from a program.
// Private to platform/linux and its tests.
//
// Contract
// - BuildPortList decides from the facts alone: it never touches the system,
//   so the rules can be checked with facts made up by a test. The udev side
//   (ReadUdevTtys) only gathers facts; it reads udev's database and sysfs
//   attributes and never opens a device node.
// - A tty is offered when there is hardware behind it: a USB adapter, a UART
//   of the serial core whose port type is known (an 8250 slot without a chip
//   reports type 0), or another tty bound to a parent device's driver. Never
//   offered: virtual terminals, pseudo-terminals, the kernel's printk tty,
//   anything without a device node or device number, and every device number
//   in `hidden` (the active console, what COM1 and COM2 are mapped to).
// - Labels read "<kernel name> – <product>" (an en dash); adapters that would
//   look alike get what tells them apart in parentheses: serial number, USB
//   port, interface. Identities hold no control characters.
// - Each entry carries the ids of its chip: the USB device's attributes,
//   else udev's copies of them, and the driver its parent is bound to.
// - Entries come in natural order of their kernel names (ttyUSB2 before
//   ttyUSB10).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SerialDevice.h"

namespace fw::platform::posix {

// What udev tells about one device of the tty subsystem.
struct UdevTtyFacts {
  std::string sysname;  // kernel name: "ttyUSB0"
  std::string devnode;  // "/dev/ttyUSB0"; empty when it has none
  dev_t devnum = 0;
  std::map<std::string, std::string, std::less<>> properties;  // ID_MODEL, DEVLINKS, ...
  // The serial core's "type" attribute (a number); nothing when the tty has none.
  std::optional<std::string> uartType;
  bool usbParent = false;     // a USB device is among its ancestors
  bool driverParent = false;  // its parent device is bound to a driver
  std::string driver;         // that driver's name: "ftdi_sio", "cdc_acm", "serial8250"
  // Attributes of the USB device among its ancestors that tell its chip:
  // idVendor, idProduct, bcdDevice (hex), version (" 2.00").
  std::map<std::string, std::string, std::less<>> usbDevice;
};

// The ports to offer, in list order. `hidden`: device numbers never offered.
std::vector<PortInfo> BuildPortList(const std::vector<UdevTtyFacts>& ttys,
                                    const std::vector<dev_t>& hidden);

// Every device of the tty subsystem udev knows; empty when udev cannot be
// asked.
std::vector<UdevTtyFacts> ReadUdevTtys();

// "ttyUSB2" < "ttyUSB10": runs of digits compare by their value.
bool NaturalLess(std::string_view a, std::string_view b);

// Where udev rules are installed (a braille service's rules there mean it
// will claim adapters even while it does not run).
inline const std::vector<std::string>& UdevRuleDirs() {
  static const std::vector<std::string> dirs{"/usr/lib/udev/rules.d", "/lib/udev/rules.d",
                                             "/etc/udev/rules.d"};
  return dirs;
}

// Trouble signs as seen under a proc root and in the given rule directories.
PortTroubleSigns TroubleSignsIn(const std::string& procRoot,
                                const std::vector<std::string>& ruleDirs);

}  // namespace fw::platform::posix
