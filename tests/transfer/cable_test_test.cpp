// The cable test on its own: a small front end instead of a window, the
// real port object and serial back end, and the simulator as the bridged
// cable on a pseudo-terminal, echoing at the rate a test has it keep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "serial/ComPort.h"
#include "support/FakeFrontEnd.h"
#include "support/IsolatedDevices.h"
#include "support/Watchdog.h"
#include "tools/sim/Simulator.h"
#include "transfer/CableTest.h"
#include "transfer/StatusTexts.h"

namespace fw::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using transfer::CableVerdict;
using transfer::Question;
using transfer::TransmitterType;
using namespace std::chrono_literals;

TEST(CablePattern, HoldsEveryValueInEachRoundAndFillsTheLineLongEnough) {
  for (const std::uint32_t baud : {4000u, 4800u}) {
    SCOPED_TRACE(baud);
    const std::vector<std::uint8_t> pattern = transfer::CablePattern(baud, 2500ms);
    ASSERT_EQ(pattern.size() % 256, 0u);
    // The span from the first frame's end to the last's is what is timed.
    const double span = static_cast<double>(pattern.size() - 1) * transfer::kCableFrameBits / baud;
    EXPECT_GE(span, 2.5);
    EXPECT_LE(span, 4.0);
    std::vector<std::vector<std::uint8_t>> rounds;
    for (std::size_t r = 0; r < pattern.size(); r += 256) {
      rounds.emplace_back(pattern.begin() + static_cast<std::ptrdiff_t>(r),
                          pattern.begin() + static_cast<std::ptrdiff_t>(r + 256));
      EXPECT_EQ(std::set<std::uint8_t>(rounds.back().begin(), rounds.back().end()).size(), 256u);
    }
    // No two rounds alike: a byte that comes back as the one a round
    // before would be seen as right otherwise.
    for (std::size_t a = 0; a < rounds.size(); ++a) {
      for (std::size_t b = a + 1; b < rounds.size(); ++b) EXPECT_NE(rounds[a], rounds[b]);
    }
  }
}

