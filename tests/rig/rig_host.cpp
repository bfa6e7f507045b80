// funkwart-rig: boots the rig's virtual machine (QEMU, no KVM needed) and
// plays the far end of its two serial lines.
//
// The machine's ttyS1 is a 16550A and its ttyUSB0 an FTDI adapter; the host
// end of each is a QEMU socket chardev, which a transmitter simulator takes
// (tools/sim). The machine's console (its ttyS0) is this program's pipe to
// QEMU: the guest's test program writes its output there, and its requests
// as lines "@rig <id> <request>", which are answered on the console's input
// with "@ok <id> ..." or "@no <id> <reason>". The adapter is pulled and
// plugged in again through QEMU's monitor protocol (QMP).
//
// Everything ends within --timeout, a guest that does not boot within
// --boot-timeout: QEMU is killed then, and the console is printed. QEMU dies
// with this program (PR_SET_PDEATHSIG) should it be killed itself.
//
// Nothing here opens a serial device of the host.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/Simulator.h"

namespace fw::rig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<bool> g_interrupted{false};
void OnSignal(int) {
  g_interrupted.store(true);
}

struct Args {
  std::string kernel;
  std::string initrd;
  std::string qemu = "qemu-system-x86_64";
  std::chrono::seconds timeout{900};
  std::chrono::seconds bootTimeout{240};
  std::string filter;  // the guest's tests to run (a gtest filter); all by default
};

bool ParseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--kernel") {
      args.kernel = value;
    } else if (key == "--initrd") {
      args.initrd = value;
    } else if (key == "--qemu") {
      args.qemu = value;
    } else if (key == "--timeout") {
      args.timeout = std::chrono::seconds(std::atoi(value.c_str()));
    } else if (key == "--boot-timeout") {
      args.bootTimeout = std::chrono::seconds(std::atoi(value.c_str()));
    } else if (key == "--filter") {
      if (value.find_first_of(" \"'") != std::string::npos) return false;
      args.filter = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !args.kernel.empty() && !args.initrd.empty() &&
         args.timeout.count() > 0 && args.bootTimeout.count() > 0;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// How many one-byte writes a stream socket of this host takes before its
// writer has to wait: QEMU writes a UART's bytes one at a time, so this is
// how far the guest's UART runs ahead of a host end that stops reading.
std::size_t OneByteSocketCapacity() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return 0;
  std::size_t n = 0;
  const std::uint8_t byte = 0x55;
  while (n < 1'000'000 && ::write(pair[0], &byte, 1) == 1) ++n;
  ::close(pair[0]);
  ::close(pair[1]);
  return n;
}

// ---------------------------------------------------------------- the log

class ConsoleLog {
 public:
  explicit ConsoleLog(Clock::time_point start) : m_start(start) {}
  void Add(const std::string& source, const std::string& line) {
    std::lock_guard lock(m_lock);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%7.2f ", Seconds(Clock::now() - m_start));
    m_lines.push_back(stamp + source + line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(m_lock);
    return m_lines;
  }

 private:
  Clock::time_point m_start;
  mutable std::mutex m_lock;
  std::vector<std::string> m_lines;
};

// ---------------------------------------------------------------- work for the main thread

// Requests of the guest and actions of the watchers, done one at a time by
// the main thread, which alone talks to QMP and answers the guest.
class Jobs {
 public:
  void Push(std::function<void()> job) {
    {
      std::lock_guard lock(m_lock);
      m_jobs.push_back(std::move(job));
    }
    m_changed.notify_all();
  }
  // The next job, or nothing by `until`.
  std::function<void()> Pop(Clock::time_point until) {
    std::unique_lock lock(m_lock);
    m_changed.wait_until(lock, until, [&] { return !m_jobs.empty(); });
    if (m_jobs.empty()) return {};
    std::function<void()> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    return job;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_jobs;
};

// ---------------------------------------------------------------- QEMU

class Qemu {
 public:
  ~Qemu() { Kill(); }

