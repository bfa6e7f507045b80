// The main window's logic with the fake window system, the real port object
// and the real serial back end, COM1 and COM2 mapped to simulated
// transmitters on pseudo-terminals, no other device listed (the machine's
// own stay out of reach), and conf.ini and the data folder (the copies of
// every backup) in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/ToolboxDlg.h"
#include "platform/SerialDevice.h"
#include "platform/fake/FakeWindow.h"
#include "res/MainDialog.h"
#include "res/resource.h"
#include "serial/ComPort.h"
#include "support/IsolatedDevices.h"
#include "support/RecordingDevices.h"
#include "support/Watchdog.h"
#include "tools/sim/Simulator.h"
#include "transfer/TransmitterTypes.h"

namespace fw::testing {

namespace fs = std::filesystem;

inline std::vector<std::uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteAll(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// CPU seconds this process has used.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Transfer limits short enough for tests: a silent transmitter is given up
// after 1.5 s, a stalled one after 0.6 s, and the end of a backup is heard
// out for 150 ms.
inline transfer::TransferLimits ShortTransferLimits() {
  transfer::TransferLimits limits;
  limits.firstByte = std::chrono::milliseconds(1500);
  limits.betweenBytes = std::chrono::milliseconds(600);
  limits.finalPause = std::chrono::milliseconds(20);
  limits.quietPeriod = std::chrono::milliseconds(150);
  return limits;
}

// What a transmission puts on the line, and how long it keeps the line
// quiet on purpose: its delay and pauses.
inline std::size_t LineBytes(const sim::Bytes& image, const sim::SendOptions& send) {
  if (send.never_answer) return 0;
  const std::size_t all = send.preamble.size() + image.size() + send.surplus.size();
  return std::min({all, send.stop_after, send.hang_up_after});
}
inline std::chrono::milliseconds QuietTime(const sim::SendOptions& send) {
  std::chrono::milliseconds quiet = send.delay + send.preamble_gap;
  for (const sim::Pause& p : send.pauses) quiet += p.length;
  return quiet;
}

// A click on a transfer button of `session`'s window, bounded by what it
// moves: `bytes` at the selected type's line speed (0: the click is to end
// before the line), and `waits` the test puts in on purpose.
inline void ClickTransfer(platform::FakeDialogSession& session, int id, std::size_t bytes,
                          std::chrono::milliseconds waits = {}) {
  const auto type = transfer::TypeFromIndex(session.Window().ListGetCurSel(IDC_TYPE));
  ASSERT_TRUE(type) << "no type selected";
  const std::uint32_t baud = transfer::LineSpeed(*type);
  Watchdog watchdog(TransferBound(bytes, baud, waits),
                    std::string(id == IDC_SEND ? "the restore" : "the backup") + " of " +
                        std::to_string(bytes) + " bytes at " + std::to_string(baud) + " baud");
  session.Send({platform::Message::Command, id, platform::Notify::Clicked});
}

class AppHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("funkwart-") + info->test_suite_name() + "-" +
                                        info->name() + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "files");
    // COM1 and COM2 name links of the test's own that go with their
    // simulator: a port the window opens again after its device went must
    // find nothing, never the same /dev/pts number handed meanwhile to a
    // test running beside this one.
    sim::Options o;
    o.paced = paced_;
    o.link_path = (dir_ / "com1").string();
    sim1_ = sim::Simulator::Create(o);
    o.link_path = (dir_ / "com2").string();
    sim2_ = sim::Simulator::Create(o);
    ASSERT_TRUE(sim1_ && sim2_);
    setenv("FUNKWART_COM1", sim1_->LinkPath().c_str(), 1);
    setenv("FUNKWART_COM2", sim2_->LinkPath().c_str(), 1);
    // The copies of every backup go to the test's folder, never the user's.
    setenv("XDG_DATA_HOME", DataHome().c_str(), 1);
  }

  void TearDown() override {
    session_.reset();
    dlg_.reset();
    sim1_.reset();
    sim2_.reset();
    setenv("FUNKWART_COM1", "/nonexistent/funkwart-com1", 1);
    setenv("FUNKWART_COM2", "/nonexistent/funkwart-com2", 1);
    fs::remove_all(dir_);
  }

  // A new pair of simulators, e.g. after changing paced_.
  void SetUpFresh() {
    TearDown();
    SetUp();
  }

  // Starts the window: OnInitDialog runs with conf.ini as it is now.
  void Start() {
    dlg_ = std::make_unique<app::CToolboxDlg>(
        app::DialogContext{windows_, devices_, (dir_ / "bin" / "funkwart").string()});
    if (shortLimits_) dlg_->SetTransferLimits(ShortTransferLimits());
    session_ =
        std::make_unique<platform::FakeDialogSession>(windows_, res::MainDialogTemplate(), *dlg_);
  }

  platform::FakeWindow& Wnd() { return session_->Window(); }

  void Select(int id, int index) {
    Wnd().ListSetCurSel(id, index);
    session_->Send({platform::Message::Command, id, platform::Notify::SelChange});
  }
  void Click(int id) {
    session_->Send({platform::Message::Command, id, platform::Notify::Clicked});
  }
  void ClickTransfer(int id, std::size_t bytes, std::chrono::milliseconds waits = {}) {
    fw::testing::ClickTransfer(*session_, id, bytes, waits);
  }
  std::string Status() const {
    return session_ ? const_cast<AppHarness*>(this)->Wnd().ItemText(IDC_STATUS) : "";
  }

  // The status field's tooltip: the long form of the status text.
  std::string Detail() { return session_ ? Wnd().ItemToolTip(IDC_STATUS) : ""; }

  fs::path ConfIni() const { return dir_ / "bin" / "conf.ini"; }
  fs::path DataHome() const { return dir_ / "data"; }
  // Where the window keeps the copies of every backup.
  fs::path HistoryFolder() const { return DataHome() / "funkwart"; }

  bool paced_ = false;
  // false: the window keeps the transfer limits it has of its own.
  bool shortLimits_ = true;
  fs::path dir_;
  platform::FakeWindowSystem windows_;
  IsolatedDevices isolated_;
  RecordingDevices devices_{isolated_};
  std::unique_ptr<sim::Simulator> sim1_, sim2_;
  std::unique_ptr<app::CToolboxDlg> dlg_;
  std::unique_ptr<platform::FakeDialogSession> session_;
};

}  // namespace fw::testing