TEST(CablePattern, RateFromEchoCountsTheFramesBetweenFirstAndLast) {
  struct Case {
    std::size_t bytes;
    std::chrono::microseconds span;
    std::optional<std::uint32_t> rate;
  } const cases[] = {
      {1024, 3'069'000us, 4000},  // 1023 frames of 12 bits
      {1024, 2'557'500us, 4800}, {1024, 1'278'750us, 9600},  {1024, 3'410'000us, 3600},
      {2, 3'000us, 4000},        {1, 1'000us, std::nullopt},  // no span between one byte and itself
      {0, 0us, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(transfer::RateFromEcho(c.bytes, c.span), c.rate);
  }
  // All at once is far beyond any line.
  EXPECT_GT(transfer::RateFromEcho(1024, 0us).value_or(0), 1'000'000u);
}

class CableTest : public ::testing::Test {
 protected:
  void TearDown() override {
    port_.reset();
    sim_.reset();
    setenv("FUNKWART_COM1", "/nonexistent/funkwart-com1", 1);
  }
  // The cable on COM1: bridged when `echo`, at `echoBaud` (0: as set).
  void Cable(bool echo, unsigned echoBaud = 0, std::size_t flipEvery = 0) {
    sim::Options o;
    o.echo = echo;
    o.echo_baud = echoBaud;
    o.echo_flip_every = flipEvery;
    sim_ = sim::Simulator::Create(o);
    ASSERT_TRUE(sim_);
    setenv("FUNKWART_COM1", sim_->SlavePath().c_str(), 1);
  }
  void Open(TransmitterType type) {
    port_ = std::make_unique<serial::CComPort>("COM1", transfer::LineSpeed(type),
                                               platform::kTwoStopBits, devices_,
                                               serial::OpenFailureSink{});
    ASSERT_TRUE(port_->IsOpen());
    ASSERT_TRUE(port_->SetThreadsRunning(true));
  }
  transfer::CableTestResult Run(TransmitterType type, const platform::ChipIds& adapter = {}) {
    transfer::CableTestRequest req;
    req.type = type;
    req.port = [this] { return port_.get(); };
    req.adapter = adapter;
    // Three times the pattern at the slowest rate a case plays, and the waits.
    Watchdog watchdog(TransferBound(1024, 3600, 5s), "the cable test");
    return transfer::RunCableTest(req, fe_);
  }

  IsolatedDevices devices_;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<serial::CComPort> port_;
  FakeFrontEnd fe_;
};

// A good adapter at each speed the types use, one that silently runs at
// 9600, and one that rounds 4000 to 3600: the first passes at its rate, the
// others are named as rate faults with the rate they ran at.
TEST_F(CableTest, TheEchoSTimingGivesTheRateTheLineRanAt) {
  struct Case {
    const char* what;
    TransmitterType type;
    unsigned echoBaud;  // 0: as the port was set
    CableVerdict verdict;
    std::uint32_t rate;
  } const cases[] = {
      {"good adapter, MC18", TransmitterType::Mc18, 0, CableVerdict::Passed, 4000},
      {"good adapter, MC24", TransmitterType::Mc24, 0, CableVerdict::Passed, 4800},
      {"falls back to 9600", TransmitterType::Mc18Mc20, 9600, CableVerdict::RateOff, 9600},
      {"rounds to 3600", TransmitterType::Mc18, 3600, CableVerdict::RateOff, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cable(true, c.echoBaud);
    Open(c.type);
    fe_ = FakeFrontEnd{};
    const transfer::CableTestResult r = Run(c.type);
    EXPECT_EQ(r.verdict, c.verdict) << transfer::ToString(r.verdict) << ": " << r.status.detail;
    EXPECT_EQ(r.wantedBaud, transfer::LineSpeed(c.type));
    EXPECT_EQ(r.received, r.sent);
    EXPECT_EQ(r.changed, 0u);
    ASSERT_TRUE(r.measuredBaud);
    EXPECT_NEAR(*r.measuredBaud, c.rate, c.rate * 0.04) << "span " << r.span.count() << " us";
    EXPECT_EQ(sim_->Received(), transfer::CablePattern(r.wantedBaud, 2500ms));
    EXPECT_THAT(fe_.asked, ::testing::ElementsAre(Question::CableBridged));
    EXPECT_EQ(fe_.statuses.back(), r.status.text);
    EXPECT_FALSE(fe_.busyMisused);
    EXPECT_EQ(fe_.busyDepth, 0);
    if (c.verdict == CableVerdict::Passed) {
      EXPECT_THAT(r.status.text, HasSubstr("Kabel in Ordnung"));
    } else {
      EXPECT_EQ(r.status.text, "Takt " + std::to_string(*r.measuredBaud) + " statt " +
                                   std::to_string(r.wantedBaud) + " Baud.");
      EXPECT_THAT(r.status.detail, HasSubstr("anderen USB-Adapter"));
    }
    port_.reset();
  }
}

// What goes wrong on the way, named for what the user can do about it.
TEST_F(CableTest, AFaultyCableIsNamedForWhatWentWrong) {
  struct Case {
    const char* what;
    bool echo;
    std::size_t flipEvery;
    std::size_t holdAt;  // the far end stops taking bytes after this many; 0: never
    CableVerdict verdict;
    std::string text;
  } const cases[] = {
      {"no bridge", false, 0, 0, CableVerdict::NoEcho, "Kabeltest: nichts kam zurück."},
      {"garbles every 100th byte", true, 100, 0, CableVerdict::Changed,
       "Kabeltest: 10 Bytes verändert."},
      {"loses the end", true, 0, 1000, CableVerdict::Missing, "Nur 1000 von 1024 Bytes zurück."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cable(c.echo, 0, c.flipEvery);
    if (c.holdAt != 0) sim_->HoldReceiving(c.holdAt);
    Open(TransmitterType::Mc22);
    fe_ = FakeFrontEnd{};
    const transfer::CableTestResult r = Run(TransmitterType::Mc22);
    EXPECT_EQ(r.verdict, c.verdict) << transfer::ToString(r.verdict) << ": " << r.status.detail;
    EXPECT_EQ(r.status.text, c.text);
    EXPECT_EQ(fe_.statuses.back(), c.text);
    EXPECT_FALSE(r.Passed());
    if (c.verdict == CableVerdict::Changed) {
      EXPECT_EQ(r.changed, 10u);
      EXPECT_EQ(r.firstChanged, 99u);
      EXPECT_THAT(r.status.detail, HasSubstr("an Stelle 99"));
    }
    if (c.verdict == CableVerdict::NoEcho) {
      EXPECT_EQ(r.received, 0u);
      EXPECT_FALSE(r.measuredBaud);
      EXPECT_THAT(r.status.detail, HasSubstr("Pin 2 und 3"));
    }
    port_.reset();
  }
}

// A rate off or bytes changed may be the adapter's doing: the long form
// names what the chip table knows of it. Where nothing came back, the cable
// is the suspect, not the chip.
TEST_F(CableTest, TheAdaptersKnownFaultIsNamedWhereTheLineWentWrong) {
  platform::ChipIds sio;  // an old FTDI SIO: 9600 for 4000 under Linux
  sio.usbVendor = 0x0403;
  sio.usbProduct = 0x8372;
  platform::ChipIds ftx;  // an FT-X, whose boards often lead no RTS out
  ftx.usbVendor = 0x0403;
  ftx.usbProduct = 0x6001;
  ftx.usbRevision = 0x1000;
  struct Case {
    const char* what;
    platform::ChipIds adapter;
    TransmitterType type;
    bool echo;
    unsigned echoBaud;
    std::size_t flipEvery;
    CableVerdict verdict;
    const char* named;  // in the long form; nullptr: no adapter named
  } const cases[] = {
      {"SIO at 9600", sio, TransmitterType::Mc18, true, 9600, 0, CableVerdict::RateOff,
       "Der Adapter (FTDI SIO) kann diese Leitung nicht: läuft mit 9600 statt 4000 Baud."},
      {"FT-X garbling", ftx, TransmitterType::Mc22, true, 0, 100, CableVerdict::Changed,
       "Zum Adapter (FTDI FT-X): Viele Platinen mit diesem Chip führen RTS nicht heraus."},
      {"SIO without a bridge", sio, TransmitterType::Mc18, false, 0, 0, CableVerdict::NoEcho,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cable(c.echo, c.echoBaud, c.flipEvery);
    Open(c.type);
    fe_ = FakeFrontEnd{};
    const transfer::CableTestResult r = Run(c.type, c.adapter);
    EXPECT_EQ(r.verdict, c.verdict) << transfer::ToString(r.verdict) << ": " << r.status.detail;
    if (c.named != nullptr) {
      EXPECT_THAT(r.status.detail, HasSubstr(c.named));
    } else {
      EXPECT_THAT(r.status.detail, Not(HasSubstr("FTDI")));
    }
    port_.reset();
  }
}

// A transmitter still on the line sends while the echo comes: more comes
// back than went out.
TEST_F(CableTest, BytesBesideTheEchoAreNamedAsSurplus) {
  Cable(true);
  Open(TransmitterType::Mc22);
  fe_.onEvents = [&, started = false]() mutable {
    if (!started && !fe_.positions.empty() && fe_.positions.back() > 0) {
      started = sim_->StartSend(sim::GenerateImage(40, 9));
    }
  };
  const transfer::CableTestResult r = Run(TransmitterType::Mc22);
  EXPECT_EQ(r.verdict, CableVerdict::Surplus) << r.status.detail;
  EXPECT_EQ(r.received, r.sent + 40);
  EXPECT_EQ(r.status.text, "Kabeltest: 40 Bytes zu viel.");
}

TEST_F(CableTest, DeclinedCancelledAndClosedSendNothingMoreThanTheyMust) {
  Cable(true);
  Open(TransmitterType::Mc22);
  // Not started: nothing on the line, the status line left as it was.
  fe_.answers[Question::CableBridged] = false;
  transfer::CableTestResult r = Run(TransmitterType::Mc22);
  EXPECT_EQ(r.verdict, CableVerdict::Declined);
  EXPECT_TRUE(fe_.statuses.empty());
  EXPECT_FALSE(sim_->WaitReceived(1, 200ms));

  // Escape while the echo comes ends it within a turn of events.
  fe_ = FakeFrontEnd{};
  fe_.onEvents = [&] { fe_.cancel = !fe_.positions.empty() && fe_.positions.back() > 0; };
  const auto start = std::chrono::steady_clock::now();
  r = Run(TransmitterType::Mc22);
  EXPECT_EQ(r.verdict, CableVerdict::Cancelled);
  EXPECT_EQ(fe_.statuses.back(), transfer::text::kCableCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(fe_.busyDepth, 0);

  // No port object at all.
  port_.reset();
  fe_ = FakeFrontEnd{};
  r = Run(TransmitterType::Mc22);
  EXPECT_EQ(r.verdict, CableVerdict::PortClosed);
  EXPECT_EQ(fe_.statuses.back(), transfer::text::kCableClosed);
}

// The adapter pulled while the echo comes: said as that, not as a cable
// that lost bytes.
TEST_F(CableTest, AnAdapterPulledDuringTheTestIsNamedAsGone) {
  Cable(true);
  Open(TransmitterType::Mc22);
  fe_.onEvents = [&] {
    if (!fe_.positions.empty() && fe_.positions.back() > 100 && sim_) sim_.reset();
  };
  const transfer::CableTestResult r = Run(TransmitterType::Mc22);
  EXPECT_EQ(r.verdict, CableVerdict::DeviceGone) << transfer::ToString(r.verdict);
  EXPECT_EQ(r.status.text, transfer::text::kCableGone);
}

}  // namespace
}  // namespace fw::testing
