// Every text the status line can show, with the largest numbers each can
// carry: what the width checks of each window measure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/SerialDevice.h"
#include "transfer/Compare.h"
#include "transfer/StatusTexts.h"
#include "transfer/TransmitterTypes.h"

namespace fw::testing {

// Every status text, with the largest numbers each can carry: backups up to
// 8194 bytes, files to send up to the 64 KiB limit, a 60 s first-byte wait.
inline std::vector<transfer::StatusText> AllStatusTexts() {
  using namespace transfer;
  using namespace std::chrono_literals;
  std::vector<StatusText> all;
  for (std::string_view plain : transfer::text::kStatusLine) all.push_back(status::Plain(plain));
  all.push_back(status::WaitingForTransmitter(60s));
  all.push_back(status::NoFirstByte(8194, 60s));
  all.push_back(status::Stalled(8193, 8194, std::nullopt));
  all.push_back(status::CountingSurplus(8194, 99'999));
  all.push_back(
      status::Surplus(99'999'999, TransmitterType::Mc24, SaveScope::OneModel, std::nullopt));
  for (int t = 0; t < kTypeCount; ++t) {
    for (int s = 0; s < kScopeCount; ++s) {
      const SizeFit fit{static_cast<TransmitterType>(t), static_cast<SaveScope>(s)};
      const std::size_t size = BackupSize(fit.type, fit.scope);
      all.push_back(status::Stalled(size, 8194, fit));
      all.push_back(status::Surplus(size, TransmitterType::Mc18, SaveScope::OneModel, fit));
    }
  }
  for (std::uint32_t errors : {platform::kLineErrorParity, platform::kLineErrorFrame,
                               platform::kLineErrorOverrun, platform::kLineErrorBreak, 0xFu, 0u}) {
    all.push_back(status::LineErrors(errors, 8194));
    all.push_back(status::LineErrors(errors, 8194, status::Direction::Verify));
  }
  all.push_back(status::NoFirstByte(65536, 3600s, status::Direction::Verify));
  // A verify or compare takes images of up to 64 KiB: every byte of one
  // differs, or the other has one byte less.
  const CompareReport equal{65536, 65536, 0, {}};
  const CompareReport every{65536, 65536, 65536, {{0xFFFD, 0xFF, 0x00}, {0xFFFE, 0xFF, 0x00}}};
  const CompareReport one{65536, 65536, 1, {{0xFFFF, 0xFF, 0x00}}};
  const CompareReport shorter{65536, 65535, 65535, {{0, 0xFF, 0x00}}};
  const CompareReport longer{65535, 65536, 0, {}};
  for (const CompareReport& r : {equal, every, one, shorter, longer}) {
    all.push_back(status::Comparison(r));
    all.push_back(status::Comparison(r, status::Compared::Files));
  }
  all.push_back(status::WriteFailed());
  for (auto e : {platform::FileError::NotFound, platform::FileError::Exists,
                 platform::FileError::AccessDenied, platform::FileError::NotAFile,
                 platform::FileError::NoSpace, platform::FileError::NameTooLong,
                 platform::FileError::Other}) {
    all.push_back(status::TargetRefused("Sicherung vom Sonntag mit langem Namen.m24", e));
  }
  all.push_back(status::EmptyFile());
  all.push_back(status::FileTooLarge(999'999'999'999, 65536));
  for (const auto d :
       {status::Direction::Receive, status::Direction::Send, status::Direction::Verify}) {
    // A backup has at most 8194 bytes; a file to send up to 64 KiB.
    all.push_back(status::Cancelled(d, 65535, 65536));
    all.push_back(status::Gone(d, 65535, 65536));
    all.push_back(status::PortClosed(d, 65536));
  }
  all.push_back(status::SendFailed(65535, 65536));
  all.push_back(status::SendFailed(65536, 65536));
  all.push_back(status::ReadFailed(65535, 65536));
  all.push_back(status::SpeedRounded(4'000'000, 4800));
  // The cable test's pattern has a few thousand bytes at most; a rate
  // measured from an echo that came all at once is in the millions.
  all.push_back(status::CablePassed(4999, 4800, 9999));
  all.push_back(status::CableNoEcho());
  all.push_back(status::CableMissing(9998, 9999));
  all.push_back(status::CableSurplus(99'999, 9999));
  all.push_back(status::CableChanged(9999, 9999, 9998));
  for (std::uint32_t errors : {platform::kLineErrorParity, platform::kLineErrorFrame,
                               platform::kLineErrorOverrun, platform::kLineErrorBreak, 0xFu}) {
    all.push_back(status::CableLineErrors(errors, 9999));
  }
  all.push_back(status::CableRateOff(99'999'999, 4800, 4800));
  all.push_back(status::CableRateOff(3600, 4000, std::nullopt));
  // A done transfer without its copy keeps its short text.
  for (std::string_view done : {text::kSaved, text::kSent}) {
    for (auto e : {platform::FileError::NoSpace, platform::FileError::AccessDenied,
                   platform::FileError::NotFound, platform::FileError::NotAFile,
                   platform::FileError::Other}) {
      all.push_back(
          status::WithoutCopy(status::Plain(done), "/home/jörg/.local/share/funkwart", e));
    }
  }
  // A record the log could not take leaves the text as it was.
  all.push_back(status::WithoutRecord(status::Plain(text::kSaved),
                                      "/home/jörg/.local/share/funkwart/protokoll.txt",
                                      platform::FileError::NoSpace));
  all.push_back(status::ReportSaved("funkwart-bericht.txt"));
  for (auto e : {platform::FileError::NotFound, platform::FileError::AccessDenied,
                 platform::FileError::NotAFile, platform::FileError::NoSpace}) {
    all.push_back(status::ReportNotSaved("funkwart-bericht.txt", e));
  }
  // Ports by the longest short names they can have in the list.
  for (const char* port : {"COM2", "ttyUSB10", "ttyACM10"}) {
    for (auto e : {platform::DeviceError::NotFound, platform::DeviceError::Busy,
                   platform::DeviceError::PermissionDenied, platform::DeviceError::Console,
                   platform::DeviceError::NotSerial, platform::DeviceError::Gone,
                   platform::DeviceError::SettingsRefused, platform::DeviceError::Other}) {
      platform::OpenResult r;
      r.error = e;
      r.path = "/dev/" + std::string(port);
      all.push_back(status::PortFailed(port, r));
    }
    const std::string label = std::string(port) + " \xE2\x80\x93 FT232R USB UART";
    all.push_back(status::AdapterGone(port, label));
    all.push_back(status::AdapterBack(port, label));
    all.push_back(status::AdapterConnected(port, label));
    all.push_back(status::AdapterVanished(port, label, true));
    all.push_back(status::AdapterVanished(port, label, false));
    all.push_back(status::ModemProbe(port, label));
    all.push_back(status::AdapterChosen(port, label, "COM1"));
    all.push_back(status::AdapterMissing(label, "COM2", port));
  }
  all.push_back(status::AdapterMissing("usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0", "COM2"));
  return all;
}

}  // namespace fw::testing
