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
#include "app/PortListReader.h"
#include "app/Settings.h"
#include "app/TransferWindow.h"
#include "platform/SerialDevice.h"
#include "platform/Window.h"
#include "transfer/CableTest.h"
#include "transfer/History.h"
#include "transfer/Transfer.h"
#include "transfer/TransmitterTypes.h"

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
  // Fills the list anew and selects the entry of `select`'s port;
  // `keepAbsent`: with the entry of the awaited, unplugged adapter.
  void FillPortList(const std::optional<PortChoice>& select, bool keepAbsent);
  // Puts `choices` in the list and selects the entry of `select`'s port.
  void ShowChoices(const std::vector<PortChoice>& choices, const std::optional<PortChoice>& select);
  std::optional<PortChoice> SelectedChoice() const;
  // The awaited adapter is still wanted: the user left the entry alone that
  // was selected when it went (or at start, when it was missing).
  bool StillAwaited() const;
  // The selected port's chip, and what it does at each line, as the list's
  // tooltip.
  void ShowPortChip();
  std::uint32_t SelectedSpeed() const;
  // Before the window shows: COM1, COM2 and the adapter conf.ini names, the
  // stored choice selected, while the system's devices are read.
  void FillStartList();
  // The devices are read: the list gets them, the start's choice is made
  // and its port opened. `userPick`: what the user chose while the list
  // was being read, which then stands instead.
  void CompleteStartList(const std::optional<PortChoice>& userPick);
  void WriteChoices();
  // The scope list for `type`, its first entry selected.
  void RefillScopes(transfer::TransmitterType type);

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

  // The entries of the port list in the list's order (sorted as the list
  // sorts them), and the devices the system listed last.
  std::vector<PortChoice> m_choices;
  std::vector<platform::PortInfo> m_listed;
  // Reads the devices while the window comes up; null once they are in.
  std::unique_ptr<PortListReader> m_listReader;
  // What the start read from conf.ini, the entry selected before the
  // devices were in, and whether COM1 opened at start.
  StoredSelection m_stored;
  PortChoice m_startPick;
  bool m_bCom1Opens = false;
  // An adapter chosen before that is unplugged, and the entry selected when
  // it went: while the user leaves the list alone, it is taken back when it comes.
  std::optional<PortChoice> m_awaited;
  PortChoice m_awaitedSelection;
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
