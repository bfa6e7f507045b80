// A transmitter on the far end of the cable, for tests and the demo.
//
// The simulator owns the master side of a pseudo-terminal pair; the program
// under test opens the slave side as its serial port (FUNKWART_COM1/2 point to
// it, directly or through a symlink). It sends memory images at the line rate
// the program has set on the slave, stores every byte the program writes, and
// can misbehave on request (stop, hang up, send too much, send early, send
// late, send nothing, stall).
//
// It can also be a cable whose ends are bridged: every byte the program
// writes comes back to it, paced at a rate of the simulator's choosing, so
// that a test can play a good adapter and one that runs at another rate
// than it was set to. Without the echo nothing comes back, as without the
// bridge.
//
// It can instead be the host end of a virtual machine's serial port: a stream
// socket that carries the line's bytes (QEMU's socket chardev). A socket has
// no line rate, so the simulator keeps its own and paces by itself; over a
// telnet-mode socket it can also put a break on the line.
//
// Threads: StartSend, Stop and the destructor belong to one controlling
// thread. Everything else may be called from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fw::sim {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Start bit, 8 data bits, parity and two stop bits.
inline constexpr unsigned kFrameBits = 12;

// Used when the slave reports a speed of 0, i.e. nobody has chosen one.
inline constexpr unsigned kFallbackBaud = 4000;

inline constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

// Time one frame takes on the line at `baud` (kFallbackBaud for 0).
std::chrono::nanoseconds ByteTime(unsigned baud);

// A deterministic pseudo-random image of `size` bytes. It always holds the
// bytes a careless serial path mangles (0x00, 0x0A, 0x0D, 0x11, 0x13, 0x1A; as
// many of them as fit when size < 6) and, from 256 bytes on, every byte value.
Bytes GenerateImage(std::size_t size, std::uint32_t seed = 1);

struct Options {
  // If set, a symlink to the slave is made here and removed again on
  // destruction. An existing symlink is replaced; any other file is an error.
  std::string link_path;
  // Off: bytes go out as fast as the pty takes them (fast tests).
  bool paced = true;
  // Set: no pseudo-terminal; connect to the stream socket at this path
  // instead, the host end of a virtual machine's serial port.
  std::string socket_path{};
  // The socket's line rate (0: kFallbackBaud); a pty's is the slave's setting.
  unsigned baud = 0;
  // The socket speaks telnet, as QEMU's with telnet=on: it opens with option
  // commands, which are not line bytes, and 0xFF goes out doubled. Only such
  // a socket can carry a break.
  bool telnet = false;
  // Every byte the program writes goes back to it (it is stored as well),
  // each one frame after the line was free for it, as on a bridged cable.
  // A transmission meanwhile mixes with it, as a transmitter left on the
  // line would. Not for a line that is hung up.
  bool echo = false;
  // The echo's line rate; 0: the line's own (the slave's setting, or the
  // socket's `baud`), as a good adapter keeps it.
  unsigned echo_baud = 0;
  // Every this many echoed bytes one comes back with its lowest bit
  // flipped, as on a line that garbles bytes; 0: none.
  std::size_t echo_flip_every = 0;
};

// A quiet line for `length` once `after` bytes are on it.
struct Pause {
  std::size_t after = 0;
  std::chrono::milliseconds length{0};
};

// One transmission: `preamble`, a pause of `preamble_gap`, the image, then
// `surplus`. The fault limits and the pauses count every byte put on the line.
struct SendOptions {
  std::chrono::milliseconds delay{0};  // before the first byte
  Bytes preamble{};
  std::chrono::milliseconds preamble_gap{0};
  Bytes surplus{};
  // In the order of `after`; one at the end of the transmission is not kept.
  std::vector<Pause> pauses{};
  std::size_t stop_after = kUnlimited;     // then silence
  std::size_t hang_up_after = kUnlimited;  // then the line is hung up for good
  bool never_answer = false;               // the start is accepted, nothing is sent
  // A break on the line after this many bytes (a telnet socket only). It
  // replaces no byte: the bytes before and after it are all sent.
  std::size_t break_after = kUnlimited;
  // The line rate of this transmission; 0: the line's own (see Options).
  unsigned baud = 0;
};

struct SendStatus {
  bool running = false;
  std::size_t sent = 0;   // bytes put on the line so far
  std::size_t total = 0;  // bytes this transmission will put on the line
  unsigned baud = 0;      // as read from the slave when the transmission started
  std::chrono::nanoseconds byte_time{0};
};

class Simulator {
 public:
  // Creates the pair (or connects the socket) and starts receiving. nullptr
  // on failure, with the reason in *error if given.
  static std::unique_ptr<Simulator> Create(const Options& options, std::string* error = nullptr);

