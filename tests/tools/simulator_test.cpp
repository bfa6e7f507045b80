/*
 * Drives the Simulator from the far end of its line and checks what arrives there, what it stores
 * and when each byte comes. On a pty that far end is a Port opened on SlavePath(); on a socket it
 * is a VmEnd, which must be listening before the simulator is created. ReadFor collects bytes with
 * their arrival times, and the tests hold these against deadlines of one frame per byte, counted
 * from a moment taken before StartSend. The order is the same throughout: create the line, open
 * the far end, start or write, then wait for the simulator's own account. Hanging up and stopping
 * are final for a simulator, so the tests make a new one for each such case.
 */
#include "tools/sim/Simulator.h"

// termios2 is needed for 4000 baud; it cannot share a unit with <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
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
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "support/TempDir.h"

namespace fw::sim {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// GenerateImage puts as many of these into an image as fit, in this order: an image of one byte
// must hold 0x00, one of six bytes all six.
constexpr std::array<std::uint8_t, 6> kSpecials = {0x00, 0x0A, 0x0D, 0x11, 0x13, 0x1A};

// The program's end of the cable, set up raw as the port code does it.
class Port {
 public:
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal, and O_NONBLOCK keeps a
  // read from blocking after poll. A failed open leaves fd_ at -1 and skips the setup, so tests
  // check fd() before they go on.
  explicit Port(const std::string& path, unsigned baud = 4000)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ >= 0) SetSpeed(baud);
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  int fd() const { return fd_; }

  // Changes the settings the line already has rather than building them from nothing. An ASSERT
  // here ends this method, not the calling test. It can be called again on an open port, which is
  // how a change of rate between transmissions is tested.
  void SetSpeed(unsigned baud) {
    termios2 t{};
    ASSERT_EQ(::ioctl(fd_, TCGETS2, &t), 0);
    // With these left on, the terminal would turn 0x0D into 0x0A, take 0x11 and 0x13 as flow
    // control or strip the eighth bit, and an image would not arrive as sent.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CBAUD has to be cleared before BOTHER is set, or bits of the old rate would mix with it.
    // With CIBAUD at zero the input rate follows the output rate.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARODD | CBAUD | CIBAUD | CRTSCTS);
    // 8 data bits, even parity (PARODD is cleared above) and two stop bits make 12 bits with the
    // start bit, so a byte takes 12 / 4000 s = 3 ms at 4000 baud. BOTHER takes the rate as a plain
    // number, which 4000 needs because it has no B constant.
    t.c_cflag |= CS8 | PARENB | CSTOPB | CREAD | CLOCAL | BOTHER;
    t.c_ispeed = t.c_ospeed = baud;
    // With both at zero a read of an empty line returns 0 at once instead of waiting. ReadFor
    // takes 0 for a hang-up, so it must poll before it reads.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ASSERT_EQ(::ioctl(fd_, TCSETS2, &t), 0);
  }

  void Write(const Bytes& bytes) {
    for (const std::uint8_t b : bytes) ASSERT_EQ(::write(fd_, &b, 1), 1);  // one write per byte
  }

 private:
  int fd_;
};

// bytes and times run in parallel: times[i] belongs to bytes[i], and bytes taken by one read share
// one time.
struct Arrival {
  Bytes bytes;
  std::vector<Clock::time_point> times;  // per byte; never earlier than the real arrival
  bool hung_up = false;
};

// Reads until `count` bytes are in, the line hangs up or `timeout` passes.
Arrival ReadFor(int fd, std::size_t count, milliseconds timeout) {
  // The end is fixed once, so bytes that trickle in do not extend the time-out.
  Arrival a;
  const Clock::time_point end = Clock::now() + timeout;
  while (a.bytes.size() < count) {
    // The cast cuts off fractions: with less than a millisecond left this is 0 and the loop ends,
    // rather than polling with no wait.
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll that timed out or was interrupted goes back to the clock, which alone decides when to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    // The read is not limited to what is still missing from `count`, so surplus bytes already in
    // the line show up in the result and break the comparison with the expected bytes.
    std::array<std::uint8_t, 4096> buffer{};
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      // Taken after the read, so a slow test machine can make a byte look late but not early. That
      // is why the tests can set tight lower bounds.
      const Clock::time_point now = Clock::now();
      a.bytes.insert(a.bytes.end(), buffer.begin(), buffer.begin() + n);
      a.times.insert(a.times.end(), static_cast<std::size_t>(n), now);
    } else if (n == 0 || errno == EIO || (p.revents & (POLLHUP | POLLERR)) != 0) {
      // A closed peer shows as 0 bytes on a socket and as 0 bytes or EIO on a pty. Other errors
      // without POLLHUP or POLLERR, such as EAGAIN, let the loop go on.
      a.hung_up = true;
      break;
    }
  }
  return a;
}

