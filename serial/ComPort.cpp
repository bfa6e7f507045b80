#include "serial/ComPort.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace fw::serial {

using platform::DeviceError;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<std::thread> StartStdThread(Worker, std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

// ---------------------------------------------------------------- event

void CAutoResetEvent::Set() {
  {
    std::lock_guard lock(m_lock);
    m_bSignalled = true;
  }
  m_cv.notify_one();
}

void CAutoResetEvent::Pulse() {
  {
    std::lock_guard lock(m_lock);
    ++m_pulses;
  }
  m_cv.notify_all();
}

bool CAutoResetEvent::Wait(milliseconds timeout, const std::function<bool()>& stop) {
  std::unique_lock lock(m_lock);
  const std::uint64_t pulsesBefore = m_pulses;
  m_cv.wait_for(lock, timeout, [&] { return m_bSignalled || m_pulses != pulsesBefore || stop(); });
  const bool woken = m_bSignalled || m_pulses != pulsesBefore;
  m_bSignalled = false;
  return woken;
}

// ---------------------------------------------------------------- port

CComPort::CComPort(std::string_view name, std::uint32_t baud, std::uint8_t stopBits,
                   platform::SerialDeviceOpener& devices, const OpenFailureSink& onFailure)
    : m_link(std::make_shared<Link>(ComPortLimits{})), m_startThread(StartStdThread) {
  platform::OpenResult opened = devices.Open(name);
  if (opened.path.empty()) opened.path = devices.PathFor(name);
  m_devicePath = opened.path;
  if (!opened.device) {
    m_openError = opened.error == DeviceError::None ? DeviceError::Other : opened.error;
    if (onFailure) onFailure(opened);
    return;
  }

  // A device that did not take its line settings would carry a transfer at
  // settings the transmitter does not speak: it is released unused, and
  // reported as one that does not open. A purge that fails costs nothing:
  // nothing was sent yet.
  platform::SerialDevice& device = *opened.device;
  DeviceError e = device.Configure(platform::LineSettings{baud, stopBits, true});
  if (e == DeviceError::SettingsRefused) opened.refusal = device.RefusedSetting();
  if (e != DeviceError::None) {
    opened.device.reset();
    opened.error = e;
    m_openError = e;
    if (onFailure) onFailure(opened);
    return;
  }
  m_actualBaud = device.ActualBaud();
  device.PurgeOutput();

  m_link->m_hPort = std::move(opened.device);
  m_bOpen = true;
}

CComPort::~CComPort() {
  StopThreads();
}

void CComPort::SetTestHooks(ThreadStarter startThread, const ComPortLimits& limits) {
  if (m_pReaderThread || m_pWriterThread) return;
  m_startThread = startThread ? std::move(startThread) : ThreadStarter(StartStdThread);
  m_link->m_limits = limits;
}

bool CComPort::SetThreadsRunning(bool run) {
  if (!m_bOpen) return false;
  if (!m_bThreadsCreated) return run && CreateThreads();

  Link& link = *m_link;
  if (run) {
    if (m_bSuspended) {
      {
        std::lock_guard lock(link.m_ctlLock);
        link.m_bPaused = false;
      }
      link.m_ctlChanged.notify_all();
      m_bSuspended = false;
    }
    return true;
  }
  if (m_bSuspended) return false;
  // Each loop parks at the start of its next pass, never inside a queue
  // operation; this does not wait for that. A writer waiting for data is woken
  // so that it does not finish that wait first.
  {
    std::lock_guard lock(link.m_ctlLock);
    link.m_bPaused = true;
  }
  link.m_txEvent.Pulse();
  // A reader waiting for a byte on a quiet line would park only when its
  // read ends, seconds later.
  link.m_hPort->WakeReader();
  m_bSuspended = true;
  return true;
}

bool CComPort::CreateThreads() {
  // After a partial failure only the missing thread is tried again: there is
  // never a second reader or writer.
  auto start = [&](Worker who, std::optional<std::thread>& slot) {
    if (slot) return;
    std::shared_ptr<Link> link = m_link;
    std::function<void()> body = [link, who] {
      if (who == Worker::Reader) {
        link->ReaderLoop();
      } else {
        link->WriterLoop();
      }
      {
        std::lock_guard lock(link->m_ctlLock);
        (who == Worker::Reader ? link->m_bReaderEnded : link->m_bWriterEnded) = true;
      }
      link->m_ctlChanged.notify_all();
    };
    std::optional<std::thread> thread = m_startThread(who, std::move(body));
    if (thread && thread->joinable()) slot = std::move(thread);
  };
  start(Worker::Writer, m_pWriterThread);
  start(Worker::Reader, m_pReaderThread);
  m_bThreadsCreated = m_pWriterThread.has_value() && m_pReaderThread.has_value();
  return m_bThreadsCreated;
}

void CComPort::StopThreads() {
  if (!m_pReaderThread && !m_pWriterThread) return;
  Link& link = *m_link;

  link.m_bStopReader = true;
  link.m_bStopWriter = true;
  // Unpausing also wakes a reader that backs off.
  {
    std::lock_guard lock(link.m_ctlLock);
    link.m_bPaused = false;
  }
  link.m_ctlChanged.notify_all();
  m_bSuspended = false;
  link.m_txEvent.Pulse();
  // Ends every device wait at once, so neither thread waits out a read or a write.
  link.m_hPort->RequestStop();

  auto awaitEnd = [&](std::optional<std::thread>& thread, const bool& ended, milliseconds limit) {
    if (!thread) return;
    bool done = false;
    {
      std::unique_lock lock(link.m_ctlLock);
      done = link.m_ctlChanged.wait_for(lock, limit, [&] { return ended; });
    }
    if (done) {
      thread->join();
    } else {
      // Still running past its limit: it keeps its share of the link, so
      // nothing it uses is released until it ends by itself.
      thread->detach();
    }
    thread.reset();
  };
  awaitEnd(m_pReaderThread, link.m_bReaderEnded, link.m_limits.readerStop);
  awaitEnd(m_pWriterThread, link.m_bWriterEnded, link.m_limits.writerStop);
  m_bThreadsCreated = false;
}

bool CComPort::GetByte(std::uint8_t* byte) {
  if (byte == nullptr) return false;
  Link& link = *m_link;
  std::lock_guard lock(link.m_rxLock);
  if (link.m_rxQueue.empty()) return false;
  *byte = link.m_rxQueue.front();
  link.m_rxQueue.pop_front();
  return true;
}

bool CComPort::PutByte(std::uint8_t byte) {
  Link& link = *m_link;
  bool first = false;
  {
    std::lock_guard lock(link.m_txLock);
    link.m_txQueue.push_back(byte);
    ++link.m_txQueued;
    first = link.m_txQueue.size() == 1;
  }
  // Only the append that makes the queue non-empty needs to wake the writer;
  // until it finds the queue empty again it takes the rest by itself.
  if (first) link.m_txEvent.Set();
  return true;
}

bool CComPort::PutBlock(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  Link& link = *m_link;
  bool first = false;
  {
    std::lock_guard lock(link.m_txLock);
    first = link.m_txQueue.empty();
    link.m_txBlocks.push_back({link.m_txQueued, bytes.size()});
    link.m_txQueue.insert(link.m_txQueue.end(), bytes.begin(), bytes.end());
    link.m_txQueued += bytes.size();
  }
  if (first) link.m_txEvent.Set();
  return true;
}

WaitResult CComPort::WaitForByte(milliseconds timeout) {
  return WaitForBytes(1, timeout);
}

WaitResult CComPort::WaitForBytes(std::size_t count, milliseconds timeout) {
  Link& link = *m_link;
  if (!m_bOpen) return WaitResult::Closed;
  count = std::max<std::size_t>(count, 1);
  const auto deadline = Clock::now() + timeout;
  const bool goneBefore = IsDeviceGone();

  std::unique_lock lock(link.m_rxLock);
  if (!goneBefore && link.m_rxQueue.size() < count) {
    link.m_rxWanted = count;
    link.m_rxArrived.wait_until(
        lock, deadline, [&] { return link.m_rxQueue.size() >= count || link.m_bDeviceGone; });
    link.m_rxWanted = 1;
  }
  if (link.m_rxQueue.size() >= count) return WaitResult::Ready;
  // Bytes that came before the device went are still good, and no more come.
  if (goneBefore || link.m_bDeviceGone) {
    return link.m_rxQueue.empty() ? WaitResult::Gone : WaitResult::Ready;
  }
  return WaitResult::Timeout;
}

WaitResult CComPort::WaitUntilSent(milliseconds timeout) {
  Link& link = *m_link;
  if (!m_bOpen) return WaitResult::Closed;
  if (IsDeviceGone()) return WaitResult::Gone;
  const auto deadline = Clock::now() + timeout;

  if (!m_pWriterThread) {
    // Nothing has ever been written, and nothing queued will be.
    std::unique_lock lock(link.m_txLock);
    if (link.m_txQueue.empty()) return WaitResult::Ready;
    while (link.m_txChanged.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    return WaitResult::Timeout;
  }

  // The writer drains the device itself once it has nothing left to write,
  // so the writer-side calls stay on one thread.
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(link.m_txLock);
    ticket = ++link.m_drainWanted;
    link.m_drainDeadline = deadline;
  }
  link.m_txEvent.Set();

  std::unique_lock lock(link.m_txLock);
  const bool answered = link.m_txChanged.wait_until(
      lock, deadline, [&] { return link.m_drainDone >= ticket || link.m_bDeviceGone; });
  if (answered && link.m_drainDone >= ticket) {
    switch (link.m_drainResult) {
      case platform::WriterWake::Done:
        return WaitResult::Ready;
      case platform::WriterWake::Failed:
        return WaitResult::Gone;
      case platform::WriterWake::Stopped:
        return WaitResult::Closed;
      case platform::WriterWake::Timeout:
        return WaitResult::Timeout;
    }
  }
  return link.m_bDeviceGone ? WaitResult::Gone : WaitResult::Timeout;
}

WaitResult CComPort::WaitUntilPending(std::size_t atMost, milliseconds timeout) {
  Link& link = *m_link;
  if (!m_bOpen) return WaitResult::Closed;
  if (IsDeviceGone()) return WaitResult::Gone;
  std::unique_lock lock(link.m_txLock);
  auto low = [&] { return link.TxPendingLocked() <= atMost; };
  if (!low()) {
    link.m_pendingWanted = atMost;
    link.m_txChanged.wait_for(lock, timeout, [&] { return low() || link.m_bDeviceGone; });
    link.m_pendingWanted.reset();
  }
  if (low()) return WaitResult::Ready;
  return link.m_bDeviceGone ? WaitResult::Gone : WaitResult::Timeout;
}

WaitResult CComPort::DiscardInput(milliseconds timeout) {
  Link& link = *m_link;
  if (!m_bOpen) return WaitResult::Closed;
  if (link.m_bDeviceGone) {
    // Nothing more comes from a device that went, and a reader that was
    // left stuck in a purge must not be given another one.
    std::lock_guard lock(link.m_rxLock);
    link.m_rxQueue.clear();
    return WaitResult::Gone;
  }
  if (!m_pReaderThread) {
    // No reader: nothing can race with emptying the device here.
    const bool gone = link.m_hPort->PurgeInput() == DeviceError::Gone;
    std::lock_guard lock(link.m_rxLock);
    link.m_rxQueue.clear();
    return gone ? WaitResult::Gone : WaitResult::Ready;
  }
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(link.m_rxLock);
    ticket = ++link.m_discardWanted;
  }
  // Wakes a reader that backs off or is paused, and one inside its device wait.
  { std::lock_guard lock(link.m_ctlLock); }
  link.m_ctlChanged.notify_all();
  link.m_hPort->WakeReader();

  std::unique_lock lock(link.m_rxLock);
  auto answered = [&] { return link.m_discardDone.load() >= ticket; };
  bool served = link.m_rxArrived.wait_for(lock, timeout, answered);
  if (!served && link.m_discardTaken < ticket) {
    // Withdrawn under the lock the reader takes requests on under: it never
    // serves this one, so a purge cannot eat bytes of whatever the caller
    // starts next.
    link.m_discardDone = ticket;
    link.m_rxQueue.clear();
    return link.m_bDeviceGone ? WaitResult::Gone : WaitResult::Timeout;
  }
  if (!served) {
    // The reader has it and may be purging already; returning now would let
    // that purge hit bytes that arrive after the return.
    served = link.m_rxArrived.wait_for(lock, link.m_limits.discardServe, answered);
  }
  if (!served) {
    // The reader is still inside device calls that return at once on a
    // working device. A purge that may yet come must not hit a caller who
    // goes on receiving: the port is done with this device.
    link.m_rxQueue.clear();
    lock.unlock();
    link.DeviceWentAway();
    return WaitResult::Gone;
  }
  return link.m_bDeviceGone ? WaitResult::Gone : WaitResult::Ready;
}

