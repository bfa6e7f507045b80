#include "tools/sim/Simulator.h"

// <termios.h> and <asm/termbits.h> cannot be used together; termios2 is the
// only way to read a speed such as 4000 baud, so the plain ioctls are used.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

std::unique_ptr<Simulator> Simulator::Create(const Options& options, std::string* error) {
  int master = -1;
  int own_slave = -1;
  int stop_fd = -1;
  int hang_up_fd = -1;
  auto fail = [&](std::string reason) -> std::unique_ptr<Simulator> {
    if (error) *error = std::move(reason);
    CloseIfOpen(master);
    CloseIfOpen(own_slave);
    CloseIfOpen(stop_fd);
    CloseIfOpen(hang_up_fd);
    return nullptr;
  };

  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) return fail(ErrnoText("posix_openpt"));
  if (::grantpt(master) != 0) return fail(ErrnoText("grantpt"));
  if (::unlockpt(master) != 0) return fail(ErrnoText("unlockpt"));
  std::array<char, 128> name{};
  if (::ptsname_r(master, name.data(), name.size()) != 0) return fail(ErrnoText("ptsname_r"));
  std::string slave_path(name.data());

  // Without a slave descriptor of our own, the master reports EIO and POLLHUP
  // whenever the program closes its port, e.g. on every change of type.
  // No flock and no TIOCEXCL: the program locks the slave itself.
  own_slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (own_slave < 0) return fail(ErrnoText(slave_path.c_str()));

  stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return fail(ErrnoText("eventfd"));
  hang_up_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (hang_up_fd < 0) return fail(ErrnoText("eventfd"));

  if (!options.link_path.empty()) {
    const char* link = options.link_path.c_str();
    struct stat st {};
    if (::lstat(link, &st) == 0) {
      if (!S_ISLNK(st.st_mode)) return fail(options.link_path + ": exists and is not a symlink");
      if (::unlink(link) != 0) return fail(ErrnoText(link));
    }
    if (::symlink(slave_path.c_str(), link) != 0) return fail(ErrnoText(link));
  }

  std::unique_ptr<Simulator> sim(new Simulator(master, own_slave, stop_fd, hang_up_fd,
                                               std::move(slave_path), options.link_path,
                                               options.paced));
  sim->receive_thread_ = std::thread(&Simulator::ReceiveLoop, sim.get());
  return sim;
}

Simulator::Simulator(int master_fd, int own_slave_fd, int stop_fd, int hang_up_fd,
                     std::string slave_path, std::string link_path, bool paced)
    : master_fd_(master_fd),
      own_slave_fd_(own_slave_fd),
      stop_fd_(stop_fd),
      hang_up_fd_(hang_up_fd),
      slave_path_(std::move(slave_path)),
      link_path_(std::move(link_path)),
      paced_(paced) {}

Simulator::~Simulator() {
  Stop();
  // Both threads have ended, so master_closed_ is ours to read.
  if (!master_closed_) ::close(master_fd_);
  ::close(own_slave_fd_);
  ::close(stop_fd_);
  ::close(hang_up_fd_);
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
  if (send_thread_.joinable()) send_thread_.join();
  if (receive_thread_.joinable()) receive_thread_.join();
}

// ---- receiving ----

void Simulator::ReceiveLoop() {
  std::array<std::uint8_t, 4096> buffer{};
  bool master_open = true;
  while (!stop_.load()) {
    std::array<pollfd, 3> fds{
        {{stop_fd_, POLLIN, 0}, {hang_up_fd_, POLLIN, 0}, {master_fd_, POLLIN, 0}}};
    const nfds_t count = master_open ? 3 : 2;
    if (::poll(fds.data(), count, 1000) < 0) continue;  // EINTR; anything else cannot happen here
    if (fds[0].revents != 0) break;

    if (fds[1].revents != 0) {
      Drain(hang_up_fd_);
      bool close_now = false;
      {
        std::lock_guard lock(rx_mutex_);
        close_now = hang_up_requested_ && master_open;
      }
      if (close_now) {
        // The last reference to the master goes: the kernel hangs up the
        // slave for every holder and removes the node, as with a pulled
        // USB adapter.
        ::close(master_fd_);
        master_open = false;
        {
          std::lock_guard lock(rx_mutex_);
          master_closed_ = true;
        }
        hung_up_.store(true);
        rx_cv_.notify_all();
      }
      continue;
    }

    if (master_open && fds[2].revents != 0) {
      const ssize_t n = ::read(master_fd_, buffer.data(), buffer.size());
      if (n > 0) {
        const Clock::time_point now = Clock::now();
        {
          std::lock_guard lock(rx_mutex_);
          received_.insert(received_.end(), buffer.begin(), buffer.begin() + n);
          last_byte_time_ = now;
        }
        rx_cv_.notify_all();
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // No slave descriptor left at all (cannot happen while we hold ours);
        // do not spin on the error.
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

// ---- sending ----

bool Simulator::StartSend(Bytes image, SendOptions options) {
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

void Simulator::SendLoop(Bytes image, SendOptions options) {
  // Terminal ioctls on a pty master act on the slave, so this reads the speed
  // the program under test has set. Read afresh for every transmission: the
  // program reopens the port at another speed when its type changes.
  termios2 tio{};
  const unsigned baud = ::ioctl(master_fd_, TCGETS2, &tio) == 0 ? tio.c_ospeed : 0;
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
  Clock::time_point next = Clock::now() + options.delay;
  // Each byte reaches the slave when its frame is complete. The deadlines are
  // absolute, so a late wake-up shortens the next pause instead of adding up.
  auto put = [&](const Bytes& part) {
    for (std::size_t i = 0; i < part.size() && sent < limit;) {
      if (paced_) {
        next += byte_time;
        if (!PauseUntil(next)) return false;
        bool stalled = false;
        if (!WriteAll(&part[i], 1, &stalled)) return false;
        // The pty filled up while nobody read. A real line would have lost
        // those bytes; here they waited, so start the clock afresh rather
        // than rushing out the backlog.
        if (stalled) next = Clock::now();
        ++i;
        SetSent(++sent);
      } else {
        const std::size_t n = std::min(part.size() - i, limit - sent);
        if (!WriteAll(&part[i], n, nullptr)) return false;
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
  // the buffer must stay empty for a while before the line is cut.
  auto empty_since = std::optional<Clock::time_point>();
  while (Clock::now() < give_up) {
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
  Signal(hang_up_fd_);
  std::unique_lock lock(rx_mutex_);
  rx_cv_.wait_for(lock, 1s, [&] { return master_closed_ || stop_.load(); });
}

}  // namespace fw::sim
