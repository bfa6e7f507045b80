#include "transfer/BackupFile.h"
#include "transfer/Receive.h"
#include "transfer/Transfer.h"

namespace fw::transfer {

using namespace detail;

namespace {

StatusText LineStatus(const VerifyRequest& req, const TransferResult& r) {
  if (r.comparison) return status::Comparison(*r.comparison);
  const std::size_t n = r.expected;
  constexpr auto d = status::Direction::Verify;
  switch (r.outcome) {
    case Outcome::Declined:
      return status::Plain(text::kAborted);
    case Outcome::EmptyFile:
      return status::Plain(text::kEmptyCompare);
    case Outcome::FileTooLarge:
      return status::Plain(text::kTooLargeCompare);
    case Outcome::NoFirstByte:
      return status::NoFirstByte(
          n, std::chrono::duration_cast<std::chrono::seconds>(req.limits.firstByte), d);
    case Outcome::Cancelled:
      return status::Cancelled(d, r.done, n);
    case Outcome::DeviceGone:
      return status::Gone(d, r.done, n);
    case Outcome::PortClosed:
      return status::PortClosed(d, n);
    case Outcome::LineErrors:
      return status::LineErrors(r.lineErrors, r.done, d);
    default:
      return status::Plain(text::kNoFile);
  }
}

StatusText VerifyStatus(const VerifyRequest& req, const TransferResult& r) {
  StatusText s = LineStatus(req, r);
  // Other bytes than the file's, or none, may be the adapter's doing.
  switch (r.outcome) {
    case Outcome::NoFirstByte:
    case Outcome::LineErrors:
    case Outcome::Different:
      return WithAdapterFault(std::move(s), req.adapter, req.type);
    default:
      return s;
  }
}

}  // namespace

TransferResult RunVerify(const VerifyRequest& req, FrontEnd& fe) {
  TransferResult result;
  result.file = req.file;
  serial::CComPort* port = nullptr;
  auto finish = [&](Outcome outcome) {
    result.outcome = outcome;
    result.status = VerifyStatus(req, result);
    result.status = Recorded(req.record, RecordKind::Verify, req.type, port, result);
    // A check the user did not want leaves the status line as it was.
    if (outcome != Outcome::Declined) fe.ShowStatus(result.status);
    return result;
  };

  // No memory is larger than a backup can be.
  std::vector<std::uint8_t> expected;
  if (req.image) {
    expected = *req.image;
    if (expected.size() > BackupFile::kMaxBytes) return finish(Outcome::FileTooLarge);
  } else {
    switch (ReadImageFile(req.file, BackupFile::kMaxBytes, expected)) {
      case ImageRead::Ok:
        break;
      case ImageRead::NoFile:
        return finish(Outcome::NoFile);
      case ImageRead::TooLarge:
        return finish(Outcome::FileTooLarge);
    }
  }
  if (expected.empty()) return finish(Outcome::EmptyFile);
  result.sha256 = Sha256Hex(expected);
  const std::size_t n = req.receive.value_or(expected.size());
  result.expected = n;

  if (!AdapterAccepted(req.adapter, req.adapterAccepted, req.type, fe) ||
      !fe.Ask(Question::StartVerify, text::kConfirmVerify)) {
    return finish(Outcome::Declined);
  }

  port = req.port ? req.port() : nullptr;
  std::vector<std::uint8_t> found;
  found.reserve(n);
  // What follows the bytes asked for is kept too, so that a longer answer
  // is compared as far as it goes; the bound only stops a runaway line.
  const ByteSink keep = [&found](std::uint8_t byte) {
    if (found.size() < BackupFile::kMaxBytes) found.push_back(byte);
  };
  Reception rx;
  {
    TransferScope busy(fe);
    rx = ReceiveImage(req.limits, fe, port, n, keep, &keep);
    rx.Into(result);
    // A transmitter that stopped early or went on sent another memory
    // than the file's: the comparison says how much came.
    const bool compared = rx.end == Outcome::Done || rx.end == Outcome::Surplus ||
                          (rx.end == Outcome::Stalled && rx.received > 0);
    if (compared) {
      result.comparison = CompareImages(expected, found);
      rx.end = result.comparison->Equal() ? Outcome::Done : Outcome::Different;
      FinishPause(fe, req.limits, rx.pauseStart);
    }
    fe.Progress(0);
  }
  result = finish(rx.end);
  // The result of a check that ran is worth a box: the status line alone
  // is easily missed after the wait at the transmitter.
  if (result.comparison) {
    const bool plain = result.comparison->Equal() || result.status.detail.empty();
    fe.Tell(plain ? result.status.text : result.status.detail);
  }
  return result;
}

}  // namespace fw::transfer
