/*
 * Plays the far side of a serial line for a benchmark, in a child process driven over a socket
 * pair. Each request from FarEnd is one line of text, and Server answers it with one line: "ok"
 * and any values, or "err" and a reason. Server keeps transmitters, line receivers and bare
 * writers by name; their work runs in threads, so one command starts it and a later one waits for
 * the result under that object's lock. A transmitter or line must be added before other commands
 * name it. Images do not cross the socket: a size and a seed stand for them.
 */
#include "bench/FarEnd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/LineTty.h"
#include "tools/sim/Simulator.h"

namespace fw::bench {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// ---------------------------------------------------------------- the socket

bool WriteLine(int fd, std::string line) {
  // The newline ends the message for ReadLine, so the text itself must not contain one.
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    // A stream socket may take only part of the line, so the loop sends the rest. MSG_NOSIGNAL
    // turns a peer that has gone into a false return; without it SIGPIPE would end the process.
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One line, without its '\n'; nothing on time-out, end of stream or error.
std::optional<std::string> ReadLine(int fd, std::string& buffer, milliseconds timeout) {
  // The time-out covers the whole line, however many pieces it comes in. The buffer belongs to the
  // caller and must be the same one for each call on a socket: bytes read past the newline wait
  // there for the next call.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t eol = buffer.find('\n');
    if (eol != std::string::npos) {
      std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 1);
      return line;
    }
    // Rounded up, so that a remainder of 0.4 ms polls for 1 ms; rounded down it would count as
    // zero and end the wait early.
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r <= 0) continue;
    std::array<char, 4096> chunk{};
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------- transmitters

// A simulated transmitter with a watcher that notes when its first and last
// byte went out, and the bare reader on the same kind of stream.
struct Transmitter {
  // Set before either thread starts and not replaced while they run, so both use it without the
  // lock.
  std::unique_ptr<sim::Simulator> sim;
  std::atomic<bool> stopping{false};

  // Guards the results of both threads, the send and the bare read. Both also signal through the
  // one condition variable, so a waiter must test its own done flag.
  std::mutex lock;
  std::condition_variable changed;
  std::thread watcher;
  bool sendDone = false;
  bool sendOk = false;
  SendTimes times;

  int bareFd = -1;
  std::thread bare;
  bool bareDone = false;
  BareResult bareResult;

