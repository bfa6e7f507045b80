// The command line as a user runs it: the real program (FW_PROGRAM) in a
// folder of the test's with conf.ini beside it, COM1 and COM2 on simulated
// transmitters (or missing paths), each run bounded.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/AppHarness.h"
#include "support/ProgramRun.h"
#include "support/Watchdog.h"
#include "tools/sim/Simulator.h"

namespace fw::testing {

class CliHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "files");
    // A portable copy: conf.ini is read beside it. A link where the build
    // folder allows one, as a copy costs the program's size each time.
    exe_ = dir_ / "bin" / "funkwart";
    std::error_code ec;
    fs::create_hard_link(FW_PROGRAM, exe_, ec);
    if (ec) fs::copy_file(FW_PROGRAM, exe_);
  }

  void TearDown() override {
    sim1_.reset();
    sim2_.reset();
    temp_.Empty();
  }

  // COM1 (and COM2 where `both`) on simulated transmitters.
  void StartSimulators(bool paced, bool both = false) {
    sim::Options o;
    o.paced = paced;
    sim1_ = sim::Simulator::Create(o);
    ASSERT_TRUE(sim1_);
    if (both) {
      sim2_ = sim::Simulator::Create(o);
      ASSERT_TRUE(sim2_);
    }
  }

  ProgramSetting Setting(bool errOnTerminal = false) const {
    ProgramSetting s;
    s.home = dir_;
    if (sim1_) s.com1 = sim1_->SlavePath();
    if (sim2_) s.com2 = sim2_->SlavePath();
    s.errOnTerminal = errOnTerminal;
    return s;
  }

  std::unique_ptr<ProgramRun> Start(const std::vector<std::string>& args,
                                    bool errOnTerminal = false) {
    return std::make_unique<ProgramRun>(exe_, args, Setting(errOnTerminal));
  }

  // Runs the program to its end; `bound`: what it may take at most.
  ProgramEnd Run(const std::vector<std::string>& args,
                 std::chrono::seconds bound = std::chrono::seconds(30),
                 bool errOnTerminal = false) {
    return Start(args, errOnTerminal)->Wait(bound);
  }

  fs::path File(const std::string& name) const { return dir_ / "files" / name; }
  fs::path ConfIni() const { return dir_ / "bin" / "conf.ini"; }
  // Where the program keeps the copies of every backup (XDG_DATA_HOME below
  // the test's HOME).
  fs::path HistoryFolder() const { return dir_ / "data" / "funkwart"; }

  static std::string LastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    const std::size_t nl = t.find_last_of("\r\n");
    return nl == std::string::npos ? t : t.substr(nl + 1);
  }

  const TempDir temp_{"funkwart-cli"};
  const fs::path dir_ = temp_.Path();
  fs::path exe_;
  std::unique_ptr<sim::Simulator> sim1_, sim2_;
};

}  // namespace fw::testing
