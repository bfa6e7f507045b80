#include "transfer/Transfer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/FileSystem.h"
#include "res/resource.h"
#include "serial/ComPort.h"
#include "transfer/BackupFile.h"
#include "transfer/TransmitterTypes.h"

namespace fw::transfer {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::PathFromUtf8;
using platform::Utf8FromPath;
using std::chrono::milliseconds;

namespace {

// How long a transfer may go without letting the window process events.
constexpr milliseconds kSlice{50};
// The port's write time-out for one byte, and what a writer or a drain may
// take beyond the bytes it still has.
constexpr milliseconds kWriteTimeout{serial::kLineTimeouts.writeMultiplier +
                                     serial::kLineTimeouts.writeConstant};
constexpr milliseconds kWriterGrace{2000};

// A name typed without an extension gets the type's, so that the open
// dialog's filter shows the file later.
std::string WithExtension(const std::string& chosen, TransmitterType type) {
  const fs::path path = PathFromUtf8(chosen);
  if (path.has_extension()) return chosen;
  return chosen + ".m" + std::string(ExtensionDigits(type));
}

// The save dialog until the user picks a name that is free or says that
// the file there may be replaced; nothing when the dialog is cancelled.
std::optional<std::string> ChooseTarget(TransferContext& ctx, platform::FileDialogRequest request,
                                        std::optional<TransmitterType> type) {
  for (;;) {
    std::optional<std::string> chosen = ctx.windows.SaveFileName(request);
    if (!chosen || chosen->empty()) return std::nullopt;
    if (type) *chosen = WithExtension(*chosen, *type);
    platform::FileFacts facts;
    const fs::path path = PathFromUtf8(*chosen);
    // Only a file can be replaced; anything else (or what cannot be looked
    // at) is left to the save, which says so.
    if (platform::Inspect(path, facts) != platform::FileError::None ||
        (facts.kind != platform::FileKind::Regular && facts.kind != platform::FileKind::Link)) {
      return chosen;
    }
    const std::string question = "\xE2\x80\x9E" + Utf8FromPath(path.filename()) +
                                 "\xE2\x80\x9C gibt es schon.\nSoll die Datei ersetzt werden?";
    if (ctx.window.MessageBox(question, "Speichern", platform::BoxKind::YesNo) ==
        platform::BoxResult::Yes) {
      return chosen;
    }
    request.initialName = *chosen;
  }
}

// Keeps the window alive for a while without letting input through.
void ResponsivePause(platform::Window& window, milliseconds total) {
  const auto end = Clock::now() + total;
  for (;;) {
    window.ProcessEvents();
    const auto now = Clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, end - now));
  }
}

class TransferScope {
 public:
  explicit TransferScope(platform::Window& w) : m_w(w) { m_w.BeginTransfer(); }
  ~TransferScope() { m_w.EndTransfer(); }
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

 private:
  platform::Window& m_w;
};

enum class BackupEnd {
  Complete,
  NoFirstByte,
  Stalled,
  Cancelled,
  DeviceGone,
  PortClosed,
  Surplus,
  LineErrors
};

