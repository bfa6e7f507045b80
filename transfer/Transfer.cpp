#include "transfer/Transfer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "res/resource.h"
#include "serial/ComPort.h"
#include "transfer/BackupFile.h"
#include "transfer/TransmitterTypes.h"

namespace fw::transfer {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The classic file dialogs hold 260 characters with the terminator.
constexpr std::size_t kMaxPathChars = 259;
// How long a transfer may go without letting the window process events.
constexpr milliseconds kSlice{50};

fs::path PathFromUtf8(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

std::string Count(std::size_t k, std::size_t n) {
  return std::to_string(k) + " von " + std::to_string(n) + " Bytes";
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

// When a backup that came up short has exactly the size of another type or
// scope, the wrong type was most likely selected: say which one fits.
std::string SizeHint(std::size_t received, TransmitterType selected, SaveScope scope) {
  if (received == 0) return {};
  for (int i = 0; i < kTypeCount; ++i) {
    const auto t = static_cast<TransmitterType>(i);
    for (int s = 0; s < (OffersAllModels(t) ? 2 : 1); ++s) {
      const auto sc = static_cast<SaveScope>(s);
      if (BackupSize(t, sc) != received) continue;
      if (t == selected && sc == scope) continue;
      std::string hint = " \xE2\x80\x93 passt zu " + std::string(TypeText(t));
      if (OffersAllModels(t)) hint += ", " + std::string(ScopeText(sc));
      return hint;
    }
  }
  return {};
}

enum class BackupEnd { Complete, NoFirstByte, Stalled, Cancelled, DeviceGone, PortClosed };

// Takes n bytes from the port into the file, sleeping while none is
// waiting, until all came, the user cancels, the line goes quiet for too
// long, or the device goes away.
BackupEnd ReceiveBytes(TransferContext& ctx, serial::CComPort& port, BackupFile& file,
                       std::size_t n, std::size_t& received, bool& writeOk) {
  platform::Window& w = ctx.window;
  auto deadline = Clock::now() + ctx.limits.firstByte;
  auto nextEvents = Clock::now() + kSlice;
  while (received < n) {
    std::uint8_t byte = 0;
    if (port.GetByte(&byte)) {
      writeOk = file.Write(byte) && writeOk;
      ++received;
      w.ProgressSetPos(IDC_PROGRESS, static_cast<int>(received));
      deadline = Clock::now() + ctx.limits.betweenBytes;
      if (Clock::now() >= nextEvents) {
        w.ProcessEvents();
        nextEvents = Clock::now() + kSlice;
      }
      continue;
    }
    // Nothing waiting: show what has come so far and sleep until the next
    // byte instead of asking again at once.
    w.ProgressSetPos(IDC_PROGRESS, static_cast<int>(received));
    for (;;) {
      w.ProcessEvents();
      nextEvents = Clock::now() + kSlice;
      if (w.CancelRequested()) return BackupEnd::Cancelled;
      const auto now = Clock::now();
      if (now >= deadline) {
        // Only a quiet line is a stall: the window may have held this
        // thread up past the deadline while bytes kept coming.
        if (port.WaitForByte(milliseconds(0)) == serial::WaitResult::Ready) break;
        return received == 0 ? BackupEnd::NoFirstByte : BackupEnd::Stalled;
      }
      const auto slice =
          std::chrono::ceil<milliseconds>(std::min<Clock::duration>(kSlice, deadline - now));
      const serial::WaitResult r = port.WaitForByte(slice);
      if (r == serial::WaitResult::Ready) break;
      if (r == serial::WaitResult::Gone) return BackupEnd::DeviceGone;
      if (r == serial::WaitResult::Closed) return BackupEnd::PortClosed;
    }
  }
  return BackupEnd::Complete;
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

  ctx.setStatus("Übertragung vom Sender starten.");

  const std::optional<std::string> chosen = ctx.windows.SaveFileName(request);
  if (!chosen || chosen->empty() || chosen->size() > kMaxPathChars) {
    ctx.setStatus("Keine Datei ausgewählt.");
    return;
  }

  if (w.MessageBox("OK drücken, und am Sender Übertragung beginnen.", "Information",
                   platform::BoxKind::Question) != platform::BoxResult::Ok) {
    ctx.setStatus("Übertragung abgebrochen.");
    return;
  }

  std::unique_ptr<BackupFile> file = BackupFile::Create(PathFromUtf8(*chosen));
  if (!file) {
    ctx.setStatus("Keine Datei.");
    return;
  }

  serial::CComPort* const port = ctx.currentPort();

  // The selections may have changed while the save dialog was open.
  const auto type = TypeFromIndex(w.ListGetCurSel(IDC_TYPE));
  const auto scopeSel = ScopeFromIndex(w.ListGetCurSel(IDC_SCOPE));
  std::size_t n = 0;
  SaveScope scope = SaveScope::OneModel;
  if (type && (!OffersAllModels(*type) || scopeSel)) {
    scope = scopeSel.value_or(SaveScope::OneModel);
    n = BackupSize(*type, scope);
  }

  // From here on the window takes no input but Escape and the close box,
  // which cancel; the port object cannot change under the transfer.
  std::optional<TransferScope> busy(std::in_place, w);
  BackupEnd end = BackupEnd::Complete;
  std::size_t received = 0;
  bool writeOk = true;
  if (n > 0 && port == nullptr) {
    end = BackupEnd::PortClosed;
  } else if (n > 0) {
    w.ProgressSetRange(IDC_PROGRESS, 0, static_cast<int>(n) - 1);
    end = ReceiveBytes(ctx, *port, *file, n, received, writeOk);
  }

  if (end == BackupEnd::Complete && writeOk && file->Commit()) {
    ResponsivePause(w, ctx.limits.finalPause);
    w.ProgressSetPos(IDC_PROGRESS, 0);
    busy.reset();
    w.MessageBox("Daten gespeichert.", "Information", platform::BoxKind::Notice);
    ctx.setStatus("Daten gespeichert.");
    return;
  }

  // Whatever went wrong, the old file stays and no partial file is left.
  file.reset();
  w.ProgressSetPos(IDC_PROGRESS, 0);
  const std::string count = Count(received, n);
  const std::string hint = type ? SizeHint(received, *type, scope) : std::string();
  switch (end) {
    case BackupEnd::Complete:
      ctx.setStatus("Schreibfehler: Datei nicht gespeichert.");
      break;
    case BackupEnd::NoFirstByte:
      ctx.setStatus("Keine Daten vom Sender: " + count + ".");
      break;
    case BackupEnd::Stalled:
      ctx.setStatus("Sender sendet nicht mehr: " + count + hint + ".");
      break;
    case BackupEnd::Cancelled:
      ctx.setStatus("Übertragung abgebrochen: " + count + hint + ".");
      break;
    case BackupEnd::DeviceGone:
      ctx.setStatus("ComPort getrennt: " + count + hint + ".");
      break;
    case BackupEnd::PortClosed:
      ctx.setStatus("ComPort nicht geöffnet: " + count + ".");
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

  ctx.setStatus("Sender in Empfangsmode setzen.");

  const std::optional<std::string> chosen = ctx.windows.OpenFileName(request);
  if (!chosen || chosen->empty() || chosen->size() > kMaxPathChars) {
    ctx.setStatus("Bitte zuerst Datei auswählen.");
    return;
  }

  if (w.MessageBox("Sender in Empfangsmode setzen.", "Information",
                   platform::BoxKind::Question) != platform::BoxResult::Ok) {
    ctx.setStatus("Übertragung abgebrochen.");
    return;
  }

  const fs::path path = PathFromUtf8(*chosen);
  std::error_code ec;
  // Only a plain file has a size to send; a pipe would block the window.
  std::ifstream in;
  if (fs::is_regular_file(path, ec)) in.open(path, std::ios::in | std::ios::binary);
  if (!in.is_open() || in.fail()) {
    ctx.setStatus("Keine Datei.");
    return;
  }

  in.seekg(0, std::ios::end);
  const std::streamoff endPos = in.tellg();
  const std::size_t size = endPos > 0 ? static_cast<std::size_t>(endPos) : 0;
  w.ProgressSetRange(IDC_PROGRESS, 0, static_cast<int>(size));
  in.seekg(0, std::ios::beg);

  serial::CComPort* const port = ctx.currentPort();
  if (port == nullptr) {
    w.ProgressSetPos(IDC_PROGRESS, 0);
    ctx.setStatus("ComPort nicht geöffnet: " + Count(0, size) + " gesendet.");
    return;
  }
  const std::uint64_t writtenBase = port->BytesWritten();
  const std::uint64_t failedBase = port->BytesFailed();
  auto written = [&] { return static_cast<std::size_t>(port->BytesWritten() - writtenBase); };
  auto failed = [&] { return static_cast<std::size_t>(port->BytesFailed() - failedBase); };

  enum class End { Sent, ReadError, Cancelled, DeviceGone, PortClosed, WriteFailed, Stalled };
  End end = End::Sent;
  std::size_t queued = 0;
  {
    TransferScope busy(w);
    auto stopReason = [&]() -> std::optional<End> {
      if (w.CancelRequested()) return End::Cancelled;
      if (!port->IsOpen()) return End::PortClosed;
      if (port->IsDeviceGone()) return End::DeviceGone;
      // A byte the line did not take leaves a hole in the image: sending on
      // cannot mend it and costs one write time-out per remaining byte.
      if (failed() > 0) return End::WriteFailed;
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
      // gone out and a cancel takes effect at once.
      if (port->TxPending() >= ctx.limits.sendAhead) {
        port->WaitUntilSent(kSlice);
        w.ProgressSetPos(IDC_PROGRESS, static_cast<int>(written()));
        continue;
      }
      const int c = in.get();
      if (c == std::char_traits<char>::eof()) {
        end = End::ReadError;
        break;
      }
      port->PutByte(static_cast<std::uint8_t>(c));
      ++queued;
      w.ProgressSetPos(IDC_PROGRESS, static_cast<int>(written()));
    }

    // Everything handed over must also have left the device. A byte takes at
    // most one write time-out, so this ends even on a stuck line.
    const auto limit = Clock::now() + milliseconds(110) * static_cast<long>(queued - written()) +
                       milliseconds(2000);
    while (written() + failed() < queued && end == End::Sent) {
      w.ProcessEvents();
      if (auto r = stopReason()) {
        end = *r;
        break;
      }
      if (Clock::now() >= limit) {
        end = End::Stalled;
        break;
      }
      port->WaitUntilSent(kSlice);
      w.ProgressSetPos(IDC_PROGRESS, static_cast<int>(written()));
    }
    if (end == End::Sent && port->WaitUntilSent(milliseconds(2000)) != serial::WaitResult::Ready) {
      end = End::Stalled;
    }
    if (end == End::Sent && failed() > 0) end = End::WriteFailed;
    w.ProgressSetPos(IDC_PROGRESS, static_cast<int>(written()));
    ResponsivePause(w, ctx.limits.finalPause);
  }

  w.ProgressSetPos(IDC_PROGRESS, 0);
  const std::string sent = Count(written(), size) + " gesendet.";
  switch (end) {
    case End::Sent:
      ctx.setStatus("Übertragung beendet.");
      break;
    case End::ReadError:
      ctx.setStatus("Lesefehler: " + sent);
      break;
    case End::Cancelled:
      ctx.setStatus("Übertragung abgebrochen: " + sent);
      break;
    case End::DeviceGone:
      ctx.setStatus("ComPort getrennt: " + sent);
      break;
    case End::PortClosed:
      ctx.setStatus("ComPort nicht geöffnet: " + sent);
      break;
    case End::WriteFailed:
    case End::Stalled:
      ctx.setStatus("Sendefehler: " + sent);
      break;
  }
  in.close();
}

}  // namespace fw::transfer
