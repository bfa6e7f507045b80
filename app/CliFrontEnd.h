// What a transfer shows and asks on the command line: its texts and progress
// on standard error, the questions answered as the command's options say,
// and a stop request (Ctrl-C, SIGTERM) taken as Escape.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/Transfer.h"

namespace fw::app {

struct CliOutput {
  // Standard error is a terminal: one line redrawn in place, a bar while
  // bytes flow. Otherwise a line for each step.
  bool terminal = false;
  // Only the result and what went wrong.
  bool quiet = false;
};

class CliFrontEnd final : public transfer::FrontEnd {
 public:
  struct Flow {
    std::uint32_t baud = 0;  // for the time still to go
    // The bytes the transfer moves where they are known before it starts
    // (a backup's size); otherwise the bar's range, as the transfer sets it.
    std::optional<std::size_t> total;
    // How long a backup waits for its first byte, so that its countdown is
    // recognised.
    std::chrono::milliseconds firstByte{0};
  };
  // `stopRequested`: true once the user wants the transfer to end.
  CliFrontEnd(std::ostream& err, CliOutput output, Flow flow, std::function<bool()> stopRequested);

  void ShowStatus(const transfer::StatusText& status) override;
  void ProgressRange(std::size_t upper) override;
  void Progress(std::size_t position) override;
  bool Ask(transfer::Question question, std::string_view text) override;
  void Tell(std::string_view text) override;
  void PumpEvents() override;
  bool CancelRequested() override;
  void BeginBusy() override {}
  void EndBusy() override {}

  // A line of its own before the transfer, unless quiet.
  void Note(std::string_view text);
  // A warning: shown even when quiet.
  void Warn(std::string_view text);
  // --force: go on with an adapter that cannot carry the type's line.
  void SetForce(bool force) { m_force = force; }
  // The transfer did not start because the adapter cannot carry the line
  // and --force was not given.
  bool RefusedAdapter() const { return m_refusedAdapter; }
  // Ends the progress and prints the result as the last line.
  void Finish(const transfer::TransferResult& result);

 private:
  // The line shown in place, or one line per step.
  void Print(std::string_view text);
  void DrawLive(const std::string& text);
  void ClearLive();
  void DrawBar(bool force);
  std::string BarText() const;
  // Prints the texts held back.
  void FlushPending();

  std::ostream& m_err;
  const CliOutput m_output;
  const Flow m_flow;
  std::function<bool()> m_stopRequested;

  std::size_t m_upper = 0;
  std::size_t m_position = 0;
  std::optional<std::chrono::steady_clock::time_point> m_flowStart;
  std::chrono::steady_clock::time_point m_lastDraw{};
  std::size_t m_liveWidth = 0;  // characters of the line drawn in place
  bool m_countdownShown = false;
  // Texts held back until the bytes flow or the transfer ends, so that the
  // result, which Finish prints, is not said twice.
  std::vector<std::string> m_pending;
  std::set<std::string> m_printed;  // each step's text is printed once
  bool m_force = false;
  bool m_refusedAdapter = false;
};

// A status text of the countdown before the first byte, made for the
// command line (where Ctrl+C, not Escape, ends the wait); nothing for any
// other text. `firstByte` bounds the seconds it may show.
std::optional<transfer::StatusText> CommandLineCountdown(const transfer::StatusText& status,
                                                         std::chrono::milliseconds firstByte);

}  // namespace fw::app
