#include "tools/sim/Simulator.h"

// <termios.h> and <asm/termbits.h> cannot be used together; termios2 is the
// only way to read a speed such as 4000 baud, so the plain ioctls are used.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace fw::sim {
namespace {

using namespace std::chrono_literals;

// What a serial path must leave alone: NUL, LF, CR, XON, XOFF and the DOS EOF.
constexpr std::array<std::uint8_t, 6> kSpecials = {0x00, 0x0A, 0x0D, 0x11, 0x13, 0x1A};

// Telnet (RFC 854): "interpret as command", the break command, and the
// option commands that take one more byte.
constexpr std::uint8_t kIac = 0xFF;
constexpr std::uint8_t kTelnetBreak = 0xF3;
constexpr std::uint8_t kTelnetWill = 0xFB;
constexpr std::uint8_t kTelnetDont = 0xFE;
// QEMU opens a telnet connection with four option commands (WILL ECHO,
// WILL SUPPRESS-GO-AHEAD, WILL BINARY, DO BINARY) before any line byte.
constexpr int kTelnetGreetingCommands = 4;
constexpr auto kGreetingWait = 5s;

// splitmix64: tiny, and the same sequence on every platform and compiler.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t Below(std::size_t bound) { return static_cast<std::size_t>(Next() % bound); }

 private:
  std::uint64_t state_;
};

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

void CloseIfOpen(int fd) {
  if (fd >= 0) ::close(fd);
}

void Signal(int event_fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(event_fd, &one, sizeof one);
}

void Drain(int event_fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = ::read(event_fd, &value, sizeof value);
}

}  // namespace

