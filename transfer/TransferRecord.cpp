// The record a transfer leaves in the log when it ends.
#include "platform/FileSystem.h"
#include "serial/ComPort.h"
#include "transfer/Receive.h"
#include "transfer/TransferLog.h"

namespace fw::transfer {

std::string_view OutcomeWord(Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::Done:
      return "done";
    case Outcome::Declined:
      return "declined";
    case Outcome::NoFile:
      return "no-file";
    case Outcome::NoFirstByte:
      return "no-first-byte";
    case Outcome::Stalled:
      return "stalled";
    case Outcome::Cancelled:
      return "cancelled";
    case Outcome::DeviceGone:
      return "device-gone";
    case Outcome::PortClosed:
      return "port-closed";
    case Outcome::Surplus:
      return "surplus";
    case Outcome::LineErrors:
      return "line-errors";
    case Outcome::WriteFailed:
      return "write-failed";
    case Outcome::EmptyFile:
      return "empty-file";
    case Outcome::FileTooLarge:
      return "file-too-large";
    case Outcome::ReadFailed:
      return "read-failed";
    case Outcome::SendFailed:
      return "send-failed";
    case Outcome::Different:
      break;
  }
  return "different";
}

platform::FileError RecordUnopenedPort(const LogHook& hook, RecordKind kind, TransmitterType type,
                                       const StatusText& shown) {
  if (hook.log == nullptr) return platform::FileError::None;
  LogRecord r;
  r.kind = kind;
  if (hook.port) r.port = hook.port(type);
  r.type = TypeName(type);
  r.outcome = "port-failed";
  r.status = shown.text;
  r.detail = shown.detail;
  return hook.log->Append(std::move(r));
}

namespace detail {

StatusText Recorded(const LogHook& hook, RecordKind kind, TransmitterType type,
                    const serial::CComPort* port, const TransferResult& result) {
  if (hook.log == nullptr || result.outcome == Outcome::Declined) return result.status;
  LogRecord r;
  r.kind = kind;
  if (hook.port) r.port = hook.port(type);
  if (port != nullptr && port->IsOpen()) {
    r.device = port->DevicePath();
    r.settings = LineSettingsText(port->ActualBaud());
  }
  r.type = TypeName(type);
  r.expected = result.expected;
  r.done = result.done;
  r.surplus = result.surplus;
  r.waited = result.waited;
  r.duration = result.duration;
  if (result.lineErrorsCounted) r.lineErrors = result.lineErrors;
  r.outcome = OutcomeWord(result.outcome);
  r.status = result.status.text;
  r.detail = result.status.detail;
  r.file = result.file;
  r.sha256 = result.sha256;
  const platform::FileError failed = hook.log->Append(std::move(r));
  if (failed == platform::FileError::None) return result.status;
  return status::WithoutRecord(result.status, platform::Utf8FromPath(hook.log->File()), failed);
}

}  // namespace detail
}  // namespace fw::transfer
