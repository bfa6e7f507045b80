// Receive path: the reader thread reads what the device has, up to a small
// buffer at a time, and appends it to the receive queue. It waits for line
// events of no kind: line errors are the device's to count, and the owner
// takes them when a transfer ends (TakeLineErrors).
#include <algorithm>

#include "serial/ComPort.h"

namespace fw::serial {

using platform::DeviceError;
using platform::IoEnd;
using platform::IoResult;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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
    const auto start = Clock::now();
    const IoResult read =
        m_hPort->Read(m_readBuffer.data(), m_readBuffer.size(), m_limits.readerCycle);
    const std::size_t count = std::min(read.count, m_readBuffer.size());
    switch (read.end) {
      case IoEnd::Done:
        if (count > 0) {
          Append(m_readBuffer.data(), count);
          // Bytes that come during the pause wait in the device, and the
          // next read takes them all at once: at line speed the reader
          // wakes once per pause, not once per byte. A read that filled
          // the buffer left more waiting, which is read at once.
          if (count < m_readBuffer.size()) ReaderBackOff(m_limits.readerPause);
          break;
        }
        [[fallthrough]];  // a read that brought nothing is one that timed out
      case IoEnd::Timeout:
        // A device that ends its reads at once instead of waiting would
        // otherwise have the reader spin.
        if (Clock::now() - start < m_limits.readerPause) ReaderBackOff(m_limits.readerPause);
        break;
      case IoEnd::Failed:
        // A device that refuses to read delivers nothing from now on: a
        // reader that went on would silently receive nothing.
        ReaderFailed();
        break;
      case IoEnd::Stopped:
      case IoEnd::Woken:  // the owner wants something: the loop sees what
        break;
    }
  }
}

void CComPort::Link::Append(const std::uint8_t* bytes, std::size_t n) {
  bool reached = false;
  {
    std::lock_guard lock(m_rxLock);
    const std::size_t before = m_rxQueue.size();
    m_rxQueue.insert(m_rxQueue.end(), bytes, bytes + n);
    reached = before < m_rxWanted && m_rxQueue.size() >= m_rxWanted;
  }
  // A waiter waits for the queue to grow to what it wants: the reads before
  // and after the one that gets it there wake nobody.
  if (reached) m_rxArrived.notify_all();
}

void CComPort::Link::ReaderFailed() {
  m_bReaderFailed = true;
  DeviceWentAway();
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
  // Between two reads: empty the device (and what its back end holds from
  // an earlier read), then the queue.
  if (!m_bReaderFailed && m_hPort->PurgeInput() == DeviceError::Gone) ReaderFailed();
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