// Returns null after recording the failure, since an ASSERT cannot be used in a function that
// returns a value; callers assert the result themselves.
std::unique_ptr<Simulator> MakeSim(bool paced, std::string link = {}) {
  std::string error;
  std::unique_ptr<Simulator> sim =
      Simulator::Create({.link_path = std::move(link), .paced = paced}, &error);
  EXPECT_NE(sim, nullptr) << error;
  return sim;
}

// ---- the generated image ----

TEST(GenerateImage, HoldsTheSpecialsAndFrom256BytesEveryValue) {
  // The sizes sit on both sides of the two limits: 5, 6 and 7 around the number of specials, 255
  // and 256 around the number of byte values.
  for (const std::size_t size : {0u, 1u, 5u, 6u, 7u, 255u, 256u, 258u, 2050u, 8194u}) {
    SCOPED_TRACE(size);
    const Bytes image = GenerateImage(size);
    ASSERT_EQ(image.size(), size);
    const std::set<std::uint8_t> values(image.begin(), image.end());
    for (std::size_t i = 0; i < std::min(size, kSpecials.size()); ++i) {
      EXPECT_TRUE(values.count(kSpecials[i])) << "special " << int{kSpecials[i]};
    }
    // At exactly 256 bytes, 256 different values mean that each occurs once.
    if (size >= 256) {
      EXPECT_EQ(values.size(), 256u);
    }
    EXPECT_EQ(GenerateImage(size), image) << "same seed, same image";
    // Very short images leave the seed little or no room: an empty one is the same for any seed,
    // and one of six bytes consists of just the specials.
    if (size >= 16) {
      EXPECT_NE(GenerateImage(size, 2), image) << "the seed matters";
    }
  }
}

TEST(GenerateImage, IsNotAPlainCount) {
  // A counting pattern would hide swapped or repeated bytes in a transfer.
  const Bytes image = GenerateImage(512);
  Bytes counting(512);
  // The cast wraps, so this pattern starts again at 0 with byte 256.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_NE(image, counting);
  // Catches a count from another start value too, which the comparison above would let through, as
  // long as it does not wrap within these 256 bytes.
  EXPECT_FALSE(std::is_sorted(image.begin(), image.begin() + 256));
}

// ---- sending a backup ----

std::string PacingName(const ::testing::TestParamInfo<bool>& param) {
  // Gives the two instances readable names in place of the indices 0 and 1.
  return param.param ? "Paced" : "Unpaced";
}

// The parameter is the simulator's `paced` option: the content must be the same either way, and
// the timing is checked when it is true.
class SendTest : public ::testing::TestWithParam<bool> {};

TEST_P(SendTest, SlaveReceivesExactlyTheImage) {
  const bool paced = GetParam();
  auto sim = MakeSim(paced);
  ASSERT_NE(sim, nullptr);
  Port port(sim->SlavePath(), 4000);
  ASSERT_GE(port.fd(), 0);
  const Bytes image = GenerateImage(258);

  // Taken before StartSend, so the real start can only be later and the lower bounds below hold
  // however the threads are scheduled.
  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(sim->StartSend(image));
  const Arrival a = ReadFor(port.fd(), image.size(), 10s);
  // Asserted, not just expected: the loop below relies on one time for each byte of the image.
  ASSERT_EQ(a.bytes, image);
  EXPECT_TRUE(sim->WaitSendDone(5s));
  EXPECT_EQ(sim->Status().sent, image.size());
  EXPECT_TRUE(ReadFor(port.fd(), 1, 200ms).bytes.empty()) << "nothing after the image";

  if (paced) {
    // Absolute deadlines: byte i is never out before its frame has ended...
    for (std::size_t i = 0; i < a.times.size(); ++i) {
      // Byte 0 may come from t0 + 3 ms on, byte 257 from t0 + 774 ms on.
      ASSERT_GE(a.times[i], t0 + (i + 1) * 3ms) << "byte " << i << " came early";
    }
    // ...and lateness does not add up (258 x 3 ms = 774 ms).
    EXPECT_LT(a.times.back() - t0, 774ms + 1500ms);
  }
}

INSTANTIATE_TEST_SUITE_P(PacedAndUnpaced, SendTest, ::testing::Bool(), PacingName);

