// Transmit path: the writer thread takes bytes from the transmit queue, oldest
// first, and writes each one (or each block queued as one) as a device write
// of its own, which ends before it takes the next.
#include <algorithm>
#include <iterator>
#include <vector>

#include "serial/ComPort.h"

namespace fw::serial {

using platform::DeviceError;
using platform::IoResult;
using platform::WriterWake;
using std::chrono::milliseconds;

void CComPort::Link::WriterLoop() {
  // The bytes being written; the device is done with them once its write
  // has returned.
  std::vector<std::uint8_t> buffer;
  while (!m_bStopWriter) {
    if (!PassGate(Worker::Writer)) break;

    bool took = false;
    bool drain = false;
    {
      std::lock_guard lock(m_txLock);
      if (!m_txQueue.empty()) {
        // The byte leaves the queue before it is written: whatever becomes
        // of the write, it is not written again.
        // A block is taken whole, so one that is still queued starts at the
        // head of the queue or later.
        const std::uint64_t head = m_txQueued - m_txQueue.size();
        std::size_t n = 1;
        if (!m_txBlocks.empty() && m_txBlocks.front().start == head) {
          n = m_txBlocks.front().size;
          m_txBlocks.pop_front();
        }
        const auto end = m_txQueue.begin() + static_cast<std::ptrdiff_t>(n);
        buffer.assign(m_txQueue.begin(), end);
        m_txQueue.erase(m_txQueue.begin(), end);
        m_txWriting = n;
        took = true;
      } else {
        drain = m_drainDone < m_drainWanted;
      }
    }

    if (took) {
      WriteBytes(buffer.data(), buffer.size());
      // A waiter for the end of sending is woken when the drain that follows
      // the last byte ends; one for the queue to shrink, after the write that shrank it.
      bool shrunk = false;
      {
        std::lock_guard lock(m_txLock);
        m_txWriting = 0;
        shrunk = m_pendingWanted && TxPendingLocked() <= *m_pendingWanted;
      }
      if (shrunk) m_txChanged.notify_all();
    } else if (drain) {
      ServeDrain();
    } else {
      m_txEvent.Wait(m_limits.writerWait, [this] { return m_bStopWriter || m_bPaused; });
    }
  }
  // Bytes still queued are never written.
}

bool CComPort::Link::WriteBytes(const std::uint8_t* data, std::size_t n) {
  // The writer's own bound holds for a block too: its bytes are paced by the
  // line, and the whole block still has to be taken within it.
  const auto perByte = m_limits.writePerByte * static_cast<milliseconds::rep>(n);
  const IoResult written =
      m_hPort->Write(data, n, std::min(perByte + kWriteSlack, m_limits.writerWait));
  // Whatever ended the write, what the device took goes out and the rest
  // never does.
  const std::size_t count = std::min(written.count, n);
  if (count < n && m_hPort->IsGone()) DeviceWentAway();
  m_bytesWritten += count;
  m_bytesFailed += n - count;
  return count == n;
}

void CComPort::Link::ServeDrain() {
  std::uint64_t ticket = 0;
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(m_txLock);
    ticket = m_drainWanted;
    deadline = m_drainDeadline;
  }
  const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
  const WriterWake wake = m_hPort->Drain(std::clamp(left, milliseconds(0), m_limits.writerWait));
  // A device that cannot drain its output cannot be relied on to send it.
  if (wake == WriterWake::Failed) DeviceWentAway();
  {
    std::lock_guard lock(m_txLock);
    m_drainDone = ticket;
    m_drainResult = wake;
  }
  m_txChanged.notify_all();
}

}  // namespace fw::serial
