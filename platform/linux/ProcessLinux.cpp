#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace fw::platform {

namespace {

// Set from a signal handler: only a lock-free atomic may be touched there.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void RecordSignal(int signal) {
  int none = 0;
  g_stopSignal.compare_exchange_strong(none, signal);
}

}  // namespace

std::string SettingsFolderName() {
  return "funkwart";
}

namespace {

// `variable` where it holds an absolute path, else `below` in the user's
// home: $HOME, or the home the user database names.
std::string BaseFolder(const char* variable, const char* below) {
  // Relative values are to be ignored, as the base-directory rules say.
  const char* xdg = std::getenv(variable);
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + below;
  std::array<char, 16384> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir) + below;
  }
  return {};
}

}  // namespace

std::string UserConfigFolder() {
  return BaseFolder("XDG_CONFIG_HOME", "/.config");
}

std::string UserDataFolder() {
  return BaseFolder("XDG_DATA_HOME", "/.local/share");
}

std::string ExecutablePath() {
  std::array<char, 4096> buf{};
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::uint32_t CurrentProcessNumber() {
  return static_cast<std::uint32_t>(::getpid());
}

bool ProcessRuns(std::uint32_t number) {
  // 0 and numbers beyond pid_t would address process groups in kill().
  if (number == 0 || number > static_cast<std::uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(number), 0) == 0 || errno == EPERM;
}

void RecordStopRequests() {
  struct sigaction action {};
  action.sa_handler = RecordSignal;
  sigemptyset(&action.sa_mask);
  // The handler is used once: a second Ctrl-C ends a program that does not
  // stop, as users expect. Calls the signal interrupts go on where they can.
  action.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

StopRequest RecordedStopRequest() noexcept {
  switch (g_stopSignal.load()) {
    case SIGINT:
      return StopRequest::Interrupt;
    case SIGHUP:
      return StopRequest::HangUp;
    case SIGTERM:
      return StopRequest::Terminate;
    default:
      return StopRequest::None;
  }
}

bool StandardErrorIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void UseUtf8Console() {}

}  // namespace fw::platform
