/*
 * Adds up the kernel and user time charged to the whole process and returns it in seconds, from
 * GetProcessTimes on Windows and from getrusage elsewhere.
 */
#include "support/CpuTime.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace fw::testing {

double CpuSeconds() {
#ifdef _WIN32
  FILETIME created{}, ended{}, kernel{}, user{};
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& t) {
    // The halves join into one 64-bit count: a high half of 1 alone is 2^32 ticks, about 429.5 s.
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7;  // in 100 ns
#else
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
#endif
}

}  // namespace fw::testing
