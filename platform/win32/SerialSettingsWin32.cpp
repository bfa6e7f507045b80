#include "platform/win32/SerialSettingsWin32.h"

namespace fw::platform::win32 {

namespace {

BYTE StopBitsCode(std::uint8_t stopBits) {
  return stopBits == kOneStopBit     ? ONESTOPBIT
         : stopBits == kOne5StopBits ? ONE5STOPBITS
                                     : TWOSTOPBITS;
}

}  // namespace

DCB DcbFor(const LineSettings& settings) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = settings.baud;  // exact: 4000 stays 4000
  dcb.fBinary = TRUE;
  dcb.fParity = TRUE;
  dcb.ByteSize = 8;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = StopBitsCode(settings.stopBits);
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;  // a parity error must not change a byte
  dcb.fNull = FALSE;       // nor drop a zero
  dcb.fAbortOnError = FALSE;
  dcb.fRtsControl = settings.raiseRts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  dcb.XonLim = 2048;
  dcb.XoffLim = 512;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return dcb;
}

SettingsReadBack ReadBackOf(const DCB& d) {
  SettingsReadBack r;
  r.baud = d.BaudRate;
  r.byteSize = d.ByteSize;
  r.parity = d.Parity;
  r.stopBits = d.StopBits;
  r.parityChecked = d.fParity != 0;
  r.rtsControl = static_cast<std::uint8_t>(d.fRtsControl);
  r.dtrControl = static_cast<std::uint8_t>(d.fDtrControl);
  r.rtsOn = d.fRtsControl == RTS_CONTROL_ENABLE;
  r.flowControl = d.fOutxCtsFlow || d.fOutxDsrFlow || d.fOutX || d.fInX ||
                  d.fRtsControl == RTS_CONTROL_HANDSHAKE ||
                  d.fDtrControl == DTR_CONTROL_HANDSHAKE || d.fDsrSensitivity;
  r.replacesBytes = d.fErrorChar || d.fNull;
  r.abortsOnError = d.fAbortOnError != 0;
  return r;
}

std::optional<SettingsRefusal> CheckSettings(const SettingsReadBack& back,
                                             const LineSettings& asked, bool underWine) {
  const auto refused = [&](LineSetting setting) {
    return SettingsRefusal{setting, asked.baud, setting == LineSetting::Speed ? back.baud : 0};
  };
  // Under wine a port is a Unix terminal, and wine reports its speed and
  // parity from the terminal's settings: a speed outside wine's own table
  // reads back as 38400, and a pseudo-terminal (the simulator's) holds no
  // parity at all, whatever was set. Only the other fields mean something
  // there.
  if (!underWine && !SpeedWithinTolerance(back.baud, asked.baud)) {
    return refused(LineSetting::Speed);
  }
  if (back.byteSize != 8) return refused(LineSetting::DataBits);
  // Not fParity: GetCommState reports it FALSE whatever SetCommState took,
  // so only the parity itself can be read back.
  if (!underWine && back.parity != EVENPARITY) return refused(LineSetting::Parity);
  if (back.stopBits != StopBitsCode(asked.stopBits)) return refused(LineSetting::StopBits);
  if (back.flowControl) return refused(LineSetting::FlowControl);
  if (back.rtsControl != (asked.raiseRts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE) ||
      back.dtrControl != DTR_CONTROL_ENABLE) {
    return refused(LineSetting::ControlLines);
  }
  if (back.replacesBytes || back.abortsOnError) return refused(LineSetting::RawBytes);
  return std::nullopt;
}

bool RunsUnderWine() noexcept {
  // Wine's own export, which Windows' ntdll does not have.
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace fw::platform::win32