// The simulator has to take the rate from the slave's settings at StartSend, not once when it is
// created: the port stays open here and just its speed changes.
TEST(Simulator, RateFollowsTheSlavesSettingAtEveryStart) {
  auto sim = MakeSim(true);
  ASSERT_NE(sim, nullptr);
  Port port(sim->SlavePath());
  ASSERT_GE(port.fd(), 0);
  const Bytes image = GenerateImage(40);

  struct Case {
    unsigned baud;
    // 12 bits per frame divided by the rate, e.g. 12 / 4800 s = 2500 us.
    std::chrono::microseconds byte_time;
  };
  // Ends with a slow rate after a fast one: a stale rate would show as early bytes.
  for (const Case c :
       {Case{4000, 3000us}, Case{4800, 2500us}, Case{9600, 1250us}, Case{4000, 3000us}}) {
    SCOPED_TRACE(c.baud);
    port.SetSpeed(c.baud);
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(sim->StartSend(image));
    const Arrival a = ReadFor(port.fd(), image.size(), 5s);
    ASSERT_EQ(a.bytes, image);
    // The next round starts another transmission, which is refused while one is still running.
    ASSERT_TRUE(sim->WaitSendDone(5s));
    const SendStatus status = sim->Status();
    EXPECT_EQ(status.baud, c.baud);
    EXPECT_EQ(status.byte_time, c.byte_time);
    for (std::size_t i = 0; i < a.times.size(); ++i) {
      // In the last round byte 39 is due at 40 x 3 ms = 120 ms; with the 9600 baud of the round
      // before it would come from 50 ms on.
      ASSERT_GE(a.times[i], t0 + (i + 1) * c.byte_time) << "byte " << i << " came early";
    }
  }
}

// ---- receiving a restore ----

TEST(Simulator, StoresExactlyWhatTheProgramWrote) {
  auto sim = MakeSim(false);
  ASSERT_NE(sim, nullptr);
  Port port(sim->SlavePath());
  ASSERT_GE(port.fd(), 0);
  // Before the first byte there is no time at all, rather than a zero time.
  EXPECT_EQ(sim->LastByteTime(), std::nullopt);

  // Everything a cooked terminal would eat, translate or echo, then more.
  Bytes data(kSpecials.begin(), kSpecials.end());
  for (const std::uint8_t b : Bytes{0x03, 0x04, 0x08, 0x15, 0x1C, 0x7F, 0xFF}) data.push_back(b);
  const Bytes rest = GenerateImage(290, 5);
  data.insert(data.end(), rest.begin(), rest.end());

  // The last byte is held back, so that its time can be told from that of the 302 bytes before it.
  port.Write(Bytes(data.begin(), data.end() - 1));
  ASSERT_TRUE(sim->WaitReceived(data.size() - 1, 5s));
  // Puts a clear gap between the earlier bytes and before_last: a time that stuck at one of them
  // would fall before it.
  std::this_thread::sleep_for(50ms);
  const Clock::time_point before_last = Clock::now();
  port.Write({data.back()});
  ASSERT_TRUE(sim->WaitReceived(data.size(), 5s));
  const Clock::time_point after_last = Clock::now();

  EXPECT_EQ(sim->Received(), data);
  // Received() leaves the store as it is, so the count still stands here; TakeReceived() below
  // empties it.
  EXPECT_EQ(sim->ReceivedCount(), data.size());
  const std::optional<Clock::time_point> last = sim->LastByteTime();
  ASSERT_TRUE(last.has_value());
  EXPECT_GE(*last, before_last) << "the time of the last byte, not of an earlier one";
  EXPECT_LE(*last, after_last);
  EXPECT_FALSE(sim->WaitReceived(data.size() + 1, 100ms)) << "nothing added or echoed";

  // Clearing also forgets the time of the last byte and sets the count back, so the wait for 2
  // below counts new bytes only.
  sim->ClearReceived();
  EXPECT_EQ(sim->ReceivedCount(), 0u);
  EXPECT_EQ(sim->LastByteTime(), std::nullopt);
  port.Write({0x13, 0x11});
  ASSERT_TRUE(sim->WaitReceived(2, 5s));
  EXPECT_EQ(sim->TakeReceived(), (Bytes{0x13, 0x11}));
  EXPECT_TRUE(sim->Received().empty());
}

// ---- faults ----

struct FaultCase {
  const char* name;
  SendOptions options;
  // What must come out of the line in full, preamble and surplus included; its size is also what
  // Status().sent has to report.
  Bytes expected;
  bool hang_up;
  std::size_t late_index = 0;  // this byte must not arrive before t0 + late_after
  milliseconds late_after{0};
};

