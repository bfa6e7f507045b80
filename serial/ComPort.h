// CComPort: the program's one serial port object.
//
// Constructing it opens a device by port name and sets the line; its reader
// and writer threads move bytes between the device and two queues, which the
// user-interface thread meets through GetByte and PutByte. Destroying it stops
// both threads within fixed limits and releases the device.
//
// Everything the worker threads touch lives in CComPort::Link, which the
// threads share ownership of: a thread that overruns its stop limit is let go
// without anything it uses being released under it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/SerialDevice.h"

namespace fw::serial {

// How a bounded wait of the port ended.
enum class WaitResult {
  Ready,    // what was waited for is there
  Timeout,  // the time-out passed first
  Gone,     // the device went away or refused its work
  Closed,   // the port has no device
};

enum class Worker { Writer, Reader };

// What a write of n bytes may take before it counts as failed: 100 ms a
// byte, thirty times its 3 ms on the line at the slowest speed, and 10 ms
// more. A byte alone gets 110 ms.
inline constexpr std::chrono::milliseconds kWritePerByte{100};
inline constexpr std::chrono::milliseconds kWriteSlack{10};
constexpr std::chrono::milliseconds WriteTimeout(std::size_t n) {
  return kWritePerByte * static_cast<std::chrono::milliseconds::rep>(n) + kWriteSlack;
}

// Starts one worker thread running body; nothing when the thread cannot be
// created. The default uses std::thread; tests substitute failures.
using ThreadStarter = std::function<std::optional<std::thread>(Worker, std::function<void()>)>;

// Bounds of the workers' waits and of the destructor's waits for them.
struct ComPortLimits {
  // Time-out of one read: on a quiet line the reader wakes once in it, and
  // not once per byte's worth of waiting.
  std::chrono::milliseconds readerCycle{5000};
  std::chrono::milliseconds writerWait{10000};             // longest wait for data or for one write
  std::chrono::milliseconds writePerByte = kWritePerByte;  // what a write may take a byte
  std::chrono::milliseconds readerStop{1000};              // destructor's wait for the reader
  std::chrono::milliseconds writerStop{11000};             // then for the writer
  std::chrono::milliseconds faultBackOff{500};  // reader's idle wait once its device failed
  std::chrono::milliseconds readerPause{20};    // after a read that brought bytes, or ended early
  // DiscardInput's further wait for a discard the reader took on before the
  // time-out passed; what is left of it are device calls that return at once.
  std::chrono::milliseconds discardServe{1000};
};

// An auto-reset event: Set leaves it signalled until one wait takes the
// signal; Pulse wakes whoever waits now and leaves nothing behind.
class CAutoResetEvent {
 public:
  void Set();
  void Pulse();
  // Waits until signalled, pulsed or stop() holds, at most timeout; the signal
  // is consumed (reset) however the wait ended. True if signalled or pulsed.
  bool Wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop);

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_bSignalled = false;
  std::uint64_t m_pulses = 0;
};

// Told why a port object's device did not open, with all the opener found
// out (holders, access group, the setting that points elsewhere); whoever
// shows the user the failure words it from this (OpenFailureText).
using OpenFailureSink = std::function<void(const platform::OpenResult&)>;

class CComPort {
 public:
  // A device that does not open, or that refuses the line settings (it is
  // then released unused), is reported to `onFailure` once,
  // during the construction, and to nobody else: the port object shows nothing. The sink
  // has no default so that no caller loses the reason by leaving it out; an
  // empty one is for callers that only look at IsOpen and OpenError.
  CComPort(std::string_view name, std::uint32_t baud, std::uint8_t stopBits,
           platform::SerialDeviceOpener& devices, const OpenFailureSink& onFailure);
  virtual ~CComPort();
  CComPort(const CComPort&) = delete;
  CComPort& operator=(const CComPort&) = delete;

  // true: creates the threads (writer, then reader) on the first call and
  // resumes them after a pause; false: pauses them. Result as the state table.
  bool SetThreadsRunning(bool run);

