// `funkwart cable-test` in the real program, with the simulator as the
// bridged cable on COM1: a good adapter, one at the wrong rate, none at all,
// the type taken from conf.ini, and Ctrl-C.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/CliHarness.h"
#include "transfer/StatusTexts.h"
#include "transfer/TransferLog.h"

namespace fw::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

class CommandLineCable : public CliHarness {
 protected:
  // COM1 as a cable bridged at its end (echoing at `echoBaud`, 0: as set),
  // or an open one.
  void Cable(bool echo, unsigned echoBaud = 0) {
    sim::Options o;
    o.echo = echo;
    o.echo_baud = echoBaud;
    sim1_ = sim::Simulator::Create(o);
    ASSERT_TRUE(sim1_);
  }
  // The test's bytes at the slowest rate a case plays, and its waits.
  static std::chrono::seconds Bound() { return TransferBound(1024, 3600, 5s); }
};

TEST_F(CommandLineCable, ExitStatusAndLastLineSayWhatTheCableDid) {
  struct Case {
    const char* what;
    bool echo;
    unsigned echoBaud;
    Args options;
    int status;
    const char* last;   // the last line starts so
    const char* start;  // what the first line says of type and rate
  } const cases[] = {
      {"good adapter", true, 0, {"--type", "MC18"}, 0, "Kabel in Ordnung: ", "MC18"},
      {"silently at 9600",
       true,
       9600,
       {"--type", "mc22", "--port", "com1"},
       1,
       "Takt ",
       "MC22 an COM1: 1024 Bytes mit 4800 Baud"},
      {"no bridge", false, 0, {"--type", "MC24"}, 1, "Kabeltest: nichts kam zurück.", "MC24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cable(c.echo, c.echoBaud);
    Args args{"cable-test"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramEnd end = Run(args, Bound());
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, c.status) << end.err;
    EXPECT_THAT(LastLine(end.err), StartsWith(c.last));
    EXPECT_THAT(end.err, StartsWith("Kabeltest für "));
    EXPECT_THAT(end.err, HasSubstr(c.start));
    // The figures come before the verdict, in every case.
    EXPECT_THAT(end.err, HasSubstr("1024 Bytes gesendet, "));
    EXPECT_THAT(end.out, IsEmpty());
    EXPECT_EQ(sim1_->ReceivedCount(), 1024u);
    if (c.echoBaud == 9600) {
      EXPECT_THAT(LastLine(end.err), HasSubstr("statt 4800 Baud."));
    }
  }
  // Each test left its record, with the verdict the user read.
  const std::vector<transfer::LogRecord> records = transfer::TransferLog(HistoryFolder()).Read();
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(records[i].kind, transfer::RecordKind::CableTest);
    EXPECT_EQ(records[i].port.name, "COM1");
    EXPECT_THAT(records[i].status, StartsWith(cases[i].last));
    EXPECT_EQ(records[i].expected, 1024u);
  }
  EXPECT_EQ(records[0].done, 1024u);
  EXPECT_EQ(records[2].done, 0u);

  // --quiet: the verdict alone.
  Cable(true);
  const ProgramEnd quiet = Run({"cable-test", "--type", "MC22", "--quiet"}, Bound());
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_THAT(quiet.err, StartsWith("Kabel in Ordnung: "));
  EXPECT_EQ(quiet.err.find('\n'), quiet.err.size() - 1);
}

// Without --type the type the window left in conf.ini sets the rate: "03"
// is COM1 and MC24.
TEST_F(CommandLineCable, WithoutATypeTheOneInConfIniSetsTheRate) {
  Cable(true);
  std::ofstream(ConfIni(), std::ios::binary) << "03";
  const ProgramEnd end = Run({"cable-test"}, Bound());
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_THAT(end.err, HasSubstr("MC24 an COM1: 1024 Bytes mit 4800 Baud"));
  EXPECT_THAT(end.err, HasSubstr("eingestellt 4800"));
}

TEST_F(CommandLineCable, CtrlCEndsTheTestAsAShellExpects) {
  Cable(true);
  auto run = Start({"cable-test", "--type", "MC18"});
  ASSERT_TRUE(sim1_->WaitReceived(1, 10s)) << run->ErrSoFar();
  std::this_thread::sleep_for(300ms);
  run->Signal(SIGINT);
  const ProgramEnd end = run->Wait(Bound());
  EXPECT_EQ(end.status, 130) << end.err;
  EXPECT_EQ(LastLine(end.err), transfer::text::kCableCancelled);
}

}  // namespace
}  // namespace fw::testing