  bool Start(const Args& args, const fs::path& dir, std::string* error) {
    const std::string d = dir.string();
    std::vector<std::string> argv = {
        args.qemu, "-nodefaults", "-machine", "pc", "-accel", "tcg", "-m", "256", "-smp", "1",
        "-display", "none", "-monitor", "none", "-no-reboot", "-kernel", args.kernel, "-initrd",
        args.initrd, "-append",
        "console=ttyS0 quiet loglevel=3 panic=-1 funkwart_rig=1" +
            (args.filter.empty() ? "" : " funkwart_rig_filter=" + args.filter),
        // ttyS0: the console, on our pipes.
        "-serial", "stdio",
        // ttyS1: a 16550A; telnet, so that a break can reach it.
        "-chardev", "socket,id=s1,path=" + d + "/s1.sock,server=on,wait=off,telnet=on", "-serial",
        "chardev:s1",
        // ttyUSB0: an FTDI adapter on an xHCI controller.
        "-device", "qemu-xhci,id=xhci", "-chardev",
        "socket,id=u1,path=" + d + "/u1.sock,server=on,wait=off", "-device",
        "usb-serial,chardev=u1,id=fx,bus=xhci.0",
        //
        "-qmp", "unix:" + d + "/qmp.sock,server=on,wait=off"};
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid < 0) {
      *error = std::string("fork: ") + std::strerror(errno);
      return false;
    }
    if (m_pid == 0) {
      // A group of its own, killed as one; and dead with us, however we end.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execvp(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::setpgid(m_pid, m_pid);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    return true;
  }

  int ConsoleIn() const { return m_in; }
  int ConsoleOut() const { return m_out; }
  int ErrorOut() const { return m_err; }

  // True once QEMU has ended (its status in *status).
  bool Ended(int* status = nullptr) {
    if (m_pid <= 0) return true;
    int s = 0;
    const pid_t r = ::waitpid(m_pid, &s, WNOHANG);
    if (r == m_pid) {
      m_pid = -1;
      m_status = s;
    }
    if (status) *status = m_status;
    return m_pid <= 0;
  }

