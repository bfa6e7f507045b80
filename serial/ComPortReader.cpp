// Receive path: the reader thread keeps a one-byte read outstanding and
// appends every byte a read delivers to the receive queue. It waits for line
// events of no kind: line errors are the device's to count, and the owner
// takes them when a transfer ends (TakeLineErrors).
#include <utility>

#include "serial/ComPort.h"

namespace fw::serial {

using platform::DeviceError;
using platform::IoStart;
using platform::ReaderWake;
using std::chrono::milliseconds;

namespace {
// A wait for a read that returns sooner than this did not wait for its byte.
constexpr std::chrono::microseconds kAwaitedAtOnce{500};
}  // namespace

void CComPort::Link::ReaderLoop() {
  while (!m_bStopReader) {
    if (!PassGate(Worker::Reader)) break;
    ServeDiscard();
    if (m_bReaderFailed) {
      // Nothing more to read from this device; the owner learns it through
      // IsDeviceGone and replaces the port.
      ReaderBackOff(m_limits.faultBackOff);
      continue;
    }
    const auto cycleStart = std::chrono::steady_clock::now();
    const bool atOnce = IssueRead();
    // The device ran dry right after bytes it had waiting: the stream flows,
    // and its next byte is a frame away. The reader pauses now, its read
    // outstanding, instead of waking for that byte and pausing after it:
    // one wake-up per pause instead of two.
    if (!atOnce && m_bFlowing && !m_bReaderFailed) {
      m_bFlowing = false;
      ReaderBackOff(m_limits.readerPause);
      m_bPausedWithRead = true;
      continue;
    }
    const bool afterPause = std::exchange(m_bPausedWithRead, false);
    const auto awaitStart = std::chrono::steady_clock::now();
    const bool gotByte = !m_bReaderFailed && AwaitCompletion(m_limits.readerCycle);
    const auto now = std::chrono::steady_clock::now();
    // A read left outstanding through a pause that ends as soon as it is
    // awaited found its byte waiting: it counts as satisfied at once.
    const bool waitedForByte = gotByte && !(afterPause && now - awaitStart < kAwaitedAtOnce);
    m_bFlowing = atOnce || (gotByte && !waitedForByte);
    // A byte that had to be waited for is followed by a short pause: bytes
    // arriving meanwhile wait in the device, and the reads after it find
    // them there and are satisfied at once, so at line speed the reader
    // wakes once per few bytes instead of once per byte. A cycle that ended
    // with nothing pauses too unless its wait already lasted that long (a
    // read time-out on a quiet line): on a device that ends reads at once
    // without applying its time-outs, that keeps the reader from spinning.
    const bool longWait = now - cycleStart >= m_limits.readerPause;
    const bool pause = waitedForByte || (!atOnce && !gotByte && !longWait);
    if (pause && !m_bReaderFailed) ReaderBackOff(m_limits.readerPause);
  }
  // What is still outstanding writes into this link's members: end it here,
  // on the reader's own thread, before the link can be released.
  CancelReaderOperations();
}

bool CComPort::Link::IssueRead() {
  if (m_bReadPending) return false;
  const IoStart started = m_hPort->StartRead(&m_readByte);
  switch (started.state) {
    case IoStart::State::Completed:
      if (started.count == 1) {
        Append(m_readByte);
        return true;
      }
      return false;
    case IoStart::State::Pending:
      m_bReadPending = true;
      return false;
    case IoStart::State::Failed:
    case IoStart::State::Unsupported:
      // A refused read would never complete; marking it outstanding would
      // leave a reader that silently receives nothing.
      ReaderFailed();
      return false;
  }
  return false;
}

bool CComPort::Link::AwaitCompletion(milliseconds timeout) {
  // Waits whenever a read is outstanding. A read satisfied at once is not
  // waited for: the next cycle reads the next byte straight away.
  if (!m_bReadPending) return false;
  switch (m_hPort->AwaitReader(timeout)) {
    case ReaderWake::ReadDone: {
      std::size_t count = 0;
      const DeviceError error = m_hPort->CollectRead(count);
      m_bReadPending = false;
      if (error == DeviceError::None && count == 1) {
        Append(m_readByte);
        return true;
      }
      if (error != DeviceError::None && m_hPort->IsGone()) ReaderFailed();
      return false;
    }
    case ReaderWake::Failed:
      if (m_hPort->IsGone()) ReaderFailed();
      return false;
    case ReaderWake::Timeout:
    case ReaderWake::Stopped:
    case ReaderWake::Woken:  // the owner wants something: the loop sees what
      return false;
  }
  return false;
}

void CComPort::Link::Append(std::uint8_t byte) {
  bool reached = false;
  {
    std::lock_guard lock(m_rxLock);
    m_rxQueue.push_back(byte);
    reached = m_rxQueue.size() == m_rxWanted;
  }
  // A waiter waits for the queue to grow to what it wants: the bytes before
  // and after that wake nobody.
  if (reached) m_rxArrived.notify_all();
}

void CComPort::Link::ReaderFailed() {
  m_bReaderFailed = true;
  CancelReaderOperations();
  DeviceWentAway();
}

void CComPort::Link::CancelReaderOperations() {
  if (!m_bReadPending) return;
  m_hPort->CancelReader();
  m_bReadPending = false;
}

bool CComPort::Link::DiscardRequested() const {
  return m_discardDone.load() < m_discardWanted.load();
}

void CComPort::Link::ServeDiscard() {
  if (!DiscardRequested()) return;
  std::uint64_t ticket = 0;
  {
    // Taken on under the lock the owner withdraws a timed-out request under:
    // either it is gone here, or the owner waits for what follows.
    std::lock_guard lock(m_rxLock);
    if (m_discardDone >= m_discardWanted) return;
    ticket = m_discardWanted;
    m_discardTaken = ticket;
  }
  // A read that is still outstanding may already hold a byte from before the
  // request: end it unseen, then empty the device, then the queue.
  CancelReaderOperations();
  if (!m_bReaderFailed && m_hPort->PurgeInput() == DeviceError::Gone) ReaderFailed();
  m_bFlowing = false;
  m_bPausedWithRead = false;
  {
    std::lock_guard lock(m_rxLock);
    m_rxQueue.clear();
    m_discardDone = ticket;
  }
  m_rxArrived.notify_all();
}

void CComPort::Link::ReaderBackOff(milliseconds d) {
  std::unique_lock lock(m_ctlLock);
  m_ctlChanged.wait_for(lock, d, [&] { return m_bStopReader.load() || DiscardRequested(); });
}

}  // namespace fw::serial
