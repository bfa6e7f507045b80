// Clocks, CPU time and summaries for the benchmark.
//
// Every time stamp is steady_clock, which is CLOCK_MONOTONIC on Linux: the
// same clock in every process, so stamps taken by the far end (a forked
// process) and by the Funkwart side compare directly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fw::bench {

using Clock = std::chrono::steady_clock;

std::int64_t ToNs(Clock::time_point t);
Clock::time_point FromNs(std::int64_t ns);
double Seconds(Clock::duration d);

// CPU seconds of this whole process (every thread, ended ones included).
double ProcessCpuSeconds();

// Median and spread of a few samples.
struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
  std::size_t n = 0;
};
Summary Summarize(std::vector<double> samples);

// --- threads of this process, from /proc ---
std::vector<pid_t> ThreadIds();
struct TaskState {
  char state = '?';         // R, S, D, ...
  std::uint64_t ranNs = 0;  // time it has spent on a CPU
};
std::optional<TaskState> ReadTask(pid_t tid);

// --- another process, from /proc ---
// CPU time of all its live threads, in seconds.
std::optional<double> ProcessCpuSecondsOf(pid_t pid);
// How often its live threads have been switched to, all together: every
// time one woke from a sleep, and every time one was put back on a CPU
// after being taken off. Each thread's voluntary_ctxt_switches plus
// nonvoluntary_ctxt_switches from /proc/<pid>/task/<tid>/status.
std::optional<std::uint64_t> WakeUpsOf(pid_t pid);
// A "Vm...:" line of /proc/<pid>/status in KiB, e.g. "VmHWM".
std::optional<std::uint64_t> StatusKiB(pid_t pid, const std::string& field);

}  // namespace fw::bench