// Builds the faults for one image, each with the bytes that must still arrive. `image` has to be
// longer than 25 bytes, as the cases cut it or pause in it there.
std::vector<FaultCase> FaultCases(const Bytes& image) {
  const Bytes preamble = {0x1A, 0x0D, 0x0A, 0x00, 0x55};
  const Bytes surplus = GenerateImage(20, 9);
  auto head = [&](std::size_t k) {
    return Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(k));
  };
  // Takes `a` by value, so the image and the preamble stay unchanged for the other cases.
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const milliseconds pause = 300ms;
  // Limits count bytes on the line: stop_after = 10 with a preamble of 5 leaves 5 of the image. A
  // limit beyond the end has no effect, so a hang-up after 1000 never comes. With two pauses of
  // 300 ms the first surplus byte, index 60 for an image of 60, is due after 600 ms at the
  // earliest.
  return {
      {"stop after k", {.stop_after = 25}, head(25), false},
      {"stop beyond the end", {.stop_after = 1000}, image, false},
      {"hang up after k", {.hang_up_after = 25}, head(25), true},
      {"hang up at once", {.hang_up_after = 0}, {}, true},
      {"hang up beyond the end", {.hang_up_after = 1000}, image, false},
      {"surplus", {.surplus = surplus}, join(image, surplus), false},
      // The first surplus byte comes after both pauses.
      {"pauses inside the image and before the surplus",
       {.surplus = surplus, .pauses = {{25, pause}, {image.size(), pause}}},
       join(image, surplus),
       false,
       image.size(),
       2 * pause},
      {"preamble, pause, image",
       {.preamble = preamble, .preamble_gap = pause},
       join(preamble, image),
       false,
       preamble.size(),
       pause},
      {"stop counts the preamble",
       {.preamble = preamble, .stop_after = 10},
       join(preamble, head(5)),
       false},
      {"delay", {.delay = pause}, image, false, 0, pause},
      {"never answer", {.never_answer = true}, {}, false},
  };
}

class FaultTest : public ::testing::TestWithParam<bool> {};

