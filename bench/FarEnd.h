// The far end of every cable in the benchmark, in a process of its own, so
// that the CPU time of the Funkwart side is measured without it: simulated
// transmitters, the bare reader that receives the same stream as Funkwart,
// line-rate receivers for restores, and the bare writer that sends a restore
// beside Funkwart's.
//
// The benchmark talks to it over a socket, one command and one answer at a
// time, from one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bench/Measure.h"

namespace fw::bench {

// When a transmitter put its first and its last byte on the line (the end
// of each byte's frame).
struct SendTimes {
  Clock::time_point first;
  Clock::time_point last;
  unsigned baud = 0;
};

struct BareResult {
  Clock::time_point complete;  // every byte read, written and synced
  bool match = false;          // the file holds exactly the image sent
  double cpuSeconds = 0;       // the reader thread's CPU time, from its start
};

// A line-rate receiver's view of one restore. Arrival times are those of a
// line at the port's speed: a byte written while the line is busy arrives
// one frame after the one before it.
struct LineResult {
  std::size_t count = 0;
  bool match = false;
  Clock::time_point firstArrival;
  Clock::time_point lastArrival;
  std::size_t holds = 0;        // how often the writer was held back
  std::size_t cappedHolds = 0;  // holds let go at their limit, not by the line
  std::size_t maxInFlight = 0;  // most bytes written and not yet arrived
};

class FarEnd {
 public:
  // Forks the far end. Call it before this process starts any thread.
  static std::unique_ptr<FarEnd> Start(std::string* error);
  ~FarEnd();
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  // A simulated transmitter, paced at the speed set on its port; the port's path.
  std::optional<std::string> AddTransmitter(const std::string& name);
  // A line-rate receiver whose port holds a writer back while `fifo` bytes
  // are on their way, as a UART's transmit FIFO does; the port's path.
  std::optional<std::string> AddLine(const std::string& name, std::size_t fifo);

  // Transmitter `name` sends GenerateImage(size, seed) after delayMs.
  bool Send(const std::string& name, std::size_t size, std::uint32_t seed, int delayMs);
  std::optional<SendTimes> WaitSent(const std::string& name, int timeoutMs);

  // The bare reader opens transmitter `name`'s port at `baud` and reads
  // `size` bytes into `file`. Start it before the transmitter sends.
  bool BareStart(const std::string& name, unsigned baud, std::size_t size, std::uint32_t seed,
                 const std::string& file);
  std::optional<BareResult> BareWait(const std::string& name, int timeoutMs);

  // The bare writer opens line `name`'s port at `baud`, writes
  // GenerateImage(size, seed) to it and waits until it has been sent. Call
  // LineExpect first.
  bool BareWriteStart(const std::string& name, unsigned baud, std::size_t size, std::uint32_t seed);
  // The bare writer's thread CPU time in seconds, once it is done.
  std::optional<double> BareWriteWait(const std::string& name, int timeoutMs);

  // Line receiver `name` forgets what came so far and expects GenerateImage(size, seed).
  bool LineExpect(const std::string& name, std::size_t size, std::uint32_t seed);
  // Until every expected byte has arrived, or the time-out.
  std::optional<LineResult> LineWait(const std::string& name, int timeoutMs);

 private:
  FarEnd(pid_t pid, int fd) : m_pid(pid), m_fd(fd) {}
  std::optional<std::string> Call(const std::string& command, int timeoutMs = 5000);

  pid_t m_pid;
  int m_fd;
  std::string m_buffer;
};

}  // namespace fw::bench