std::optional<std::uint32_t> CComPort::TakeLineErrors() {
  if (!m_bOpen) return std::nullopt;
  return m_link->m_hPort->TakeLineErrors();
}

bool CComPort::IsDeviceGone() const {
  if (!m_bOpen) return false;
  return m_link->m_bDeviceGone || m_link->m_hPort->IsGone();
}

std::size_t CComPort::TxPending() const {
  std::lock_guard lock(m_link->m_txLock);
  return m_link->TxPendingLocked();
}

std::size_t CComPort::DiscardOutput() {
  std::lock_guard lock(m_link->m_txLock);
  const std::size_t dropped = m_link->m_txQueue.size();
  m_link->m_txQueue.clear();
  m_link->m_txBlocks.clear();
  return dropped;
}

std::uint64_t CComPort::BytesWritten() const {
  return m_link->m_bytesWritten;
}

std::uint64_t CComPort::BytesFailed() const {
  return m_link->m_bytesFailed;
}

bool CComPort::PauseInEffect() const {
  if (!m_pReaderThread && !m_pWriterThread) return false;
  std::lock_guard lock(m_link->m_ctlLock);
  return (!m_pReaderThread || m_link->m_bReaderParked) &&
         (!m_pWriterThread || m_link->m_bWriterParked);
}

// ---------------------------------------------------------------- shared by both loops

void CComPort::Link::DeviceWentAway() {
  m_bDeviceGone = true;
  // Taking each lock once orders the flag before any waiter's next look.
  { std::lock_guard lock(m_rxLock); }
  m_rxArrived.notify_all();
  { std::lock_guard lock(m_txLock); }
  m_txChanged.notify_all();
}

bool CComPort::Link::PassGate(Worker who) {
  const std::atomic<bool>& stop = who == Worker::Reader ? m_bStopReader : m_bStopWriter;
  bool& parked = who == Worker::Reader ? m_bReaderParked : m_bWriterParked;
  const bool reader = who == Worker::Reader;
  std::unique_lock lock(m_ctlLock);
  if (m_bPaused && !stop) {
    parked = true;
    while (m_bPaused && !stop) {
      if (reader && DiscardRequested()) {
        // A paused reader still answers a discard: the owner waits for it.
        lock.unlock();
        ServeDiscard();
        lock.lock();
        continue;
      }
      m_ctlChanged.wait_for(lock, std::chrono::seconds(1),
                            [&] { return !m_bPaused || stop || (reader && DiscardRequested()); });
    }
    parked = false;
  }
  return !stop;
}

}  // namespace fw::serial