  ~Transmitter() {
    // The bare reader has no other wake-up: it sees this flag when its poll of at most 200 ms
    // returns. Both threads use this object, so they must be joined before any member goes, and
    // the descriptor is closed only after its reader has ended.
    stopping = true;
    if (sim) sim->Stop();  // wakes the watcher
    if (watcher.joinable()) watcher.join();
    if (bare.joinable()) bare.join();
    if (bareFd >= 0) ::close(bareFd);
  }
};

// Runs in the watcher thread, started after StartSend has succeeded. It polls for the first byte,
// then blocks until the send is done, and publishes both times together.
void WatchSend(Transmitter& t, milliseconds delay) {
  // The first byte goes out one frame after the delay; looking every 100 us
  // costs little and misses it by no more than that.
  const auto giveUp = Clock::now() + delay + 5s;
  // The search for the first byte ends 5 s after the planned start: with a delay of 200 ms that is
  // 5.2 s from now. It also ends when the send stops running, so a failed send cannot keep it
  // here.
  sim::SendStatus st = t.sim->Status();
  while (st.sent == 0 && st.running && !t.stopping && Clock::now() < giveUp) {
    std::this_thread::sleep_for(100us);
    st = t.sim->Status();
  }
  const auto first = Clock::now();
  const bool done = t.sim->WaitSendDone(120s);
  const auto last = Clock::now();
  st = t.sim->Status();
  {
    std::lock_guard guard(t.lock);
    t.times = SendTimes{first, last, st.baud};
    // A send that ended early, or that had no bytes at all, counts as failed; the "sent" command
    // then answers with an error instead of times.
    t.sendOk = done && st.sent == st.total && st.sent > 0;
    t.sendDone = true;
  }
  t.changed.notify_all();
}

// Counts the calling thread only, so both readings of a difference must be taken in the thread
// being measured.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The baseline: a few lines of plain POSIX that read the port until the
// image is complete, then write and sync the file.
void BareRead(Transmitter& t, std::size_t size, sim::Bytes image, std::string file) {
  const double cpu0 = ThreadCpuSeconds();
  std::vector<std::uint8_t> got(size);
  std::size_t n = 0;
  const auto deadline = Clock::now() + 120s;
  while (n < size && !t.stopping && Clock::now() < deadline) {
    // The descriptor is a blocking one. Polling first keeps the thread out of a read that might
    // not return, so it can look at the stop flag and the deadline.
    pollfd p{t.bareFd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    // POLLIN is tested rather than POLLHUP, so bytes still queued when the other side hangs up are
    // read first.
    if ((p.revents & POLLIN) == 0) break;  // hung up
    const ssize_t r = ::read(t.bareFd, got.data() + n, size - n);
    if (r > 0) {
      n += static_cast<std::size_t>(r);
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;
    }
  }
  bool written = false;
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out >= 0) {
    written = ::write(out, got.data(), n) == static_cast<ssize_t>(n) && ::fsync(out) == 0;
    // The close stands first in the expression so that it happens even when the write or the sync
    // failed.
    written = ::close(out) == 0 && written;
  }
  // Taken after the sync and close, so the time covers getting the file to disk and not just
  // receiving the bytes.
  const auto complete = Clock::now();
  {
    std::lock_guard guard(t.lock);
    t.bareResult =
        BareResult{complete, written && n == size && got == image, ThreadCpuSeconds() - cpu0};
    t.bareDone = true;
  }
  t.changed.notify_all();
}

// ---------------------------------------------------------------- line receiver

// Receives what the program writes as a line at the port's speed would: a
// byte written while the line is free arrives one frame later, one written
// while it is busy one frame after the byte before it. The pseudo-terminal
// itself would take some 18 KB at once and report nothing; so while `fifo`
// bytes are on their way the writer is held back (output stopped on the
// slave), as a UART holds back a writer whose bytes it has not shifted out.
// Written bytes reach the master through a kernel worker, so a writer with
// many bytes queued can run past the limit before it is held; a hold is
// therefore never longer than kMaxHold at a time, well inside the writer's
// time-out for one byte, as on a real port whose driver buffer takes the
// byte the UART cannot.
class LineReceiver {
 public:
  static constexpr milliseconds kMaxHold{60};

