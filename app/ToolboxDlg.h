// The main window: two transfer buttons, the type, port and scope lists, a
// progress bar and the status line. It owns the one serial port object.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "app/Controls.h"
#include "app/Dialog.h"
#include "platform/SerialDevice.h"
#include "platform/Window.h"
#include "transfer/Transfer.h"

namespace fw::serial {
class CComPort;
}

namespace fw::app {

// What the window needs from outside: the window system, the serial
// devices, and the executable's path (the settings live beside it).
struct DialogContext {
  platform::WindowSystem& windows;
  platform::SerialDeviceOpener& devices;
  std::string executablePath;
};

class CToolboxDlg : public CDialog {
 public:
  explicit CToolboxDlg(const DialogContext& context);
  ~CToolboxDlg() override;

  // The port object in use; null only while a replacement is constructed.
  serial::CComPort* Port() const { return m_pPort.get(); }
  const std::optional<std::string>& SettingsPath() const { return m_settingsPath; }
  // Time-outs of the transfers; tests shorten them.
  void SetTransferLimits(const transfer::TransferLimits& limits) { m_transferLimits = limits; }

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  bool OnInitDialog() override;
  bool DispatchOwn(const platform::WindowMessage& message) override;

 public:
  // Message handlers, in the order of the message map.
  void OnPaint();
  platform::IconHandle OnQueryDragIcon();
  void OnReceive();
  void OnSend();
  void OnSelChangePort();
  void OnClose();
  void OnSelChangeType();
  void OnDestroy() override;

  CComboBox m_cbType;
  CComboBox m_cbPort;
  CComboBox m_cbScope;
  CProgressCtrl m_ctlProgress;
  CButton m_btnSend;
  CButton m_btnReceive;
  std::string m_strStatus;
  platform::IconHandle m_hIcon;
  std::unique_ptr<serial::CComPort> m_pPort;

 private:
  static const std::array<MessageMapEntry<CToolboxDlg>, 8> kMessageMap;

  void ReplacePort(int portIndex, std::uint32_t baud);
  void SetStatus(const transfer::StatusText& status);
  std::optional<transfer::TransferContext> MakeTransferContext();

  DialogContext m_context;
  std::optional<std::string> m_settingsPath;
  // A port is being constructed: its error box lets input through, and no
  // input may then replace or use the port object.
  bool m_bConstructingPort = false;
  bool m_bSelChangeDeferred = false;
  transfer::TransferLimits m_transferLimits;
};

}  // namespace fw::app