  // Takes the oldest received byte; false at once when there is none.
  bool GetByte(std::uint8_t* byte);
  // Queues one byte for the writer; true at once, always.
  bool PutByte(std::uint8_t byte);
  // Queues bytes that the writer, once the bytes before them are written,
  // hands the device in one write: the device's own buffer, not the
  // writer's pacing, then sets their pace on the line, which is what a
  // measurement of the line's rate needs. True at once, always.
  bool PutBlock(std::span<const std::uint8_t> bytes);

  // Until the receive queue holds a byte (at once if it does), the device is
  // gone, or the time-out; Closed at once without a device.
  WaitResult WaitForByte(std::chrono::milliseconds timeout);
  // The same for `count` bytes: Ready once the queue holds that many, or
  // once the device is gone with fewer still queued; Timeout may leave fewer
  // queued. The reader wakes the waiter when the count is reached, not for
  // each byte before it.
  WaitResult WaitForBytes(std::size_t count, std::chrono::milliseconds timeout);
  // Throws away every byte received so far, in the queue and in the device,
  // so that only bytes arriving afterwards are taken. The reader does it
  // between two of its reads, so no byte read before can slip in after it.
  // Ready once done; Gone once the device went; Closed without a device.
  // Timeout: the reader did not take the request on in time, and it is
  // withdrawn: the reader never acts on it later, so no byte that arrives
  // after the return is discarded. The queue is emptied all the same; bytes
  // already waiting in the device may still come.
  // A request the reader has taken on when the time-out passes cannot be
  // called back (its purge may be under way): it is waited for, at most
  // limits.discardServe longer, and answers Ready. A reader that does not
  // finish it by then is stuck in its device: the port counts the device as
  // gone from then on and answers Gone, now and to every later call.
  WaitResult DiscardInput(std::chrono::milliseconds timeout);
  // Kinds of line error (platform::kLineError* bits) since the last call;
  // nothing where the device cannot tell or the port is closed.
  std::optional<std::uint32_t> TakeLineErrors();
  // Until every queued byte has been written and the device has sent its
  // output, the device is gone, or the time-out; Closed at once without a device.
  WaitResult WaitUntilSent(std::chrono::milliseconds timeout);
  // Until no more than `atMost` bytes are pending (TxPending), the device is
  // gone, or the time-out; Closed at once without a device. Unlike
  // WaitUntilSent it does not wait for the device to send: a sender that
  // keeps a few bytes ahead refills while the writer still has some, so the
  // writer never runs dry and sleeps only for the line.
  WaitResult WaitUntilPending(std::size_t atMost, std::chrono::milliseconds timeout);

  bool IsOpen() const { return m_bOpen; }
  // The device went away or refused a read or a drain; stays set.
  bool IsDeviceGone() const;
  platform::DeviceError OpenError() const { return m_openError; }
  const std::string& DevicePath() const { return m_devicePath; }
  std::optional<std::uint32_t> ActualBaud() const { return m_actualBaud; }

  // Bytes handed to PutByte and not yet finished: queued or being written.
  std::size_t TxPending() const;
  // Drops the bytes still queued for the writer, so that a sender who gives
  // up stops the flow at once; a byte being written is finished. Returns how
  // many were dropped. What the device already accepted still goes out.
  std::size_t DiscardOutput();
  // Bytes the device accepted, and bytes whose write failed or sent nothing.
  std::uint64_t BytesWritten() const;
  std::uint64_t BytesFailed() const;

  // True while every worker thread that exists waits in its pause.
  bool PauseInEffect() const;

  // For tests: replace thread creation and the limits. Takes effect only
  // before the first SetThreadsRunning(true).
  void SetTestHooks(ThreadStarter startThread, const ComPortLimits& limits);

 private:
  class Link;

  bool CreateThreads();
  void StopThreads();

  std::shared_ptr<Link> m_link;

  // User-interface thread only.
  std::optional<std::thread> m_pWriterThread;
  std::optional<std::thread> m_pReaderThread;
  bool m_bThreadsCreated = false;
  bool m_bSuspended = false;
  bool m_bOpen = false;
  platform::DeviceError m_openError = platform::DeviceError::None;
  std::string m_devicePath;
  std::optional<std::uint32_t> m_actualBaud;
  ThreadStarter m_startThread;
};

