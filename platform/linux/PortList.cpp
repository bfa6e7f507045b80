// Which ttys the port list offers, and what it calls them: rules only, from
// facts gathered elsewhere (see PortListUdev.h).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/PortListUdev.h"

namespace fw::platform::posix {
namespace {

constexpr std::string_view kDash = " \xE2\x80\x93 ";  // U+2013 between spaces
constexpr std::string_view kUartText = "serielle Schnittstelle";
constexpr std::string_view kUsbText = "USB-Seriell-Adapter";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// Virtual terminals (tty, tty0..tty63), the console and pty devices, the
// kernel's printk sink, and the slaves of BSD-style ptys (ttyp0..ttyef):
// none of them ever leads to a cable.
bool IsVirtualTty(std::string_view name) {
  if (name == "tty" || name == "console" || name == "ptmx" || name == "ttyprintk") return true;
  if (StartsWith(name, "tty") && AllDigits(name.substr(3))) return true;
  if (StartsWith(name, "pty")) return true;
  if (name.size() == 5 && StartsWith(name, "tty")) {
    const char series = name[3];
    const char index = name[4];
    const bool bsdSeries = (series >= 'p' && series <= 'z') || (series >= 'a' && series <= 'e');
    const bool hexIndex = IsDigit(index) || (index >= 'a' && index <= 'f');
    if (bsdSeries && hexIndex) return true;
  }
  return false;
}

std::string_view Property(const UdevTtyFacts& t, std::string_view key) {
  const auto it = t.properties.find(key);
  return it == t.properties.end() ? std::string_view() : std::string_view(it->second);
}

bool IsUsb(const UdevTtyFacts& t) {
  return Property(t, "ID_BUS") == "usb" || t.usbParent || StartsWith(t.sysname, "ttyUSB") ||
         StartsWith(t.sysname, "ttyACM");
}

bool HasHardware(const UdevTtyFacts& t) {
  if (IsUsb(t)) return true;
  if (t.uartType) {
    // PORT_UNKNOWN (0): the driver reserved the slot but found no chip.
    const std::string& type = *t.uartType;
    return AllDigits(type) && type.find_first_not_of('0') != std::string::npos;
  }
  return t.driverParent;
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// udev's "\x20" escapes of the *_ENC properties, undone.
std::string Unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && HexValue(s[i + 2]) >= 0 &&
        HexValue(s[i + 3]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 2]) * 16 + HexValue(s[i + 3])));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// Control characters become spaces; runs of spaces (devices pad their
