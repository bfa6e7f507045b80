// The real program run as a process, as a user runs it from a shell: its
// own copy in a folder of the test's (conf.ini beside it), an environment
// of its own with COM1 and COM2 on the test's paths and no device of this
// machine listed, standard output and standard error read while it runs
// (standard error on a pseudo-terminal where the test asks for one), and a
// bound on how long it may take.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/SerialDevicePosix.h"
#include "support/Watchdog.h"

namespace fw::testing {

struct ProgramEnd {
  bool exited = false;  // false: ended by a signal, or did not end in time
  int status = -1;      // the exit status, when exited
  std::string out;      // standard output
  std::string err;      // standard error (a terminal's, where it was one)
};

// What a started program sees besides its arguments.
struct ProgramSetting {
  // HOME, XDG_CONFIG_HOME and XDG_DATA_HOME below it, XDG_RUNTIME_DIR
  std::filesystem::path home;
  std::string com1 = "/nonexistent/funkwart-com1";
  std::string com2 = "/nonexistent/funkwart-com2";
  bool errOnTerminal = false;
};

class ProgramRun {
 public:
  ProgramRun(const std::filesystem::path& exe, const std::vector<std::string>& args,
             const ProgramSetting& setting) {
    // No display and no Qt platform: a command line that fell through to the
    // window would fail, not pass unseen.
    std::vector<std::string> env{
        "FUNKWART_COM1=" + setting.com1,
        "FUNKWART_COM2=" + setting.com2,
        std::string(platform::posix::kNoPortListVariable) + "=1",
        "HOME=" + setting.home.string(),
        "XDG_CONFIG_HOME=" + (setting.home / "config").string(),
        "XDG_DATA_HOME=" + (setting.home / "data").string(),
        "XDG_RUNTIME_DIR=" + setting.home.string(),
        "PATH=/usr/bin:/bin",
    };
    // Under a sanitizer the program must run with the test's options (its
    // suppressions among them), or it reports what the test's own runs do not.
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore{exe.string()};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    out_ = outPipe[0];
    int errWrite = -1;
    if (setting.errOnTerminal) {
      err_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (err_ < 0 || ::grantpt(err_) != 0 || ::unlockpt(err_) != 0) {
        throw std::runtime_error("pseudo-terminal");
      }
      errWrite = ::open(::ptsname(err_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
      int errPipe[2];
      if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      err_ = errPipe[0];
      errWrite = errPipe[1];
    }
    if (errWrite < 0) throw std::runtime_error("standard error");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite, 2);
    const int spawned =
        ::posix_spawn(&pid_, argStore[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errWrite);
    if (spawned != 0) throw std::runtime_error("posix_spawn: " + std::to_string(spawned));
    reader_ = std::thread([this] { ReadUntilClosed(); });
  }

  ~ProgramRun() {
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    ::close(out_);
    ::close(err_);
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  void Signal(int sig) { ::kill(pid_, sig); }

  // Standard error so far.
  std::string ErrSoFar() {
    const std::lock_guard lock(mutex_);
    return end_.err;
  }

  // Until the program ends; one that is still running after `bound` is
  // killed and fails the test.
  ProgramEnd Wait(std::chrono::seconds bound) {
    // The loop below ends by itself; the watchdog is for a reader that does not.
    Watchdog watchdog(bound + std::chrono::seconds(10), "the program");
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      ADD_FAILURE() << "the program had not ended after " << bound.count() << " s";
    }
    waited_ = true;
    reader_.join();
    const std::lock_guard lock(mutex_);
    ProgramEnd end = end_;
    end.exited = done != 0 && WIFEXITED(status);
    end.status = end.exited ? WEXITSTATUS(status) : -1;
    if (done != 0 && WIFSIGNALED(status)) {
      ADD_FAILURE() << "the program was ended by signal " << WTERMSIG(status) << "\n" << end.err;
    }
    return end;
  }

 private:
  void ReadUntilClosed() {
    bool outOpen = true, errOpen = true;
    char buf[4096];
    while (outOpen || errOpen) {
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      // Closed ends are left out; a bound keeps a lost wake-up from hanging.
      if (!outOpen) fds[0].fd = -1;
      if (!errOpen) fds[1].fd = -1;
      if (::poll(fds, 2, 200) < 0 && errno != EINTR) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          const std::lock_guard lock(mutex_);
          (i == 0 ? end_.out : end_.err).append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          // A pseudo-terminal whose other side is closed answers EIO.
          (i == 0 ? outOpen : errOpen) = false;
        }
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::atomic<bool> waited_{false};
  std::mutex mutex_;
  ProgramEnd end_;
  std::thread reader_;
};

}  // namespace fw::testing
