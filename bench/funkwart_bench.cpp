// funkwart-bench: the figures of docs/performance.md.
//
// Each figure is a ratio or a share measured side by side within one run
// (Funkwart against a bare reader on the same stream, the line's physical
// limit, a plain Qt window, or a stand-in for a simpler design that
// Funkwart avoids), and the table gives the median and the spread over
// several runs: the machine is shared, so absolute times alone would say
// little.
//
// The Funkwart side is the main window's logic on the fake window system,
// with the real port object and serial back end, in this process; the far
// end of every cable runs in a forked process (bench/FarEnd.h), so this
// process's CPU time is Funkwart's alone. The start-up figures, and a
// backup and a restore with the window included, use the real executable on
// the X server of $DISPLAY.
//
//   funkwart-bench [--runs N] [--quick] [--app PATH] [--baseline PATH] [--only PARTS]
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ToolboxDlg.h"
#include "bench/FarEnd.h"
#include "bench/Measure.h"
#include "bench/RealProgram.h"
#include "platform/fake/FakeWindow.h"
#include "platform/linux/SerialDevicePosix.h"
#include "res/MainDialog.h"
#include "res/resource.h"
#include "serial/ComPort.h"
#include "tools/sim/Simulator.h"

#ifndef FW_BENCH_APP
#define FW_BENCH_APP ""
#endif
#ifndef FW_BENCH_QT
#define FW_BENCH_QT ""
#endif

namespace fw::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::BoxResult;
using platform::FakeEvent;
using platform::FakeWindow;
using std::chrono::milliseconds;

constexpr int kSendDelayMs = 150;  // the far end starts sending this long after the trigger
constexpr std::size_t kFifo = 16;  // bytes a line-rate receiver lets a writer run ahead
constexpr int kPortCom1 = 0;
constexpr int kPortCom2 = 1;
constexpr int kTypeMc18Mc20 = 1;  // 4000 baud, all models: 8194 bytes
constexpr int kTypeMc24 = 3;      // 4800 baud: 3072 bytes
constexpr int kStartPairs = 3;    // start-ups per run, each beside one of the Qt baseline

struct Options {
  int runs = 3;
  int switches = 50;
  int destroys = 50;
  std::chrono::seconds idle{10};
  std::string app = FW_BENCH_APP;
  std::string baseline = FW_BENCH_QT;
  std::set<std::string> only;  // empty: every part
  bool Wants(const std::string& part) const { return only.empty() || only.count(part) != 0; }
};

struct BackupCase {
  int type;
  int scope;
  std::size_t size;
  unsigned baud;
  const char* label;
};

constexpr BackupCase kBackups[] = {
    {kTypeMc18Mc20, 1, 8194, 4000, "8194 B at 4000 Bd"},
    {kTypeMc24, 0, 3072, 4800, "3072 B at 4800 Bd"},
};

double PhysicalSeconds(std::size_t bytes, unsigned baud) {
  return Seconds(sim::ByteTime(baud)) * static_cast<double>(bytes);
}

std::vector<std::uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A program that does nothing but hold a serial port open: the floor of
// what an idle program with an open port costs. It opens the slave of a
// pseudo-terminal of its own, sets the line raw, and sleeps in poll() on it.
class PortHolder {
 public:
  static std::unique_ptr<PortHolder> Start() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
      if (master >= 0) ::close(master);
      return nullptr;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only what is safe in a child of a process with threads.
      const int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) ::_exit(1);
      termios t{};
      if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
      }
      pollfd p{fd, POLLIN, 0};
      for (;;) ::poll(&p, 1, -1);
    }
    if (pid < 0) {
      ::close(master);
      return nullptr;
    }
    return std::unique_ptr<PortHolder>(new PortHolder(pid, master));
  }
  ~PortHolder() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    ::close(m_master);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  pid_t Pid() const { return m_pid; }

 private:
  PortHolder(pid_t pid, int master) : m_pid(pid), m_master(master) {}
  pid_t m_pid;
  int m_master;
};

