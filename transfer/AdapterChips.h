// The chips of USB serial adapters and built-in ports, and what each one's
// driver does with a transmitter's line: 4000 or 4800 baud, 8 data bits,
// even parity, 2 stop bits, RTS raised. The port listing names the chip by
// its ids without opening the device; this table says whether it can carry
// the selected type's line, before a transfer finds out the hard way.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/SerialDevice.h"
#include "platform/System.h"
#include "transfer/TransmitterTypes.h"

namespace fw::transfer {

// What a driver makes of one line speed.
enum class RateKind {
  Unknown,  // nothing public says what the chip then runs at
  Exact,    // the speed asked for
  Near,     // `actual`, within what a UART takes
  Wrong,    // another speed altogether (`actual`; 0: which one is not known)
};

struct Rate {
  RateKind kind = RateKind::Unknown;
  std::uint32_t actual = 0;
};

// Whether the chip sends and checks 8 data bits, even parity, 2 stop bits.
enum class Frame {
  Unknown,
  Full,
  NoTwoStopBits,
  NoParityNorTwoStopBits,
};

// What is known of a chip but shows in no id, said where it may matter.
enum class Caveat {
  None,
  OldLineControl,    // CH341 before chip version 0x30: parity and stop bits never set
  SameIdsAsCp2101,   // the CP2101 has the same ids, no 4000 baud and no 2 stop bits
  TaOrGSeries,       // PL2303TA/TB meet 4000 exactly; G types with the same ids: unknown
  DriverRefusesOld,  // Prolific's current drivers refuse HXA chips and copies (Code 10)
  MakerRateTable,    // the adapter's maker may have changed the chip's rate table
  NoRtsPin,          // many boards with this chip lead no RTS out
};

// What one system's driver does with the chip.
struct DriverFacts {
  Rate at4000;
  Rate at4800;
  Frame frame = Frame::Unknown;
  std::array<Caveat, 2> caveats{};
};

// A row of the table: matched by its USB ids, or, for a port without them,
// by the driver the system bound to it.
struct ChipFamily {
  std::string_view name;  // "FTDI FT232R"
  std::uint16_t vendor = 0;
  std::array<std::uint16_t, 6> products{};  // 0 ends the list
  // bcdDevice and bcdUSB ranges; a row that narrows one matches only a port
  // whose value is known.
  std::uint16_t revisionFrom = 0x0000;
  std::uint16_t revisionTo = 0xFFFF;
  std::uint16_t usbFrom = 0x0000;
  std::uint16_t usbTo = 0xFFFF;
  std::array<std::string_view, 6> drivers{};  // without USB ids; "" ends
  DriverFacts onLinux;
  DriverFacts onWindows;
};

// Every row, in the order they are tried: the narrower before the wider.
std::span<const ChipFamily> ChipFamilies();

// The row for a port's ids; nullptr when the table has none.
const ChipFamily* FindChipFamily(const platform::ChipIds& ids);

enum class Fit {
  Unknown,         // the chip, or what its driver does at this line, is not known
  Fine,            // the speed exact, the frame whole
  SmallRateError,  // a speed slightly off that a UART still takes
  Unfit,           // cannot carry this type's line
};

// What a port's chip means for one transmitter type's line.
struct AdapterVerdict {
  const ChipFamily* family = nullptr;  // nullptr: not in the table
  Fit fit = Fit::Unknown;
  std::uint32_t baud = 0;  // the type's line speed
  Rate rate;               // what the driver makes of it
  Frame frame = Frame::Unknown;
  std::array<Caveat, 2> caveats{};

  bool Unfit() const { return fit == Fit::Unfit; }
};

// The verdict for a port's chip at a speed, as the given system's driver
// treats it; what the report, the list's tooltip and the transfers ask.
AdapterVerdict JudgeAdapter(const platform::ChipIds& ids, std::uint32_t baud,
                            platform::System system = platform::ThisSystem());
AdapterVerdict JudgeAdapter(const platform::ChipIds& ids, TransmitterType type,
                            platform::System system = platform::ThisSystem());

}  // namespace fw::transfer
