// The transfers, "Daten empf." (backup) and "Daten senden" (restore), and
// the check of a restore (verify), as a core that knows no window. A front end (the window, the
// command line) chooses the file and the type, hands them over as values, and answers the few calls
// a transfer makes of it; the transfer returns what became of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SerialDevice.h"
#include "transfer/AdapterChips.h"
#include "transfer/Compare.h"
#include "transfer/StatusTexts.h"
#include "transfer/TransferLog.h"
#include "transfer/TransmitterTypes.h"

namespace fw::serial {
class CComPort;
}

namespace fw::transfer {

class History;

struct TransferLimits {
  // The user still has to start the transmission on the transmitter.
  std::chrono::milliseconds firstByte{60'000};
  std::chrono::milliseconds betweenBytes{5'000};
  // Pause after a transfer before the progress bar is reset.
  std::chrono::milliseconds finalPause{1'000};
  // A backup listens this long after its last byte, as the first part of the
  // final pause: a byte in it means the transmitter sends another size. At
  // 4000 baud that is 160 byte times, far more than the gaps of a stream.
  std::chrono::milliseconds quietPeriod{500};
  // How long the reader may take to throw away what came before a backup.
  std::chrono::milliseconds discardWait{1'000};
  // Restore: a file above this size is not sent at all (a backup has at
  // most 8194 bytes).
  std::uintmax_t maxSendSize = 65'536;
  // Restore: how far the queue may run ahead of the line, in bytes, and
  // how few it may hold before it is filled up again.
  std::size_t sendAhead = 40;
  std::size_t refillAt = 8;
};

// The questions a transfer may put to the user.
enum class Question {
  StartTransmitter,  // backup: start the transmission now (OK/Cancel)
  ReceivingMode,     // restore: the transmitter is in its receiving mode (OK/Cancel)
  UnexpectedSize,    // restore: send a file of no backup size anyway (Cancel first)
  StartVerify,       // verify: have the transmitter send its memory now (OK/Cancel)
  UnfitAdapter,      // the adapter cannot carry the type's line: go on anyway (Cancel first)
  CableBridged,      // cable test: the cable's end is bridged, the transmitter off it (OK/Cancel)
};

// What a transfer asks of whoever runs it. Every call comes from the thread
// that runs the transfer, and none may hold it up for long but Ask and Tell,
// which wait for the user.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // The short text and its long form, as the window's status line shows it.
  virtual void ShowStatus(const StatusText& status) = 0;
  // The bar's upper end, then positions from 0 to it (or one past it).
  virtual void ProgressRange(std::size_t upper) = 0;
  virtual void Progress(std::size_t position) = 0;
  // True when the user says go on.
  virtual bool Ask(Question question, std::string_view text) = 0;
  // A result the user acknowledges, where the front end has a way for that.
  virtual void Tell(std::string_view text) = 0;
  // The front end's own events: painting, Escape, a signal.
  virtual void PumpEvents() = 0;
  virtual bool CancelRequested() = 0;
  // Between the two the front end takes no input but a cancel.
  virtual void BeginBusy() = 0;
  virtual void EndBusy() = 0;
  // A complete backup could not be saved for `why`: another place for the
  // same bytes, or nothing (then the backup ends unsaved). Asked outside
  // the busy time.
  virtual std::optional<std::string> AnotherTarget(const StatusText& why) {
    static_cast<void>(why);
    return std::nullopt;
  }
};

// The port a transfer runs on, asked for once the questions are answered:
// the window may replace its port object while a box is open.
using PortSource = std::function<serial::CComPort*()>;

// Where a transfer writes its record when it ends, and what the record says
// of the port at the record's type (asked then: the chip's verdict depends
// on the type's line); no log: no record. A transfer the user declines at
// one of its questions leaves none: nothing was moved.
struct LogHook {
  TransferLog* log = nullptr;
  std::function<PortFacts(TransmitterType)> port;
};

struct BackupRequest {
  TransmitterType type = TransmitterType::Mc18;
  SaveScope scope = SaveScope::OneModel;  // ignored by types without the choice
  std::string target;                     // UTF-8 path; replaced only by a complete image
  PortSource port;
  TransferLimits limits{};
  // Where the file a backup replaces and the new image are also kept;
  // nothing: nowhere.
  History* history = nullptr;
  LogHook record{};
  // The chip behind the port, as the port list names it: a type whose line
  // it cannot carry is asked about first, unless `adapterAccepted` (the
  // user said yes before); a failure on the line names what is known to go
  // wrong with it.
  platform::ChipIds adapter{};
  bool adapterAccepted = false;
};

// The transmitter never answers a restore by itself, but the user can let
// it send its memory afterwards: a verify receives that as a backup does,
// into memory only, and compares it with the file.
struct VerifyRequest {
  TransmitterType type = TransmitterType::Mc18;  // the line speed
  std::string file;                              // UTF-8 path, unless `image` is given
  std::optional<std::vector<std::uint8_t>> image;
  // Bytes to take before listening for more; nothing: as many as the file
  // or image has.
  std::optional<std::size_t> receive;
  PortSource port;
  TransferLimits limits{};
  LogHook record{};
  // The chip behind the port, as the port list names it: a type whose line
  // it cannot carry is asked about first, unless `adapterAccepted` (the
  // user said yes before); a failure on the line names what is known to go
  // wrong with it.
  platform::ChipIds adapter{};
  bool adapterAccepted = false;
};

struct RestoreRequest {
  TransmitterType type = TransmitterType::Mc18;
  std::string source;  // UTF-8 path
  PortSource port;
  // Send a file of no backup size of the type without asking. Empty and
  // oversized files are never sent.
  bool force = false;
  TransferLimits limits{};
  // Where the file is kept before it is sent; nothing: nowhere.
  History* history = nullptr;
  LogHook record{};
  // The chip behind the port, as the port list names it: a type whose line
  // it cannot carry is asked about first, unless `adapterAccepted` (the
  // user said yes before); a failure on the line names what is known to go
  // wrong with it.
  platform::ChipIds adapter{};
  bool adapterAccepted = false;
};

enum class Outcome {
  Done,          // backup saved, or restore sent whole and drained
  Declined,      // the user answered a question with no: nothing happened
  NoFile,        // the target could not be created, or the source not read
  NoFirstByte,   // backup: the transmitter never began
  Stalled,       // the line stopped part-way
  Cancelled,     // Escape, the close box, Ctrl-C
  DeviceGone,    // the adapter went away
  PortClosed,    // no device behind the port
  Surplus,       // backup: the transmitter sent more than this type and scope
  LineErrors,    // backup: the device counted parity, framing, overrun or break errors
  WriteFailed,   // backup: the complete image could not be saved
  EmptyFile,     // restore: nothing to send
  FileTooLarge,  // restore: no backup of any type is that large
  ReadFailed,    // restore: the file could not be read to its end
  SendFailed,    // restore: the line did not take every byte
  Different,     // verify: the transmitter's memory is not the file's
};
// The outcome as the log names it: "done", "stalled", ...
std::string_view OutcomeWord(Outcome outcome) noexcept;

struct TransferResult {
  Outcome outcome = Outcome::Declined;
  std::size_t expected = 0;              // bytes the transfer was to move
  std::size_t done = 0;                  // bytes received into the file, or sent on the line
  std::size_t surplus = 0;               // backup: bytes beyond `expected`
  std::uint32_t lineErrors = 0;          // platform::kLineError* bits seen
  bool lineErrorsCounted = false;        // the device can count them at all
  std::optional<std::uint32_t> baud;     // the speed the device reports, where it tells
  std::chrono::milliseconds waited{};    // backup: from the start until the first byte
  std::chrono::milliseconds duration{};  // from the first to the last byte
  std::string file;                      // the target or source
  std::string sha256;  // of the file's bytes: saved, sent or compared; empty: none
  StatusText status;   // the final text the user was shown
  std::optional<CompareReport> comparison;  // verify: what was compared, once bytes came
  // Names of the copies kept in the history, in the order they were kept.
  std::vector<std::string> kept;

  bool Ok() const { return outcome == Outcome::Done; }
};

// A transfer that could not begin because its port did not open: its
// record, with what the user was shown. None, or why it was not written.
platform::FileError RecordUnopenedPort(const LogHook& hook, RecordKind kind, TransmitterType type,
                                       const StatusText& shown);

// Receives one backup into `request.target`: asks the user to start the
// transmitter, creates the target (the old file stays until the image is
// complete), throws away what came before, and takes exactly the type's and
// scope's size, then listens for surplus and line errors. With a history,
// the file it replaces is kept there first, then the new image.
TransferResult RunBackup(const BackupRequest& request, FrontEnd& frontEnd);

// Sends `request.source` to the transmitter: looks at its size first
// (empty, oversized, and a size that is no backup of the type unless the
// user or `force` says so), asks for the receiving mode, and sends every
// byte paced by the line, until the device has sent them. With a history,
// the file is kept there before it is sent.
TransferResult RunRestore(const RestoreRequest& request, FrontEnd& frontEnd);

// Compares the transmitter's memory with `request.file` (or `image`): reads
// the file first, asks the user to let the transmitter send, and receives
// as RunBackup does (the same purge, limits, surplus and line-error rules),
// but keeps the bytes in memory and writes nothing. Done when they are
// equal; Different when bytes or the length differ, with the report.
TransferResult RunVerify(const VerifyRequest& request, FrontEnd& frontEnd);

}  // namespace fw::transfer