  // Returns a receiver with its thread already running, or null with the reason in error, if
  // given, and the descriptors closed.
  static std::unique_ptr<LineReceiver> Create(std::size_t fifo, std::string* error) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      if (error) *error = "posix_openpt failed";
      if (master >= 0) ::close(master);
      return nullptr;
    }
    std::array<char, 128> name{};
    ::ptsname_r(master, name.data(), name.size());
    // Our own slave descriptor keeps the pair alive while the program
    // reopens its port, and is how the writer is held back.
    const int slave = ::open(name.data(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Lets the destructor end the loop's ppoll at once instead of after its time-out.
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (slave < 0 || stop < 0) {
      if (error) *error = "cannot open the slave";
      ::close(master);
      if (slave >= 0) ::close(slave);
      if (stop >= 0) ::close(stop);
      return nullptr;
    }
    std::unique_ptr<LineReceiver> r(new LineReceiver(master, slave, stop, name.data(), fifo));
    // Started only when the constructor is done, as Loop uses the members from its first turn.
    r->m_thread = std::thread(&LineReceiver::Loop, r.get());
    return r;
  }

  ~LineReceiver() {
    // The loop must have ended before output is switched on, or it could hold the writer again,
    // and before the descriptors it polls are closed.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_stop, &one, sizeof one);
    m_thread.join();
    SetSlaveOutput(m_slave, true);
    ::close(m_master);
    ::close(m_slave);
    ::close(m_stop);
  }

  const std::string& Path() const { return m_path; }

  // Starts a new measurement and must come before the writer's first byte. Bytes the loop still
  // has on their way are not dropped and would count towards the new image, so the line should be
  // idle.
  void Expect(sim::Bytes image) {
    std::lock_guard guard(m_lock);
    m_expected = std::move(image);
    m_received.clear();
    m_result = LineResult{};
  }

  std::optional<LineResult> Wait(milliseconds timeout) {
    std::unique_lock guard(m_lock);
    // Counts arrivals, not bytes read: the last byte has been read from the master before its
    // arrival time comes. With no image set, or an empty one, this waits out the time-out.
    const bool all = m_cv.wait_for(
        guard, timeout, [&] { return !m_expected.empty() && m_result.count >= m_expected.size(); });
    if (!all) return std::nullopt;
    LineResult r = m_result;
    // Compares everything read so far, so a surplus byte already read makes the match fail even
    // though the count was reached.
    r.match = m_received == m_expected;
    return r;
  }

 private:
  LineReceiver(int master, int slave, int stop, std::string path, std::size_t fifo)
      : m_master(master), m_slave(slave), m_stop(stop), m_path(std::move(path)), m_fifo(fifo) {}

  // Each turn books the bytes that have arrived, decides whether to hold the writer, sleeps until
  // the next event and then gives each newly read byte its arrival time. The queue and the hold
  // state are local to this thread; only the results need the lock.
  void Loop() {
    // The writer is held back only as promptly as this thread wakes; on a
    // busy machine an ordinary thread can wake late enough to hold a writer
    // past its write time-out. It sleeps nearly all the time.
    sched_param rt{};
    rt.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt);  // as an ordinary thread if refused
    std::deque<Clock::time_point> inFlight;  // arrival of each byte written and not yet arrived
    Clock::time_point lineFree{};
    std::chrono::nanoseconds frame = sim::ByteTime(0);
    bool holding = false;
    Clock::time_point holdEnd;  // when the current hold is let go at the latest
    bool capped = false;        // let go for one write although the limit is reached
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto now = Clock::now();
      if (!inFlight.empty() && inFlight.front() <= now) {
        {
          std::lock_guard guard(m_lock);
          while (!inFlight.empty() && inFlight.front() <= now) {
            // The computed arrival time is recorded, not the present time, so a late wake-up of
            // this thread does not distort the measurement.
            if (m_result.count == 0) m_result.firstArrival = inFlight.front();
            m_result.lastArrival = inFlight.front();
            ++m_result.count;
            inFlight.pop_front();
          }
        }
        m_cv.notify_all();
      }
      if (holding && now >= holdEnd) {
        // Setting this makes the hold below false, which ends the current hold; each hold can
        // therefore be capped only once. It stays set until bytes are read. If the limit is still
        // reached then, a new hold of up to 60 ms begins.
        capped = true;
        std::lock_guard guard(m_lock);
        ++m_result.cappedHolds;
      }
      // With a limit of 16, the sixteenth byte on its way stops the writer, and the arrival that
      // leaves 15 lets it go on.
      const bool hold = inFlight.size() >= m_fifo && !capped;
      if (hold != holding) {
        SetSlaveOutput(m_slave, !hold);
        holding = hold;
        if (hold) {
          holdEnd = now + kMaxHold;
          std::lock_guard guard(m_lock);
          ++m_result.holds;
        }
      }

      // With nothing on its way the loop just wakes once a second. Otherwise it sleeps until the
      // next arrival or the end of the hold, whichever is sooner. A moment already past becomes
      // zero, since ppoll rejects a negative time; 1.5 ms becomes 0 s and 1500000 ns.
      timespec ts{1, 0};
      if (!inFlight.empty() || holding) {
        auto next = holding ? holdEnd : Clock::time_point::max();
        if (!inFlight.empty()) next = std::min(next, inFlight.front());
        const auto wait = std::max(next - now, Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        ts = timespec{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
      }
      std::array<pollfd, 2> fds{{{m_master, POLLIN, 0}, {m_stop, POLLIN, 0}}};
      // After an interrupted call revents is still zero from the setup above, so the turn ends
      // without reading.
      if (::ppoll(fds.data(), fds.size(), &ts, nullptr) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & POLLIN) == 0) continue;

      const ssize_t n = ::read(m_master, buf.data(), buf.size());
      if (n <= 0) continue;
      capped = false;  // the write that was let through has come
      now = Clock::now();
      // A line that was idle may have been reopened at another speed.
      if (inFlight.empty()) frame = sim::ByteTime(ReadBaud(m_master));
      std::lock_guard guard(m_lock);
      for (ssize_t i = 0; i < n; ++i) {
        // With a frame of 1 ms, three bytes read at 0 ms arrive at 1, 2 and 3 ms. One read at 2.5
        // ms finds the line busy and arrives at 4 ms; one read at 10 ms finds it free and arrives
        // at 11 ms.
        lineFree = std::max(now, lineFree) + frame;
        inFlight.push_back(lineFree);
        m_received.push_back(buf[static_cast<std::size_t>(i)]);
      }
      // May exceed the limit, and so shows how far the writer ran on before it was held.
      m_result.maxInFlight = std::max(m_result.maxInFlight, inFlight.size());
    }
  }