std::chrono::nanoseconds ByteTime(unsigned baud) {
  if (baud == 0) baud = kFallbackBaud;
  return std::chrono::nanoseconds(std::int64_t{kFrameBits} * 1'000'000'000 / baud);
}

Bytes GenerateImage(std::size_t size, std::uint32_t seed) {
  Random random(seed);
  Bytes image;
  image.reserve(size);
  if (size >= 256) {
    for (unsigned v = 0; v < 256; ++v) image.push_back(static_cast<std::uint8_t>(v));
  } else {
    const std::size_t n = std::min(size, kSpecials.size());
    image.assign(kSpecials.begin(), kSpecials.begin() + static_cast<std::ptrdiff_t>(n));
  }
  while (image.size() < size) image.push_back(static_cast<std::uint8_t>(random.Next() >> 56));
  // Fisher-Yates, so the guaranteed values stand anywhere in the image.
  for (std::size_t i = image.size(); i > 1; --i) std::swap(image[i - 1], image[random.Below(i)]);
  return image;
}

namespace {

// Waits until fd is readable, at most until `until`; false on time-out.
bool WaitReadable(int fd, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Takes the option commands a telnet server opens with, so that the first
// byte stored is the first line byte. Nothing else may come first: the
// server's line bytes are not escaped, so they cannot be told from commands.
bool SkipTelnetGreeting(int fd, std::string* error) {
  const Clock::time_point until = Clock::now() + kGreetingWait;
  std::array<std::uint8_t, 3> command{};
  std::size_t have = 0;
  for (int done = 0; done < kTelnetGreetingCommands;) {
    if (!WaitReadable(fd, until)) {
      *error = "no telnet greeting on the socket";
      return false;
    }
    const ssize_t n = ::read(fd, &command[have], 1);  // one at a time: no line byte is taken
    if (n == 0) {
      *error = "the socket closed during the telnet greeting";
      return false;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      *error = ErrnoText("read");
      return false;
    }
    ++have;
    if (command[0] != kIac ||
        (have >= 2 && (command[1] < kTelnetWill || command[1] > kTelnetDont))) {
      *error = "unexpected byte in the telnet greeting";
      return false;
    }
    if (have == command.size()) {
      have = 0;
      ++done;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<Simulator> Simulator::Create(const Options& options, std::string* error) {
  int master = -1;
  int own_slave = -1;
  int stop_fd = -1;
  int control_fd = -1;
  auto fail = [&](std::string reason) -> std::unique_ptr<Simulator> {
    if (error) *error = std::move(reason);
    CloseIfOpen(master);
    CloseIfOpen(own_slave);
    CloseIfOpen(stop_fd);
    CloseIfOpen(control_fd);
    return nullptr;
  };

  std::string slave_path;
  if (!options.socket_path.empty()) {
    if (!options.link_path.empty()) return fail("a socket line has no slave to link to");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (options.socket_path.size() >= sizeof address.sun_path) {
      return fail(options.socket_path + ": path too long for a socket");
    }
    std::memcpy(address.sun_path, options.socket_path.c_str(), options.socket_path.size() + 1);
    master = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (master < 0) return fail(ErrnoText("socket"));
    if (::connect(master, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return fail(ErrnoText(options.socket_path.c_str()));
    }
    const int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
      return fail(ErrnoText("fcntl"));
    }
    std::string reason;
    if (options.telnet && !SkipTelnetGreeting(master, &reason)) return fail(reason);
  } else {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) return fail(ErrnoText("posix_openpt"));
    if (::grantpt(master) != 0) return fail(ErrnoText("grantpt"));
    if (::unlockpt(master) != 0) return fail(ErrnoText("unlockpt"));
    std::array<char, 128> name{};
    if (::ptsname_r(master, name.data(), name.size()) != 0) return fail(ErrnoText("ptsname_r"));
    slave_path = name.data();

    // Without a slave descriptor of our own, the master reports EIO and POLLHUP
    // whenever the program closes its port, e.g. on every change of type.
    // No flock and no TIOCEXCL: the program locks the slave itself.
    own_slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (own_slave < 0) return fail(ErrnoText(slave_path.c_str()));
  }

  stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return fail(ErrnoText("eventfd"));
  control_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (control_fd < 0) return fail(ErrnoText("eventfd"));

  if (!options.link_path.empty()) {
    const char* link = options.link_path.c_str();
    struct stat st {};
    if (::lstat(link, &st) == 0) {
      if (!S_ISLNK(st.st_mode)) return fail(options.link_path + ": exists and is not a symlink");
      if (::unlink(link) != 0) return fail(ErrnoText(link));
    }
    if (::symlink(slave_path.c_str(), link) != 0) return fail(ErrnoText(link));
  }

  std::unique_ptr<Simulator> sim(new Simulator(master, own_slave, stop_fd, control_fd,
                                               std::move(slave_path), options.link_path, options));
  sim->receive_thread_ = std::thread(&Simulator::ReceiveLoop, sim.get());
  if (options.echo) sim->echo_thread_ = std::thread(&Simulator::EchoLoop, sim.get());
  return sim;
}

Simulator::Simulator(int master_fd, int own_slave_fd, int stop_fd, int control_fd,
                     std::string slave_path, std::string link_path, const Options& options)
    : master_fd_(master_fd),
      own_slave_fd_(own_slave_fd),
      stop_fd_(stop_fd),
      control_fd_(control_fd),
      slave_path_(std::move(slave_path)),
      link_path_(std::move(link_path)),
      paced_(options.paced),
      socket_(!options.socket_path.empty()),
      telnet_(socket_ && options.telnet),
      socket_baud_(options.baud),
      echo_(options.echo),
      echo_baud_(options.echo_baud),
      echo_flip_every_(options.echo_flip_every) {}

Simulator::~Simulator() {
  Stop();
  // Both threads have ended, so master_closed_ is ours to read.
  if (!master_closed_) ::close(master_fd_);
  CloseIfOpen(own_slave_fd_);
  ::close(stop_fd_);
  ::close(control_fd_);
  if (!link_path_.empty()) {
    // Only our own link: a newer simulator may have taken the name over.
    std::array<char, 256> target{};
    const ssize_t n = ::readlink(link_path_.c_str(), target.data(), target.size() - 1);
    if (n > 0 && std::string(target.data(), static_cast<std::size_t>(n)) == slave_path_) {
      ::unlink(link_path_.c_str());
    }
  }
}

void Simulator::Stop() {
  if (!stop_.exchange(true)) Signal(stop_fd_);
  // Taking each lock once orders the flag before any waiter's next check.
  { std::lock_guard lock(rx_mutex_); }
  rx_cv_.notify_all();
  { std::lock_guard lock(tx_mutex_); }
  tx_cv_.notify_all();
  { std::lock_guard lock(echo_mutex_); }
  echo_cv_.notify_all();
  if (echo_thread_.joinable()) echo_thread_.join();
  if (send_thread_.joinable()) send_thread_.join();
  if (receive_thread_.joinable()) receive_thread_.join();
}

// ---- receiving ----

void Simulator::ReceiveLoop() {
  std::array<std::uint8_t, 4096> buffer{};
  bool master_open = true;
  while (!stop_.load()) {
    // Under a hold, take no more than the hold leaves room for; at the hold,
    // leave the line alone.
    std::size_t room = buffer.size();
    {
      std::lock_guard lock(rx_mutex_);
      if (hold_at_) {
        room = *hold_at_ > received_.size() ? std::min(room, *hold_at_ - received_.size()) : 0;
      }
    }
    std::array<pollfd, 3> fds{
        {{stop_fd_, POLLIN, 0}, {control_fd_, POLLIN, 0}, {master_fd_, POLLIN, 0}}};
    const nfds_t count = master_open && room > 0 ? 3 : 2;
    if (::poll(fds.data(), count, 1000) < 0) continue;  // EINTR; anything else cannot happen here
    if (fds[0].revents != 0) break;

    if (fds[1].revents != 0) {
      Drain(control_fd_);
      bool close_now = false;
      {
        std::lock_guard lock(rx_mutex_);
        close_now = hang_up_requested_ && master_open;
      }
      if (close_now) {
        // The last reference to the master goes: the kernel hangs up the
        // slave for every holder and removes the node, as with a pulled
        // USB adapter. A socket's peer sees the connection end.
        {
          std::lock_guard lock(rx_mutex_);
          master_closed_ = true;
        }
        ::close(master_fd_);
        master_open = false;
        hung_up_.store(true);
        rx_cv_.notify_all();
      }
      continue;  // the hold may have changed
    }

    if (count == 3 && fds[2].revents != 0) {
      const ssize_t n = ::read(master_fd_, buffer.data(), room);
      if (n > 0) {
        const Clock::time_point now = Clock::now();
        {
          std::lock_guard lock(rx_mutex_);
          received_.insert(received_.end(), buffer.begin(), buffer.begin() + n);
          last_byte_time_ = now;
        }
        rx_cv_.notify_all();
        if (echo_) {
          {
            std::lock_guard lock(echo_mutex_);
            for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
              echo_queue_.emplace_back(buffer[i], now);
            }
          }
          echo_cv_.notify_all();
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // No slave descriptor left at all (cannot happen while we hold ours),
        // or the socket's peer went: do not spin on it.
        pollfd stop{stop_fd_, POLLIN, 0};
        ::poll(&stop, 1, 100);
      }
    }
  }
}

Bytes Simulator::Received() const {
  std::lock_guard lock(rx_mutex_);
  return received_;
}

std::size_t Simulator::ReceivedCount() const {
  std::lock_guard lock(rx_mutex_);
  return received_.size();
}

std::optional<Clock::time_point> Simulator::LastByteTime() const {
  std::lock_guard lock(rx_mutex_);
  return last_byte_time_;
}

bool Simulator::WaitReceived(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(rx_mutex_);
  rx_cv_.wait_for(lock, timeout, [&] { return received_.size() >= count || stop_.load(); });
  return received_.size() >= count;
}

void Simulator::ClearReceived() {
  std::lock_guard lock(rx_mutex_);
  received_.clear();
  last_byte_time_.reset();
}

Bytes Simulator::TakeReceived() {
  std::lock_guard lock(rx_mutex_);
  Bytes taken;
  taken.swap(received_);
  last_byte_time_.reset();
  return taken;
}

void Simulator::HoldReceiving(std::size_t count) {
  {
    std::lock_guard lock(rx_mutex_);
    hold_at_ = count;
  }
  Signal(control_fd_);
}

void Simulator::ResumeReceiving() {
  {
    std::lock_guard lock(rx_mutex_);
    hold_at_.reset();
  }
  Signal(control_fd_);
}

std::optional<std::size_t> Simulator::WaitingInLine() const {
  // A descriptor of our own, taken while the master is surely open: the
  // receive thread may close the master at a hang-up at any time.
  int line = -1;
  {
    std::lock_guard lock(rx_mutex_);
    if (master_closed_) return std::nullopt;
    line = ::fcntl(master_fd_, F_DUPFD_CLOEXEC, 0);
  }
  if (line < 0) return std::nullopt;
  int waiting = 0;
  const bool known = ::ioctl(line, FIONREAD, &waiting) == 0 && waiting >= 0;
  ::close(line);
  if (!known) return std::nullopt;
  return static_cast<std::size_t>(waiting);
}

// ---- echo ----

unsigned Simulator::EchoBaud() const {
  if (const unsigned baud = echo_baud_.load(); baud != 0) return baud;
  if (socket_) return socket_baud_ != 0 ? socket_baud_ : kFallbackBaud;
  termios2 tio{};
  return ::ioctl(master_fd_, TCGETS2, &tio) == 0 ? tio.c_ospeed : 0;
}

void Simulator::SetEcho(std::optional<unsigned> baud) {
  echo_baud_ = baud.value_or(0);
  echo_ = baud.has_value();
  if (!baud) {
    std::lock_guard lock(echo_mutex_);
    echo_queue_.clear();
  }
  if (baud && !echo_thread_.joinable() && !stop_.load()) {
    echo_thread_ = std::thread(&Simulator::EchoLoop, this);
  }
}

void Simulator::EchoLoop() {
  // When the line is free for the next frame. A byte that arrives on a busy
  // line waits for it; one on a free line starts its frame at once. The
  // deadlines are absolute, so a late wake-up is not added to the next.
  Clock::time_point free_at{};
  std::chrono::nanoseconds byte_time = ByteTime(EchoBaud());
  std::size_t echoed = 0;
  std::unique_lock lock(echo_mutex_);
  while (!stop_.load()) {
    if (echo_queue_.empty()) {
      echo_cv_.wait(lock, [&] { return !echo_queue_.empty() || stop_.load(); });
      if (stop_.load()) break;
      // A new burst: the program may have set another speed meanwhile.
      lock.unlock();
      byte_time = ByteTime(EchoBaud());
      lock.lock();
    }
    auto [byte, arrived] = echo_queue_.front();
    echo_queue_.pop_front();
    free_at = std::max(free_at, arrived) + byte_time;
    lock.unlock();
    if (paced_ && !PauseUntil(free_at)) break;
    ++echoed;
    if (echo_flip_every_ != 0 && echoed % echo_flip_every_ == 0) byte ^= 0x01;
    if (!WriteData(&byte, 1, nullptr)) {
      lock.lock();
      break;
    }
    lock.lock();
  }
}

// ---- sending ----

bool Simulator::StartSend(Bytes image, SendOptions options) {
  if (options.break_after != kUnlimited && !BreakPossible()) return false;
  {
    std::lock_guard lock(tx_mutex_);
    if (status_.running || stop_.load() || line_gone_) return false;
    status_ = SendStatus{};
    status_.running = true;
  }
  if (send_thread_.joinable()) send_thread_.join();  // finished: running was false
  send_thread_ = std::thread(&Simulator::SendLoop, this, std::move(image), std::move(options));
  return true;
}

bool Simulator::SendBreak() {
  if (!BreakPossible()) return false;
  {
    // The send thread is the line's only other writer; it is not running.
    std::lock_guard lock(tx_mutex_);
    if (status_.running || stop_.load() || line_gone_) return false;
  }
  return WriteBreak();
}

bool Simulator::WaitSendDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(tx_mutex_);
  tx_cv_.wait_for(lock, timeout, [&] { return !status_.running || stop_.load(); });
  return !status_.running;
}

SendStatus Simulator::Status() const {
  std::lock_guard lock(tx_mutex_);
  return status_;
}

void Simulator::SetSent(std::size_t sent) {
  std::lock_guard lock(tx_mutex_);
  status_.sent = sent;
}

bool Simulator::PauseUntil(Clock::time_point deadline) {
  std::unique_lock lock(tx_mutex_);
  return !tx_cv_.wait_until(lock, deadline, [this] { return stop_.load(); });
}

bool Simulator::WriteAll(const std::uint8_t* data, std::size_t size, bool* stalled) {
  while (size > 0) {
    const ssize_t n = ::write(master_fd_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // The slave's input buffer is full: the program is not reading.
    if (stalled) *stalled = true;
    std::array<pollfd, 2> fds{{{master_fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}}};
    ::poll(fds.data(), fds.size(), 1000);
    if (stop_.load()) return false;
  }
  return true;
}

bool Simulator::WriteData(const std::uint8_t* data, std::size_t size, bool* stalled) {
  if (!telnet_) return WriteAll(data, size, stalled);
  Bytes escaped;
  escaped.reserve(size + 8);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == kIac) escaped.push_back(kIac);
    escaped.push_back(data[i]);
  }
  return WriteAll(escaped.data(), escaped.size(), stalled);
}

bool Simulator::WriteBreak() {
  const std::array<std::uint8_t, 2> command{kIac, kTelnetBreak};
  return WriteAll(command.data(), command.size(), nullptr);
}

void Simulator::SendLoop(Bytes image, SendOptions options) {
  // The transmission's own rate, else the socket's. On a pty, the speed the
  // program under test has set: terminal ioctls on a pty master act on the
  // slave. Read afresh for every transmission: the program reopens the port
  // at another speed when its type changes.
  unsigned baud = options.baud;
  if (baud == 0 && socket_) baud = socket_baud_ != 0 ? socket_baud_ : kFallbackBaud;
  if (baud == 0) {
    termios2 tio{};
    baud = ::ioctl(master_fd_, TCGETS2, &tio) == 0 ? tio.c_ospeed : 0;
  }
  const std::chrono::nanoseconds byte_time = ByteTime(baud);

  const std::size_t length = options.preamble.size() + image.size() + options.surplus.size();
  const std::size_t limit =
      options.never_answer ? 0 : std::min({length, options.stop_after, options.hang_up_after});
  {
    std::lock_guard lock(tx_mutex_);
    status_.baud = baud;
    status_.byte_time = byte_time;
    status_.total = limit;
  }

  std::size_t sent = 0;
  bool broke = false;
  Clock::time_point next = Clock::now() + options.delay;
  // A break holds the line for longer than a frame; two frame times here.
  auto put_break = [&] {
    broke = true;
    if (paced_) {
      next += 2 * byte_time;
      if (!PauseUntil(next)) return false;
    }
    return WriteBreak();
  };
  std::size_t pause = 0;  // the next of options.pauses
  // Each byte reaches the slave when its frame is complete. The deadlines are
  // absolute, so a late wake-up shortens the next pause instead of adding up.
  auto put = [&](const Bytes& part) {
    for (std::size_t i = 0; i < part.size() && sent < limit;) {
      for (; pause < options.pauses.size() && options.pauses[pause].after <= sent; ++pause) {
        next = (paced_ ? next : Clock::now()) + options.pauses[pause].length;
        if (!PauseUntil(next)) return false;
      }
      if (!broke && sent == options.break_after && !put_break()) return false;
      if (paced_) {
        next += byte_time;
        if (!PauseUntil(next)) return false;
        bool stalled = false;
        if (!WriteData(&part[i], 1, &stalled)) return false;
        // The pty filled up while nobody read. A real line would have lost
        // those bytes; here they waited, so start the clock afresh rather
        // than rushing out the backlog.
        if (stalled) next = Clock::now();
        ++i;
        SetSent(++sent);
      } else {
        std::size_t n = std::min(part.size() - i, limit - sent);
        if (!broke && options.break_after > sent) n = std::min(n, options.break_after - sent);
        if (pause < options.pauses.size()) n = std::min(n, options.pauses[pause].after - sent);
        if (!WriteData(&part[i], n, nullptr)) return false;
        i += n;
        sent += n;
        SetSent(sent);
      }
    }
    return true;
  };

  bool ok = PauseUntil(next);
  if (ok && !options.never_answer) {
    ok = put(options.preamble);
    if (ok && !options.preamble.empty() && options.preamble_gap > 0ms) {
      next = (paced_ ? next : Clock::now()) + options.preamble_gap;
      ok = PauseUntil(next);
    }
    ok = ok && put(image) && put(options.surplus);
    // A break right after the last byte.
    if (ok && !broke && sent == options.break_after) ok = put_break();
  }
  const bool hang_up = ok && !options.never_answer && sent == options.hang_up_after;
  if (hang_up) HangUp(byte_time);

  {
    std::lock_guard lock(tx_mutex_);
    status_.running = false;
    if (hang_up) line_gone_ = true;
  }
  tx_cv_.notify_all();
}

void Simulator::HangUp(std::chrono::nanoseconds byte_time) {
  // A pty hang-up throws away what the slave has not read yet, whereas after
  // a pulled cable the computer keeps what had arrived. So give the program
  // the chance to take the last bytes first; bounded, as it may not be
  // reading at all. The short minimum covers the kernel's hand-over of
  // written bytes to the slave's buffer, which is not instant.
  const Clock::time_point give_up = Clock::now() + 1s;
  if (!PauseUntil(Clock::now() + std::max<std::chrono::nanoseconds>(byte_time, 5ms))) return;
  // FIONREAD counts only the slave's line buffer: while the program empties
  // it, the kernel may still hold bytes that have not been moved into it, so
  // the buffer must stay empty for a while before the line is cut. A socket
  // has no slave to look at (own_slave_fd_ is -1).
  auto empty_since = std::optional<Clock::time_point>();
  while (own_slave_fd_ >= 0 && Clock::now() < give_up) {
    int pending = 0;
    if (::ioctl(own_slave_fd_, FIONREAD, &pending) != 0) break;
    if (pending != 0) {
      empty_since.reset();
    } else if (!empty_since) {
      empty_since = Clock::now();
    } else if (Clock::now() - *empty_since >= 20ms) {
      break;
    }
    if (!PauseUntil(Clock::now() + 1ms)) return;
  }

  {
    std::lock_guard lock(rx_mutex_);
    hang_up_requested_ = true;
  }
  // The receive thread closes the master: it is the one that may be inside
  // a poll or read on it.
  Signal(control_fd_);
  std::unique_lock lock(rx_mutex_);
  rx_cv_.wait_for(lock, 1s, [&] { return hung_up_.load() || stop_.load(); });
}

}  // namespace fw::sim