// Each case gets its own simulator, since a line that has hung up cannot be used for the next one.
TEST_P(FaultTest, EachFaultShowsOnTheLine) {
  const bool paced = GetParam();
  const Bytes image = GenerateImage(60);
  for (const FaultCase& c : FaultCases(image)) {
    SCOPED_TRACE(c.name);
    auto sim = MakeSim(paced);
    ASSERT_NE(sim, nullptr);
    Port port(sim->SlavePath());
    ASSERT_GE(port.fd(), 0);

    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(sim->StartSend(image, c.options));
    // Asks for at least one byte even if none is expected, as ReadFor would return at once for 0
    // and see neither a stray byte nor a hang-up. An expected silence is watched for 400 ms,
    // expected bytes get up to 5 s.
    Arrival a = ReadFor(port.fd(), std::max<std::size_t>(c.expected.size(), 1),
                        c.expected.empty() ? 400ms : 5s);
    EXPECT_EQ(a.bytes, c.expected);
    ASSERT_TRUE(sim->WaitSendDone(5s));
    EXPECT_EQ(sim->Status().sent, c.expected.size());
    // The index is checked because a read that fell short leaves fewer times than expected.
    if (c.late_after > 0ms && c.late_index < a.times.size()) {
      EXPECT_GE(a.times[c.late_index], t0 + c.late_after)
          << "byte " << c.late_index << " too early";
    }

    if (c.hang_up) {
      bool hung_up = a.hung_up;
      // ReadFor stops as soon as it has its count, so it may return before it comes to the
      // hang-up; a second read then waits for it.
      if (!hung_up) {
        const Arrival after = ReadFor(port.fd(), 1, 3s);
        EXPECT_TRUE(after.bytes.empty()) << "nothing after k";
        hung_up = after.hung_up;
      }
      EXPECT_TRUE(hung_up) << "the program's side must see the hang-up";
      EXPECT_TRUE(sim->HungUp());
      EXPECT_FALSE(sim->StartSend(image)) << "a hung-up line sends nothing more";
    } else {
      // Shows that a transmission which merely stopped leaves the line open: no more bytes, but no
      // hang-up either.
      const Arrival after = ReadFor(port.fd(), 1, 300ms);
      EXPECT_TRUE(after.bytes.empty()) << "silence afterwards";
      EXPECT_FALSE(after.hung_up);
      EXPECT_FALSE(sim->HungUp());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PacedAndUnpaced, FaultTest, ::testing::Bool(), PacingName);

// ---- the port as the program uses it ----

TEST(Simulator, SlaveStaysUsableWhileTheProgramReopensIt) {
  // The program closes and reopens its port on every change of type or port,
  // also in the middle of a transmission.
  auto sim = MakeSim(true);
  ASSERT_NE(sim, nullptr);
  const Bytes image = GenerateImage(120);  // 360 ms
  {
    // Raw mode before the first byte: the slave's default settings would
    // echo what arrives back to the simulator. The setting outlives the
    // close, since the simulator holds the slave open.
    Port raw(sim->SlavePath());
    ASSERT_GE(raw.fd(), 0);
  }
  ASSERT_TRUE(sim->StartSend(image));
  Bytes got;
  Bytes written;
  for (std::uint8_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(int{round});
    // Port can be neither copied nor assigned; the optional lets the round close it at a chosen
    // point, before the pause.
    std::optional<Port> port_holder;
    port_holder.emplace(sim->SlavePath());
    Port& port = *port_holder;
    ASSERT_GE(port.fd(), 0) << "errno " << errno;
    // Fails if another descriptor holds a lock on the slave. The lock taken here goes when the
    // port is closed, so the next round can take it again.
    EXPECT_EQ(::flock(port.fd(), LOCK_EX | LOCK_NB), 0) << "the simulator must not hold a lock";
    port.Write({round});
    written.push_back(round);
    // The first two rounds take at least 20 bytes each, possibly more; the last asks for whatever
    // is then missing from the 120.
    const Arrival a = ReadFor(port.fd(), round < 2 ? 20 : image.size() - got.size(), 5s);
    EXPECT_FALSE(a.hung_up);
    got.insert(got.end(), a.bytes.begin(), a.bytes.end());
    ASSERT_TRUE(sim->WaitReceived(written.size(), 5s));
    port_holder.reset();
    // At 3 ms a byte, about 10 bytes fall into this pause and have to be there for the next round.
    std::this_thread::sleep_for(30ms);  // bytes arrive while the port is closed
  }
  // Our own slave descriptor keeps the line and its buffer alive in between.
  EXPECT_EQ(got, image);
  EXPECT_TRUE(sim->WaitSendDone(5s));
  EXPECT_EQ(sim->Status().sent, image.size());
  EXPECT_EQ(sim->Received(), written);
}

TEST(Simulator, LinkPointsToTheSlaveAndGoesAway) {
  const fw::testing::TempDir dir("funkwart-sim");
  const std::string link = (dir / "com1").string();

  // A stale link from an earlier run is replaced.
  ASSERT_EQ(::symlink("/nonexistent/pts", link.c_str()), 0);
  {
    // The block ends the simulator's life before the link is looked for again.
    auto sim = MakeSim(false, link);
    ASSERT_NE(sim, nullptr);
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), sim->SlavePath());
    Port port(link);
    ASSERT_GE(port.fd(), 0);
    ASSERT_TRUE(sim->StartSend(GenerateImage(10)));
    EXPECT_EQ(ReadFor(port.fd(), 10, 5s).bytes, GenerateImage(10));
  }
  struct stat st {};
  // lstat looks at the link itself. stat would follow it and fail also for a link left behind,
  // since its pty is gone by then.
  EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link is removed with the simulator";

  // Anything that is not a link is left alone.
  { std::ofstream(link) << "keep"; }
  std::string error;
  // Creation has to fail as a whole and give a reason, rather than go on without the link.
  EXPECT_EQ(Simulator::Create({.link_path = link, .paced = false}, &error), nullptr);
  EXPECT_FALSE(error.empty());
  std::ifstream in(link);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

// ---- stopping ----

TEST(Simulator, StopEndsATransmissionPromptlyAndWakesWaiters) {
  struct Case {
    const char* name;
    bool paced;
    std::size_t size;  // paced: 8194 x 3 ms is 25 s; unpaced: far more than the pty holds
  };
  for (const Case c : {Case{"paced", true, 8194}, Case{"unpaced into a full pty", false, 200000}}) {
    SCOPED_TRACE(c.name);
    auto sim = MakeSim(c.paced);
    ASSERT_NE(sim, nullptr);
    // With no reader the unpaced case fills the pty and the sender gets stuck in it, so Stop must
    // also end a write that cannot proceed.
    Port port(sim->SlavePath());  // never read
    ASSERT_GE(port.fd(), 0);
    ASSERT_TRUE(sim->StartSend(GenerateImage(c.size)));
    EXPECT_FALSE(sim->StartSend(GenerateImage(10))) << "one transmission at a time";

    // Starts as true, so that the check below passes only if WaitReceived really returned false.
    bool received = true;
    // Nothing is ever written to the port, so this wait would last its full 30 s unless Stop wakes
    // it.
    std::thread waiter([&] { received = sim->WaitReceived(1, 30s); });
    // Time for the waiter to start waiting and for the unpaced sender to fill the pty.
    std::this_thread::sleep_for(200ms);
    const Clock::time_point t0 = Clock::now();
    sim->Stop();
    // `received` is written by the other thread and may be read only after the join.
    waiter.join();
    EXPECT_LT(Clock::now() - t0, 5s) << "Stop waited out a time-out";
    EXPECT_FALSE(received);
    const SendStatus status = sim->Status();
    EXPECT_FALSE(status.running);
    EXPECT_LT(status.sent, c.size);
    EXPECT_FALSE(sim->StartSend(GenerateImage(10))) << "stopped for good";

    sim.reset();
    // Bytes still in the line may come first. They are fewer than c.size, as the transmission was
    // cut short, so the read goes on until it meets the hang-up.
    EXPECT_TRUE(ReadFor(port.fd(), c.size, 3s).hung_up) << "gone with the simulator";
  }
}

// ---- the host end of a virtual machine's serial port ----

constexpr std::array<std::uint8_t, 12> kQemuTelnetGreeting = {0xFF, 0xFB, 0x01, 0xFF, 0xFB, 0x03,
                                                              0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00};

// The virtual machine's side of a socket line, as QEMU's socket chardev
// (server=on) is: it listens, takes one connection and, in telnet mode,
// opens with its option commands.
class VmEnd {
 public:
  // In telnet mode an empty `greeting` stands for QEMU's own; a test passes another one to see it
  // refused.
  explicit VmEnd(bool telnet, Bytes greeting = {}) {
    path_ = (dir_ / "line.sock").string();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating zero too; the path must fit into sun_path with it.
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The socket listens before the constructor returns, so a simulator can connect even if the
    // thread below has not yet reached accept.
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    if (telnet && greeting.empty())
      greeting.assign(kQemuTelnetGreeting.begin(), kQemuTelnetGreeting.end());
    // Accepting and greeting need their own thread: the test's thread is inside Simulator::Create
    // at that time, waiting for this greeting.
    accepted_ = std::async(std::launch::async, [this, greeting] {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && !greeting.empty()) {
        EXPECT_EQ(::write(fd, greeting.data(), greeting.size()),
                  static_cast<ssize_t>(greeting.size()));
      }
      return fd;
    });
  }
  ~VmEnd() {
    // fd() waits for the accept to return if nobody has asked before, so a VmEnd needs a simulator
    // that connects to it.
    if (!closed_ && fd() >= 0) ::close(fd_);
    ::close(listen_fd_);
  }
  VmEnd(const VmEnd&) = delete;
  VmEnd& operator=(const VmEnd&) = delete;

  const std::string& Path() const { return path_; }
  int fd() {
    // The first call waits for the connection and takes the descriptor out of the future, which is
    // no longer valid after that; later calls return the stored one.
    if (accepted_.valid()) fd_ = accepted_.get();
    return fd_;
  }
  void Write(const Bytes& bytes) {
    ASSERT_EQ(::write(fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void Close() {
    ::close(fd());
    fd_ = -1;
    // Tells the destructor that the connection has been dealt with.
    closed_ = true;
  }

 private:
  const fw::testing::TempDir dir_{"funkwart-vm"};
  std::string path_;
  int listen_fd_ = -1;
  int fd_ = -1;
  bool closed_ = false;
  std::future<int> accepted_;
};

// Doubles 0xFF, which would otherwise open a telnet command: 41 FF 42 becomes 41 FF FF 42.
Bytes TelnetEscaped(const Bytes& bytes) {
  Bytes out;
  for (const std::uint8_t b : bytes) {
    if (b == 0xFF) out.push_back(0xFF);
    out.push_back(b);
  }
  return out;
}

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A `baud` of 0 leaves the rate to the simulator, and the telnet case below finds 3000 us per byte
// then, which is 4000 baud.
std::unique_ptr<Simulator> MakeSocketSim(const VmEnd& end, bool telnet, unsigned baud = 0,
                                         std::string* error = nullptr) {
  Options o;
  o.socket_path = end.Path();
  o.telnet = telnet;
  o.baud = baud;
  return Simulator::Create(o, error);
}

TEST(SocketLine, CarriesTheImagePacedAtItsOwnRate) {
  struct Case {
    const char* name;
    bool telnet;
    unsigned line_baud;  // the simulator's rate for the socket
    unsigned send_baud;  // this transmission's, 0: the line's
    std::chrono::microseconds byte_time;
  };
  // 300 bytes hold every value, 0xFF among them.
  const Bytes image = GenerateImage(300);
  // The rate given to StartSend goes before that of the line, and that before the default: in the
  // third case 4000 wins over 9600, so a byte takes 3000 us and not 1250.
  for (const Case c : {Case{"plain, the socket's rate", false, 4800, 0, 2500us},
                       Case{"telnet, the default rate", true, 0, 0, 3000us},
                       Case{"telnet, the transmission's rate", true, 9600, 4000, 3000us}}) {
    SCOPED_TRACE(c.name);
    VmEnd end(c.telnet);
    std::string error;
    auto sim = MakeSocketSim(end, c.telnet, c.line_baud, &error);
    ASSERT_NE(sim, nullptr) << error;
    // A socket line has no pty, so there is no slave to open.
    EXPECT_TRUE(sim->SlavePath().empty());

    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(sim->StartSend(image, {.baud = c.send_baud}));
    const Bytes expected = c.telnet ? TelnetEscaped(image) : image;
    const Arrival a = ReadFor(end.fd(), expected.size(), 10s);
    ASSERT_EQ(a.bytes, expected) << "0xFF doubled on telnet only, nothing else changed";
    EXPECT_TRUE(sim->WaitSendDone(5s));
    EXPECT_EQ(sim->Status().sent, image.size()) << "an escape is no line byte";
    EXPECT_EQ(sim->Status().byte_time, c.byte_time);
    // The socket does not pace; the simulator does, one frame per line byte.
    std::size_t line_byte = 0;
    for (std::size_t i = 0; i < a.bytes.size(); ++i) {
      if (c.telnet && a.bytes[i] == 0xFF) ++i;  // an escaped byte is complete with its second half
      // For 41 FF FF at 3 ms a byte, 41 is due at 3 ms and the second FF at 6 ms: the pair counts
      // as one line byte. The bytes were compared above, so the skip cannot run past the end.
      ASSERT_GE(a.times[i], t0 + (++line_byte) * c.byte_time) << "byte " << i << " came early";
    }
  }
}

TEST(SocketLine, ABreakGoesOutBetweenTheBytesOnTelnetOnly) {
  const Bytes image = GenerateImage(260);
  // The telnet break command. Its 0xFF is not doubled, which sets it apart from an 0xFF of the
  // image.
  const Bytes kBreak = {0xFF, 0xF3};
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "unpaced");
    VmEnd end(true);
    Options o;
    o.socket_path = end.Path();
    o.telnet = true;
    o.paced = paced;
    o.baud = 9600;
    std::string error;
    auto sim = Simulator::Create(o, &error);
    ASSERT_NE(sim, nullptr) << error;

    // break_after counts bytes of the image, not of the socket: an 0xFF among the first 100 moves
    // the break one place further on in the stream.
    ASSERT_TRUE(sim->StartSend(image, {.break_after = 100}));
    const Bytes head(image.begin(), image.begin() + 100);
    const Bytes rest(image.begin() + 100, image.end());
    const Bytes expected = Join(Join(TelnetEscaped(head), kBreak), TelnetEscaped(rest));
    EXPECT_EQ(ReadFor(end.fd(), expected.size(), 10s).bytes, expected);
    ASSERT_TRUE(sim->WaitSendDone(5s));
    EXPECT_EQ(sim->Status().sent, image.size()) << "the break replaces no byte";

    ASSERT_TRUE(sim->StartSend(image, {.break_after = image.size()}));
    const Bytes then = Join(TelnetEscaped(image), kBreak);
    EXPECT_EQ(ReadFor(end.fd(), then.size(), 10s).bytes, then) << "a break after the last byte";
    ASSERT_TRUE(sim->WaitSendDone(5s));

    // Sends a break on its own, with no transmission running.
    EXPECT_TRUE(sim->SendBreak());
    EXPECT_EQ(ReadFor(end.fd(), 2, 2s).bytes, kBreak);
  }

  // Neither a plain socket nor a pty can carry a break.
  VmEnd plain(false);
  auto socket_sim = MakeSocketSim(plain, false);
  ASSERT_NE(socket_sim, nullptr);
  auto pty_sim = MakeSim(false);
  ASSERT_NE(pty_sim, nullptr);
  for (Simulator* sim : {socket_sim.get(), pty_sim.get()}) {
    EXPECT_FALSE(sim->SendBreak());
    // A transmission that asks for a break is refused as a whole, not sent without it.
    EXPECT_FALSE(sim->StartSend(image, {.break_after = 10}));
  }
  EXPECT_TRUE(ReadFor(plain.fd(), 1, 200ms).bytes.empty()) << "nothing went out";
}

TEST(SocketLine, StoresWhatTheVmSendsAfterTheGreetingUnchanged) {
  // The machine's line bytes are not escaped: an 0xFF followed by what looks
  // like a command is data.
  const Bytes data =
      Join({0xFF, 0xFB, 0x01, 0x00, 0xFF, 0xFF, 0xF3, 0x0D, 0x0A}, GenerateImage(300));
  for (const bool telnet : {false, true}) {
    SCOPED_TRACE(telnet ? "telnet" : "plain");
    VmEnd end(telnet);
    std::string error;
    auto sim = MakeSocketSim(end, telnet, 0, &error);
    ASSERT_NE(sim, nullptr) << error;
    // Create has returned, so the greeting is already taken off the stream and what follows counts
    // as line data, even though it begins like a greeting.
    end.Write(data);
    ASSERT_TRUE(sim->WaitReceived(data.size(), 5s));
    // The pair 0xFF 0xFF in the data stays two bytes: doubling applies to what the simulator
    // sends, not to what it receives.
    EXPECT_EQ(sim->Received(), data);
    EXPECT_FALSE(sim->WaitReceived(data.size() + 1, 100ms));
  }

  struct Bad {
    const char* name;
    Bytes greeting;
    bool close;
  };
  for (const Bad& b : {Bad{"a line byte before the greeting", {0x41}, false},
                       Bad{"an unknown command", {0xFF, 0xF3, 0x00}, false},
                       Bad{"closed in the greeting", {0xFF, 0xFB}, true}}) {
    SCOPED_TRACE(b.name);
    VmEnd end(true, b.greeting);
    if (b.close) {
      // Create blocks this thread while it waits for the rest of the greeting, so the close has to
      // come from another one; the delay lets Create get that far first.
      std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        end.Close();
      });
      std::string error;
      EXPECT_EQ(MakeSocketSim(end, true, 0, &error), nullptr);
      EXPECT_FALSE(error.empty());
      // The thread uses `end`, so it must be finished before `end` goes out of scope.
      closer.join();
    } else {
      std::string error;
      const Clock::time_point t0 = Clock::now();
      EXPECT_EQ(MakeSocketSim(end, true, 0, &error), nullptr);
      EXPECT_FALSE(error.empty());
      EXPECT_LT(Clock::now() - t0, 2s) << "refused at once, not at the time-out";
    }
  }
  std::string error;
  Options o;
  o.socket_path = "/nonexistent/funkwart.sock";
  EXPECT_EQ(Simulator::Create(o, &error), nullptr);
  // The message has to name the path, so that the user can see which socket was meant.
  EXPECT_NE(error.find("/nonexistent/funkwart.sock"), std::string::npos) << error;
}