  const int m_master;
  const int m_slave;
  const int m_stop;
  const std::string m_path;
  const std::size_t m_fifo;
  std::thread m_thread;

  // Guards the two images and the result, which the loop's thread shares with Expect and Wait.
  std::mutex m_lock;
  std::condition_variable m_cv;
  sim::Bytes m_expected;
  sim::Bytes m_received;
  LineResult m_result;
};

// ---------------------------------------------------------------- bare writer

// The baseline of a restore: a few lines of plain POSIX that hand the whole
// file to the port in blocking writes and wait until it has been sent.
struct BareWriter {
  std::thread thread;
  // Guards the three results below, which the thread sets together at its end.
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  bool ok = false;
  double cpuSeconds = 0;

  ~BareWriter() {
    if (thread.joinable()) thread.join();
  }
};

// Takes over the descriptor and closes it on every path. It must be in blocking mode: a full port
// then makes the write wait, while EAGAIN would end the loop as a failure.
void BareWrite(BareWriter& w, int fd, sim::Bytes image) {
  const double cpu0 = ThreadCpuSeconds();
  std::size_t n = 0;
  while (n < image.size()) {
    const ssize_t r = ::write(fd, image.data() + n, image.size() - n);
    if (r > 0) {
      n += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  const bool ok = n == image.size() && DrainOutput(fd);
  // Read before the close, so the figure covers the writes and the drain only.
  const double cpu = ThreadCpuSeconds() - cpu0;
  ::close(fd);
  {
    std::lock_guard guard(w.lock);
    w.ok = ok;
    w.cpuSeconds = cpu;
    w.done = true;
  }
  w.changed.notify_all();
}

// ---------------------------------------------------------------- the far end's loop

class Server {
 public:
  explicit Server(int fd) : m_fd(fd) {}

  void Run() {
    std::string buffer;
    for (;;) {
      // The buffer lives as long as the loop, so commands that come in together are answered one
      // after another. While a wait command blocks, no other command is handled.
      std::optional<std::string> line = ReadLine(m_fd, buffer, 3600s);
      if (!line) return;  // the benchmark has gone
      std::istringstream in(*line);
      std::string command;
      in >> command;
      if (command == "quit") {
        // The answer goes out after clearing, so an "ok" tells the client that the threads have
        // ended and the ports are closed.
        Clear();
        WriteLine(m_fd, "ok");
        return;
      }
      if (!WriteLine(m_fd, Handle(command, in))) return;
    }
  }

 private:
  void Clear() {
    // Writers go first: destroying one joins its thread, which can finish its blocking writes only
    // while the line receiver still takes bytes.
    m_writers.clear();
    m_lines.clear();
    m_transmitters.clear();
  }

  Transmitter* FindTransmitter(const std::string& name) {
    const auto it = m_transmitters.find(name);
    return it == m_transmitters.end() ? nullptr : it->second.get();
  }

  LineReceiver* FindLine(const std::string& name) {
    const auto it = m_lines.find(name);
    return it == m_lines.end() ? nullptr : it->second.get();
  }

  // Carries out one command and returns its answer without the newline. Arguments are split at
  // white space, so names and file paths must not contain any.
  std::string Handle(const std::string& command, std::istringstream& in) {
    std::string name;
    in >> name;
    if (command == "transmitter") {
      std::string error;
      auto t = std::make_unique<Transmitter>();
      t->sim = sim::Simulator::Create(sim::Options{}, &error);
      if (!t->sim) return "err " + error;
      const std::string path = t->sim->SlavePath();
      // A transmitter already under this name is destroyed here, which stops its send and joins
      // its threads.
      m_transmitters[name] = std::move(t);
      return "ok " + path;
    }
    if (command == "line") {
      std::size_t fifo = 16;
      in >> fifo;
      std::string error;
      auto r = LineReceiver::Create(fifo, &error);
      if (!r) return "err " + error;
      const std::string path = r->Path();
      m_lines[name] = std::move(r);
      return "ok " + path;
    }
    if (command == "send") {
      Transmitter* t = FindTransmitter(name);
      std::size_t size = 0;
      std::uint32_t seed = 0;
      int delay = 0;
      if (t == nullptr || !(in >> size >> seed >> delay)) return "err bad send";
      // Waits for the watcher of an earlier send to end; assigning to a thread that is still
      // joinable would terminate the process.
      if (t->watcher.joinable()) t->watcher.join();
      {
        std::lock_guard guard(t->lock);
        // Cleared before the new send starts, or a "sent" that follows could return the earlier
        // result.
        t->sendDone = false;
      }
      sim::SendOptions options;
      options.delay = milliseconds(delay);
      if (!t->sim->StartSend(sim::GenerateImage(size, seed), options)) return "err busy";
      t->watcher = std::thread(WatchSend, std::ref(*t), options.delay);
      return "ok";
    }
    if (command == "sent") {
      Transmitter* t = FindTransmitter(name);
      int timeout = 0;
      if (t == nullptr || !(in >> timeout)) return "err bad sent";
      std::unique_lock guard(t->lock);
      // A time-out leaves the send running, so the client may ask again.
      if (!t->changed.wait_for(guard, milliseconds(timeout), [&] { return t->sendDone; })) {
        return "err time-out";
      }
      if (!t->sendOk) return "err incomplete";
      std::ostringstream out;
      out << "ok " << ToNs(t->times.first) << ' ' << ToNs(t->times.last) << ' ' << t->times.baud;
      return out.str();
    }
    if (command == "bare") {
      Transmitter* t = FindTransmitter(name);
      unsigned baud = 0;
      std::size_t size = 0;
      std::uint32_t seed = 0;
      std::string file;
      if (t == nullptr || !(in >> baud >> size >> seed >> file)) return "err bad bare";
      // The earlier reader must have ended before its descriptor is closed and replaced.
      if (t->bare.joinable()) t->bare.join();
      if (t->bareFd >= 0) ::close(t->bareFd);
      t->bareFd = ::open(t->sim->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (t->bareFd < 0 || !SetRawAtBaud(t->bareFd, baud)) return "err cannot open the port";
      {
        std::lock_guard guard(t->lock);
        t->bareDone = false;
      }
      // The expected image is made here from size and seed, so both must equal those given to
      // "send" for the comparison to succeed.
      t->bare = std::thread(BareRead, std::ref(*t), size, sim::GenerateImage(size, seed), file);
      return "ok";
    }
    if (command == "barewait") {
      Transmitter* t = FindTransmitter(name);
      int timeout = 0;
      if (t == nullptr || !(in >> timeout)) return "err bad barewait";
      {
        std::unique_lock guard(t->lock);
        if (!t->changed.wait_for(guard, milliseconds(timeout), [&] { return t->bareDone; })) {
          return "err time-out";
        }
      }
      // Once the thread is joined, the result can be read without the lock. This also ends the
      // run: the next "barewait" needs a new "bare" before it.
      t->bare.join();
      ::close(t->bareFd);
      t->bareFd = -1;
      std::ostringstream out;
      out << "ok " << ToNs(t->bareResult.complete) << ' ' << (t->bareResult.match ? 1 : 0) << ' '
          << t->bareResult.cpuSeconds;
      return out.str();
    }
    if (command == "barewrite") {
      LineReceiver* r = FindLine(name);
      unsigned baud = 0;
      std::size_t size = 0;
      std::uint32_t seed = 0;
      if (r == nullptr || !(in >> baud >> size >> seed)) return "err bad barewrite";
      m_writers.erase(name);  // joins an earlier writer
      const int fd = ::open(r->Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd < 0 || !SetRawAtBaud(fd, baud)) {
        // Until the thread starts, the descriptor is still this function's to close; afterwards it
        // belongs to BareWrite.
        if (fd >= 0) ::close(fd);
        return "err cannot open the port";
      }
      auto& w = m_writers[name];
      // The thread keeps a reference to the object, so it lives on the heap, where its address
      // does not depend on the map.
      w = std::make_unique<BareWriter>();
      w->thread = std::thread(BareWrite, std::ref(*w), fd, sim::GenerateImage(size, seed));
      return "ok";
    }
    if (command == "barewritewait") {
      const auto it = m_writers.find(name);
      int timeout = 0;
      if (it == m_writers.end() || !(in >> timeout)) return "err bad barewritewait";
      BareWriter& w = *it->second;
      std::unique_lock guard(w.lock);
      if (!w.changed.wait_for(guard, milliseconds(timeout), [&] { return w.done; })) {
        return "err time-out";
      }
      if (!w.ok) return "err the bare writer failed";
      std::ostringstream out;
      out << "ok " << w.cpuSeconds;
      return out.str();
    }
    if (command == "expect") {
      LineReceiver* r = FindLine(name);
      std::size_t size = 0;
      std::uint32_t seed = 0;
      if (r == nullptr || !(in >> size >> seed)) return "err bad expect";
      r->Expect(sim::GenerateImage(size, seed));
      return "ok";
    }
    if (command == "linewait") {
      LineReceiver* r = FindLine(name);
      int timeout = 0;
      if (r == nullptr || !(in >> timeout)) return "err bad linewait";
      const std::optional<LineResult> res = r->Wait(milliseconds(timeout));
      if (!res) return "err time-out";
      std::ostringstream out;
      // LineWait reads these seven values by position, so a change of order or number must be made
      // in both places.
      out << "ok " << res->count << ' ' << (res->match ? 1 : 0) << ' ' << ToNs(res->firstArrival)
          << ' ' << ToNs(res->lastArrival) << ' ' << res->holds << ' ' << res->cappedHolds << ' '
          << res->maxInFlight;
      return out.str();
    }
    return "err unknown command " + command;
  }

  int m_fd;
  std::map<std::string, std::unique_ptr<Transmitter>> m_transmitters;
  std::map<std::string, std::unique_ptr<LineReceiver>> m_lines;
  // Declared last and so destroyed first, which keeps the order of Clear when the client goes away
  // without "quit".
  std::map<std::string, std::unique_ptr<BareWriter>> m_writers;
};

}  // namespace

// ---------------------------------------------------------------- the client

std::unique_ptr<FarEnd> FarEnd::Start(std::string* error) {
  // Call this before the program starts other threads: fork copies only the calling one, and a
  // lock held by another would stay locked in the child. The child also gets SIGTERM when the
  // thread that forked it ends, so that thread should live as long as the FarEnd.
  std::array<int, 2> fds{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) {
    if (error) *error = "socketpair failed";
    return nullptr;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (error) *error = "fork failed";
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  // Each process closes the end it does not use; otherwise it would hold the stream open itself
  // and not see the other side go.
  if (pid == 0) {
    ::close(fds[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    {
      // The block destroys the server before _exit, which runs no destructors. _exit is used so
      // that the child does not flush copied stdio buffers or run the parent's exit handlers.
      Server server(fds[1]);
      server.Run();
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  return std::unique_ptr<FarEnd>(new FarEnd(pid, fds[0]));
}

FarEnd::~FarEnd() {
  // Asks the child to stop and waits up to 10 s for the answer. Closing the socket then ends its
  // read loop even if the request failed. After 100 looks 50 ms apart, about 5 s, it is killed,
  // and the last waitpid leaves no zombie.
  Call("quit", 10000);
  ::close(m_fd);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, nullptr, 0);
}

// Sends one command and returns what follows "ok ": "ok 12 1" gives "12 1", and a bare "ok" gives
// an empty string, which still means success. Failures are printed to stderr and return nothing.
std::optional<std::string> FarEnd::Call(const std::string& command, int timeoutMs) {
  if (!WriteLine(m_fd, command)) return std::nullopt;
  std::optional<std::string> answer = ReadLine(m_fd, m_buffer, milliseconds(timeoutMs));
  if (!answer || answer->compare(0, 2, "ok") != 0) {
    std::fprintf(stderr, "far end: %s -> %s\n", command.c_str(),
                 answer ? answer->c_str() : "(no answer)");
    return std::nullopt;
  }
  return answer->size() > 3 ? answer->substr(3) : std::string();
}

std::optional<std::string> FarEnd::AddTransmitter(const std::string& name) {
  return Call("transmitter " + name);
}

std::optional<std::string> FarEnd::AddLine(const std::string& name, std::size_t fifo) {
  return Call("line " + name + " " + std::to_string(fifo));
}

bool FarEnd::Send(const std::string& name, std::size_t size, std::uint32_t seed, int delayMs) {
  return Call("send " + name + " " + std::to_string(size) + " " + std::to_string(seed) + " " +
              std::to_string(delayMs))
      .has_value();
}

std::optional<SendTimes> FarEnd::WaitSent(const std::string& name, int timeoutMs) {
  // The client waits 5 s longer than the far end does, so the far end's own time-out answer comes
  // in time. An answer that came after the client had given up would be taken for the reply to the
  // next command.
  const auto answer = Call("sent " + name + " " + std::to_string(timeoutMs), timeoutMs + 5000);
  if (!answer) return std::nullopt;
  std::istringstream in(*answer);
  std::int64_t first = 0;
  std::int64_t last = 0;
  SendTimes t;
  if (!(in >> first >> last >> t.baud)) return std::nullopt;
  t.first = FromNs(first);
  t.last = FromNs(last);
  return t;
}

// The file is opened by the child, so a relative path is resolved in the directory it inherited at
// the fork.
bool FarEnd::BareStart(const std::string& name, unsigned baud, std::size_t size, std::uint32_t seed,
                       const std::string& file) {
  return Call("bare " + name + " " + std::to_string(baud) + " " + std::to_string(size) + " " +
              std::to_string(seed) + " " + file)
      .has_value();
}

std::optional<BareResult> FarEnd::BareWait(const std::string& name, int timeoutMs) {
  const auto answer = Call("barewait " + name + " " + std::to_string(timeoutMs), timeoutMs + 5000);
  if (!answer) return std::nullopt;
  std::istringstream in(*answer);
  std::int64_t complete = 0;
  int match = 0;
  double cpu = 0;
  if (!(in >> complete >> match >> cpu)) return std::nullopt;
  return BareResult{FromNs(complete), match == 1, cpu};
}

// Returns once the writer has been started; an earlier writer of the same name is waited for
// first.
bool FarEnd::BareWriteStart(const std::string& name, unsigned baud, std::size_t size,
                            std::uint32_t seed) {
  return Call("barewrite " + name + " " + std::to_string(baud) + " " + std::to_string(size) + " " +
              std::to_string(seed))
      .has_value();
}

std::optional<double> FarEnd::BareWriteWait(const std::string& name, int timeoutMs) {
  const auto answer =
      Call("barewritewait " + name + " " + std::to_string(timeoutMs), timeoutMs + 5000);
  if (!answer) return std::nullopt;
  std::istringstream in(*answer);
  double cpu = 0;
  if (!(in >> cpu)) return std::nullopt;
  return cpu;
}

bool FarEnd::LineExpect(const std::string& name, std::size_t size, std::uint32_t seed) {
  return Call("expect " + name + " " + std::to_string(size) + " " + std::to_string(seed))
      .has_value();
}

// Returns a result only when the whole image has arrived; whether its bytes were right is in
// match.
std::optional<LineResult> FarEnd::LineWait(const std::string& name, int timeoutMs) {
  const auto answer = Call("linewait " + name + " " + std::to_string(timeoutMs), timeoutMs + 5000);
  if (!answer) return std::nullopt;
  std::istringstream in(*answer);
  LineResult r;
  int match = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  if (!(in >> r.count >> match >> first >> last >> r.holds >> r.cappedHolds >> r.maxInFlight)) {
    return std::nullopt;
  }
  r.match = match == 1;
  r.firstArrival = FromNs(first);
  r.lastArrival = FromNs(last);
  return r;
}

}  // namespace fw::bench