// The state shared by the port object and its two worker threads.
class CComPort::Link {
 public:
  explicit Link(const ComPortLimits& limits) : m_limits(limits) {}

  void ReaderLoop();
  void WriterLoop();
  // Marks the device gone for good and wakes every waiter; any thread, with
  // none of the link's locks held.
  void DeviceWentAway();

  // --- set once, before any worker starts ---
  ComPortLimits m_limits;

  // --- receive path ---
  mutable std::mutex m_rxLock;
  std::deque<std::uint8_t> m_rxQueue;
  // With m_rxLock: the queue has grown to m_rxWanted bytes, the device
  // went, a discard ended.
  std::condition_variable m_rxArrived;
  std::size_t m_rxWanted = 1;  // with m_rxLock: what a waiter waits for
  // DiscardInput requests, numbered; both written under m_rxLock, read
  // without it by the reader's waits.
  std::atomic<std::uint64_t> m_discardWanted{0};
  std::atomic<std::uint64_t> m_discardDone{0};  // the last one served or withdrawn
  std::uint64_t m_discardTaken = 0;             // with m_rxLock: the last one the reader took on

  // --- transmit path ---
  mutable std::mutex m_txLock;
  std::deque<std::uint8_t> m_txQueue;
  // Each PutBlock still queued, oldest first: where its bytes start,
  // counted as m_txQueued counts, and how many. A block is one device write;
  // every other byte is a write of its own.
  struct TxBlock {
    std::uint64_t start = 0;
    std::size_t size = 0;
  };
  std::deque<TxBlock> m_txBlocks;
  std::uint64_t m_txQueued = 0;  // bytes ever put in m_txQueue
  std::size_t m_txWriting = 0;   // bytes taken from m_txQueue that are being written
  // WaitUntilPending waits for the queue to shrink to this; none: no waiter.
  std::optional<std::size_t> m_pendingWanted;
  // With m_txLock: bytes queued or being written.
  std::size_t TxPendingLocked() const { return m_txQueue.size() + m_txWriting; }
  std::uint64_t m_drainWanted = 0;  // WaitUntilSent requests, numbered
  std::uint64_t m_drainDone = 0;    // the last request the writer answered
  std::chrono::steady_clock::time_point m_drainDeadline{};
  platform::WriterWake m_drainResult = platform::WriterWake::Done;
  // With m_txLock: a drain ended, the queue shrank to what a waiter
  // waits for, or the device went.
  std::condition_variable m_txChanged;
  CAutoResetEvent m_txEvent;

  // --- stop, pause and thread ends ---
  std::atomic<bool> m_bStopReader{false};
  std::atomic<bool> m_bStopWriter{false};
  mutable std::mutex m_ctlLock;
  std::condition_variable m_ctlChanged;
  std::atomic<bool> m_bPaused{false};  // written under m_ctlLock; the writer's wait reads it
  bool m_bReaderParked = false;
  bool m_bWriterParked = false;
  bool m_bReaderEnded = false;
  bool m_bWriterEnded = false;

  // --- outcome, for the owner ---
  std::atomic<bool> m_bDeviceGone{false};
  std::atomic<std::uint64_t> m_bytesWritten{0};
  std::atomic<std::uint64_t> m_bytesFailed{0};

  // --- reader thread only, while it runs ---
  bool m_bReaderFailed = false;  // the device refused or went: no more device calls
  // What one read takes at most: at line speed a pause gathers a few bytes,
  // the end of a backup's stream never more than this.
  std::array<std::uint8_t, 64> m_readBuffer{};

  std::unique_ptr<platform::SerialDevice> m_hPort;

 private:
  void Append(const std::uint8_t* bytes, std::size_t n);
  void ReaderFailed();
  // Serves a pending DiscardInput request; reader thread only.
  void ServeDiscard();
  bool DiscardRequested() const;

  // Writer: true when the device accepted all n bytes.
  bool WriteBytes(const std::uint8_t* data, std::size_t n);
  void ServeDrain();

  // Parks while paused; false when the loop is to end.
  bool PassGate(Worker who);
  // Waits out d unless the reader is told to stop or to discard its input.
  void ReaderBackOff(std::chrono::milliseconds d);
};

}  // namespace fw::serial