// Takes n bytes from the port into the file, sleeping while none is
// waiting, until all came, the user cancels, the line goes quiet for too
// long, or the device goes away. Until the first byte the status line counts
// down the seconds left.
BackupEnd ReceiveBytes(TransferContext& ctx, serial::CComPort& port, BackupFile& file,
                       std::size_t n, std::size_t& received) {
  platform::Window& w = ctx.window;
  const auto firstDeadline = Clock::now() + ctx.limits.firstByte;
  auto deadline = firstDeadline;
  auto nextEvents = Clock::now() + kSlice;
  std::optional<std::chrono::seconds> shownLeft;
  auto showCountdown = [&] {
    const auto left = std::chrono::ceil<std::chrono::seconds>(firstDeadline - Clock::now());
    const auto secs = std::max(left, std::chrono::seconds(0));
    if (shownLeft == secs) return;
    shownLeft = secs;
    ctx.setStatus(status::WaitingForTransmitter(secs));
  };
  showCountdown();
  while (received < n) {
    std::uint8_t byte = 0;
    if (port.GetByte(&byte)) {
      file.Write(byte);
      if (++received == 1) ctx.setStatus(status::Plain("Übertragung vom Sender starten."));
      w.ProgressSetPos(IDC_PROGRESS, static_cast<int>(received));
      deadline = Clock::now() + ctx.limits.betweenBytes;
      if (Clock::now() >= nextEvents) {
        w.ProcessEvents();
        nextEvents = Clock::now() + kSlice;
      }
      continue;
    }
    // Nothing waiting: show what has come so far and sleep until the rest of
    // the image has come or the window's next turn, whichever is first. The
    // reader hands over bytes some fifty times a second; taking them once
    // per turn shows the same progress with less than half the wake-ups.
    w.ProgressSetPos(IDC_PROGRESS, static_cast<int>(received));
    for (;;) {
      if (Clock::now() >= nextEvents) {
        w.ProcessEvents();
        nextEvents = Clock::now() + kSlice;
      }
      if (w.CancelRequested()) return BackupEnd::Cancelled;
      if (received == 0) showCountdown();
      const auto now = Clock::now();
      if (now >= deadline) {
        // Only a quiet line is a stall: the window may have held this
        // thread up past the deadline while bytes kept coming.
        if (port.WaitForByte(milliseconds(0)) == serial::WaitResult::Ready) break;
        return received == 0 ? BackupEnd::NoFirstByte : BackupEnd::Stalled;
      }
      const auto slice = std::chrono::ceil<milliseconds>(
          std::max<Clock::duration>(std::min(nextEvents, deadline) - now, milliseconds(1)));
      const serial::WaitResult r = port.WaitForBytes(n - received, slice);
      if (r == serial::WaitResult::Gone) return BackupEnd::DeviceGone;
      if (r == serial::WaitResult::Closed) return BackupEnd::PortClosed;
      // Ready, or the slice is over: take whatever came meanwhile.
      if (r == serial::WaitResult::Ready ||
          port.WaitForByte(milliseconds(0)) == serial::WaitResult::Ready) {
        break;
      }
    }
  }
  return BackupEnd::Complete;
}

// After the last expected byte the line must stay quiet: a transmitter that
// goes on sends another size than the one selected, and the bytes so far are
// not its image. Counts what else comes until the line is quiet again.
BackupEnd ListenForSurplus(TransferContext& ctx, serial::CComPort& port, std::size_t& surplus) {
  platform::Window& w = ctx.window;
  auto quietUntil = Clock::now() + ctx.limits.quietPeriod;
  for (;;) {
    std::uint8_t byte = 0;
    while (port.GetByte(&byte)) {
      ++surplus;
      quietUntil = Clock::now() + ctx.limits.quietPeriod;
    }
    w.ProcessEvents();
    if (w.CancelRequested()) return BackupEnd::Cancelled;
    const auto now = Clock::now();
    if (now >= quietUntil) break;
    const auto slice =
        std::chrono::ceil<milliseconds>(std::min<Clock::duration>(kSlice, quietUntil - now));
    const serial::WaitResult r = port.WaitForByte(slice);
    // Without a device nothing more can be heard, so nothing is known.
    if (r == serial::WaitResult::Gone) return BackupEnd::DeviceGone;
  }
  return surplus > 0 ? BackupEnd::Surplus : BackupEnd::Complete;
}

}  // namespace