// strings) shrink to one; none at either end.
std::string Tidy(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (IsControl(c) || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// A readable name from udev's properties, best first: what the device
// reports (escaped, then udev's underscored copy), as its box and its maker's
// papers name it; then the hardware database. A device that reports nothing
// gets its number hex from udev, which names nothing.
std::string Readable(const UdevTtyFacts& t, std::string_view what) {
  const std::string w(what);
  for (const std::string& prefix : {std::string("ID_"), std::string("ID_USB_")}) {
    const std::string key = prefix + w.substr(3);
    const std::string_view number = Property(t, key + "_ID");
    const auto names = [&](const std::string& s) { return !s.empty() && s != number; };
    // A device may report bytes that are no UTF-8 (Latin-1 makers); udev's
    // plain copy has them replaced.
    if (const std::string decoded = Unescaped(Property(t, key + "_ENC")); IsValidUtf8(decoded)) {
      if (std::string s = Tidy(decoded); names(s)) return s;
    }
    std::string plain(Property(t, key));
    std::replace(plain.begin(), plain.end(), '_', ' ');
    if (std::string s = Tidy(plain); names(s)) return s;
  }
  return Tidy(Property(t, w + "_FROM_DATABASE"));
}

std::string ProductText(const UdevTtyFacts& t, bool usb) {
  if (std::string s = Readable(t, "ID_MODEL"); !s.empty()) return s;
  if (std::string s = Readable(t, "ID_VENDOR"); !s.empty()) return s;
  return std::string(usb ? kUsbText : kUartText);
}

std::string WithoutControls(std::string s) {
  std::replace_if(s.begin(), s.end(), IsControl, '_');
  return s;
}

// Stays the same for the same adapter at every plug-in, whatever kernel name
// it gets. UART names are fixed by the hardware, and a multi-port PCI card's
// ports share one udev path, so for them the kernel name is the identity.
std::string Identity(const UdevTtyFacts& t, bool usb) {
  if (!usb) return WithoutControls(t.sysname);
  constexpr std::string_view kById = "/dev/serial/by-id/";
  std::string best;
  const std::string_view links = Property(t, "DEVLINKS");
  std::size_t pos = 0;
  while (pos < links.size()) {
    const std::size_t end = std::min(links.find(' ', pos), links.size());
    const std::string_view link = links.substr(pos, end - pos);
    if (StartsWith(link, kById) && link.size() > kById.size()) {
      const std::string name(link.substr(kById.size()));
      if (best.empty() || name < best) best = name;
    }
    pos = end + 1;
  }
  if (!best.empty()) return WithoutControls(best);
  if (const std::string_view serial = Property(t, "ID_SERIAL"); !serial.empty()) {
    std::string id = "serial:" + std::string(serial);
    // The ports of a multi-port adapter share its serial identity.
    if (const std::string_view iface = Property(t, "ID_USB_INTERFACE_NUM"); !iface.empty()) {
      id += "-if" + std::string(iface);
    }
    return WithoutControls(id);
  }
  if (const std::string_view path = Property(t, "ID_PATH"); !path.empty()) {
    return WithoutControls("path:" + std::string(path));
  }
  return WithoutControls(t.sysname);
}

// The USB port from udev's path ("pci-0000:00:14.0-usb-0:1.4:1.0" -> "1.4"):
// the hub ports after the fixed "0:", without configuration and interface.
std::string UsbPort(const UdevTtyFacts& t) {
  const std::string_view path = Property(t, "ID_PATH");
  std::string_view port;
  bool afterUsb = false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('-', pos), path.size());
    const std::string_view part = path.substr(pos, end - pos);
    if (afterUsb) port = part;
    afterUsb = part == "usb" || part == "usbv2";
    pos = end + 1;
  }
  if (StartsWith(port, "0:")) port.remove_prefix(2);
  if (const std::size_t colon = port.find(':'); colon != std::string_view::npos) {
    port = port.substr(0, colon);
  }
  return Tidy(port);
}

std::string InterfaceText(const UdevTtyFacts& t) {
  const std::string_view num = Property(t, "ID_USB_INTERFACE_NUM");
  if (num.empty() ||
      !std::all_of(num.begin(), num.end(), [](char c) { return HexValue(c) >= 0; }) ||
      num.size() > 4) {
    return {};
  }
  int value = 0;
  for (char c : num) value = value * 16 + HexValue(c);
  return "Schnittstelle " + std::to_string(value);
}

