// The real program told to end by a signal (logout sends SIGTERM, a closed
// terminal SIGHUP, Ctrl+C SIGINT) ends as "Beenden" does: it exits normally,
// and conf.ini holds what it read at start, written back as "Beenden" writes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/ProcScan.h"
#include "platform/linux/SerialDevicePosix.h"
#include "tools/sim/Simulator.h"

extern char** environ;

namespace fw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Waits (bounded) until process `pid` holds the device `path`.
bool HoldsDevice(pid_t pid, const std::string& path) {
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0) return false;
  const std::string name = "(PID " + std::to_string(pid) + ")";
  for (int i = 0; i < 200; ++i) {
    for (const std::string& h : platform::posix::DeviceHolders(
             std::string(platform::posix::kProcRoot), node, ::getpid())) {
      if (h.find(name) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(ProgramEnd, EachEndSignalEndsItAsBeendenDoes) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    const fs::path dir = fs::temp_directory_path() /
                         ("funkwart-end-" + std::to_string(::getpid()) + "-" + std::to_string(sig));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A portable copy: conf.ini beside it. " 13" reads as COM1 with type 1
    // and is written back as "01" only by an orderly end.
    const fs::path exe = dir / "funkwart";
    fs::copy_file(FW_PROGRAM, exe);
    std::ofstream(dir / "conf.ini", std::ios::binary) << " 13";
    sim::Options o;
    o.paced = false;
    auto com1 = sim::Simulator::Create(o);
    ASSERT_TRUE(com1);

    // No device of this machine in its list: its ports are only what COM1
    // and COM2 are mapped to.
    std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen",
                                 "FUNKWART_COM1=" + com1->SlavePath(),
                                 "FUNKWART_COM2=" + (dir / "no-com2").string(),
                                 std::string(platform::posix::kNoPortListVariable) + "=1",
                                 "HOME=" + dir.string(),
                                 "XDG_RUNTIME_DIR=" + dir.string()};
    // Under a sanitizer the program must run with the test's options (its
    // suppressions among them), or it reports what the test's own runs do not.
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    const bool held = HoldsDevice(pid, com1->SlavePath());
    EXPECT_TRUE(held) << "the program never opened COM1";
    ::kill(pid, sig);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 200 && done == 0; ++i) {
      done = ::waitpid(pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(50ms);
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end within 10 s";
    } else {
      EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(Read(dir / "conf.ini"), "01");
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace fw::testing