void RunBackup(TransferContext& ctx) {
  platform::Window& w = ctx.window;
  const auto typeAtStart = TypeFromIndex(w.ListGetCurSel(IDC_TYPE));

  platform::FileDialogRequest request;
  request.initialName = "Modellxx.m";
  if (typeAtStart) {
    request.initialName += ExtensionDigits(*typeAtStart);
    request.filters = SaveFilters(*typeAtStart);
  }
  request.filterIndex = 1;

  ctx.setStatus(status::Plain("Übertragung vom Sender starten."));

  const std::optional<std::string> chosen = ChooseTarget(ctx, request, typeAtStart);
  if (!chosen) {
    ctx.setStatus(status::Plain("Keine Datei ausgewählt."));
    return;
  }

  if (w.MessageBox("OK drücken, und am Sender Übertragung beginnen.", "Information",
                   platform::BoxKind::Question) != platform::BoxResult::Ok) {
    ctx.setStatus(status::Plain("Übertragung abgebrochen."));
    return;
  }

  std::unique_ptr<BackupFile> file = BackupFile::Create(PathFromUtf8(*chosen));
  if (!file) {
    ctx.setStatus(status::Plain("Keine Datei."));
    return;
  }

  serial::CComPort* const port = ctx.currentPort();

  // The selections may have changed while the save dialog was open.
  const auto type = TypeFromIndex(w.ListGetCurSel(IDC_TYPE));
  const auto scopeSel = ScopeFromIndex(w.ListGetCurSel(IDC_SCOPE));
  std::size_t n = 0;
  SaveScope scope = SaveScope::OneModel;
  if (type && (!OffersAllModels(*type) || scopeSel)) {
    scope = OffersAllModels(*type) ? *scopeSel : SaveScope::OneModel;
    n = BackupSize(*type, scope);
  }

  // From here on the window takes no input but Escape and the close box,
  // which cancel; the port object cannot change under the transfer.
  std::optional<TransferScope> busy(std::in_place, w);
  BackupEnd end = BackupEnd::Complete;
  std::size_t received = 0;
  std::size_t surplus = 0;
  std::uint32_t lineErrors = 0;
  auto pauseStart = Clock::now();
  if (n > 0 && port == nullptr) {
    end = BackupEnd::PortClosed;
  } else if (n > 0) {
    w.ProgressSetRange(IDC_PROGRESS, 0, static_cast<int>(n) - 1);
    // Only what the transmitter sends from now on belongs to this backup:
    // leftovers of an earlier stream, or noise from plugging the cable in,
    // would shift every byte of the image.
    port->DiscardInput(ctx.limits.discardWait);
    port->TakeLineErrors();
    end = ReceiveBytes(ctx, *port, *file, n, received);
    pauseStart = Clock::now();
    if (end == BackupEnd::Complete) end = ListenForSurplus(ctx, *port, surplus);
    // A byte the line garbled, or lost, still counts as a byte: only the
    // device's error counters tell.
    lineErrors = port->TakeLineErrors().value_or(0);
    if (end == BackupEnd::Complete && lineErrors != 0) end = BackupEnd::LineErrors;
  }

  if (end == BackupEnd::Complete && file->Commit()) {
    const auto rest = ctx.limits.finalPause - (Clock::now() - pauseStart);
    ResponsivePause(w, std::chrono::ceil<milliseconds>(std::max<Clock::duration>(rest, {})));
    w.ProgressSetPos(IDC_PROGRESS, 0);
    busy.reset();
    w.MessageBox("Daten gespeichert.", "Information", platform::BoxKind::Notice);
    ctx.setStatus(status::Plain("Daten gespeichert."));
    return;
  }

  // Whatever went wrong, the old file stays and no partial file is left.
  file.reset();
  w.ProgressSetPos(IDC_PROGRESS, 0);
  switch (end) {
    case BackupEnd::Complete:
      ctx.setStatus(status::WriteFailed());
      break;
    case BackupEnd::NoFirstByte:
      ctx.setStatus(status::NoFirstByte(
          n, std::chrono::duration_cast<std::chrono::seconds>(ctx.limits.firstByte)));
      break;
    case BackupEnd::Stalled:
      ctx.setStatus(status::Stalled(received, n, NearestFit(received, type, scope)));
      break;
    case BackupEnd::Cancelled:
      ctx.setStatus(status::Cancelled(status::Direction::Receive, received, n));
      break;
    case BackupEnd::DeviceGone:
      ctx.setStatus(status::Gone(status::Direction::Receive, received, n));
      break;
    case BackupEnd::PortClosed:
      ctx.setStatus(status::PortClosed(status::Direction::Receive, n));
      break;
    case BackupEnd::Surplus:
      ctx.setStatus(
          status::Surplus(n + surplus, *type, scope, NearestFit(n + surplus, type, scope)));
      break;
    case BackupEnd::LineErrors:
      ctx.setStatus(status::LineErrors(lineErrors, received));
      break;
  }
}

