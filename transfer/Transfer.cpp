#include "transfer/Transfer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/FileSystem.h"
#include "serial/ComPort.h"
#include "transfer/BackupFile.h"
#include "transfer/History.h"
#include "transfer/Receive.h"
#include "transfer/TransmitterTypes.h"

namespace fw::transfer {

namespace fs = std::filesystem;
using platform::PathFromUtf8;
using platform::Utf8FromPath;
using std::chrono::milliseconds;
using namespace detail;

namespace {

// The port's write time-out for one byte, and what a writer or a drain may
// take beyond the bytes it still has.
constexpr milliseconds kWriteTimeout = serial::WriteTimeout(1);
constexpr milliseconds kWriterGrace{2000};

// The copies a transfer keeps for the user. One that cannot be kept is
// only noted in the final text's long form: the transfer itself stands.
class CopyKeeper {
 public:
  explicit CopyKeeper(History* history) : m_history(history) {}

  void Keep(std::span<const std::uint8_t> bytes, TransmitterType type, CopyKind kind,
            TransferResult& result) {
    if (m_history != nullptr) Note(m_history->Keep(bytes, type, kind), result);
  }
  // A file that is not there (a backup into a new name) has nothing to keep.
  void KeepFile(const fs::path& path, TransmitterType type, CopyKind kind, TransferResult& result) {
    if (m_history == nullptr) return;
    fs::path file;
    platform::FileFacts facts;
    if (platform::ResolveLinks(path, file) == platform::FileError::None &&
        platform::Inspect(file, facts) == platform::FileError::None &&
        facts.kind == platform::FileKind::Missing) {
      return;
    }
    Note(m_history->KeepFile(file.empty() ? path : file, type, kind), result);
  }
  StatusText Final(const StatusText& done) const {
    if (!m_failed) return done;
    return status::WithoutCopy(done, Utf8FromPath(m_history->Folder()), *m_failed);
  }

 private:
  void Note(const KeepResult& kept, TransferResult& result) {
    if (kept.Kept()) {
      result.kept.push_back(kept.name);
    } else if (!m_failed) {
      m_failed = kept.error;
    }
  }

