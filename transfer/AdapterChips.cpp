#include "transfer/AdapterChips.h"

#include <algorithm>

namespace fw::transfer {

namespace {

// Where the facts come from.
// Linux: the kernel's drivers read as they set a speed with termios2 (BOTHER)
// and report it back (drivers/tty/tty_baudrate.c):
// - drivers/usb/serial/ftdi_sio.c: the chip type from bcdDevice
//   (ftdi_determine_type); 3 MHz / 750 gives 4000 exactly on AM/BM/R/X, the
//   H types likewise; the SIO has a fixed list and falls back to 9600.
// - drivers/usb/serial/pl2303.c: the type from bcdUSB and bcdDevice
//   (pl2303_detect_type); 4800 is in the chip's list; 4000 goes through the
//   divisor (H, HX, HXD: 12 MHz * 32 / (375 * 4^4), exactly 4000; TA/TB by
//   the alternative divisor, also exact); the G types (HXN, no_divisors)
//   get the value as it is, with a result nothing public describes.
// - drivers/usb/serial/ch341.c: prescaler and divisor give 3989.4 for 4000
//   and 4807.7 for 4800; chips before version 0x30 (read by a vendor
//   request, in no id) never get the line-control register written.
// - drivers/usb/serial/cp210x.c: CP2102/2103/2104/2108 and the CP2102N take
//   4000 and 4800 exactly; the CP2101 has neither 4000 nor 2 stop bits (the
//   driver clears CSTOPB) and answers to the same ids as the CP2102.
// - drivers/tty/serial/8250/8250_port.c: 1.8432 MHz / 16 / 29 = 3972.4 for
//   4000, 4800 exact; 8250_bcm2835aux.c: the mini UART (UART_CAP_MINI) has
//   no parity and no 2 stop bits.
// Windows and the chips themselves, from the makers' papers: FTDI's
// application note AN232B-05 (baud rate divisors) and the FT232R data sheet;
// Silicon Labs' AN205 (CP210x baud rate support: 2401..4000 give 4000,
// 4001..4803 give 4800, changeable in the adapter's EEPROM) and the
// CP2102/9 data sheet; Prolific's PL2303HXD, PL2303TA and PL2303G series
// data sheets and its driver's end-of-life notice for the HXA (Code 10);
// WCH's CH340 data sheet (3600 and 4800 listed, 4000 not).
constexpr DriverFacts kExact{{RateKind::Exact}, {RateKind::Exact}, Frame::Full, {}};

constexpr ChipFamily kTable[] = {
    // --- FTDI: the chip type by bcdDevice, as ftdi_sio tells them ---
    {.name = "FTDI SIO",
     .vendor = 0x0403,
     .products = {0x8372},
     .onLinux = {{RateKind::Wrong, 9600}, {RateKind::Exact}, Frame::Full, {}},
     .onWindows = {{RateKind::Unknown}, {RateKind::Exact}, Frame::Full, {}}},
    {.name = "FTDI SIO",
     .vendor = 0x0403,
     .products = {0x6001},
     .revisionFrom = 0x0000,
     .revisionTo = 0x01FF,
     .onLinux = {{RateKind::Wrong, 9600}, {RateKind::Exact}, Frame::Full, {}},
     .onWindows = {{RateKind::Unknown}, {RateKind::Exact}, Frame::Full, {}}},
    {.name = "FTDI FT232AM/BM",
     .vendor = 0x0403,
     .products = {0x6001},
     .revisionFrom = 0x0200,
     .revisionTo = 0x05FF,
     .onLinux = kExact,
     .onWindows = kExact},
    {.name = "FTDI FT232H",
     .vendor = 0x0403,
     .products = {0x6001},
     .revisionFrom = 0x0900,
     .revisionTo = 0x0FFF,
     .onLinux = kExact,
     .onWindows = kExact},
    {.name = "FTDI FT-X",
     .vendor = 0x0403,
     .products = {0x6001},
     .revisionFrom = 0x1000,
     .onLinux = {{RateKind::Exact}, {RateKind::Exact}, Frame::Full, {Caveat::NoRtsPin}},
     .onWindows = {{RateKind::Exact}, {RateKind::Exact}, Frame::Full, {Caveat::NoRtsPin}}},
    // 0x0600..0x08FF, and an FT232 whose revision the system does not tell.
    {.name = "FTDI FT232R",
     .vendor = 0x0403,
     .products = {0x6001},
     .onLinux = {{RateKind::Exact}, {RateKind::Exact}, Frame::Full, {Caveat::NoRtsPin}},
     .onWindows = {{RateKind::Exact}, {RateKind::Exact}, Frame::Full, {Caveat::NoRtsPin}}},
    {.name = "FTDI FT2232/FT4232",
     .vendor = 0x0403,
     .products = {0x6010, 0x6011},
     .onLinux = kExact,
     .onWindows = kExact},
    {.name = "FTDI FT232H",
     .vendor = 0x0403,
     .products = {0x6014},
     .onLinux = kExact,
     .onWindows = kExact},
    {.name = "FTDI FT-X",
     .vendor = 0x0403,
     .products = {0x6015},
     .onLinux = {{RateKind::Exact}, {RateKind::Exact}, Frame::Full, {Caveat::NoRtsPin}},
     .onWindows = {{RateKind::Exact}, {RateKind::Exact}, Frame::Full, {Caveat::NoRtsPin}}},

    // --- Silicon Labs ---
    {.name = "Silicon Labs CP210x",
     .vendor = 0x10C4,
     .products = {0xEA60},
     .onLinux = {{RateKind::Exact}, {RateKind::Exact}, Frame::Full, {Caveat::SameIdsAsCp2101}},
     .onWindows = {{RateKind::Exact},
                   {RateKind::Exact},
                   Frame::Full,
                   {Caveat::SameIdsAsCp2101, Caveat::MakerRateTable}}},
    {.name = "Silicon Labs CP2105/CP2108",
     .vendor = 0x10C4,
     .products = {0xEA70, 0xEA71},
     .onLinux = kExact,
     .onWindows = {{RateKind::Exact}, {RateKind::Exact}, Frame::Full, {Caveat::MakerRateTable}}},

    // --- Prolific: the G series has product ids of its own; the older types
    // share 2303 and differ by USB version and revision ---
    {.name = "Prolific PL2303G",
     .vendor = 0x067B,
     .products = {0x23A3, 0x23B3, 0x23C3, 0x23D3, 0x23E3, 0x23F3},
     .onLinux = {{RateKind::Unknown}, {RateKind::Exact}, Frame::Full, {}},
     .onWindows = {{RateKind::Unknown}, {RateKind::Exact}, Frame::Full, {}}},
    {.name = "Prolific PL2303H/HX/HXD",
     .vendor = 0x067B,
     .products = {0x2303},
     .usbFrom = 0x0100,
     .usbTo = 0x01FF,
     .onLinux = kExact,
     .onWindows =
         {{RateKind::Unknown}, {RateKind::Exact}, Frame::Full, {Caveat::DriverRefusesOld}}},
    {.name = "Prolific PL2303TA/TB/G",
     .vendor = 0x067B,
     .products = {0x2303},
     .usbFrom = 0x0200,
     .onLinux = {{RateKind::Unknown}, {RateKind::Exact}, Frame::Full, {Caveat::TaOrGSeries}},
     .onWindows = {{RateKind::Unknown}, {RateKind::Exact}, Frame::Full, {}}},
    {.name = "Prolific PL2303",
     .vendor = 0x067B,
     .products = {0x2303},
     .onLinux = {{RateKind::Unknown}, {RateKind::Exact}, Frame::Full, {Caveat::TaOrGSeries}},
     .onWindows =
         {{RateKind::Unknown}, {RateKind::Exact}, Frame::Full, {Caveat::DriverRefusesOld}}},

    // --- WCH, under its vendor id and the older one ---
    {.name = "WCH CH340/CH341",
     .vendor = 0x1A86,
     .products = {0x7523, 0x5523, 0x7522},
     .onLinux =
         {{RateKind::Near, 3989}, {RateKind::Near, 4808}, Frame::Full, {Caveat::OldLineControl}},
     .onWindows = {{RateKind::Unknown}, {RateKind::Exact}, Frame::Full, {}}},
    {.name = "WCH CH340/CH341",
     .vendor = 0x4348,
     .products = {0x5523},
     .onLinux =
         {{RateKind::Near, 3989}, {RateKind::Near, 4808}, Frame::Full, {Caveat::OldLineControl}},
     .onWindows = {{RateKind::Unknown}, {RateKind::Exact}, Frame::Full, {}}},

    // --- built-in ports, by driver: 8250/16550 on the PC's 1.8432 MHz clock ---
    {.name = "8250/16550 UART",
     .drivers = {"serial8250", "serial", "of_serial", "dw-apb-uart", "exar_serial", "Serial"},
     .onLinux = {{RateKind::Near, 3972}, {RateKind::Exact}, Frame::Full, {}},
     .onWindows = {{RateKind::Near, 3972}, {RateKind::Exact}, Frame::Full, {}}},
    {.name = "BCM2835 Mini-UART",
     .drivers = {"bcm2835-aux-uart"},
     .onLinux = {{RateKind::Unknown}, {RateKind::Unknown}, Frame::NoParityNorTwoStopBits, {}},
     .onWindows = {}},
};

bool Within(std::optional<std::uint16_t> value, std::uint16_t from, std::uint16_t to) {
  if (from == 0x0000 && to == 0xFFFF) return true;
  return value && *value >= from && *value <= to;
}

bool Matches(const ChipFamily& row, const platform::ChipIds& ids) {
  if (ids.usbVendor != 0) {
    if (row.vendor != ids.usbVendor) return false;
    const bool product = std::any_of(row.products.begin(), row.products.end(),
                                     [&](auto p) { return p != 0 && p == ids.usbProduct; });
    return product && Within(ids.usbRevision, row.revisionFrom, row.revisionTo) &&
           Within(ids.usbVersion, row.usbFrom, row.usbTo);
  }
  return row.vendor == 0 && !ids.driver.empty() &&
         std::any_of(row.drivers.begin(), row.drivers.end(),
                     [&](std::string_view d) { return !d.empty() && d == ids.driver; });
}

}  // namespace

std::span<const ChipFamily> ChipFamilies() {
  return kTable;
}

const ChipFamily* FindChipFamily(const platform::ChipIds& ids) {
  for (const ChipFamily& row : kTable) {
    if (Matches(row, ids)) return &row;
  }
  return nullptr;
}

AdapterVerdict JudgeAdapter(const platform::ChipIds& ids, std::uint32_t baud,
                            platform::System system) {
  AdapterVerdict v;
  v.baud = baud;
  v.family = FindChipFamily(ids);
  if (v.family == nullptr) return v;
  const DriverFacts& facts =
      system == platform::System::Windows ? v.family->onWindows : v.family->onLinux;
  v.caveats = facts.caveats;
  v.frame = facts.frame;
  if (baud == 4000) {
    v.rate = facts.at4000;
  } else if (baud == 4800) {
    v.rate = facts.at4800;
  }
  if (v.rate.kind == RateKind::Near && !platform::SpeedWithinTolerance(v.rate.actual, baud)) {
    v.rate.kind = RateKind::Wrong;
  }
  if (v.rate.kind == RateKind::Wrong || v.frame == Frame::NoTwoStopBits ||
      v.frame == Frame::NoParityNorTwoStopBits) {
    v.fit = Fit::Unfit;
  } else if (v.rate.kind == RateKind::Unknown || v.frame == Frame::Unknown) {
    v.fit = Fit::Unknown;
  } else {
    v.fit = v.rate.kind == RateKind::Near ? Fit::SmallRateError : Fit::Fine;
  }
  return v;
}

AdapterVerdict JudgeAdapter(const platform::ChipIds& ids, TransmitterType type,
                            platform::System system) {
  return JudgeAdapter(ids, LineSpeed(type), system);
}

}  // namespace fw::transfer