void RunRestore(TransferContext& ctx) {
  platform::Window& w = ctx.window;
  const auto type = TypeFromIndex(w.ListGetCurSel(IDC_TYPE));

  platform::FileDialogRequest request;
  if (type) request.filters = OpenFilters(*type);
  request.filterIndex = 1;
  request.mustExist = true;

  ctx.setStatus(status::Plain("Sender in Empfangsmode setzen."));

  const std::optional<std::string> chosen = ctx.windows.OpenFileName(request);
  if (!chosen || chosen->empty()) {
    ctx.setStatus(status::Plain("Bitte zuerst Datei auswählen."));
    return;
  }

  const fs::path path = PathFromUtf8(*chosen);
  std::error_code ec;
  // Only a plain file has a size to send; a pipe would block the window.
  std::ifstream in;
  if (fs::is_regular_file(path, ec)) in.open(path, std::ios::in | std::ios::binary);
  if (!in.is_open() || in.fail()) {
    ctx.setStatus(status::Plain("Keine Datei."));
    return;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff endPos = in.tellg();
  const std::uintmax_t fileSize = endPos > 0 ? static_cast<std::uintmax_t>(endPos) : 0;
  in.seekg(0, std::ios::beg);

  // The file is looked at before the user is asked to prepare the
  // transmitter: an empty file, or one of another size than a backup of this
  // type, would overwrite the transmitter's memory with something else.
  if (fileSize == 0) {
    ctx.setStatus(status::EmptyFile());
    return;
  }
  if (fileSize > ctx.limits.maxSendSize) {
    ctx.setStatus(status::FileTooLarge(fileSize, static_cast<std::size_t>(ctx.limits.maxSendSize)));
    return;
  }
  const auto size = static_cast<std::size_t>(fileSize);
  if (type) {
    const std::vector<std::size_t> expected = ExpectedSizes(*type);
    if (std::find(expected.begin(), expected.end(), size) == expected.end()) {
      const auto fit = NearestFit(size, type, SaveScope::OneModel);
      if (w.MessageBox(status::UnexpectedSizeQuestion(size, *type, fit), "Information",
                       platform::BoxKind::Warning) != platform::BoxResult::Ok) {
        ctx.setStatus(status::Plain("Übertragung abgebrochen."));
        return;
      }
    }
  }

  if (w.MessageBox("Sender in Empfangsmode setzen.", "Information", platform::BoxKind::Question) !=
      platform::BoxResult::Ok) {
    ctx.setStatus(status::Plain("Übertragung abgebrochen."));
    return;
  }

  serial::CComPort* const port = ctx.currentPort();
  if (port == nullptr || !port->IsOpen()) {
    ctx.setStatus(status::PortClosed(status::Direction::Send, size));
    return;
  }
  w.ProgressSetRange(IDC_PROGRESS, 0, static_cast<int>(size));
  const std::uint64_t writtenBase = port->BytesWritten();
  const std::uint64_t failedBase = port->BytesFailed();
  auto written = [&] { return static_cast<std::size_t>(port->BytesWritten() - writtenBase); };
  auto failed = [&] { return static_cast<std::size_t>(port->BytesFailed() - failedBase); };

  enum class End { Sent, ReadError, Cancelled, DeviceGone, PortClosed, WriteFailed, Stalled };
  End end = End::Sent;
  std::size_t queued = 0;
  {
    TransferScope busy(w);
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
    auto stopReason = [&]() -> std::optional<End> {
      if (w.CancelRequested()) return End::Cancelled;
      if (!port->IsOpen()) return End::PortClosed;
      if (port->IsDeviceGone()) return End::DeviceGone;
      // A byte the line did not take leaves a hole in the image: sending on
      // cannot mend it and costs one write time-out per remaining byte.
      if (failed() > 0) return End::WriteFailed;
      if (stuck()) return End::Stalled;
      return std::nullopt;
    };
    auto nextEvents = Clock::now();
    while (queued < size) {
      if (Clock::now() >= nextEvents) {
        w.ProcessEvents();
        nextEvents = Clock::now() + kSlice;
      }
      if (auto r = stopReason()) {
        end = *r;
        break;
      }
      // Keep only a few bytes ahead of the line, so the bar shows what has
      // gone out, handed over together: this thread sleeps while the line
      // is busy until the window's next turn, or sooner if the writer is
      // down to its last few, and then tops the queue up. So it wakes about
      // as often as the window needs it, the writer never runs dry, and
      // neither wakes for every byte.
      if (port->TxPending() > ctx.limits.refillAt) {
        const auto untilEvents = std::chrono::ceil<milliseconds>(nextEvents - Clock::now());
        port->WaitUntilPending(ctx.limits.refillAt,
                               std::clamp(untilEvents, milliseconds(0), kSlice));
      }
      for (std::size_t ahead = port->TxPending(); ahead < ctx.limits.sendAhead && queued < size;
           ++ahead) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof()) {
          end = End::ReadError;
          break;
        }
        port->PutByte(static_cast<std::uint8_t>(c));
        ++queued;
      }
      if (end != End::Sent) break;
      w.ProgressSetPos(IDC_PROGRESS, static_cast<int>(written()));
    }

    // Given up: what is still queued is not sent, and the count shown is
    // final once the byte being written has ended.
    if (end != End::Sent && port->IsOpen()) {
      port->DiscardOutput();
      const auto until = Clock::now() + kWriteTimeout;
      while (port->WaitUntilPending(0, kSlice) == serial::WaitResult::Timeout &&
             Clock::now() < until) {
        w.ProcessEvents();
      }
    }

    // Everything handed over must also have left the device.
    while (written() + failed() < queued && end == End::Sent) {
      w.ProcessEvents();
      if (auto r = stopReason()) {
        end = *r;
        break;
      }
      port->WaitUntilSent(kSlice);
      w.ProgressSetPos(IDC_PROGRESS, static_cast<int>(written()));
    }
    if (end == End::Sent) {
      // The device confirms that its output has left the line, or says why not.
      switch (port->WaitUntilSent(kWriterGrace)) {
        case serial::WaitResult::Ready:
          break;
        case serial::WaitResult::Gone:
          end = End::DeviceGone;
          break;
        case serial::WaitResult::Closed:
          end = End::PortClosed;
          break;
        case serial::WaitResult::Timeout:
          end = End::Stalled;
          break;
      }
    }
    if (end == End::Sent && failed() > 0) end = End::WriteFailed;
    w.ProgressSetPos(IDC_PROGRESS, static_cast<int>(written()));
    ResponsivePause(w, ctx.limits.finalPause);
  }

  w.ProgressSetPos(IDC_PROGRESS, 0);
  switch (end) {
    case End::Sent:
      ctx.setStatus(status::Plain("Übertragung beendet."));
      break;
    case End::ReadError:
      ctx.setStatus(status::ReadFailed(written(), size));
      break;
    case End::Cancelled:
      ctx.setStatus(status::Cancelled(status::Direction::Send, written(), size));
      break;
    case End::DeviceGone:
      ctx.setStatus(status::Gone(status::Direction::Send, written(), size));
      break;
    case End::PortClosed:
      ctx.setStatus(status::PortClosed(status::Direction::Send, size));
      break;
    case End::WriteFailed:
    case End::Stalled:
      ctx.setStatus(status::SendFailed(written(), size));
      break;
  }
  in.close();
}

}  // namespace fw::transfer
