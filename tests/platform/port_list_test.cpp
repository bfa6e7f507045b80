// The port list: which ttys it offers and what it calls them, from udev
// facts made up here; the signs of services that take adapters away; and the
// libudev back end run once on this machine.
//
// Nothing here opens a device: the list is built from facts, and the real
// back end only reads udev and sysfs.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/SerialDevice.h"
#include "platform/linux/PortListUdev.h"
#include "platform/linux/ProcScan.h"
#include "platform/linux/SerialDevicePosix.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace fw::platform::posix {
namespace {

using fw::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string kDash = " \xE2\x80\x93 ";

struct Tty {
  const char* sysname;
  unsigned int minor;
  std::map<std::string, std::string, std::less<>> properties = {};
  std::optional<std::string> uartType = std::nullopt;
  bool driverParent = false;
};

// Facts as udev gives them for a device of that name: USB adapters have a USB
// parent, UARTs of the serial core a type, everything a node under /dev.
UdevTtyFacts Facts(const Tty& t) {
  UdevTtyFacts f;
  f.sysname = t.sysname;
  f.devnode = std::string("/dev/") + t.sysname;
  f.devnum = makedev(188, t.minor);
  f.properties = t.properties;
  f.uartType = t.uartType;
  f.driverParent = t.driverParent || t.uartType.has_value();
  const std::string name = t.sysname;
  f.usbParent = name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
  return f;
}

std::vector<UdevTtyFacts> AllFacts(const std::vector<Tty>& ttys) {
  std::vector<UdevTtyFacts> facts;
  for (const Tty& t : ttys) facts.push_back(Facts(t));
  return facts;
}

std::vector<std::string> Names(const std::vector<PortInfo>& ports) {
  std::vector<std::string> names;
  for (const PortInfo& p : ports) names.push_back(p.name);
  return names;
}

std::vector<std::string> Labels(const std::vector<PortInfo>& ports) {
  std::vector<std::string> labels;
  for (const PortInfo& p : ports) labels.push_back(p.label);
  return labels;
}

bool HasControlCharacter(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

TEST(PortList, OffersDevicesWithHardwareBehindThemInNaturalOrder) {
  std::vector<UdevTtyFacts> facts = AllFacts({
      {"ttyUSB10", 10},
      {"ttyS0", 64, {}, "4"},  // a real UART, but the console (hidden below)
      {"ttyS1", 65, {}, "0"},  // a slot the 8250 driver keeps without a chip
      {"ttyS4", 68, {}, "4"},
      {"ttyUSB2", 2},
      {"tty0", 100},
      {"tty5", 105, {}, std::nullopt, true},  // virtual terminals, whatever else is said
      {"tty", 106},
      {"console", 107},
      {"ptmx", 108},
      {"ttyprintk", 109},
      {"ttyp0", 110, {}, std::nullopt, true},
      {"ptyp0", 111},
      {"ttyGS0", 112},                           // a virtual tty: no parent device with a driver
      {"ttymxc1", 113, {}, std::nullopt, true},  // a UART outside the serial core
      {"ttyACM0", 114},
      {"ttyAMA0", 115, {}, "83"},
      {"ttyUSB1", 1},
      {"ttyUSB3", 3},  // what COM2 is mapped to (hidden below)
  });
  UdevTtyFacts noNode = Facts({"ttyUSB7", 7});
  noNode.devnode.clear();
  UdevTtyFacts noNumber = Facts({"ttyUSB8", 8});
  noNumber.devnum = 0;
  UdevTtyFacts outsideDev = Facts({"ttyUSB9", 9});
  outsideDev.devnode = "/tmp/ttyUSB9";
  facts.insert(facts.end(), {noNode, noNumber, outsideDev});

  const auto ports = BuildPortList(facts, {makedev(188, 64), makedev(188, 3), makedev(5, 1)});
  EXPECT_THAT(Names(ports),
              ElementsAre("/dev/ttyACM0", "/dev/ttyAMA0", "/dev/ttyS4", "/dev/ttyUSB1",
                          "/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/ttymxc1"));
  for (const PortInfo& p : ports) {
    SCOPED_TRACE(p.name);
    const bool adapter =
        p.name.find("USB") != std::string::npos || p.name.find("ACM") != std::string::npos;
    EXPECT_EQ(p.usb, adapter);
  }

  // Without the hidden numbers the console and the COM2 device would be there:
  // they are left out for that reason alone.
  EXPECT_EQ(BuildPortList(facts, {}).size(), ports.size() + 2);
}

TEST(PortList, LabelsAndIdentitiesComeFromWhatUdevKnows) {
  struct Case {
    const char* what;
    Tty tty;
    std::string label;  // after the kernel name and the dash
    std::string identity;
    bool modemProbe;
  };
  const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0";
  const std::string byPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
  const Case cases[] = {
      {"the device's own name, escaped",
       {"ttyUSB0",
        0,
        {{"ID_MODEL_ENC", "FT232R\\x20USB\\x20UART"},
         {"ID_MODEL", "FT232R_USB_UART"},
         {"ID_VENDOR", "FTDI"},
         {"DEVLINKS", byPath + " " + byId}}},
       "FT232R USB UART",
       "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0",
       true},
      {"the device's own name first, as its box names it",
       {"ttyUSB0",
        0,
        {{"ID_MODEL_FROM_DATABASE", "CP210x UART Bridge"},
         {"ID_MODEL", "CP2102_USB_to_UART_Bridge_Controller"},
         {"ID_SERIAL", "Silicon_Labs_0001"}}},
       "CP2102 USB to UART Bridge Controller",
       "serial:Silicon_Labs_0001",
       true},
      {"the hardware database where the device names nothing but its number",
       {"ttyUSB0",
        0,
        {{"ID_MODEL_FROM_DATABASE", "CH340 serial converter"},
         {"ID_MODEL", "7523"},
         {"ID_MODEL_ID", "7523"}}},
       "CH340 serial converter",
       "ttyUSB0",
       true},
      {"padding and control characters",
       {"ttyUSB0", 0, {{"ID_MODEL_ENC", "\\x20\\x20Prolific\\x0a\\x09USB\\x20\\x20\\x20"}}},
       "Prolific USB",
       "ttyUSB0",
       true},
      {"no UTF-8: udev's plain copy",
       {"ttyUSB0", 0, {{"ID_MODEL_ENC", "Ger\\xe4t"}, {"ID_MODEL", "Ger_t"}}},
       "Ger t",
       "ttyUSB0",
       true},
      {"underscores of the plain name",
       {"ttyACM0", 0, {{"ID_MODEL", "Funk_Interface_2"}, {"ID_MM_DEVICE_IGNORE", "1"}}},
       "Funk Interface 2",
       "ttyACM0",
       false},
      {"the USB interface's own properties",
       {"ttyUSB0", 0, {{"ID_USB_MODEL_ENC", "USB2.0-Serial"}, {"ID_USB_MODEL", "USB2.0-Serial"}}},
       "USB2.0-Serial",
       "ttyUSB0",
       true},
      {"the maker where the product is unknown",
       {"ttyUSB0",
        0,
        {{"ID_VENDOR_FROM_DATABASE", "QinHeng Electronics"},
         {"ID_VENDOR", "1a86"},
         {"ID_VENDOR_ID", "1a86"},
         {"ID_PATH", "pci-0000:00:14.0-usb-0:1.4:1.0"}}},
       "QinHeng Electronics",
       "path:pci-0000:00:14.0-usb-0:1.4:1.0",
       true},
      {"an adapter nothing is known about", {"ttyUSB0", 0}, "USB-Seriell-Adapter", "ttyUSB0", true},
      {"the ports of a multi-port adapter share its serial",
       {"ttyUSB0", 0, {{"ID_SERIAL", "FTDI_Dual_RS232"}, {"ID_USB_INTERFACE_NUM", "01"}}},
       "USB-Seriell-Adapter",
       "serial:FTDI_Dual_RS232-if01",
       true},
      {"of two by-id names the first",
       {"ttyUSB0", 0, {{"DEVLINKS", "/dev/serial/by-id/usb-b-if00 /dev/serial/by-id/usb-a-if00"}}},
       "USB-Seriell-Adapter",
       "usb-a-if00",
       true},
      {"control characters in what identifies it",
       {"ttyUSB0",
        0,
        {{"ID_SERIAL",
          "A\nB\r\x1b"
          "C\x7f"}}},
       "USB-Seriell-Adapter",
       "serial:A_B__C_",
       true},
      {"a UART on a PCI card: its kernel name, whatever else udev has",
       {"ttyS4",
        0,
        {{"ID_MODEL_FROM_DATABASE", "OX16PCI954 (Quad 16950 UART) function 0 (Uart)"},
         {"ID_PATH", "pci-0000:03:00.0"}},
        "4"},
       "OX16PCI954 (Quad 16950 UART) function 0 (Uart)",
       "ttyS4",
       false},
      {"a UART nothing is known about",
       {"ttyS4", 0, {}, "4"},
       "serielle Schnittstelle",
       "ttyS4",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ports = BuildPortList({Facts(c.tty)}, {});
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].label, std::string(c.tty.sysname) + kDash + c.label);
    EXPECT_EQ(ports[0].identity, c.identity);
    EXPECT_FALSE(HasControlCharacter(ports[0].identity));
    EXPECT_EQ(ports[0].modemProbe, c.modemProbe);
  }
}

// The chip's ids: the USB device's attributes where udev read them, else
// its database's copies; the driver of the tty's parent. Values that are no
// hex number of four digits or no USB version name nothing.
TEST(PortList, EachEntryCarriesItsChipIds) {
  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> usbDevice;
    std::map<std::string, std::string, std::less<>> properties;
    std::string parentDriver;
    ChipIds want;
  };
  const auto ids = [](std::uint16_t v, std::uint16_t p, std::optional<std::uint16_t> rev,
                      std::optional<std::uint16_t> usb, std::string driver) {
    ChipIds c;
    c.usbVendor = v;
    c.usbProduct = p;
    c.usbRevision = rev;
    c.usbVersion = usb;
    c.driver = std::move(driver);
    return c;
  };
  const Case cases[] = {
      {"attributes",
       {{"idVendor", "067b"}, {"idProduct", "2303"}, {"bcdDevice", "0300"}, {"version", " 1.10"}},
       {},
       "pl2303",
       ids(0x067B, 0x2303, 0x0300, 0x0110, "pl2303")},
      {"attributes before udev's copies",
       {{"idVendor", "1a86"}, {"idProduct", "7523"}, {"bcdDevice", "0254\n"}},
       {{"ID_VENDOR_ID", "0403"}, {"ID_MODEL_ID", "6001"}, {"ID_REVISION", "0600"}},
       "ch341-uart",
       ids(0x1A86, 0x7523, 0x0254, std::nullopt, "ch341-uart")},
      {"udev's copies, and the driver it names",
       {},
       {{"ID_VENDOR_ID", "10c4"},
        {"ID_MODEL_ID", "EA60"},
        {"ID_REVISION", "0100"},
        {"ID_USB_DRIVER", "cp210x"}},
       "",
       ids(0x10C4, 0xEA60, 0x0100, std::nullopt, "cp210x")},
      {"no product id: no USB ids at all",
       {{"idVendor", "0403"}, {"bcdDevice", "0600"}},
       {},
       "ftdi_sio",
       ids(0, 0, std::nullopt, std::nullopt, "ftdi_sio")},
      {"garbage in the numbers",
       {{"idVendor", "04031"}, {"idProduct", "6001"}},
       {},
       "",
       ids(0, 0, std::nullopt, std::nullopt, "")},
      {"a revision and version that are no numbers",
       {{"idVendor", "0403"}, {"idProduct", "6001"}, {"bcdDevice", "06x0"}, {"version", "two"}},
       {},
       "",
       ids(0x0403, 0x6001, std::nullopt, std::nullopt, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UdevTtyFacts f = Facts({"ttyUSB0", 0, c.properties});
    f.usbDevice = c.usbDevice;
    f.driver = c.parentDriver;
    const std::vector<PortInfo> ports = BuildPortList({f}, {});
    ASSERT_EQ(ports.size(), 1u);
    const ChipIds& got = ports[0].chip;
    EXPECT_EQ(got.usbVendor, c.want.usbVendor);
    EXPECT_EQ(got.usbProduct, c.want.usbProduct);
    EXPECT_EQ(got.usbRevision, c.want.usbRevision);
    EXPECT_EQ(got.usbVersion, c.want.usbVersion);
    EXPECT_EQ(got.driver, c.want.driver);
  }
}

TEST(PortList, AdaptersThatWouldLookAlikeAreSetApart) {
  const auto path = [](const char* port) { return std::string("pci-0000:00:14.0-usb-0:") + port; };
  const auto ports = BuildPortList(
      AllFacts({
          // Two of a kind with serial numbers.
          {"ttyUSB0", 0, {{"ID_MODEL", "FT232R_USB_UART"}, {"ID_SERIAL_SHORT", "A10K3XYZ"}}},
          {"ttyUSB1", 1, {{"ID_MODEL", "FT232R_USB_UART"}, {"ID_SERIAL_SHORT", "B20L4ABC"}}},
          // Two without: their USB ports (behind a hub, and on a v2 path).
          {"ttyUSB2", 2, {{"ID_MODEL", "USB2.0-Serial"}, {"ID_PATH", path("1.4:1.0")}}},
          {"ttyUSB3",
           3,
           {{"ID_MODEL", "USB2.0-Serial"}, {"ID_PATH", "pci-0000:00:14.0-usbv2-0:2:1.0"}}},
          // Two with the same made-up serial number: the ports tell them apart.
          {"ttyUSB4",
           4,
           {{"ID_MODEL", "CP2102"}, {"ID_SERIAL_SHORT", "0001"}, {"ID_PATH", path("3:1.0")}}},
          {"ttyUSB5",
           5,
           {{"ID_MODEL", "CP2102"}, {"ID_SERIAL_SHORT", "0001"}, {"ID_PATH", path("4:1.0")}}},
          // Two ports of one adapter: same serial, same USB port.
          {"ttyUSB6",
           6,
           {{"ID_MODEL", "Dual_RS232"},
            {"ID_SERIAL_SHORT", "FT1"},
            {"ID_PATH", path("5:1.0")},
            {"ID_USB_INTERFACE_NUM", "00"}}},
          {"ttyUSB7",
           7,
           {{"ID_MODEL", "Dual_RS232"},
            {"ID_SERIAL_SHORT", "FT1"},
            {"ID_PATH", path("5:1.1")},
            {"ID_USB_INTERFACE_NUM", "01"}}},
          // One of its kind keeps a plain label, serial number or not.
          {"ttyUSB8", 8, {{"ID_MODEL", "Funk"}, {"ID_SERIAL_SHORT", "X1"}}},
          // UARTs have nothing that would say more than their kernel names.
          {"ttyS4", 68, {}, "4"},
          {"ttyS5", 69, {}, "4"},
      }),
      {});
  EXPECT_THAT(Labels(ports), ElementsAreArray(std::vector<std::string>{
                                 "ttyS4" + kDash + "serielle Schnittstelle",
                                 "ttyS5" + kDash + "serielle Schnittstelle",
                                 "ttyUSB0" + kDash + "FT232R USB UART (A10K3XYZ)",
                                 "ttyUSB1" + kDash + "FT232R USB UART (B20L4ABC)",
                                 "ttyUSB2" + kDash + "USB2.0-Serial (USB-Anschluss 1.4)",
                                 "ttyUSB3" + kDash + "USB2.0-Serial (USB-Anschluss 2)",
                                 "ttyUSB4" + kDash + "CP2102 (USB-Anschluss 3)",
                                 "ttyUSB5" + kDash + "CP2102 (USB-Anschluss 4)",
                                 "ttyUSB6" + kDash + "Dual RS232 (Schnittstelle 0)",
                                 "ttyUSB7" + kDash + "Dual RS232 (Schnittstelle 1)",
                                 "ttyUSB8" + kDash + "Funk",
                             }));
}

// --- trouble signs ---

TEST(PortTroubleSigns, ComeFromRunningProcessesAndInstalledRules) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // under the proc root or rules
    bool braille;
    bool modemProber;
  };
  const Case cases[] = {
      {"nothing", {{"proc/1/comm", "systemd\n"}, {"rules/60-serial.rules", ""}}, false, false},
      {"a modem manager", {{"proc/812/comm", "ModemManager\n"}}, false, true},
      {"a braille service", {{"proc/77/comm", "brltty\n"}}, true, false},
      {"a braille service's rules", {{"rules/85-brltty.rules", ""}}, true, false},
      {"only names alike",
       {{"proc/5/comm", "brltty-setup\n"}, {"proc/6/comm", "Modem\n"}},
       false,
       false},
      {"a name under no process number", {{"proc/self2/comm", "ModemManager\n"}}, false, false},
      {"both",
       {{"proc/812/comm", "ModemManager\n"}, {"etc/90-brltty-uinput.rules", ""}},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir("fw-ports");
    std::filesystem::create_directories((dir / "proc").string());
    for (const auto& [file, text] : c.files) dir.Write(file, text);
    const PortTroubleSigns signs =
        TroubleSignsIn((dir / "proc").string(),
                       {(dir / "rules").string(), (dir / "etc").string(), (dir / "none").string()});
    EXPECT_EQ(signs.adapterClaimer, c.braille);
    EXPECT_EQ(signs.modemProber, c.modemProber);
  }
}

TEST(PortTroubleSigns, ThisProcessIsFoundByItsNameInTheRealProc) {
  const std::string self = ProcessName(std::string(kProcRoot), ::getpid());
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.find('\n'), std::string::npos);
  EXPECT_TRUE(ProcessNamed(std::string(kProcRoot), self));
}