  History* m_history;
  std::optional<platform::FileError> m_failed;
};

StatusText LineStatus(const BackupRequest& req, const TransferResult& r) {
  const std::size_t n = r.expected;
  switch (r.outcome) {
    case Outcome::Done:
      return status::Plain(text::kSaved);
    case Outcome::Declined:
      return status::Plain(text::kAborted);
    case Outcome::NoFile:
      return status::Plain(text::kNoFile);
    case Outcome::NoFirstByte:
      return status::NoFirstByte(
          n, std::chrono::duration_cast<std::chrono::seconds>(req.limits.firstByte));
    case Outcome::Stalled:
      return status::Stalled(r.done, n, NearestFit(r.done, req.type, req.scope));
    case Outcome::Cancelled:
      return status::Cancelled(status::Direction::Receive, r.done, n);
    case Outcome::DeviceGone:
      return status::Gone(status::Direction::Receive, r.done, n);
    case Outcome::PortClosed:
      return status::PortClosed(status::Direction::Receive, n);
    case Outcome::Surplus:
      return status::Surplus(n + r.surplus, req.type, req.scope,
                             NearestFit(n + r.surplus, req.type, req.scope));
    case Outcome::LineErrors:
      return status::LineErrors(r.lineErrors, r.done);
    default:
      return status::WriteFailed();
  }
}

StatusText BackupStatus(const BackupRequest& req, const TransferResult& r) {
  StatusText s = LineStatus(req, r);
  // What came over the line, or did not, may be the adapter's doing.
  switch (r.outcome) {
    case Outcome::NoFirstByte:
    case Outcome::Stalled:
    case Outcome::Surplus:
    case Outcome::LineErrors:
      return WithAdapterFault(std::move(s), req.adapter, req.type);
    default:
      return s;
  }
}

}  // namespace

TransferResult RunBackup(const BackupRequest& req, FrontEnd& fe) {
  TransferResult result;
  result.file = req.target;
  result.expected = BackupSize(req.type, req.scope);
  CopyKeeper copies(req.history);
  serial::CComPort* port = nullptr;
  auto finish = [&](Outcome outcome) {
    result.outcome = outcome;
    result.status = BackupStatus(req, result);
    if (outcome == Outcome::Done) result.status = copies.Final(result.status);
    result.status = Recorded(req.record, RecordKind::Backup, req.type, port, result);
    fe.ShowStatus(result.status);
    return result;
  };

  if (!AdapterAccepted(req.adapter, req.adapterAccepted, req.type, fe) ||
      !fe.Ask(Question::StartTransmitter, text::kConfirmBackup)) {
    return finish(Outcome::Declined);
  }

  std::unique_ptr<BackupFile> file = BackupFile::Create(PathFromUtf8(req.target));
  if (!file) return finish(Outcome::NoFile);

  port = req.port ? req.port() : nullptr;

  // From here on the front end takes no input but a cancel; the port object
  // cannot change under the transfer.
  std::optional<TransferScope> busy(std::in_place, fe);
  const Reception rx = ReceiveImage(req.limits, fe, port, result.expected,
                                    [&file](std::uint8_t byte) { file->Write(byte); });
  rx.Into(result);
  Outcome end = rx.end;

  // What the file held goes into the history before the image replaces it.
  if (end == Outcome::Done) copies.KeepFile(file->File(), req.type, CopyKind::Replaced, result);
  if (end == Outcome::Done && !file->Commit()) {
    end = Outcome::WriteFailed;
    // The image is whole in memory, and the transmitter's time is worth
    // more than a place on the disk: the user may name another one.
    busy.reset();
    fe.Progress(0);
    const std::vector<std::uint8_t> image(file->Bytes().begin(), file->Bytes().end());
    auto why = [](const BackupFile& failed) {
      StatusText s = status::WriteFailed();
      s.detail +=
          " " + status::TargetRefused(Utf8FromPath(failed.File().filename()), failed.CommitError())
                    .detail;
      return s;
    };
    StatusText reason = why(*file);
    while (std::optional<std::string> other = fe.AnotherTarget(reason)) {
      std::unique_ptr<BackupFile> again = BackupFile::Create(PathFromUtf8(*other));
      if (!again) continue;
      for (const std::uint8_t byte : image) again->Write(byte);
      copies.KeepFile(again->File(), req.type, CopyKind::Replaced, result);
      if (again->Commit()) {
        file = std::move(again);
        result.file = *other;
        end = Outcome::Done;
        break;
      }
      reason = why(*again);
    }
  }
  if (end == Outcome::Done) copies.Keep(file->Bytes(), req.type, CopyKind::Received, result);
  if (end == Outcome::Done) {
    result.sha256 = Sha256Hex(file->Bytes());
    FinishPause(fe, req.limits, rx.pauseStart);
    fe.Progress(0);
    busy.reset();
    fe.Tell(text::kSaved);
    return finish(end);
  }

  // Whatever went wrong, the old file stays and no partial file is left.
  file.reset();
  fe.Progress(0);
  return finish(end);
}

namespace {

StatusText RestoreStatus(const TransferResult& r) {
  switch (r.outcome) {
    case Outcome::Done:
      return status::Plain(text::kSent);
    case Outcome::Declined:
      return status::Plain(text::kAborted);
    case Outcome::NoFile:
      return status::Plain(text::kNoFile);
    case Outcome::EmptyFile:
      return status::EmptyFile();
    case Outcome::ReadFailed:
      return status::ReadFailed(r.done, r.expected);
    case Outcome::Cancelled:
      return status::Cancelled(status::Direction::Send, r.done, r.expected);
    case Outcome::DeviceGone:
      return status::Gone(status::Direction::Send, r.done, r.expected);
    case Outcome::PortClosed:
      return status::PortClosed(status::Direction::Send, r.expected);
    default:
      return status::SendFailed(r.done, r.expected);
  }
}

}  // namespace

TransferResult RunRestore(const RestoreRequest& req, FrontEnd& fe) {
  TransferResult result;
  result.file = req.source;
  CopyKeeper copies(req.history);
  serial::CComPort* port = nullptr;
  // What was read of the file, to which the rest is added for its hash.
  std::ifstream in;
  std::vector<std::uint8_t> read;
  auto record = [&] {
    if (req.record.log == nullptr || result.outcome == Outcome::Declined || !in.is_open()) return;
    for (int c; read.size() <= req.limits.maxSendSize &&
                (c = in.get()) != std::char_traits<char>::eof();) {
      read.push_back(static_cast<std::uint8_t>(c));
    }
    if (read.size() <= req.limits.maxSendSize) result.sha256 = Sha256Hex(read);
    result.status = Recorded(req.record, RecordKind::Restore, req.type, port, result);
  };
  auto finish = [&](Outcome outcome) {
    result.outcome = outcome;
    result.status = RestoreStatus(result);
    if (outcome == Outcome::Done) result.status = copies.Final(result.status);
    record();
    fe.ShowStatus(result.status);
    return result;
  };

  const fs::path path = PathFromUtf8(req.source);
  std::error_code ec;
  // Only a plain file has a size to send; a pipe would block the front end.
  if (fs::is_regular_file(path, ec)) in.open(path, std::ios::in | std::ios::binary);
  if (!in.is_open() || in.fail()) return finish(Outcome::NoFile);
  in.seekg(0, std::ios::end);
  const std::streamoff endPos = in.tellg();
  const std::uintmax_t fileSize = endPos > 0 ? static_cast<std::uintmax_t>(endPos) : 0;
  in.seekg(0, std::ios::beg);

  // The file is looked at before the user is asked to prepare the
  // transmitter: an empty file, or one of another size than a backup of this
  // type, would overwrite the transmitter's memory with something else.
  if (fileSize == 0) return finish(Outcome::EmptyFile);
  if (fileSize > req.limits.maxSendSize) {
    result.outcome = Outcome::FileTooLarge;
    result.status =
        status::FileTooLarge(fileSize, static_cast<std::size_t>(req.limits.maxSendSize));
    record();
    fe.ShowStatus(result.status);
    return result;
  }
  const auto size = static_cast<std::size_t>(fileSize);
  result.expected = size;
  const std::vector<std::size_t> expected = ExpectedSizes(req.type);
  if (!req.force && std::find(expected.begin(), expected.end(), size) == expected.end()) {
    const auto fit = NearestFit(size, req.type, SaveScope::OneModel);
    if (!fe.Ask(Question::UnexpectedSize, status::UnexpectedSizeQuestion(size, req.type, fit))) {
      return finish(Outcome::Declined);
    }
  }

  if (!AdapterAccepted(req.adapter, req.adapterAccepted, req.type, fe) ||
      !fe.Ask(Question::ReceivingMode, text::kReceivingMode)) {
    return finish(Outcome::Declined);
  }

  port = req.port ? req.port() : nullptr;
  if (port == nullptr || !port->IsOpen()) return finish(Outcome::PortClosed);
  // Kept before the first byte goes: whatever becomes of the restore, what
  // the transmitter was sent can be had again.
  copies.KeepFile(path, req.type, CopyKind::Sent, result);
  result.baud = port->ActualBaud();
  fe.ProgressRange(size);
  const std::uint64_t writtenBase = port->BytesWritten();
  const std::uint64_t failedBase = port->BytesFailed();
  auto written = [&] { return static_cast<std::size_t>(port->BytesWritten() - writtenBase); };
  auto failed = [&] { return static_cast<std::size_t>(port->BytesFailed() - failedBase); };

  Outcome end = Outcome::Done;
  std::size_t queued = 0;
  const auto start = Clock::now();
  {
    TransferScope busy(fe);
    // A byte takes at most one write time-out on the line; a writer that
    // moves nothing for longer than that (it could not be started, or the
    // device hangs) ends the restore instead of leaving it waiting for Escape.
    auto lastMoved = written() + failed();
    auto lastProgress = Clock::now();
    auto stuck = [&] {
      const std::size_t moved = written() + failed();
      if (moved != lastMoved) {
        lastMoved = moved;
        lastProgress = Clock::now();
        return false;
      }
      const std::size_t pending = queued - moved;
      return pending > 0 &&
             Clock::now() - lastProgress >
                 kWriteTimeout * static_cast<milliseconds::rep>(pending) + kWriterGrace;
    };
    auto stopReason = [&]() -> std::optional<Outcome> {
      if (fe.CancelRequested()) return Outcome::Cancelled;
      if (!port->IsOpen()) return Outcome::PortClosed;
      if (port->IsDeviceGone()) return Outcome::DeviceGone;
      // A byte the line did not take leaves a hole in the image: sending on
      // cannot mend it and costs one write time-out per remaining byte.
      if (failed() > 0) return Outcome::SendFailed;
      if (stuck()) return Outcome::Stalled;
      return std::nullopt;
    };
    auto nextEvents = Clock::now();
    while (queued < size) {
      if (Clock::now() >= nextEvents) {
        fe.PumpEvents();
        nextEvents = Clock::now() + kSlice;
      }
      if (auto r = stopReason()) {
        end = *r;
        break;
      }
      // Keep only a few bytes ahead of the line, so the bar shows what has
      // gone out, handed over together: this thread sleeps while the line
      // is busy until the front end's next turn, or sooner if the writer is
      // down to its last few, and then tops the queue up. So it wakes about
      // as often as the front end needs it, the writer never runs dry, and
      // neither wakes for every byte.
      if (port->TxPending() > req.limits.refillAt) {
        const auto untilEvents = std::chrono::ceil<milliseconds>(nextEvents - Clock::now());
        port->WaitUntilPending(req.limits.refillAt,
                               std::clamp(untilEvents, milliseconds(0), kSlice));
      }
      for (std::size_t ahead = port->TxPending(); ahead < req.limits.sendAhead && queued < size;
           ++ahead) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof()) {
          end = Outcome::ReadFailed;
          break;
        }
        port->PutByte(static_cast<std::uint8_t>(c));
        if (req.record.log != nullptr) read.push_back(static_cast<std::uint8_t>(c));
        ++queued;
      }
      if (end != Outcome::Done) break;
      fe.Progress(written());
    }

