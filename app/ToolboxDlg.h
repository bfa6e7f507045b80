// The main window: two transfer buttons, the type, port and scope lists, a
// progress bar and the status line. It owns the one serial port object.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/Controls.h"
#include "app/Dialog.h"
#include "app/PortChoices.h"
#include "app/Settings.h"
#include "app/TransferWindow.h"
#include "platform/SerialDevice.h"
#include "platform/Window.h"
#include "transfer/CableTest.h"
#include "transfer/History.h"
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
  // Serial devices came or went (posted by the watch of the device list).
  void OnDevicesChanged();
  // The session ends; the process may be ended before a transfer stops.
  void OnEndSession();
  // The window is on the screen: a box the start had to give comes now.
  void OnShown();
  // "Bericht speichern…": the report for someone who helps, into a file
  // the user chooses. Not while a transfer runs.
  void OnSaveReport();
  // "Kabeltest…" in the window's menu.
  void OnCableTest();

  // What the cable test found when it ran last in this window.
  const std::optional<transfer::CableTestResult>& LastCableTest() const { return m_lastCableTest; }

  CComboBox m_cbType;
  CComboBox m_cbPort;
  CComboBox m_cbScope;
  CProgressCtrl m_ctlProgress;
  CButton m_btnSend;
  CButton m_btnReceive;
  std::string m_strStatus;
  transfer::StatusText m_shownStatus;  // with its long form
  platform::IconHandle m_hIcon;
  std::unique_ptr<serial::CComPort> m_pPort;

 private:
  static const std::array<MessageMapEntry<CToolboxDlg>, 13> kMessageMap;

  // How a port that does not open is reported.
  enum class Report {
    Silent,          // not at all
    Status,          // in the status line
    BoxUnlessShown,  // status line, and the error box unless it told the same before
    Box,             // status line and error box
  };
  // Replaces the port object by one for `choice`; true when its device opened.
  bool ReplacePort(const PortChoice& choice, std::uint32_t baud, Report report);
  // The port before a transfer: a port without its device is reopened once.
  bool EnsurePortUsable();
  void SetStatus(const transfer::StatusText& status);
  // An error box over the window; before the window is on the screen it
  // waits for it, so that it never stands alone on the desktop.
  void ErrorBox(std::string text, std::string_view caption);
  std::optional<WindowTransferContext> MakeTransferContext();
  // Runs a handler's transfer (or test) to its end; `run` gives the text it
  // ended with.
  // `kind`: what the log records when the port did not open.
  void RunTransfer(transfer::RecordKind kind,
                   const std::function<transfer::StatusText(WindowTransferContext&)>& run);

  // --- the port list ---
  // Fills the list anew and selects the entry with the text `select`;
  // `keepAbsent`: with the entry of the awaited, unplugged adapter.
  void FillPortList(std::string_view select, bool keepAbsent);
  std::optional<PortChoice> SelectedChoice() const;
  // The selected port's chip, and what it does at each line, as the list's
  // tooltip.
  void ShowPortChip();
  std::uint32_t SelectedSpeed() const;
  // Lists the devices and chooses the port at start; a note for the status
  // line where the choice needs explaining.
  std::optional<transfer::StatusText> ChoosePortAtStart(const StoredSelection& stored,
                                                        bool com1Opens);
  void WriteChoices();

  DialogContext m_context;
  std::optional<std::string> m_settingsPath;
  bool m_bMakeSettingsFolder = false;
  // A port is being constructed: its error box lets input through, and no
  // input may then replace or use the port object.
  bool m_bConstructingPort = false;
  bool m_bSelChangeDeferred = false;
  transfer::TransferLimits m_transferLimits;
  // The copies of every backup, in the user's data folder; none where the
  // system names no such folder.
  std::optional<transfer::History> m_history;
  // The record of every transfer, beside them.
  std::optional<transfer::TransferLog> m_log;

  // The entries of the port list and the devices the system listed last.
  std::vector<PortChoice> m_choices;
  std::vector<platform::PortInfo> m_listed;
  // An adapter chosen before that is unplugged, and the list's text when it
  // went: while the user leaves the list alone, it is taken back when it comes.
  std::optional<PortChoice> m_awaited;
  std::string m_awaitedSelection;
  // The COM port written as the first digit when an adapter is chosen.
  int m_classicPort = 0;
  // When each adapter was plugged in while the window ran.
  std::map<std::string, std::chrono::steady_clock::time_point> m_pluggedAt;
  // The window is on the screen; until then an error box waits in m_startBox.
  bool m_bShown = false;
  std::optional<std::pair<std::string, std::string>> m_startBox;  // text, caption
  // The open failure (device path and error) the last error box told.
  std::optional<std::pair<std::string, platform::DeviceError>> m_shownFailure;
  // A transfer handler runs: device changes wait until it has ended.
  bool m_bTransferRunning = false;
  bool m_bDevicesChangedDeferred = false;
  std::unique_ptr<platform::PortWatch> m_portWatch;
  std::optional<transfer::CableTestResult> m_lastCableTest;
};

}  // namespace fw::app