  bool WaitEnded(Clock::duration d) {
    const auto until = Clock::now() + d;
    while (!Ended()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  void Kill() {
    if (m_pid > 0) {
      ::kill(-m_pid, SIGKILL);
      ::waitpid(m_pid, &m_status, 0);
      m_pid = -1;
    }
    for (int* fd : {&m_in, &m_out, &m_err}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  pid_t m_pid = -1;
  int m_status = 0;
  int m_in = -1, m_out = -1, m_err = -1;
};

int ConnectUnix(const std::string& path, Clock::time_point until) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  while (Clock::now() < until && !g_interrupted) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// QEMU's monitor protocol: one JSON object per line. Only what the rig
// needs: a command, its answer, and the event that a device is gone.
class Qmp {
 public:
  ~Qmp() {
    if (m_fd >= 0) ::close(m_fd);
  }

  bool Connect(const std::string& path, Clock::time_point until, std::string* error) {
    m_fd = ConnectUnix(path, until);
    if (m_fd < 0) {
      *error = "no QMP socket at " + path;
      return false;
    }
    if (!ReadUntil([](const std::string& l) { return l.find("\"QMP\"") != std::string::npos; },
                   until)) {
      *error = "no QMP greeting";
      return false;
    }
    return Execute(R"({"execute":"qmp_capabilities"})", error);
  }

  // Sends a command and waits for its answer; events that come meanwhile are kept.
  bool Execute(const std::string& command, std::string* error) {
    const std::string line = command + "\r\n";
    if (::write(m_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      *error = "QMP write failed";
      return false;
    }
    std::string answer;
    const bool got = ReadUntil(
        [&](const std::string& l) {
          if (l.find("\"event\"") != std::string::npos) {
            m_events.push_back(l);
            return false;
          }
          answer = l;
          return l.find("\"return\"") != std::string::npos ||
                 l.find("\"error\"") != std::string::npos;
        },
        Clock::now() + 10s);
    if (!got || answer.find("\"error\"") != std::string::npos) {
      *error = got ? "QMP: " + answer : "no QMP answer to " + command;
      return false;
    }
    return true;
  }

  // Waits for an event line holding both strings.
  bool WaitEvent(const std::string& name, const std::string& what, Clock::duration d) {
    const auto matches = [&](const std::string& l) {
      return l.find(name) != std::string::npos && l.find(what) != std::string::npos;
    };
    for (auto it = m_events.begin(); it != m_events.end(); ++it) {
      if (matches(*it)) {
        m_events.erase(it);
        return true;
      }
    }
    return ReadUntil(matches, Clock::now() + d);
  }

 private:
  bool ReadUntil(const std::function<bool(const std::string&)>& done, Clock::time_point until) {
    for (;;) {
      for (std::size_t eol; (eol = m_buffer.find('\n')) != std::string::npos;) {
        std::string line = m_buffer.substr(0, eol);
        m_buffer.erase(0, eol + 1);
        if (done(line)) return true;
      }
      const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int m_fd = -1;
  std::string m_buffer;
  std::vector<std::string> m_events;
};

// ---------------------------------------------------------------- a line's far end

// One serial line of the guest with its simulator, and what the watchers
// noted about it.
struct Line {
  std::unique_ptr<sim::Simulator> sim;
  std::atomic<bool> held{false};
  std::mutex lock;
  std::vector<long long> stalled;  // per hold: bytes in the line when the guest's port had to wait
};

std::map<std::string, std::string> Options(const std::vector<std::string>& words,
                                           std::size_t from) {
  std::map<std::string, std::string> options;
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::size_t eq = words[i].find('=');
    if (eq != std::string::npos) options[words[i].substr(0, eq)] = words[i].substr(eq + 1);
  }
  return options;
}

std::size_t Count(const std::map<std::string, std::string>& o, const std::string& key,
                  std::size_t otherwise) {
  const auto it = o.find(key);
  return it == o.end() ? otherwise
                       : static_cast<std::size_t>(std::strtoull(it->second.c_str(), nullptr, 10));
}

class Rig {
 public:
  Rig(const Args& args, ConsoleLog& log) : m_args(args), m_log(log) {}

  ~Rig() {
    StopWatchers();
    for (auto& [name, line] : m_lines) {
      if (line->sim) line->sim->ResumeReceiving();
    }
    m_qemu.Kill();
    if (m_reader.joinable()) m_reader.join();
    if (m_errReader.joinable()) m_errReader.join();
    m_lines.clear();
    if (!m_dir.empty()) {
      std::error_code ec;
      fs::remove_all(m_dir, ec);
    }
  }

  // The whole run; the guest's verdict, or a reason it has none.
  bool Run(std::string* reason) {
    const auto start = Clock::now();
    const auto deadline = start + m_args.timeout;
    m_capacity = OneByteSocketCapacity();
    if (m_capacity == 0) return Fail(reason, "cannot measure the socket capacity");

    char pattern[] = "/tmp/funkwart-rig-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return Fail(reason, "mkdtemp failed");
    m_dir = pattern;

    std::string error;
    if (!m_qemu.Start(m_args, m_dir, &error)) return Fail(reason, error);
    m_reader = std::thread([this] { ReadConsole(); });
    m_errReader = std::thread([this] { ReadErrors(); });

    const auto connectBy = Clock::now() + 30s;
    if (!m_qmp.Connect((m_dir / "qmp.sock").string(), connectBy, &error)) {
      return Fail(reason, error);
    }
    for (const auto& [name, telnet] : {std::pair<std::string, bool>{"s1", true}, {"u1", false}}) {
      sim::Options o;
      o.socket_path = (m_dir / (name + ".sock")).string();
      o.telnet = telnet;
      auto line = std::make_unique<Line>();
      line->sim = sim::Simulator::Create(o, &error);
      if (!line->sim) return Fail(reason, name + ": " + error);
      m_lines[name] = std::move(line);
    }

    const auto bootBy = start + m_args.bootTimeout;
    while (!m_result) {
      if (g_interrupted) return Fail(reason, "interrupted");
      const auto now = Clock::now();
      if (!m_booted && now >= bootBy) {
        return Fail(reason, "the guest did not start its tests within " +
                                std::to_string(m_args.bootTimeout.count()) + " s");
      }
      if (now >= deadline) {
        return Fail(reason, "no result within " + std::to_string(m_args.timeout.count()) + " s");
      }
      int status = 0;
      if (m_qemu.Ended(&status)) {
        // What it printed last may still be in the pipe.
        if (m_reader.joinable()) m_reader.join();
        DrainJobs();
        if (m_result) break;
        return Fail(reason, "QEMU ended (status " + std::to_string(status) + ") without a result");
      }
      if (std::function<void()> job = m_jobs.Pop(std::min({now + 200ms, deadline}))) job();
    }
    m_bootTime = m_bootAt - start;
    StopWatchers();
    for (auto& [name, l] : m_lines) l->sim->ResumeReceiving();
    // The guest powers off after its result.
    if (!m_qemu.WaitEnded(std::min<Clock::duration>(60s, deadline - Clock::now() + 1s))) {
      m_log.Add("[rig] ", "QEMU did not power off; killed");
      m_qemu.Kill();
    }
    if (*m_result != 0)
      return Fail(reason, "the guest's tests failed (" + std::to_string(*m_result) + ")");
    return true;
  }

  Clock::duration BootTime() const { return m_bootTime; }

 private:
  bool Fail(std::string* reason, const std::string& why) {
    *reason = why;
    m_log.Add("[rig] ", why);
    return false;
  }

  void DrainJobs() {
    while (std::function<void()> job = m_jobs.Pop(Clock::now())) job();
  }

  // --- the console ---

  void ReadConsole() {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(m_qemu.ConsoleOut(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        while (!line.empty() && (line.back() == '\r')) line.pop_back();
        OnConsoleLine(line);
      }
    }
    if (!pending.empty()) OnConsoleLine(pending);
  }

  void ReadErrors() {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(m_qemu.ErrorOut(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        m_log.Add("[qemu] ", pending.substr(0, eol));
        pending.erase(0, eol + 1);
      }
    }
    if (!pending.empty()) m_log.Add("[qemu] ", pending);
  }

  void OnConsoleLine(const std::string& line) {
    m_log.Add("", line);
    const std::size_t at = line.find("@rig");
    if (at == std::string::npos) return;
    std::istringstream in(line.substr(at));
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    m_jobs.Push([this, words] { Handle(words); });
  }

  void Answer(const std::string& id, bool ok, const std::string& text) {
    const std::string line = (ok ? "@ok " : "@no ") + id + (text.empty() ? "" : " " + text) + "\n";
    m_log.Add("[rig] ", line.substr(0, line.size() - 1));
    const ssize_t n = ::write(m_qemu.ConsoleIn(), line.data(), line.size());
    (void)n;
  }

  // --- requests ---

  Line* FindLine(const std::string& name) {
    const auto it = m_lines.find(name);
    return it == m_lines.end() ? nullptr : it->second.get();
  }

  void Handle(const std::vector<std::string>& w) {
    if (w.size() >= 2 && w[0] == "@rig-result") {
      m_result = std::atoi(w[1].c_str());
      return;
    }
    if (w.size() < 3 || w[0] != "@rig") return;
    const std::string& id = w[1];
    const std::string& verb = w[2];
    if (!m_booted) {
      m_booted = true;
      m_bootAt = Clock::now();
    }
    std::string error;
    if (verb == "hello") {
      Answer(id, true, "capacity=" + std::to_string(m_capacity));
    } else if (verb == "pull") {
      Answer(id, Pull(&error), error);
    } else if (verb == "plug") {
      Answer(id, Plug(&error), error);
    } else if (w.size() >= 4 && FindLine(w[3]) != nullptr) {
      Line& line = *FindLine(w[3]);
      const auto o = Options(w, 4);
      if (verb == "send" && w.size() >= 7) {
        Answer(id, Send(line, w, o, &error), error);
      } else if (verb == "expect") {
        Expect(line, o);
        Answer(id, true, {});
      } else if (verb == "received" && w.size() >= 6) {
        Answer(id, true, Received(line, w));
      } else if (verb == "echo") {
        // echo <line> baud=N | off: a bridge at the line's end from now on.
        const bool off = w.size() >= 5 && w[4] == "off";
        line.sim->SetEcho(
            off ? std::nullopt
                : std::optional<unsigned>(static_cast<unsigned>(Count(o, "baud", 0))));
        Answer(id, true, {});
      } else if (verb == "break") {
        const bool ok = line.sim->SendBreak();
        Answer(id, ok, ok ? "" : "no break possible");
      } else {
        Answer(id, false, "unknown request");
      }
    } else {
      Answer(id, false, "unknown request");
    }
  }

  // send <line> <size> <seed> <baud> [stop-after=K] [break-after=K] [pull-after=K]
  bool Send(Line& line, const std::vector<std::string>& w,
            const std::map<std::string, std::string>& o, std::string* error) {
    StopWatchers();
    const std::size_t size = std::strtoull(w[4].c_str(), nullptr, 10);
    const auto seed = static_cast<std::uint32_t>(std::strtoul(w[5].c_str(), nullptr, 10));
    sim::SendOptions options;
    options.baud = static_cast<unsigned>(std::strtoul(w[6].c_str(), nullptr, 10));
    options.stop_after = Count(o, "stop-after", sim::kUnlimited);
    options.break_after = Count(o, "break-after", sim::kUnlimited);
    line.sim->WaitSendDone(5s);
    if (!line.sim->StartSend(sim::GenerateImage(size, seed), options)) {
      *error = "cannot send";
      return false;
    }
    if (const std::size_t pullAfter = Count(o, "pull-after", 0); pullAfter > 0) {
      sim::Simulator* s = line.sim.get();
      m_watchers.emplace_back([this, s, pullAfter](std::stop_token stop) {
        while (!stop.stop_requested() && s->Status().sent < pullAfter && s->Status().running) {
          std::this_thread::sleep_for(1ms);
        }
        // The bytes on their way reach the guest first.
        std::this_thread::sleep_for(200ms);
        if (!stop.stop_requested()) m_jobs.Push([this] { PullNow("pull-after"); });
      });
    }
    return true;
  }

  // expect <line> [hold=K:MS[,K:MS...]] [pull-at=K]
  // A hold stops reading at K bytes; once the socket is full, the guest's
  // port has to wait, for MS milliseconds, then everything is read at once.
  void Expect(Line& line, const std::map<std::string, std::string>& o) {
    StopWatchers();
    sim::Simulator* s = line.sim.get();
    s->ResumeReceiving();
    s->ClearReceived();
    line.held = false;
    {
      std::lock_guard lock(line.lock);
      line.stalled.clear();
    }
    std::vector<std::pair<std::size_t, milliseconds>> holds;
    if (const auto it = o.find("hold"); it != o.end()) {
      std::istringstream in(it->second);
      for (std::string one; std::getline(in, one, ',');) {
        const std::size_t colon = one.find(':');
        if (colon == std::string::npos) continue;
        holds.emplace_back(std::strtoull(one.c_str(), nullptr, 10),
                           milliseconds(std::strtoll(one.c_str() + colon + 1, nullptr, 10)));
      }
    }
    if (!holds.empty()) {
      s->HoldReceiving(holds.front().first);
      line.held = true;
      Line* l = &line;
      const std::size_t full = m_capacity;
      m_watchers.emplace_back([s, l, holds, full](std::stop_token stop) {
        for (const auto& [at, duration] : holds) {
          s->HoldReceiving(at);
          l->held = true;
          const auto giveUp = Clock::now() + 300s;
          while (!stop.stop_requested() && !s->WaitReceived(at, 100ms) && Clock::now() < giveUp) {
          }
          // The guest's port waits from the moment the socket is full.
          const auto fullBy = Clock::now() + 2s;
          std::optional<std::size_t> waiting = s->WaitingInLine();
          while (!stop.stop_requested() && waiting.value_or(0) < full && Clock::now() < fullBy) {
            std::this_thread::sleep_for(1ms);
            waiting = s->WaitingInLine();
          }
          {
            std::lock_guard lock(l->lock);
            l->stalled.push_back(waiting ? static_cast<long long>(*waiting) : -1);
          }
          const auto releaseAt = Clock::now() + duration;
          while (!stop.stop_requested() && Clock::now() < releaseAt) {
            std::this_thread::sleep_for(1ms);
          }
          s->ResumeReceiving();
          l->held = false;
          if (stop.stop_requested()) return;
        }
      });
    }
    if (const std::size_t pullAt = Count(o, "pull-at", 0); pullAt > 0) {
      m_watchers.emplace_back([this, s, pullAt](std::stop_token stop) {
        const auto giveUp = Clock::now() + 300s;
        while (!stop.stop_requested() && !s->WaitReceived(pullAt, 100ms)) {
          if (Clock::now() >= giveUp) return;
        }
        if (!stop.stop_requested()) m_jobs.Push([this] { PullNow("pull-at"); });
      });
    }
  }

  // received <line> <size> <seed>
  std::string Received(Line& line, const std::vector<std::string>& w) {
    const std::size_t size = std::strtoull(w[4].c_str(), nullptr, 10);
    const auto seed = static_cast<std::uint32_t>(std::strtoul(w[5].c_str(), nullptr, 10));
    // Taken first: the moment the guest asks is what counts.
    const bool held = line.held.load();
    const std::size_t got = line.sim->ReceivedCount();
    const std::size_t waiting = line.sim->WaitingInLine().value_or(0);
    const bool equal = line.sim->Received() == sim::GenerateImage(size, seed);
    std::string stalled;
    {
      std::lock_guard lock(line.lock);
      for (const long long n : line.stalled)
        stalled += (stalled.empty() ? "" : ",") + std::to_string(n);
    }
    return "got=" + std::to_string(got) + " waiting=" + std::to_string(waiting) +
           " held=" + (held ? "1" : "0") + " stalled=" + (stalled.empty() ? "-" : stalled) +
           " equal=" + (equal ? "1" : "0");
  }

  // --- the adapter ---

  bool Pull(std::string* error) {
    if (!m_qmp.Execute(R"({"execute":"device_del","arguments":{"id":"fx"}})", error)) return false;
    if (!m_qmp.WaitEvent("DEVICE_DELETED", "\"fx\"", 10s)) {
      *error = "the adapter did not go";
      return false;
    }
    m_log.Add("[rig] ", "adapter pulled");
    return true;
  }

  void PullNow(const char* why) {
    std::string error;
    if (!Pull(&error)) m_log.Add("[rig] ", std::string(why) + ": " + error);
  }

  bool Plug(std::string* error) {
    const bool ok = m_qmp.Execute(
        R"({"execute":"device_add","arguments":{"driver":"usb-serial","id":"fx","chardev":"u1","bus":"xhci.0"}})",
        error);
    if (ok) m_log.Add("[rig] ", "adapter plugged in");
    return ok;
  }

  void StopWatchers() {
    for (std::jthread& t : m_watchers) t.request_stop();
    m_watchers.clear();  // joins
  }

  const Args& m_args;
  ConsoleLog& m_log;
  fs::path m_dir;
  Qemu m_qemu;
  Qmp m_qmp;
  Jobs m_jobs;
  std::map<std::string, std::unique_ptr<Line>> m_lines;
  std::vector<std::jthread> m_watchers;
  std::thread m_reader;
  std::thread m_errReader;
  std::size_t m_capacity = 0;
  bool m_booted = false;
  Clock::time_point m_bootAt{};
  Clock::duration m_bootTime{};
  std::optional<int> m_result;
};

}  // namespace
}  // namespace fw::rig

int main(int argc, char** argv) {
  using namespace fw::rig;
  Args args;
  if (!ParseArgs(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: funkwart-rig --kernel VMLINUZ --initrd INITRD [--qemu PROGRAM] "
                 "[--timeout S] [--boot-timeout S] [--filter GTEST_FILTER]\n");
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  const auto start = Clock::now();
  ConsoleLog log(start);
  std::string reason;
  bool passed = false;
  Clock::duration boot{};
  {
    Rig rig(args, log);
    passed = rig.Run(&reason);
    boot = rig.BootTime();
  }
  const double total = Seconds(Clock::now() - start);
  const std::vector<std::string> lines = log.Lines();
  if (passed) {
    // The guest's test results; the console in full only on failure.
    for (const std::string& l : lines) {
      if (l.find("[ ") != std::string::npos || l.find("[==") != std::string::npos ||
          l.find("[--") != std::string::npos) {
        std::printf("%s\n", l.c_str());
      }
    }
    std::printf("real drivers: passed; guest up after %.1f s, %.1f s in all\n", Seconds(boot),
                total);
    return 0;
  }
  std::printf("=== console of the virtual machine, and the rig ===\n");
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
  std::printf("=== real drivers: FAILED after %.1f s: %s\n", total, reason.c_str());
  return 1;
}