    // Given up: what is still queued is not sent, and the count shown is
    // final once the byte being written has ended.
    if (end != Outcome::Done && port->IsOpen()) {
      port->DiscardOutput();
      const auto until = Clock::now() + kWriteTimeout;
      while (port->WaitUntilPending(0, kSlice) == serial::WaitResult::Timeout &&
             Clock::now() < until) {
        fe.PumpEvents();
      }
    }

    // Everything handed over must also have left the device.
    while (written() + failed() < queued && end == Outcome::Done) {
      fe.PumpEvents();
      if (auto r = stopReason()) {
        end = *r;
        break;
      }
      port->WaitUntilSent(kSlice);
      fe.Progress(written());
    }
    if (end == Outcome::Done) {
      // The device confirms that its output has left the line, or says why not.
      switch (port->WaitUntilSent(kWriterGrace)) {
        case serial::WaitResult::Ready:
          break;
        case serial::WaitResult::Gone:
          end = Outcome::DeviceGone;
          break;
        case serial::WaitResult::Closed:
          end = Outcome::PortClosed;
          break;
        case serial::WaitResult::Timeout:
          end = Outcome::Stalled;
          break;
      }
    }
    if (end == Outcome::Done && failed() > 0) end = Outcome::SendFailed;
    result.done = written();
    result.duration = Since(start);
    fe.Progress(result.done);
    ResponsivePause(fe, req.limits.finalPause);
  }

  fe.Progress(0);
  // A writer that stalled sent less than the file, as a failed write does.
  if (end == Outcome::Stalled) end = Outcome::SendFailed;
  // The transmitter took part of the file over what it held: the user must
  // hear that, not only read it in the status line.
  if (end != Outcome::Done && result.done > 0) fe.Tell(status::PartlyWritten(result.done, size));
  return finish(end);
}

}  // namespace fw::transfer