// --- the libudev back end on this machine ---

using fw::testing::ScopedEnv;

// Whatever devices this machine has: the list is read without error, offers
// only character devices, and never the console; the console is kept out by
// the console guard (COM1 and COM2 point nowhere here).
TEST(PortListUdev, TheRealListNeverOffersTheConsole) {
  ScopedEnv com1(kCom1Variable, "/nonexistent/funkwart-com1");
  ScopedEnv com2(kCom2Variable, "/nonexistent/funkwart-com2");
  const std::vector<dev_t> consoles = ActiveConsoleDevices(std::string(kSysfsRoot));
  const std::vector<UdevTtyFacts> facts = ReadUdevTtys();
  ASSERT_FALSE(facts.empty()) << "udev lists no tty at all, not even a virtual terminal";

  PosixSerialDeviceOpener opener;
  const std::vector<PortInfo> ports = opener.ListPorts();
  for (const PortInfo& p : ports) {
    SCOPED_TRACE(p.name);
    struct stat st {};
    ASSERT_EQ(::stat(p.name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(std::find(consoles.begin(), consoles.end(), st.st_rdev), consoles.end());
    EXPECT_FALSE(p.label.empty());
    EXPECT_FALSE(HasControlCharacter(p.identity));
  }

  // Where the console is a UART with a chip (the first on-board port here),
  // it would be offered but for the guard.
  const auto console = std::find_if(facts.begin(), facts.end(), [&](const UdevTtyFacts& f) {
    return f.sysname != "console" &&
           std::find(consoles.begin(), consoles.end(), f.devnum) != consoles.end();
  });
  if (console != facts.end() && !BuildPortList({*console}, {}).empty()) {
    SCOPED_TRACE(console->devnode);
    const std::vector<std::string> offered = Names(ports);
    EXPECT_EQ(std::count(offered.begin(), offered.end(), console->devnode), 0);
  }
}

TEST(PortListUdev, AWatchStartsAndEndsCleanly) {
  PosixSerialDeviceOpener opener;
  for (int round = 0; round < 3; ++round) {
    std::unique_ptr<PortWatch> watch = opener.WatchPorts([] {});
    if (!watch) GTEST_SKIP() << "no udev monitor on this system";
    watch.reset();  // returns once its thread has ended (ctest's time-out bounds a hang)
  }
  EXPECT_EQ(opener.WatchPorts(nullptr), nullptr) << "a watch that could tell no one";
}

}  // namespace
}  // namespace fw::platform::posix
