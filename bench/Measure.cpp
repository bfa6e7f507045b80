/*
 * Turns clock readings and Linux /proc text into plain numbers for timing and load measurements.
 * The totals for another process list its task directory, read one file per thread and add up what
 * could be read. A thread that ends between the listing and the read adds nothing, and only an
 * empty listing makes such a total fail. No state is kept between calls, so the cost of an
 * interval is the difference of two readings.
 */
#include "bench/Measure.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace fw::bench {

std::int64_t ToNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Clock::time_point FromNs(std::int64_t ns) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sorts its own copy, so the caller's order stays. An even count averages the middle pair: 4, 1,
// 3, 2 gives (2 + 3) / 2 = 2.5. No samples leave every field zero.
Summary Summarize(std::vector<double> samples) {
  Summary s;
  s.n = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const std::size_t mid = samples.size() / 2;
  s.median = samples.size() % 2 == 1 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
  s.min = samples.front();
  s.max = samples.back();
  return s;
}

namespace {

std::vector<pid_t> NumericEntries(const std::string& dir) {
  std::vector<pid_t> ids;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return ids;
  while (const dirent* e = readdir(d)) {
    char* end = nullptr;
    const long v = std::strtol(e->d_name, &end, 10);
    // The whole name must be digits: "." and ".." give strtol nothing to consume, and "12a" stops
    // it before the end.
    if (end != e->d_name && *end == '\0') ids.push_back(static_cast<pid_t>(v));
  }
  closedir(d);
  return ids;
}

std::optional<std::uint64_t> FirstNumber(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t v = 0;
  if (!(in >> v)) return std::nullopt;
  return v;
}

}  // namespace

std::vector<pid_t> ThreadIds() {
  return NumericEntries("/proc/self/task");
}

std::optional<TaskState> ReadTask(pid_t tid) {
  const std::string base = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(base + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // "tid (name) S ...": the name may hold anything, so look after the last ')'.
  const std::size_t close = line.rfind(')');
  // The state letter follows the parenthesis and one space; the size check keeps that index inside
  // the line.
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  TaskState t;
  t.state = line[close + 2];
  t.ranNs = FirstNumber(base + "/schedstat").value_or(0);
  return t;
}

// An ended thread takes its time out of the sum, so a later reading can be lower than an earlier
// one.
std::optional<double> ProcessCpuSecondsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  const std::vector<pid_t> tids = NumericEntries(dir);
  if (tids.empty()) return std::nullopt;
  std::uint64_t ns = 0;
  for (pid_t tid : tids)
    ns += FirstNumber(dir + "/" + std::to_string(tid) + "/schedstat").value_or(0);
  return static_cast<double>(ns) / 1e9;
}

std::optional<std::uint64_t> WakeUpsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  const std::vector<pid_t> tids = NumericEntries(dir);
  if (tids.empty()) return std::nullopt;
  std::uint64_t switches = 0;
  for (pid_t tid : tids) {
    std::ifstream in(dir + "/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        const std::string k = key;
        // Matching only at the line's start matters: the first key is also contained in the
        // nonvoluntary line, which would otherwise count twice.
        if (line.compare(0, k.size(), k) != 0) continue;
        std::istringstream rest(line.substr(k.size()));
        std::uint64_t n = 0;
        if (rest >> n) switches += n;
      }
    }
  }
  return switches;
}

std::optional<std::uint64_t> StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon makes the whole field name match, not just a prefix of a longer one.
  const std::string key = field + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream rest(line.substr(key.size()));
    std::uint64_t kib = 0;
    if (rest >> kib) return kib;
  }
  return std::nullopt;
}

}  // namespace fw::bench
