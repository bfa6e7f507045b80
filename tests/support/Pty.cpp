/*
 * Holds the master end of a pseudo-terminal and only the path of the slave, which the device under
 * test opens itself. Bytes cross in both directions through the master, until CloseMaster or the
 * destructor closes it.
 */
#include "support/Pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace fw::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Pty::Pty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128] = {};
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    CloseMaster();
    return;
  }
  slavePath_ = name;
}

Pty::~Pty() {
  CloseMaster();
}

dev_t Pty::Device() const {
  struct stat st {};
  // After a failed constructor the path is empty, so stat fails and the result is 0.
  return ::stat(slavePath_.c_str(), &st) == 0 ? st.st_rdev : 0;
}

void Pty::CloseMaster() {
  if (master_ >= 0) ::close(master_);
  // Makes a second call harmless, as when the destructor follows a test's own hang-up.
  master_ = -1;
}

void Pty::Write(const std::vector<std::uint8_t>& bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0) << "write to the pty master failed";
    // A write may take only part of the bytes; the next one starts behind them.
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> Pty::Read(std::size_t n, milliseconds limit) const {
  std::vector<std::uint8_t> got;
  const auto end = Clock::now() + limit;
  while (got.size() < n) {
    // Worked out anew each round, so the limit covers the whole read: with 100 ms and a first
    // piece after 30, the next poll waits 70 at most.
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    std::uint8_t buf[512];
    // Never takes more than was asked: for n = 600 with 512 already in, it requests 88 and leaves
    // the rest for a later Read.
    const ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

bool Pty::AnythingArrived() const {
  pollfd p{master_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace fw::testing