// What stopping two threads costs at the least on this machine at this
// moment: two threads asleep in poll() on an eventfd, woken and joined. A
// port's destroy does the same and a little more, so on a busy machine its
// slowest times are to be read beside these. Seconds; nothing on failure.
std::optional<double> StopFloor() {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::nullopt;
  auto sleeper = [wake] {
    pollfd p{wake, POLLIN, 0};
    for (int i = 0; i < 10 && ::poll(&p, 1, 1000) == 0; ++i) {
    }
  };
  std::thread a(sleeper);
  std::thread b(sleeper);
  std::this_thread::sleep_for(2ms);  // both asleep
  const Clock::time_point t0 = Clock::now();
  const std::uint64_t one = 1;
  const bool woken = ::write(wake, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
  a.join();
  b.join();
  const double seconds = Seconds(Clock::now() - t0);
  ::close(wake);
  if (!woken) return std::nullopt;
  return seconds;
}

// Opens every port name at one path: for port objects the benchmark makes
// itself, beside the window's COM1 and COM2.
class PathOpener : public platform::SerialDeviceOpener {
 public:
  explicit PathOpener(std::string path) : m_path(std::move(path)) {}
  platform::OpenResult Open(std::string_view) override { return m_posix.OpenPath(m_path); }
  std::string PathFor(std::string_view) const override { return m_path; }

 private:
  platform::posix::PosixSerialDeviceOpener m_posix;
  std::string m_path;
};

// A one-shot signal between two threads, with a bounded wait.
class Latch {
 public:
  void Set() {
    {
      std::lock_guard guard(m_lock);
      m_set = true;
    }
    m_cv.notify_all();
  }
  bool Wait(milliseconds timeout) {
    std::unique_lock guard(m_lock);
    return m_cv.wait_for(guard, timeout, [&] { return m_set; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_set = false;
};

// ---------------------------------------------------------------- results

struct Samples {
  std::map<std::string, std::vector<double>> values;
  void Add(const std::string& key, double v) { values[key].push_back(v); }
  Summary Of(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? Summary{} : Summarize(it->second);
  }
  bool Has(const std::string& key) const { return values.count(key) != 0; }
};

// ---------------------------------------------------------------- the benchmark

class Bench {
 public:
  Bench(Options options, fs::path dir, std::unique_ptr<FarEnd> far)
      : m_options(std::move(options)), m_dir(std::move(dir)), m_far(std::move(far)) {}

  ~Bench() {
    m_session.reset();
    m_dlg.reset();
  }

  bool SetUp(std::string* error);
  void Run();
  void Report() const;

 private:
  FakeWindow& Wnd() { return m_session->Window(); }
  void Select(int id, int index) {
    Wnd().ListSetCurSel(id, index);
    m_session->Send({platform::Message::Command, id, platform::Notify::SelChange});
  }
  void Click(int id) {
    m_session->Send({platform::Message::Command, id, platform::Notify::Clicked});
  }
  bool Use(int type, int port);
  void Fail(const std::string& what) {
    std::fprintf(stderr, "  run %d: %s\n", m_run + 1, what.c_str());
    ++m_failures;
  }

  void BackupPair(const BackupCase& c, std::uint32_t seed);
  void SpinningBackup(const BackupCase& c, std::uint32_t seed);
  void PortSwitches();
  void Restore(std::uint32_t seed);
  void RestoreCpu(const BackupCase& c, std::uint32_t seed);
  void RealTransfers(const BackupCase& c, std::uint32_t seed);
  void Destroys();
  void StartUpAndIdle();

  Options m_options;
  fs::path m_dir;
  std::unique_ptr<FarEnd> m_far;
  std::string m_com1, m_com2, m_destroyPath, m_standinLine, m_app1, m_app2, m_appLine;
  std::unique_ptr<RealProgram> m_real;
  std::unique_ptr<RealProgram> m_baseline;
  std::string m_realWhyNot;

  platform::FakeWindowSystem m_windows;
  std::unique_ptr<app::CToolboxDlg> m_dlg;
  std::unique_ptr<platform::FakeDialogSession> m_session;

  std::mt19937 m_random{20261215};
  double m_loadAtStart = 0;
  int m_run = 0;
  int m_failures = 0;
  Samples m_s;
};

bool Bench::SetUp(std::string* error) {
  ::getloadavg(&m_loadAtStart, 1);
  fs::create_directories(m_dir / "bin");
  fs::create_directories(m_dir / "files");
  // "fw" feeds Funkwart's COM1 and "bare" the bare reader; "line" is COM2,
  // where restores go, and "bareline" takes the bare writer's; the others
  // serve the stand-ins and the real program.
  bool ok = true;
  auto need = [&](std::optional<std::string> path, std::string& into) {
    if (path) into = *path;
    ok = ok && path.has_value();
  };
  std::string barePath;
  need(m_far->AddTransmitter("fw"), m_com1);
  need(m_far->AddTransmitter("bare"), barePath);
  need(m_far->AddLine("line", kFifo), m_com2);
  need(m_far->AddLine("line2", kFifo), m_standinLine);
  std::string bareLine;
  need(m_far->AddLine("bareline", kFifo), bareLine);
  need(m_far->AddTransmitter("destroy"), m_destroyPath);
  need(m_far->AddTransmitter("app1"), m_app1);
  need(m_far->AddTransmitter("app2"), m_app2);
  need(m_far->AddLine("appline", kFifo), m_appLine);
  if (!ok) {
    *error = "the far end could not make its ports";
    return false;
  }
  ::setenv("FUNKWART_COM1", m_com1.c_str(), 1);
  ::setenv("FUNKWART_COM2", m_com2.c_str(), 1);

  m_dlg = std::make_unique<app::CToolboxDlg>(app::DialogContext{
      m_windows, platform::SystemSerialDevices(), (m_dir / "bin" / "funkwart").string()});
  m_session =
      std::make_unique<platform::FakeDialogSession>(m_windows, res::MainDialogTemplate(), *m_dlg);
  // The window fills its port list, and opens the chosen port, once the
  // system's devices are in.
  const Clock::time_point listBound = Clock::now() + 10s;
  while (!m_session->Window().DevicesChangedPosted() && Clock::now() < listBound) {
    std::this_thread::sleep_for(1ms);
  }
  m_session->DeliverPosted();
  if (m_dlg->Port() == nullptr || !m_dlg->Port()->IsOpen()) {
    *error = "Funkwart could not open COM1 (" + m_com1 + ")";
    return false;
  }

  if (!m_options.app.empty()) {
    m_real = RealProgram::Prepare(m_options.app, (m_dir / "real").string(), &m_realWhyNot);
  } else {
    m_realWhyNot = "no executable given";
  }
  if (m_real && !m_options.baseline.empty()) {
    std::string why;
    m_baseline = RealProgram::Prepare(m_options.baseline, (m_dir / "baseline").string(), &why);
    if (!m_baseline) std::fprintf(stderr, "funkwart-bench: no Qt baseline: %s\n", why.c_str());
  }
  return true;
}

bool Bench::Use(int type, int port) {
  if (Wnd().ListGetCurSel(IDC_PORT) != port) Select(IDC_PORT, port);
  if (Wnd().ListGetCurSel(IDC_TYPE) != type) Select(IDC_TYPE, type);
  serial::CComPort* p = m_dlg->Port();
  if (p == nullptr || !p->IsOpen()) {
    Fail("the port did not open");
    return false;
  }
  return true;
}

// Funkwart and the bare reader receive the same image from two transmitters
// that start together, each paced by absolute deadlines.
void Bench::BackupPair(const BackupCase& c, std::uint32_t seed) {
  if (!Use(c.type, kPortCom1)) return;
  Wnd().ListSetCurSel(IDC_SCOPE, c.scope);
  const fs::path target = m_dir / "files" / ("funkwart-" + std::to_string(seed) + ".m18");
  const fs::path bareFile = m_dir / "files" / ("bare-" + std::to_string(seed) + ".bin");
  if (!m_far->BareStart("bare", c.baud, c.size, seed, bareFile.string())) {
    Fail("the bare reader did not start");
    return;
  }

  m_windows.QueueSaveAnswer(target.string());
  m_windows.QueueBoxAnswer(BoxResult::Ok);  // "OK drücken, und am Sender Übertragung beginnen."
  m_windows.QueueBoxAnswer(BoxResult::Ok);  // "Daten gespeichert."
  bool triggered = false;
  bool complete = false;
  bool sending = false;
  bool saved = false;
  double cpu0 = 0;
  double cpu1 = 0;
  Clock::time_point t1;
  Clock::time_point tSaved;
  m_windows.OnProcessEvents([&](FakeWindow&) {
    if (!triggered) {
      // The user starts the transmission once the transfer waits for it.
      triggered = true;
      cpu0 = ProcessCpuSeconds();
      sending = m_far->Send("fw", c.size, seed, kSendDelayMs) &&
                m_far->Send("bare", c.size, seed, kSendDelayMs);
      return;
    }
    // The image is complete once the bar was set to the last byte's count;
    // the backup then listens for surplus before the file is written, so
    // the file appears only afterwards.
    if (!complete) {
      for (const auto& e : m_windows.Log()) {
        if (e.kind == FakeEvent::Kind::ProgressPos && e.id == IDC_PROGRESS &&
            e.low >= static_cast<int>(c.size)) {
          t1 = Clock::now();
          cpu1 = ProcessCpuSeconds();
          complete = true;
          break;
        }
      }
    }
    if (complete && !saved && fs::exists(target)) {
      tSaved = Clock::now();
      saved = true;
    }
    if (m_windows.Log().size() > 4096) m_windows.ClearLog();
  });
  Click(IDC_RECEIVE);
  m_windows.OnProcessEvents(nullptr);
  m_windows.ClearLog();

  const int wait = static_cast<int>(PhysicalSeconds(c.size, c.baud) * 1000) + 20000;
  const auto fwSent = m_far->WaitSent("fw", wait);
  const auto bareSent = m_far->WaitSent("bare", wait);
  const auto bare = m_far->BareWait("bare", wait);
  const std::string status = Wnd().ItemText(IDC_STATUS);
  const bool fileOk = ReadAll(target) == sim::GenerateImage(c.size, seed);
  fs::remove(target);
  fs::remove(bareFile);
  if (!sending || !complete || !saved || !fwSent || !bareSent || !bare ||
      status != "Daten gespeichert." || !fileOk || !bare->match || fwSent->baud != c.baud ||
      bareSent->baud != c.baud) {
    std::string why = "status \"" + status + "\"";
    if (!sending) why += ", the transmitters did not start";
    if (!complete) why += ", no end seen";
    if (!saved) why += ", no file seen";
    if (!fwSent || !bareSent) why += ", a transmitter did not finish";
    if (!bare || !bare->match) why += ", the bare reader's file is wrong";
    if (!fileOk) why += ", Funkwart's file is wrong";
    if (fwSent && fwSent->baud != c.baud)
      why += ", Funkwart's port at " + std::to_string(fwSent->baud);
    if (bareSent && bareSent->baud != c.baud)
      why += ", bare port at " + std::to_string(bareSent->baud);
    Fail(std::string("backup ") + c.label + " failed: " + why);
    return;
  }

  // From the start of the first frame to the complete file.
  const auto frame = sim::ByteTime(c.baud);
  const double fw = Seconds(t1 - (fwSent->first - frame));
  const double bareSeconds = Seconds(bare->complete - (bareSent->first - frame));
  const std::string key = c.label;
  m_s.Add("eff " + key, fw / bareSeconds);
  m_s.Add("fw s " + key, fw);
  m_s.Add("bare s " + key, bareSeconds);
  m_s.Add("fw after " + key, Seconds(t1 - fwSent->last) * 1000);
  m_s.Add("fw saved after " + key, Seconds(tSaved - fwSent->last) * 1000);
  m_s.Add("bare after " + key, Seconds(bare->complete - bareSent->last) * 1000);
  // CPU time while the backup ran (the wait for its first byte costs next
  // to nothing) over the backup's wall time.
  m_s.Add("cpu " + key, (cpu1 - cpu0) / fw * 100);
  m_s.Add("bare cpu " + key, bare->cpuSeconds / bareSeconds * 100);
}

// The simpler byte loop Funkwart avoids: GetByte asked again at once while
// the queue is empty, on the same port and the same stream.
void Bench::SpinningBackup(const BackupCase& c, std::uint32_t seed) {
  if (!Use(c.type, kPortCom1)) return;
  serial::CComPort* port = m_dlg->Port();
  std::uint8_t b = 0;
  while (port->GetByte(&b)) {
  }
  std::vector<std::uint8_t> got;
  got.reserve(c.size);
  const double cpu0 = ProcessCpuSeconds();
  const Clock::time_point t0 = Clock::now();
  if (!m_far->Send("fw", c.size, seed, kSendDelayMs)) {
    Fail("the transmitter did not start");
    return;
  }
  const auto giveUp = t0 +
                      2 * std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(PhysicalSeconds(c.size, c.baud))) +
                      10s;
  std::uint64_t empty = 0;
  while (got.size() < c.size) {
    if (port->GetByte(&b)) {
      got.push_back(b);
    } else if ((++empty & 0xFFFF) == 0 && Clock::now() > giveUp) {
      break;
    }
  }
  const Clock::time_point t1 = Clock::now();
  const double cpu1 = ProcessCpuSeconds();
  const auto sent = m_far->WaitSent("fw", 10000);
  if (!sent || got != sim::GenerateImage(c.size, seed)) {
    Fail(std::string("spinning backup ") + c.label + " failed");
    return;
  }
  m_s.Add(std::string("spin cpu ") + c.label, (cpu1 - cpu0) / Seconds(t1 - t0) * 100);
}

// Type and port changes, alternately, each at a random point of the old
// port's reader cycle; until the new port's two threads have run and sleep
// in their waits.
void Bench::PortSwitches() {
  std::uniform_int_distribution<int> pause(20, 150);
  std::vector<double> total;
  for (int i = 0; i < m_options.switches; ++i) {
    std::this_thread::sleep_for(milliseconds(pause(m_random)));
    const std::vector<pid_t> before = ThreadIds();
    const std::set<pid_t> old(before.begin(), before.end());
    const Clock::time_point t0 = Clock::now();
    if (i % 2 == 0) {
      Select(IDC_TYPE, Wnd().ListGetCurSel(IDC_TYPE) == kTypeMc18Mc20 ? kTypeMc24 : kTypeMc18Mc20);
    } else {
      Select(IDC_PORT, Wnd().ListGetCurSel(IDC_PORT) == kPortCom1 ? kPortCom2 : kPortCom1);
    }
    std::optional<Clock::time_point> running;
    const Clock::time_point giveUp = Clock::now() + 2s;
    while (!running && Clock::now() < giveUp) {
      int ready = 0;
      for (pid_t tid : ThreadIds()) {
        if (old.count(tid) != 0) continue;
        const auto t = ReadTask(tid);
        if (t && t->ranNs > 0 && t->state == 'S') ++ready;
      }
      if (ready >= 2) {
        running = Clock::now();
      } else {
        sched_yield();
      }
    }
    if (!running || m_dlg->Port() == nullptr || !m_dlg->Port()->IsOpen()) {
      Fail("a port switch did not end with a running port");
      continue;
    }
    total.push_back(Seconds(*running - t0) * 1000);
  }
  const Summary s = Summarize(total);
  m_s.Add("switch median", s.median);
  m_s.Add("switch max", s.max);
}

// Our restore on COM2 and, beside it, a simpler send loop on a second line:
// each byte queued with a 1 ms pause, the end reported one second after the
// last byte was queued, whatever the line has sent by then.
void Bench::Restore(std::uint32_t seed) {
  constexpr std::size_t kSize = 8194;
  constexpr unsigned kBaud = 4000;
  if (!Use(kTypeMc18Mc20, kPortCom2)) return;
  const fs::path file = m_dir / "files" / "restore.m18";
  WriteAll(file, sim::GenerateImage(kSize, seed));
  const std::uint32_t standinSeed = seed + 1000;
  if (!m_far->LineExpect("line", kSize, seed) || !m_far->LineExpect("line2", kSize, standinSeed)) {
    Fail("the line receivers are not ready");
    return;
  }

  Latch ready, go, release;
  std::optional<Clock::time_point> standinEnd;
  std::thread standin([&] {
    PathOpener opener(m_standinLine);
    auto port = std::make_unique<serial::CComPort>("COM1", kBaud, platform::kTwoStopBits, opener,
                                                   serial::OpenFailureSink{});
    port->SetThreadsRunning(true);
    ready.Set();
    if (!port->IsOpen() || !go.Wait(30s)) return;
    for (std::uint8_t b : sim::GenerateImage(kSize, standinSeed)) {
      port->PutByte(b);
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(1s);
    standinEnd = Clock::now();
    release.Wait(60s);  // the line takes the rest before the port goes
  });
  ready.Wait(10s);

  m_windows.QueueOpenAnswer(file.string());
  m_windows.QueueBoxAnswer(BoxResult::Ok);      // "Sender in Empfangsmode setzen."
  m_windows.QueueBoxAnswer(BoxResult::Cancel);  // no check of the restore
  bool started = false;
  m_windows.OnProcessEvents([&](FakeWindow&) {
    if (!started) {
      started = true;
      go.Set();
    }
    if (m_windows.Log().size() > 4096) m_windows.ClearLog();
  });
  Click(IDC_SEND);
  const Clock::time_point ended = Clock::now();  // the status was set just before
  m_windows.OnProcessEvents(nullptr);
  m_windows.ClearLog();
  go.Set();  // in case the transfer never started

  const int wait = static_cast<int>(PhysicalSeconds(kSize, kBaud) * 1000) + 20000;
  const std::string status = Wnd().ItemText(IDC_STATUS);
  const auto line = m_far->LineWait("line", wait);
  const auto line2 = m_far->LineWait("line2", wait);
  release.Set();
  standin.join();
  fs::remove(file);
  if (status != "Übertragung beendet." || !line || !line->match) {
    Fail("restore failed (status \"" + status + "\")");
  } else {
    const auto frame = sim::ByteTime(kBaud);
    m_s.Add("restore truth", Seconds(ended - line->lastArrival));
    m_s.Add("restore duration", Seconds(line->lastArrival - (line->firstArrival - frame)) /
                                    PhysicalSeconds(kSize, kBaud));
    m_s.Add("restore in flight", static_cast<double>(line->maxInFlight));
    m_s.Add("restore capped holds", static_cast<double>(line->cappedHolds));
  }
  if (!standinEnd || !line2 || !line2->match) {
    Fail("the simpler design's restore failed");
  } else {
    m_s.Add("standin restore truth", Seconds(*standinEnd - line2->lastArrival));
  }
}

// Funkwart's restore on the fake window and, at the same time on a line of
// its own, the bare writer: the same file at the same speed. The CPU time
// runs from the handler's first look at the window to the moment every byte
// has been handed to the device and the bar says so.
void Bench::RestoreCpu(const BackupCase& c, std::uint32_t seed) {
  if (!Use(c.type, kPortCom2)) return;
  const fs::path file = m_dir / "files" / "restore-cpu.bin";
  WriteAll(file, sim::GenerateImage(c.size, seed));
  const std::uint32_t bareSeed = seed + 2000;
  if (!m_far->LineExpect("line", c.size, seed) ||
      !m_far->LineExpect("bareline", c.size, bareSeed)) {
    Fail("the line receivers are not ready");
    return;
  }
  m_windows.QueueOpenAnswer(file.string());
  m_windows.QueueBoxAnswer(BoxResult::Ok);      // "Sender in Empfangsmode setzen."
  m_windows.QueueBoxAnswer(BoxResult::Cancel);  // no check of the restore
  bool started = false;
  bool bareStarted = false;
  bool sent = false;
  double cpu0 = 0;
  double cpu1 = 0;
  Clock::time_point t0;
  Clock::time_point t1;
  m_windows.OnProcessEvents([&](FakeWindow&) {
    if (!started) {
      started = true;
      t0 = Clock::now();
      cpu0 = ProcessCpuSeconds();
      bareStarted = m_far->BareWriteStart("bareline", c.baud, c.size, bareSeed);
      return;
    }
    if (!sent) {
      for (const auto& e : m_windows.Log()) {
        if (e.kind == FakeEvent::Kind::ProgressPos && e.id == IDC_PROGRESS &&
            e.low >= static_cast<int>(c.size)) {
          t1 = Clock::now();
          cpu1 = ProcessCpuSeconds();
          sent = true;
          break;
        }
      }
    }
    if (m_windows.Log().size() > 4096) m_windows.ClearLog();
  });
  Click(IDC_SEND);
  m_windows.OnProcessEvents(nullptr);
  m_windows.ClearLog();

  const int wait = static_cast<int>(PhysicalSeconds(c.size, c.baud) * 1000) + 20000;
  const std::string status = Wnd().ItemText(IDC_STATUS);
  const auto line = m_far->LineWait("line", wait);
  const auto bareLine = m_far->LineWait("bareline", wait);
  const auto bareCpu = bareStarted ? m_far->BareWriteWait("bareline", wait) : std::nullopt;
  fs::remove(file);
  if (status != "Übertragung beendet." || !sent || !line || !line->match) {
    Fail(std::string("restore ") + c.label + " failed (status \"" + status + "\")");
    return;
  }
  m_s.Add(std::string("restore cpu ") + c.label, (cpu1 - cpu0) / Seconds(t1 - t0) * 100);
  if (!bareCpu || !bareLine || !bareLine->match) {
    Fail("the bare writer failed");
    return;
  }
  const double bareWall =
      Seconds(bareLine->lastArrival - (bareLine->firstArrival - sim::ByteTime(c.baud)));
  m_s.Add(std::string("bare write cpu ") + c.label, *bareCpu / bareWall * 100);
}

// The real executable with its Qt window, driven by keys through the X
// server as a user drives it: a backup from the simulated transmitter on
// COM1, then the saved file sent back to a line-rate receiver on COM2. Its
// CPU time covers each transfer from the moment the confirmation box has
// gone until 50 ms after the last byte was on the line: for the backup the
// wait for the first byte, the bytes and the full bar; for the restore the
// bytes and the drain.
void Bench::RealTransfers(const BackupCase& c, std::uint32_t seed) {
  const std::string caption(res::MainDialogTemplate().caption);
  const fs::path target = m_dir / "files" / ("real-" + std::to_string(seed) + ".bin");
  const int wait = static_cast<int>(PhysicalSeconds(c.size, c.baud) * 1000) + 20000;
  auto fail = [&](const std::string& what) {
    Fail(std::string("real program, ") + what);
    m_real->End();
    m_real->ForgetSelection();
    fs::remove(target);
  };
  // The file dialog, then the confirmation box: a path typed into the one,
  // Enter in both. True once the box has gone and the transfer runs.
  auto chooseAndConfirm = [&](const std::vector<std::string>& toButton) {
    if (!m_real->PressKeys(m_real->MainWindow(), toButton)) return false;
    const auto dialog = m_real->WaitForDialog(10s);
    if (!dialog || !m_real->TypeText(*dialog, target.string()) ||
        !m_real->PressKeys(*dialog, {"Return"}) || !m_real->WaitUnmapped(*dialog, 10s)) {
      return false;
    }
    const auto box = m_real->WaitForDialog(10s);
    return box && m_real->PressKeys(*box, {"Return"}) && m_real->WaitUnmapped(*box, 10s);
  };
  std::string why;

  // The focus starts on "Beenden"; "Daten empf." is the next in tab order,
  // "Daten senden" the one after.
  if (!m_real->StoreSelection(kPortCom1, c.type) ||
      !m_real->Launch(m_app1, m_appLine, caption, &why)) {
    return fail("start: " + why);
  }
  if (!chooseAndConfirm({"Tab", "space"})) return fail("the backup could not be started");
  const std::optional<double> backupCpu0 = m_real->CpuSeconds();
  const Clock::time_point backupT0 = Clock::now();
  if (!m_far->Send("app1", c.size, seed, kSendDelayMs))
    return fail("the transmitter did not start");
  const auto sent = m_far->WaitSent("app1", wait);
  if (!sent) return fail("the transmitter did not finish");
  std::this_thread::sleep_until(sent->last + 50ms);
  const std::optional<double> backupCpu1 = m_real->CpuSeconds();
  const Clock::time_point backupT1 = Clock::now();
  // "Daten gespeichert." comes once the file is written.
  const auto notice = m_real->WaitForDialog(10s);
  const bool saved = ReadAll(target) == sim::GenerateImage(c.size, seed);
  if (!notice || !saved || !backupCpu0 || !backupCpu1) return fail("the backup was not saved");
  m_real->PressKeys(*notice, {"Return"});
  m_real->WaitUnmapped(*notice, 10s);
  m_real->End();
  m_s.Add(std::string("real backup cpu ") + c.label,
          (*backupCpu1 - *backupCpu0) / Seconds(backupT1 - backupT0) * 100);

  // The same file back, to the line on COM2.
  if (!m_far->LineExpect("appline", c.size, seed)) return fail("the line is not ready");
  if (!m_real->StoreSelection(kPortCom2, c.type) ||
      !m_real->Launch(m_app1, m_appLine, caption, &why)) {
    return fail("start: " + why);
  }
  if (!chooseAndConfirm({"Tab", "Tab", "space"})) return fail("the restore could not be started");
  const std::optional<double> restoreCpu0 = m_real->CpuSeconds();
  const Clock::time_point restoreT0 = Clock::now();
  const auto line = m_far->LineWait("appline", wait);
  if (!line || !line->match) return fail("the restore did not arrive intact");
  std::this_thread::sleep_until(line->lastArrival + 50ms);
  const std::optional<double> restoreCpu1 = m_real->CpuSeconds();
  const Clock::time_point restoreT1 = Clock::now();
  m_real->End();
  m_real->ForgetSelection();
  fs::remove(target);
  if (!restoreCpu0 || !restoreCpu1) return fail("no CPU time of the restore");
  m_s.Add(std::string("real restore cpu ") + c.label,
          (*restoreCpu1 - *restoreCpu0) / Seconds(restoreT1 - restoreT0) * 100);
}

// Destroying a running port at a random point of its reader's cycle, and
// beside it a simpler reader: a thread whose one-byte read waits out its
// 110 ms before it looks at its stop request. The pause before each stop
// spans two whole 110 ms cycles, so every point of a cycle is as likely.
void Bench::Destroys() {
  std::vector<double> standin;
  std::thread simple([&] {
    std::mt19937 random(static_cast<std::uint32_t>(7 + m_run));
    std::uniform_int_distribution<int> pause(0, 220);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    std::array<char, 128> name{};
    ::ptsname_r(master, name.data(), name.size());
    const int slave = ::open(name.data(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    for (int i = 0; i < m_options.destroys && slave >= 0; ++i) {
      std::atomic<bool> stop{false};
      std::thread reader([&] {
        while (!stop) {
          pollfd p{slave, POLLIN, 0};
          ::poll(&p, 1, 110);
        }
      });
      std::this_thread::sleep_for(milliseconds(pause(random)));
      const Clock::time_point t0 = Clock::now();
      stop = true;
      reader.join();
      standin.push_back(Seconds(Clock::now() - t0) * 1000);
    }
    if (slave >= 0) ::close(slave);
    ::close(master);
  });

  std::uniform_int_distribution<int> pause(0, 220);
  std::vector<double> ours;
  std::vector<double> floor;
  PathOpener opener(m_destroyPath);
  for (int i = 0; i < m_options.destroys; ++i) {
    auto port = std::make_unique<serial::CComPort>("COM1", 4000u, platform::kTwoStopBits, opener,
                                                   serial::OpenFailureSink{});
    if (!port->IsOpen() || !port->SetThreadsRunning(true)) {
      Fail("a port for the destroy measurement did not run");
      break;
    }
    std::this_thread::sleep_for(milliseconds(pause(m_random)));
    const Clock::time_point t0 = Clock::now();
    port.reset();
    ours.push_back(Seconds(Clock::now() - t0) * 1000);
    if (auto f = StopFloor()) floor.push_back(*f * 1000);
  }
  simple.join();
  const Summary o = Summarize(ours);
  const Summary s = Summarize(standin);
  m_s.Add("destroy median", o.median);
  m_s.Add("destroy max", o.max);
  if (!floor.empty()) {
    m_s.Add("floor destroy median", Summarize(floor).median);
    m_s.Add("floor destroy max", Summarize(floor).max);
  }
  if (s.n > 0) {
    m_s.Add("standin destroy median", s.median);
    m_s.Add("standin destroy max", s.max);
  }
}

// The real executable's start-up and memory, then 10 s of idling for both
// it and the Funkwart side here, side by side.
void Bench::StartUpAndIdle() {
  Use(kTypeMc18Mc20, kPortCom1);
  std::optional<pid_t> real;
  if (m_real && m_options.Wants("startup")) {
    // Alternately the Qt baseline and Funkwart, a few times; the last
    // Funkwart stays up for the idle figure.
    const std::string caption(res::MainDialogTemplate().caption);
    std::vector<double> ours, qt, own;
    for (int i = 0; i < kStartPairs; ++i) {
      std::string why;
      std::optional<double> base;
      if (m_baseline) {
        base = m_baseline->Launch(m_app1, m_app2, caption, &why, {caption});
        m_baseline->End();
        if (!base) Fail("Qt baseline: " + why);
      }
      const auto shown = m_real->Launch(m_app1, m_app2, caption, &why);
      if (!shown) {
        Fail("start-up: " + why);
        m_real->End();
        continue;
      }
      ours.push_back(*shown * 1000);
      if (base) {
        qt.push_back(*base * 1000);
        own.push_back((*shown - *base) * 1000);
      }
      if (i + 1 < kStartPairs) m_real->End();
    }
    if (!ours.empty()) {
      m_s.Add("startup", Summarize(ours).median);
      real = m_real->Pid();
    }
    if (!qt.empty()) {
      m_s.Add("qt startup", Summarize(qt).median);
      m_s.Add("own startup", Summarize(own).median);
    }
  }
  if (!m_options.Wants("idle")) {
    if (real) {
      if (auto hwm = StatusKiB(*real, "VmHWM")) m_s.Add("rss", static_cast<double>(*hwm) / 1024.0);
      m_real->End();
    }
    return;
  }
  const std::unique_ptr<PortHolder> holder = PortHolder::Start();
  if (!holder) Fail("the port holder did not start");
  std::this_thread::sleep_for(500ms);  // let all settle after start and switch

  // CPU time and wake-ups of each, over the same window.
  struct Watched {
    std::string key;
    pid_t pid;
    std::optional<double> cpu0;
    std::optional<std::uint64_t> wakeUps0;
  };
  std::vector<Watched> watched{{"", ::getpid(), {}, {}}};
  if (real) watched.push_back({"real ", *real, {}, {}});
  if (holder) watched.push_back({"holder ", holder->Pid(), {}, {}});
  const Clock::time_point t0 = Clock::now();
  for (Watched& w : watched) {
    w.cpu0 = ProcessCpuSecondsOf(w.pid);
    w.wakeUps0 = WakeUpsOf(w.pid);
  }
  std::this_thread::sleep_for(m_options.idle);
  const double wall = Seconds(Clock::now() - t0);
  for (const Watched& w : watched) {
    const std::optional<double> cpu1 = ProcessCpuSecondsOf(w.pid);
    const std::optional<std::uint64_t> wakeUps1 = WakeUpsOf(w.pid);
    if (w.cpu0 && cpu1) m_s.Add(w.key + "idle", (*cpu1 - *w.cpu0) / wall * 100);
    if (w.wakeUps0 && wakeUps1) {
      m_s.Add(w.key + "idle wake-ups", static_cast<double>(*wakeUps1 - *w.wakeUps0) / wall);
    }
  }
  if (real) {
    if (auto hwm = StatusKiB(*real, "VmHWM")) m_s.Add("rss", static_cast<double>(*hwm) / 1024.0);
    m_real->End();
  }
}

void Bench::Run() {
  if (m_real && m_options.Wants("startup")) {
    // One start of each that is not counted: the first after a build reads
    // its libraries and fonts from disk.
    const std::string caption(res::MainDialogTemplate().caption);
    std::string why;
    if (!m_real->Launch(m_app1, m_app2, caption, &why)) {
      std::fprintf(stderr, "  warm-up start: %s\n", why.c_str());
    }
    m_real->End();
    if (m_baseline) {
      m_baseline->Launch(m_app1, m_app2, caption, &why, {caption});
      m_baseline->End();
    }
  }
  for (m_run = 0; m_run < m_options.runs; ++m_run) {
    const Clock::time_point start = Clock::now();
    std::fprintf(stderr, "run %d of %d\n", m_run + 1, m_options.runs);
    const auto seed = static_cast<std::uint32_t>(100 + m_run);
    if (m_options.Wants("backup")) {
      for (const BackupCase& c : kBackups) BackupPair(c, seed);
    }
    if (m_options.Wants("spin")) SpinningBackup(kBackups[1], seed + 50);
    if (m_options.Wants("switch")) PortSwitches();
    if (m_options.Wants("restore")) {
      Restore(seed);
      RestoreCpu(kBackups[1], seed + 3000);
    }
    if (m_options.Wants("real") && m_real) RealTransfers(kBackups[1], seed + 4000);
    if (m_options.Wants("destroy")) Destroys();
    if (m_options.Wants("startup") || m_options.Wants("idle")) StartUpAndIdle();
    std::fprintf(stderr, "  %.0f s\n", Seconds(Clock::now() - start));
  }
}

// ---------------------------------------------------------------- the table

std::string Fmt(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void Bench::Report() const {
  utsname u{};
  ::uname(&u);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf(
      "Funkwart benchmark: %d run(s), Linux %s, %ld CPUs, load average %.2f at the "
      "start, %.2f at the end\n",
      m_options.runs, u.release, ::sysconf(_SC_NPROCESSORS_ONLN), m_loadAtStart, load[0]);
  std::printf(
      "Median and spread (min..max) over the runs; every figure is measured side by side "
      "within each run. \"met\": every run meets the goal.\n\n");
  std::printf("| figure | median | spread | goal | |\n|---|---|---|---|---|\n");

  auto row = [&](const std::string& name, const std::string& key, int decimals,
                 const std::string& unit, const std::string& goal,
                 const std::function<bool(const Summary&)>& met) {
    if (!m_s.Has(key)) {
      if (m_options.only.empty()) {
        std::printf("| %s | n/a | | %s | not measured |\n", name.c_str(), goal.c_str());
      }
      return;
    }
    const Summary s = m_s.Of(key);
    std::string verdict;
    if (met) verdict = met(s) ? "met" : "**missed**";
    std::printf("| %s | %s%s | %s..%s | %s | %s |\n", name.c_str(), Fmt(s.median, decimals).c_str(),
                unit.c_str(), Fmt(s.min, decimals).c_str(), Fmt(s.max, decimals).c_str(),
                goal.c_str(), verdict.c_str());
  };
  auto atMost = [](double goal) { return [goal](const Summary& s) { return s.max <= goal; }; };

  for (const BackupCase& c : kBackups) {
    const std::string k = c.label;
    row(std::string("backup efficiency, ") + c.label + ": Funkwart / bare reader", "eff " + k, 4,
        "", "<= 1.01", atMost(1.01));
    row("↳ Funkwart, first frame to complete image (physical limit " +
            Fmt(PhysicalSeconds(c.size, c.baud), 2) + " s)",
        "fw s " + k, 3, " s", "", nullptr);
    row("↳ bare reader, first frame to complete file", "bare s " + k, 3, " s", "", nullptr);
    row("↳ Funkwart, last byte on the line to complete image", "fw after " + k, 1, " ms", "",
        nullptr);
    row("↳ Funkwart, last byte on the line to saved file (listens 500 ms for surplus first)",
        "fw saved after " + k, 1, " ms", "", nullptr);
    row("↳ bare reader, last byte on the line to complete file", "bare after " + k, 1, " ms", "",
        nullptr);
  }
  for (const BackupCase& c : kBackups) {
    row(std::string("backup CPU, ") + c.label + ": CPU time / wall time",
        std::string("cpu ") + c.label, 2, " %", "<= 2 %", atMost(2.0));
  }
  for (const BackupCase& c : kBackups) {
    row(std::string("↳ bare reader, the same, ") + c.label, std::string("bare cpu ") + c.label, 2,
        " %", "", nullptr);
  }
  row(std::string("↳ simpler design: GetByte asked again at once, ") + kBackups[1].label,
      std::string("spin cpu ") + kBackups[1].label, 1, " %", "", nullptr);
  {
    const std::string k = kBackups[1].label;
    row("real program CPU, backup " + k + ", Qt window included: CPU time / wall time",
        "real backup cpu " + k, 2, " %", "<= 1 %", atMost(1.0));
    row("↳ fake window, the same backup in the same run", "cpu " + k, 2, " %", "", nullptr);
    row("↳ bare reader, the same", "bare cpu " + k, 2, " %", "", nullptr);
    row("real program CPU, restore " + k + ", Qt window included: CPU time / wall time",
        "real restore cpu " + k, 2, " %", "<= 1 %", atMost(1.0));
    row("↳ fake window, the same restore in the same run", "restore cpu " + k, 2, " %", "",
        nullptr);
    row("↳ bare writer: the whole file in blocking writes, then tcdrain", "bare write cpu " + k, 2,
        " %", "", nullptr);
  }
  const std::string idleFor = std::to_string(m_options.idle.count()) + " s";
  row("real program idle, window shown and port open: CPU, " + idleFor, "real idle", 3, " %",
      "<= 0.05 % of a core", atMost(0.05));
  row("↳ the same: wake-ups of all its threads, per second", "real idle wake-ups", 2, "", "<= 1",
      atMost(1.0));
  row("↳ fake window, port open and threads running: CPU", "idle", 3, " %", "", nullptr);
  row("↳ the same: wake-ups per second (the benchmark's own thread included)", "idle wake-ups", 2,
      "", "", nullptr);
  row("↳ a program that only holds a port open: CPU", "holder idle", 3, " %", "", nullptr);
  row("↳ the same: wake-ups per second", "holder idle wake-ups", 2, "", "", nullptr);
  row("port switch, type or port change until the new threads run (median of " +
          std::to_string(m_options.switches) + ")",
      "switch median", 2, " ms", "<= 20 ms", atMost(20.0));
  row("↳ slowest switch of the run", "switch max", 2, " ms", "", nullptr);
  row("port destroy, running port (median of " + std::to_string(m_options.destroys) + ")",
      "destroy median", 2, " ms", "< 20 ms", [](const Summary& s) { return s.max < 20.0; });
  row("↳ slowest destroy of the run", "destroy max", 2, " ms", "< 20 ms",
      [](const Summary& s) { return s.max < 20.0; });
  row("↳ floor: two threads woken from poll() and joined, right after each (median)",
      "floor destroy median", 2, " ms", "", nullptr);
  row("↳ floor, slowest of the run", "floor destroy max", 2, " ms", "", nullptr);
  row("↳ simpler design: the reader waits out its 110 ms read (median)", "standin destroy median",
      1, " ms", "", nullptr);
  row("↳ simpler design, slowest of the run", "standin destroy max", 1, " ms", "", nullptr);
  row("restore truth, 8194 B at 4000 Bd: \"Übertragung beendet.\" minus the line's last byte",
      "restore truth", 3, " s", "> 0, <= 1.1 s",
      [](const Summary& s) { return s.min > 0 && s.max <= 1.1; });
  row("↳ restore, first frame to last byte / physical limit (" +
          Fmt(PhysicalSeconds(8194, 4000), 2) + " s)",
      "restore duration", 4, "", "", nullptr);
  row("↳ bytes written and not yet on the line, at most", "restore in flight", 0, "", "", nullptr);
  row("↳ holds of the writer let go at their 60 ms limit", "restore capped holds", 0, "", "",
      nullptr);
  row("↳ simpler design: end reported 1 s after the last byte was queued", "standin restore truth",
      2, " s", "", nullptr);
  row("start-up of the real program, process start to window mapped", "startup", 1, " ms",
      "<= 100 ms", atMost(100.0));
  row("↳ a plain Qt window with the same controls, the same, alternately", "qt startup", 1, " ms",
      "", nullptr);
  // Funkwart is to come up no later than a plain window with the same
  // controls, give or take what its own start must do.
  row("↳ Funkwart's own share: the difference, pair by pair", "own startup", 1, " ms", "<= 10 ms",
      atMost(10.0));
  row("peak RSS of the real program (VmHWM)", "rss", 1, " MiB", "<= 40 MiB", atMost(40.0));
  if (!m_real) std::printf("\nStart-up not measured: %s.\n", m_realWhyNot.c_str());
  if (m_failures > 0)
    std::printf("\n%d measurement(s) failed; see the messages above.\n", m_failures);
}

int Usage() {
  std::fprintf(stderr,
               "usage: funkwart-bench [--runs N] [--quick] [--app PATH] [--baseline PATH]\n"
               "                      [--only PARTS]\n"
               "  --runs N      runs to take the median over (default 3)\n"
               "  --quick       one run, for a quick look\n"
               "  --app PATH    the funkwart executable for the start-up figures\n"
               "  --baseline PATH  the Qt program it is measured beside\n"
               "  --only PARTS  some of backup,spin,switch,restore,real,destroy,startup,idle\n"
               "                (comma-separated)\n");
  return 2;
}

}  // namespace
}  // namespace fw::bench

int main(int argc, char** argv) {
  using namespace fw::bench;
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options.runs = 1;
    } else if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--app" && i + 1 < argc) {
      options.app = argv[++i];
    } else if (arg == "--baseline" && i + 1 < argc) {
      options.baseline = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      std::string parts = argv[++i];
      for (std::size_t at = 0; at <= parts.size();) {
        const std::size_t comma = std::min(parts.find(',', at), parts.size());
        options.only.insert(parts.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      return Usage();
    }
  }

  // The far end is forked before this process starts any thread.
  std::string error;
  std::unique_ptr<FarEnd> far = FarEnd::Start(&error);
  if (!far) {
    std::fprintf(stderr, "funkwart-bench: %s\n", error.c_str());
    return 1;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "funkwart-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "funkwart-bench: no temporary folder\n");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  // The programs measured keep a copy of every backup and a record of every
  // transfer in the user's data folder: here it is the run's own, so a
  // benchmark leaves nothing among the user's backups.
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  int rc = 0;
  {
    Bench bench(options, dir, std::move(far));
    if (!bench.SetUp(&error)) {
      std::fprintf(stderr, "funkwart-bench: %s\n", error.c_str());
      rc = 1;
    } else {
      bench.Run();
      bench.Report();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
