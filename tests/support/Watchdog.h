// A bound for what a test runs on its own thread and cannot fail from there
// if it never returns: a button handler that transfers, a modal loop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace fw::testing {

// Ends the test process, naming the test and `what`, unless destroyed within
// `bound`: ended here, a hang fails its own test at once, and names it,
// instead of leaving the whole run to ctest's time-out.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound, std::string what = "the transfer") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "?";
    thread_ = std::thread([this, bound, test = std::move(test), what = std::move(what)] {
      std::unique_lock lock(mutex_);
      if (done_cv_.wait_for(lock, bound, [this] { return done_; })) return;
      std::fprintf(stderr, "%s: FAILED: %s had not ended after %lld s\n", test.c_str(),
                   what.c_str(), static_cast<long long>(bound.count()));
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// The longest frame these lines carry: start bit, 8 data bits, parity and
// two stop bits.
inline constexpr unsigned kLongestFrameBits = 12;

// How long a transfer may take before it counts as hung: `bytes` at `baud`
// twice over, as a loaded machine under the thread sanitizer stretches the
// line's pace, plus `waits` the test puts in on purpose (a late transmitter,
// its pauses, a process run meanwhile), plus 10 s for the dialogs, the
// transfer's own pauses and limits, and the port's threads.
inline std::chrono::seconds TransferBound(std::size_t bytes, std::uint32_t baud,
                                          std::chrono::milliseconds waits = {}) {
  const auto line =
      std::chrono::milliseconds(std::uint64_t{bytes} * kLongestFrameBits * 1000 / baud);
  return std::chrono::ceil<std::chrono::seconds>(2 * line + waits + std::chrono::seconds(10));
}

}  // namespace fw::testing