std::optional<std::uint16_t> Hex16(std::string_view s) {
  s = s.substr(0, std::min(s.find_last_not_of(" \n") + 1, s.size()));
  if (s.empty() || s.size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  for (char c : s) {
    const int digit = HexValue(c);
    if (digit < 0) return std::nullopt;
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

// " 2.00" (sysfs) as bcdUSB 0x0200; "1.1" as 0x0110.
std::optional<std::uint16_t> UsbVersion(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  const std::size_t dot = s.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 2) return std::nullopt;
  std::string_view minor = s.substr(dot + 1, 2);
  while (!minor.empty() && !IsDigit(minor.back())) minor.remove_suffix(1);
  const std::string_view major = s.substr(0, dot);
  if (!AllDigits(major) || (!minor.empty() && !AllDigits(minor))) return std::nullopt;
  unsigned value = 0;
  for (char c : major) value = value * 16 + static_cast<unsigned>(c - '0');
  value <<= 8;
  if (!minor.empty()) value |= static_cast<unsigned>(minor[0] - '0') << 4;
  if (minor.size() > 1) value |= static_cast<unsigned>(minor[1] - '0');
  return static_cast<std::uint16_t>(value);
}

// The USB device's own attributes first; udev's copies where a tty has none
// of them (its database is all some systems keep).
ChipIds ChipOf(const UdevTtyFacts& t) {
  const auto attribute = [&](std::string_view name, std::string_view property) {
    const auto it = t.usbDevice.find(name);
    return it != t.usbDevice.end() ? std::string_view(it->second) : Property(t, property);
  };
  ChipIds chip;
  const auto vendor = Hex16(attribute("idVendor", "ID_VENDOR_ID"));
  const auto product = Hex16(attribute("idProduct", "ID_MODEL_ID"));
  if (vendor && product) {
    chip.usbVendor = *vendor;
    chip.usbProduct = *product;
    chip.usbRevision = Hex16(attribute("bcdDevice", "ID_REVISION"));
    const auto version = t.usbDevice.find("version");
    if (version != t.usbDevice.end()) chip.usbVersion = UsbVersion(version->second);
  }
  chip.driver = WithoutControls(t.driver);
  if (chip.driver.empty()) chip.driver = WithoutControls(std::string(Property(t, "ID_USB_DRIVER")));
  return chip;
}

struct Entry {
  std::string kernelName;
  PortInfo info;
  std::string product;
  // What tells alike adapters apart, in the order they are tried: serial
  // number, USB port, interface.
  std::vector<std::string> marks;
};

std::size_t DistinctCount(const std::vector<Entry*>& group, const std::vector<std::size_t>& kinds) {
  std::set<std::vector<std::string>> seen;
  for (const Entry* e : group) {
    std::vector<std::string> key;
    for (std::size_t k : kinds) key.push_back(e->marks[k]);
    seen.insert(std::move(key));
  }
  return seen.size();
}

// Adds to adapters of the same product text the fewest marks that make them
// distinct; a mark that tells none of them apart is left out.
void SetApart(std::vector<Entry*>& group) {
  std::vector<std::size_t> chosen;
  std::size_t distinct = 1;
  for (std::size_t kind = 0; kind < group.front()->marks.size() && distinct < group.size();
       ++kind) {
    std::vector<std::size_t> tried = chosen;
    tried.push_back(kind);
    if (const std::size_t n = DistinctCount(group, tried); n > distinct) {
      chosen = std::move(tried);
      distinct = n;
    }
  }
  for (Entry* e : group) {
    std::string extra;
    for (std::size_t k : chosen) {
      if (e->marks[k].empty()) continue;
      if (!extra.empty()) extra += ", ";
      extra += e->marks[k];
    }
    if (!extra.empty()) e->info.label += " (" + extra + ")";
  }
}

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      std::string_view na = a.substr(i, ei - i);
      std::string_view nb = b.substr(j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;  // equal in value ("tty01" and "tty1"): any fixed order
}

std::vector<PortInfo> BuildPortList(const std::vector<UdevTtyFacts>& ttys,
                                    const std::vector<dev_t>& hidden) {
  std::vector<Entry> entries;
  for (const UdevTtyFacts& t : ttys) {
    // Without a device number the console guard could not recognise it.
    if (t.devnum == 0 || !StartsWith(t.devnode, "/dev/") || t.sysname.empty()) continue;
    if (std::find(hidden.begin(), hidden.end(), t.devnum) != hidden.end()) continue;
    if (IsVirtualTty(t.sysname) || !HasHardware(t)) continue;

    const bool usb = IsUsb(t);
    Entry e;
    e.kernelName = t.sysname;
    e.product = ProductText(t, usb);
    e.info.name = t.devnode;
    e.info.label = Tidy(t.sysname) + std::string(kDash) + e.product;
    e.info.identity = Identity(t, usb);
    e.info.usb = usb;
    e.info.modemProbe = usb && Property(t, "ID_MM_DEVICE_IGNORE") != "1";
    e.info.chip = ChipOf(t);
    if (usb) {
      e.marks = {Tidy(Property(t, "ID_SERIAL_SHORT")), UsbPort(t), InterfaceText(t)};
      if (!e.marks[1].empty()) e.marks[1] = "USB-Anschluss " + e.marks[1];
    }
    entries.push_back(std::move(e));
  }

  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return NaturalLess(a.kernelName, b.kernelName); });

  // Only adapters are set apart: UARTs have nothing that would tell the
  // user more than their kernel names do.
  std::vector<bool> done(entries.size(), false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (done[i] || !entries[i].info.usb) continue;
    std::vector<Entry*> group{&entries[i]};
    for (std::size_t k = i + 1; k < entries.size(); ++k) {
      if (!done[k] && entries[k].info.usb && entries[k].product == entries[i].product) {
        group.push_back(&entries[k]);
        done[k] = true;
      }
    }
    if (group.size() > 1) SetApart(group);
  }

  std::vector<PortInfo> result;
  result.reserve(entries.size());
  for (Entry& e : entries) result.push_back(std::move(e.info));
  return result;
}

}  // namespace fw::platform::posix
