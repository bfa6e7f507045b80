// A pseudo-terminal pair for the tests that drive the POSIX back end: the
// device under test opens the slave (a COM variable points at it), the test
// plays the far end of the line on the master. In a file of its own, so
// that no test sees the system headers it needs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fw::testing {

class Pty {
 public:
  // A failure to make one is a test failure; SlavePath() is then empty.
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  int Master() const { return master_; }
  // The slave's device number; 0 if it cannot be told.
  dev_t Device() const;

  // Hangs up the line as seen from the slave.
  void CloseMaster();

  // Sends every byte to the slave (a test failure if the master refuses).
  void Write(const std::vector<std::uint8_t>& bytes) const;
  // Up to `n` bytes the slave's side sends within `limit`.
  std::vector<std::uint8_t> Read(std::size_t n, std::chrono::milliseconds limit) const;
  // Whether anything the slave's side sent waits here, without taking it.
  bool AnythingArrived() const;

 private:
  int master_ = -1;
  std::string slavePath_;
};

}  // namespace fw::testing
