// The table of adapter chips: which row a port's ids find, and the verdict
// for each transmitter line on each system; then the words the user reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "platform/SerialDevice.h"
#include "platform/System.h"
#include "transfer/AdapterChips.h"
#include "transfer/StatusTexts.h"

namespace fw::transfer {
namespace {

using platform::ChipIds;
using platform::System;
using ::testing::HasSubstr;

// Checks the way from a port's ids to the text a user reads, with ids made up by hand instead of a
// real port. The two helpers build them as a USB adapter or as a built-in port. FindChipFamily
// picks a table row from the ids alone, JudgeAdapter adds transmitter type and system to reach a
// verdict, and the functions in status turn that into German text. One test runs sample chips
// through the first two steps, another walks the table itself for order and consistency, and the
// rest pin wording, so a changed rate or caveat in the table can fail them too.
ChipIds Usb(std::uint16_t vendor, std::uint16_t product, std::optional<std::uint16_t> rev,
            std::optional<std::uint16_t> usb = std::nullopt) {
  ChipIds ids;
  ids.usbVendor = vendor;
  ids.usbProduct = product;
  ids.usbRevision = rev;
  ids.usbVersion = usb;
  return ids;
}

// Leaves every USB field at its default, so a row can be found through the driver name only.
ChipIds Driver(const char* driver) {
  ChipIds ids;
  ids.driver = driver;
  return ids;
}

// One sample chip on one system. The two verdicts stand for the two line speeds, not for single
// transmitters: at4000 is expected for Mc18 and Mc18Mc20, at4800 for Mc22 and Mc24.
struct Case {
  const char* what;
  ChipIds ids;
  System system;
  const char* family;  // nullptr: no row
  Fit at4000;
  Fit at4800;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would show the parameter as raw bytes instead of the name of the case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

constexpr auto L = System::Linux;
constexpr auto W = System::Windows;

// The system changes the verdict but not the row, since FindChipFamily never sees it. PL2303HX on
// Windows lands in the general "Prolific PL2303" row because its ids carry no USB version, while
// the Linux case with 0x0110 reaches the H/HX/HXD row.
const Case kCases[] = {
    // FTDI by revision, as its driver tells the types apart.
    {"FT232R", Usb(0x0403, 0x6001, 0x0600), L, "FTDI FT232R", Fit::Fine, Fit::Fine},
    {"FT232R on Windows", Usb(0x0403, 0x6001, 0x0600), W, "FTDI FT232R", Fit::Fine, Fit::Fine},
    {"FT232BM", Usb(0x0403, 0x6001, 0x0400), L, "FTDI FT232AM/BM", Fit::Fine, Fit::Fine},
    {"FT232 of unknown revision", Usb(0x0403, 0x6001, std::nullopt), L, "FTDI FT232R", Fit::Fine,
     Fit::Fine},
    {"FT-X by product", Usb(0x0403, 0x6015, 0x1000), L, "FTDI FT-X", Fit::Fine, Fit::Fine},
    {"FT2232H", Usb(0x0403, 0x6010, 0x0700), W, "FTDI FT2232/FT4232", Fit::Fine, Fit::Fine},
    // The SIO falls back to 9600 at 4000 and has 4800 in its list.
    {"SIO by revision", Usb(0x0403, 0x6001, 0x0100), L, "FTDI SIO", Fit::Unfit, Fit::Fine},
    {"SIO by product", Usb(0x0403, 0x8372, std::nullopt), L, "FTDI SIO", Fit::Unfit, Fit::Fine},
    {"SIO on Windows", Usb(0x0403, 0x8372, 0x0100), W, "FTDI SIO", Fit::Unknown, Fit::Fine},
    // Silicon Labs: exact by the rate table.
    {"CP210x", Usb(0x10C4, 0xEA60, 0x0100), L, "Silicon Labs CP210x", Fit::Fine, Fit::Fine},
    {"CP2105 on Windows", Usb(0x10C4, 0xEA70, 0x0100), W, "Silicon Labs CP2105/CP2108", Fit::Fine,
     Fit::Fine},
    // Prolific: the USB version tells the older types from the newer.
    {"PL2303HX", Usb(0x067B, 0x2303, 0x0300, 0x0110), L, "Prolific PL2303H/HX/HXD", Fit::Fine,
     Fit::Fine},
    {"PL2303HX on Windows", Usb(0x067B, 0x2303, 0x0300), W, "Prolific PL2303", Fit::Unknown,
     Fit::Fine},
    {"PL2303TA or GT", Usb(0x067B, 0x2303, 0x0300, 0x0200), L, "Prolific PL2303TA/TB/G",
     Fit::Unknown, Fit::Fine},
    {"PL2303GC", Usb(0x067B, 0x23A3, 0x0100, 0x0200), L, "Prolific PL2303G", Fit::Unknown,
     Fit::Fine},
    // WCH: slightly off either way, under both vendor ids.
    {"CH340", Usb(0x1A86, 0x7523, 0x0254), L, "WCH CH340/CH341", Fit::SmallRateError,
     Fit::SmallRateError},
    {"CH341 old vendor id", Usb(0x4348, 0x5523, 0x0304), L, "WCH CH340/CH341", Fit::SmallRateError,
     Fit::SmallRateError},
    {"CH340 on Windows", Usb(0x1A86, 0x7523, 0x0254), W, "WCH CH340/CH341", Fit::Unknown,
     Fit::Fine},
    // Built-in ports, by driver.
    {"8250 platform port", Driver("serial8250"), L, "8250/16550 UART", Fit::SmallRateError,
     Fit::Fine},
    {"8250 PNP or PCI port", Driver("serial"), L, "8250/16550 UART", Fit::SmallRateError,
     Fit::Fine},
    {"built-in port on Windows", Driver("Serial"), W, "8250/16550 UART", Fit::SmallRateError,
     Fit::Fine},
    {"mini UART", Driver("bcm2835-aux-uart"), L, "BCM2835 Mini-UART", Fit::Unfit, Fit::Unfit},
    // Nothing the table knows.
    {"unknown USB chip", Usb(0x1A86, 0x55D3, 0x0445), L, nullptr, Fit::Unknown, Fit::Unknown},
    {"USB ids win over the driver",
     [] {
       // The driver alone would find the 8250 row, as the platform port case above shows. With USB
       // ids that no row lists, the result must still be no row, or an unknown adapter would get
       // the verdict of a built-in port.
       ChipIds ids = Usb(0x1234, 0x5678, 0x0100);
       ids.driver = "serial8250";
       return ids;
     }(),
     L, nullptr, Fit::Unknown, Fit::Unknown},
    {"unknown driver", Driver("uart-pl011"), L, nullptr, Fit::Unknown, Fit::Unknown},
    {"no ids at all", ChipIds{}, L, nullptr, Fit::Unknown, Fit::Unknown},
};

class ChipTable : public ::testing::TestWithParam<Case> {};

// The verdicts are checked for chips without a row as well: JudgeAdapter must then answer Unknown
// for all four transmitter types.
TEST_P(ChipTable, FindsTheFamilyAndJudgesBothLines) {
  const Case& c = GetParam();
  const ChipFamily* family = FindChipFamily(c.ids);
  if (c.family == nullptr) {
    EXPECT_EQ(family, nullptr);
  } else {
    // Has to be an ASSERT, because the next check dereferences the pointer.
    ASSERT_NE(family, nullptr);
    EXPECT_EQ(family->name, c.family);
  }
  EXPECT_EQ(JudgeAdapter(c.ids, TransmitterType::Mc18, c.system).fit, c.at4000);
  EXPECT_EQ(JudgeAdapter(c.ids, TransmitterType::Mc18Mc20, c.system).fit, c.at4000);
  EXPECT_EQ(JudgeAdapter(c.ids, TransmitterType::Mc22, c.system).fit, c.at4800);
  EXPECT_EQ(JudgeAdapter(c.ids, TransmitterType::Mc24, c.system).fit, c.at4800);
}

// The tests are numbered by position in kCases, so a case inserted in the middle shifts the
// numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Families, ChipTable, ::testing::ValuesIn(kCases));

// Shares its suite name with the fixture above without a clash, as the parameterised tests run
// under Families/ChipTable.
TEST(ChipTable, EveryRowIsReachableAndSaysWhatItMatches) {
  for (const ChipFamily& row : ChipFamilies()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_FALSE(row.name.empty());
    // A row matches by USB ids or by driver, never by neither.
    EXPECT_NE(row.vendor == 0, row.products[0] != 0);
    // Together with the check before it this allows two shapes only: vendor and first product set
    // with no driver, or a driver with vendor and first product both 0.
    EXPECT_EQ(row.vendor == 0, !row.drivers[0].empty());
    // No row before it takes the ids it is for: the narrower come first.
    ChipIds ids;
    if (row.vendor != 0) {
      ids = Usb(row.vendor, row.products[0], std::nullopt);
      // The range 0 to 0xFFFF means the row does not care, and the id then stays unset, as on a
      // port that does not report it. A narrower range is probed at its lower end: a row starting
      // at 0x0400 is looked up with exactly 0x0400.
      if (row.revisionFrom != 0 || row.revisionTo != 0xFFFF) ids.usbRevision = row.revisionFrom;
      if (row.usbFrom != 0 || row.usbTo != 0xFFFF) ids.usbVersion = row.usbFrom;
    } else {
      ids.driver = std::string(row.drivers[0]);
    }
    // Compares addresses, not names, so a row hidden behind an earlier one fails even if both
    // carry the same name. This needs FindChipFamily to return pointers into the very table that
    // ChipFamilies hands out.
    EXPECT_EQ(FindChipFamily(ids), &row);
    // A rate "near" the one asked for is within what a UART takes.
    for (const DriverFacts* f : {&row.onLinux, &row.onWindows}) {
      if (f->at4000.kind == RateKind::Near) {
        EXPECT_TRUE(platform::SpeedWithinTolerance(f->at4000.actual, 4000));
      }
      if (f->at4800.kind == RateKind::Near) {
        EXPECT_TRUE(platform::SpeedWithinTolerance(f->at4800.actual, 4800));
      }
    }
  }
}

TEST(ChipWords, SayWhatTheVerdictMeans) {
  // Runs verdict and wording in one go. The system defaults to Linux, where the sample chips below
  // have their known rates.
  const auto words = [](ChipIds ids, TransmitterType t, System s = L) {
    return status::FitWords(JudgeAdapter(ids, t, s));
  };
  EXPECT_EQ(words(Usb(0x0403, 0x6001, 0x0600), TransmitterType::Mc18), "geeignet");
  // The deviation is rounded to one decimal: 3989 is 11 below 4000, which is 0.275 % and reads as
  // 0,3. The escaped bytes are the UTF-8 minus sign U+2212. The literal is split after them
  // because a hex escape takes in all hex digits that follow and would swallow the 0.
  EXPECT_EQ(words(Usb(0x1A86, 0x7523, 0x0254), TransmitterType::Mc18),
            "geeignet, 3989 statt 4000 Baud (\xE2\x88\x92"
            "0,3 %)");
  EXPECT_EQ(words(Usb(0x1A86, 0x7523, 0x0254), TransmitterType::Mc24),
            "geeignet, 4808 statt 4800 Baud (+0,2 %)");
  // A UART with the usual base rate of 115200 divides by whole numbers only. 115200 / 4000 is
  // 28.8, so the divisor 29 gives 3972, 0.7 % too slow. 4800 divides evenly by 24, which is why
  // the same port is Fine there.
  EXPECT_EQ(words(Driver("serial8250"), TransmitterType::Mc18),
            "geeignet, 3972 statt 4000 Baud (\xE2\x88\x92"
            "0,7 %)");
  EXPECT_EQ(words(Usb(0x0403, 0x8372, 0x0100), TransmitterType::Mc18),
            "ungeeignet: läuft mit 9600 statt 4000 Baud");
  // Here the frame rules the chip out, not the speed: both lines use 8E2, so missing parity and a
  // missing second stop bit make it unfit at 4800 as well as at 4000.
  EXPECT_EQ(words(Driver("bcm2835-aux-uart"), TransmitterType::Mc22),
            "ungeeignet: keine Parität und keine 2 Stoppbits");
  EXPECT_EQ(words(Usb(0x067B, 0x23A3, 0x0100), TransmitterType::Mc18), "unbekannt");
  // Without a row the name falls back to the USB ids, in lower-case hex.
  EXPECT_EQ(status::ChipName(Usb(0x1A86, 0x55D3, 0x0445)), "USB 1a86:55d3");
  EXPECT_EQ(status::ChipName(ChipIds{}), "");
}

TEST(ChipWords, TooltipNamesTheChipBothLinesAndWhatElseIsKnown) {
  const std::string ch340 = status::ChipSummary(Usb(0x1A86, 0x7523, 0x0254), L);
  EXPECT_THAT(ch340, HasSubstr("Chip: WCH CH340/CH341 (USB 1a86:7523, Rev. 0254)"));
  // The leading line break pins each transmitter line to the start of its own tooltip line. The
  // text is cut after the rate, since the full wording is checked above.
  EXPECT_THAT(ch340, HasSubstr("\nMC18, MC18/MC20 (4000 Baud, 8E2): geeignet, 3989"));
  EXPECT_THAT(ch340, HasSubstr("\nMC22, MC24 (4800 Baud, 8E2): geeignet, 4808"));
  EXPECT_THAT(ch340, HasSubstr("Chipversion vor 0x30"));
  // The caveat that only concerns 4000 baud is said once, and only there.
  const std::string ta = status::ChipSummary(Usb(0x067B, 0x2303, 0x0300, 0x0200), L);
  EXPECT_THAT(ta, HasSubstr("PL2303TA/TB trifft 4000 Baud genau"));
  // Mc22 runs at 4800, where this chip is Fine, so the remark about 4000 baud must not turn up in
  // the fault text.
  EXPECT_EQ(status::AdapterFault(
                JudgeAdapter(Usb(0x067B, 0x2303, 0x0300, 0x0200), TransmitterType::Mc22, L)),
            "");
  EXPECT_THAT(status::ChipSummary(Usb(0x1A86, 0x55D3, 0x0445), L),
              HasSubstr("nicht in Funkwarts Tabelle"));
  EXPECT_EQ(status::ChipSummary(ChipIds{}, L), "");
}

TEST(ChipWords, FaultOfAFailedTransferNamesWhatIsKnown) {
  EXPECT_THAT(
      status::AdapterFault(JudgeAdapter(Usb(0x0403, 0x8372, 0x0100), TransmitterType::Mc18, L)),
      HasSubstr("FTDI SIO) kann diese Leitung nicht: läuft mit 9600 statt 4000 Baud"));
  // A chip that is fit can still have something to say: this one is only slightly off at 4800, yet
  // its general caveat belongs in the message after a failed transfer.
  EXPECT_THAT(
      status::AdapterFault(JudgeAdapter(Usb(0x1A86, 0x7523, 0x0254), TransmitterType::Mc22, L)),
      HasSubstr("Zum Adapter (WCH CH340/CH341): Ältere CH341"));
  // An unknown rate in a known row is worth a sentence, unlike a chip without a row, although
  // FitWords says "unbekannt" for this one.
  EXPECT_THAT(
      status::AdapterFault(JudgeAdapter(Usb(0x067B, 0x23A3, 0x0100), TransmitterType::Mc18, L)),
      HasSubstr("aus 4000 Baud macht, ist nicht bekannt"));
  // Nothing to say of a chip that does the line and has no caveat, nor of
  // one the table does not know.
  EXPECT_EQ(
      status::AdapterFault(JudgeAdapter(Usb(0x0403, 0x6010, 0x0700), TransmitterType::Mc18, L)),
      "");
  EXPECT_EQ(status::AdapterFault(JudgeAdapter(ChipIds{}, TransmitterType::Mc18, L)), "");
}

TEST(ChipWords, QuestionSaysWhatFailsAndWhatToUseInstead) {
  // The transmitter type goes in twice, once for the verdict and once for the question's own
  // wording, and both must be the same.
  const std::string q = status::UnfitAdapterQuestion(
      JudgeAdapter(Driver("bcm2835-aux-uart"), TransmitterType::Mc24, L), TransmitterType::Mc24);
  EXPECT_THAT(q, HasSubstr("BCM2835 Mini-UART"));
  EXPECT_THAT(q, HasSubstr("MC24"));
  EXPECT_THAT(q, HasSubstr("keine Parität und keine 2 Stoppbits"));
  // Nothing in the ids mentions this chip, so the name can only come from the advice on what to
  // use instead.
  EXPECT_THAT(q, HasSubstr("FT232R"));
}

}  // namespace
}  // namespace fw::transfer
