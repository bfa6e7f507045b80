// A front end for the transfer core alone: it records what the core shows
// and asks, answers every question as told, and runs a hook on each turn
// of events (where a test lets its transmitter start or presses Escape).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/Transfer.h"

namespace fw::testing {

class FakeFrontEnd final : public transfer::FrontEnd {
 public:
  // What each question is answered with; a question not listed gets true.
  std::map<transfer::Question, bool> answers;
  std::function<void()> onEvents;
  bool cancel = false;

  std::vector<std::string> statuses;  // the short texts, in order
  transfer::StatusText last;          // the last one shown, with its long form
  std::vector<transfer::Question> asked;
  std::vector<std::string> told;
  std::vector<std::size_t> positions;
  std::vector<std::size_t> ranges;
  int busyDepth = 0;
  bool busyMisused = false;  // an end without a begin, or a second begin

  void ShowStatus(const transfer::StatusText& s) override {
    statuses.push_back(s.text);
    last = s;
  }
  void ProgressRange(std::size_t upper) override { ranges.push_back(upper); }
  void Progress(std::size_t position) override { positions.push_back(position); }
  bool Ask(transfer::Question q, std::string_view) override {
    asked.push_back(q);
    const auto it = answers.find(q);
    return it == answers.end() || it->second;
  }
  void Tell(std::string_view text) override { told.emplace_back(text); }
  void PumpEvents() override {
    if (onEvents) onEvents();
  }
  bool CancelRequested() override { return cancel; }
  void BeginBusy() override {
    if (busyDepth++ != 0) busyMisused = true;
  }
  void EndBusy() override {
    if (--busyDepth != 0) busyMisused = true;
  }
};

}  // namespace fw::testing