  // Stops both threads, closes the master (the slave side sees a hang-up) or
  // the socket, and removes the symlink.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Empty on a socket: there the program's end is inside the virtual machine.
  const std::string& SlavePath() const { return slave_path_; }
  const std::string& LinkPath() const { return link_path_; }

  // Starts a transmission on a thread of its own and returns at once. False
  // while one is running, after a hang-up and after Stop, and when a break is
  // asked of a line that cannot carry one.
  bool StartSend(Bytes image, SendOptions options = {});
  // Puts a break on the line now. False where StartSend would be, and on a
  // line that cannot carry a break.
  bool SendBreak();
  // True once no transmission is running; false on time-out or Stop.
  bool WaitSendDone(std::chrono::milliseconds timeout);
  SendStatus Status() const;
  // The line was hung up by a fault; the slave path no longer exists.
  bool HungUp() const { return hung_up_.load(); }

  // What the program has written to the slave since creation or the last clear.
  Bytes Received() const;
  std::size_t ReceivedCount() const;
  std::optional<Clock::time_point> LastByteTime() const;
  // True once at least `count` bytes are stored; false on time-out or Stop.
  bool WaitReceived(std::size_t count, std::chrono::milliseconds timeout);
  void ClearReceived();
  // Received() and ClearReceived() in one step, so no byte falls between them.
  Bytes TakeReceived();

  // Turns the echo on from now on, at `baud` (0: the line's own rate), or
  // off (nothing): bytes that come while it is off never come back.
  void SetEcho(std::optional<unsigned> baud);

  // A far end that stops reading: once `count` bytes are stored (counted as
  // ReceivedCount), nothing more is taken from the line until
  // ResumeReceiving. What the program writes meanwhile waits in the line's
  // buffer, and once that is full, in the program's port.
  void HoldReceiving(std::size_t count);
  void ResumeReceiving();
  // Bytes waiting in the line's buffer that the simulator has not taken;
  // nothing when the line cannot tell.
  std::optional<std::size_t> WaitingInLine() const;

  // Ends a running transmission and the receiver; wakes every waiter. Lasts
  // for the simulator's life. The pair stays open until destruction.
  void Stop();

 private:
  Simulator(int master_fd, int own_slave_fd, int stop_fd, int control_fd, std::string slave_path,
            std::string link_path, const Options& options);

  void ReceiveLoop();
  void EchoLoop();
  // The line rate the echo keeps now.
  unsigned EchoBaud() const;
  void SendLoop(Bytes image, SendOptions options);
  // Writes all of [data, data + size) to the master; false on Stop or a dead line.
  bool WriteAll(const std::uint8_t* data, std::size_t size, bool* stalled);
  // Line bytes as the line carries them (0xFF doubled on a telnet socket).
  bool WriteData(const std::uint8_t* data, std::size_t size, bool* stalled);
  bool WriteBreak();
  bool BreakPossible() const { return telnet_; }
  // Waits until `deadline`; false on Stop.
  bool PauseUntil(Clock::time_point deadline);
  void HangUp(std::chrono::nanoseconds byte_time);
  void SetSent(std::size_t sent);

  // The pty master or the socket; closed by the receive thread on hang-up.
  const int master_fd_;
  // Never read; keeps the pair alive across the program's reopen. -1 on a socket.
  const int own_slave_fd_;
  // eventfd, signalled once by Stop and never reset.
  const int stop_fd_;
  // eventfd, wakes the receive thread: to hang up, or the hold changed.
  const int control_fd_;
  const std::string slave_path_;
  const std::string link_path_;
  const bool paced_;
  const bool socket_;
  const bool telnet_;
  const unsigned socket_baud_;
  std::atomic<bool> echo_;
  std::atomic<unsigned> echo_baud_;
  const std::size_t echo_flip_every_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> hung_up_{false};

  mutable std::mutex rx_mutex_;
  std::condition_variable rx_cv_;
  Bytes received_;
  std::optional<Clock::time_point> last_byte_time_;
  std::optional<std::size_t> hold_at_;  // stop taking bytes at this count
  bool hang_up_requested_ = false;
  bool master_closed_ = false;

  mutable std::mutex tx_mutex_;
  std::condition_variable tx_cv_;
  SendStatus status_;
  bool line_gone_ = false;  // a fault hung the line up; no more transmissions

  // Bytes to echo, with the moment each arrived.
  std::mutex echo_mutex_;
  std::condition_variable echo_cv_;
  std::deque<std::pair<std::uint8_t, Clock::time_point>> echo_queue_;

  std::thread receive_thread_;
  std::thread echo_thread_;
  std::thread send_thread_;  // controlling thread only
};

}  // namespace fw::sim