TEST(Simulator, AHeldReceiverLeavesTheRestWaitingInTheLine) {
  const Bytes data = GenerateImage(100, 4);
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pty");
    // Just one of the two ends is made. `sim` is declared after them and so destroyed first, while
    // its far end still exists.
    std::optional<VmEnd> end;
    std::optional<Port> port;
    std::unique_ptr<Simulator> sim;
    if (socket) {
      end.emplace(false);
      sim = MakeSocketSim(*end, false);
    } else {
      sim = MakeSim(false);
    }
    ASSERT_NE(sim, nullptr);
    // The port can be opened only now, as its path comes from the simulator; the socket's end had
    // to be there before it.
    if (!socket) port.emplace(sim->SlavePath());
    auto write = [&](const Bytes& bytes) {
      if (socket) {
        end->Write(bytes);
      } else {
        port->Write(bytes);
      }
    };

    // Set before anything is written, or the simulator could take in more than 40 bytes before the
    // hold applies.
    sim->HoldReceiving(40);
    write(data);
    ASSERT_TRUE(sim->WaitReceived(40, 5s));
    EXPECT_FALSE(sim->WaitReceived(41, 300ms)) << "held at 40";
    // A pty hands written bytes over to the reading side with a delay.
    const Clock::time_point until = Clock::now() + 2s;
    while (sim->WaitingInLine() != std::optional<std::size_t>(60) && Clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    // Of the 100 bytes written 40 are taken, so 60 wait. The loop above gives up after 2 s without
    // a verdict; this check gives it.
    EXPECT_EQ(sim->WaitingInLine(), std::optional<std::size_t>(60));
    EXPECT_EQ(sim->ReceivedCount(), 40u);
    sim->ResumeReceiving();
    ASSERT_TRUE(sim->WaitReceived(100, 5s));
    EXPECT_EQ(sim->Received(), data);
    // An empty line reports 0, not nullopt.
    EXPECT_EQ(sim->WaitingInLine(), std::optional<std::size_t>(0));
  }
}

}  // namespace
}  // namespace fw::sim
