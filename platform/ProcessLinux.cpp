/*
 * Answers questions about processes and user folders from the environment, the password database,
 * /proc and signal 0.
 */
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/Process.h"

namespace fw::platform {

std::string SettingsFolderName() {
  return "funkwart";
}

std::string UserConfigFolder() {
  // Relative values are to be ignored, as the base-directory rules say.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  std::array<char, 16384> buf{};
  passwd pw{};
  passwd* found = nullptr;
  // Reached only when HOME is unset or not absolute. A user without an entry gives 0 with found
  // null, hence both checks.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    // pw_dir points into buf, so the path is copied before buf goes.
    return std::string(found->pw_dir) + "/.config";
  }
  return {};
}

std::string ExecutablePath() {
  std::array<char, 4096> buf{};
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  // readlink writes no terminator; n alone marks the end.
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::uint32_t CurrentProcessNumber() {
  return static_cast<std::uint32_t>(::getpid());
}

bool ProcessRuns(std::uint32_t number) {
  // 0 and numbers beyond pid_t would address process groups in kill().
  if (number == 0 || number > static_cast<std::uint32_t>(INT_MAX)) return false;
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but may
  // not be signalled.
  return ::kill(static_cast<pid_t>(number), 0) == 0 || errno == EPERM;
}

}  // namespace fw::platform
