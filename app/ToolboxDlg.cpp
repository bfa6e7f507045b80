#include "app/ToolboxDlg.h"

#include "app/Settings.h"
#include "res/MainDialog.h"
#include "res/resource.h"
#include "serial/ComPort.h"
#include "transfer/StatusTexts.h"
#include "transfer/Transfer.h"
#include "transfer/TransmitterTypes.h"

namespace fw::app {

using platform::Message;
using platform::Notify;
using transfer::SaveScope;
using transfer::TransmitterType;

namespace {
constexpr std::uint32_t kStartBaud = 4000;
}  // namespace

// The window's message map; anything else goes to the default handling.
const std::array<MessageMapEntry<CToolboxDlg>, 8> CToolboxDlg::kMessageMap{{
    {Message::Paint, 0, Notify::None, &CToolboxDlg::OnPaint},
    {Message::QueryDragIcon, 0, Notify::None, &CToolboxDlg::OnQueryDragIcon},
    {Message::Command, IDC_RECEIVE, Notify::Clicked, &CToolboxDlg::OnReceive},
    {Message::Command, IDC_SEND, Notify::Clicked, &CToolboxDlg::OnSend},
    {Message::Command, IDC_PORT, Notify::SelChange, &CToolboxDlg::OnSelChangePort},
    {Message::Close, 0, Notify::None, &CToolboxDlg::OnClose},
    {Message::Command, IDC_TYPE, Notify::SelChange, &CToolboxDlg::OnSelChangeType},
    {Message::Destroy, 0, Notify::None, &CToolboxDlg::OnDestroy},
}};

CToolboxDlg::CToolboxDlg(const DialogContext& context)
    : CDialog(res::MainDialogTemplate(), context.windows),
      m_hIcon(context.windows.LoadIcon(IDR_MAINFRAME)),
      m_context(context) {}

CToolboxDlg::~CToolboxDlg() = default;

bool CToolboxDlg::DispatchOwn(const platform::WindowMessage& message) {
  return Dispatch(*this, kMessageMap, message);
}

void CToolboxDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_TYPE, m_cbType);
  DDX_Control(pDX, IDC_PORT, m_cbPort);
  DDX_Control(pDX, IDC_SCOPE, m_cbScope);
  DDX_Control(pDX, IDC_PROGRESS, m_ctlProgress);
  DDX_Control(pDX, IDC_SEND, m_btnSend);
  DDX_Control(pDX, IDC_RECEIVE, m_btnReceive);
  DDX_Text(pDX, IDC_STATUS, m_strStatus);
}

bool CToolboxDlg::OnInitDialog() {
  CDialog::OnInitDialog();

  Wnd()->SetIcon(m_hIcon, true);
  Wnd()->SetIcon(m_hIcon, false);

  m_settingsPath = BuildSettingsPath(m_context.executablePath);
  const StoredSelection stored = ReadSettings(m_settingsPath);

  // COM1 is opened at every start, whatever the settings say; the selection
  // routine below replaces it by the chosen port.
  ReplacePort(0, kStartBaud);

  SetStatus(transfer::status::Plain("Funkwart Software."));

  for (int s = 0; s < transfer::kScopeCount; ++s) {
    m_cbScope.AddString(transfer::ScopeText(static_cast<SaveScope>(s)));
  }
  m_cbScope.SetCurSel(0);

  for (int p = 0; p < transfer::kPortCount; ++p) m_cbPort.AddString(transfer::PortName(p));
  m_cbPort.SetCurSel(stored.port);

  for (std::string_view text : transfer::TypeTexts()) m_cbType.AddString(text);
  m_cbType.SetCurSel(stored.type);

  OnSelChangePort();
  return true;  // focus goes to the first control of the tab order
}

void CToolboxDlg::OnPaint() {
  if (Wnd()->IsIconic()) {
    Wnd()->PaintIconCentered(m_hIcon);
  } else {
    Default();
  }
}

platform::IconHandle CToolboxDlg::OnQueryDragIcon() {
  return m_hIcon;
}

void CToolboxDlg::OnReceive() {
  if (auto ctx = MakeTransferContext()) transfer::RunBackup(*ctx);
}

void CToolboxDlg::OnSend() {
  if (auto ctx = MakeTransferContext()) transfer::RunRestore(*ctx);
}

std::optional<transfer::TransferContext> CToolboxDlg::MakeTransferContext() {
  // A click that reaches us while a port object is being built (through its
  // error box) finds no port to use: it is dropped.
  if (m_bConstructingPort || !m_pPort) return std::nullopt;
  return transfer::TransferContext{
      *Wnd(), Windows(), [this](const transfer::StatusText& s) { SetStatus(s); },
      [this] { return m_bConstructingPort ? nullptr : m_pPort.get(); }, m_transferLimits};
}

void CToolboxDlg::OnSelChangePort() {
  if (m_bConstructingPort) {
    // Input reached us through a port's error box: run again once the
    // construction in progress has stored its object.
    m_bSelChangeDeferred = true;
    return;
  }
  const auto type = transfer::TypeFromIndex(m_cbType.GetCurSel());
  if (!type) return;

  m_cbScope.DeleteString(0);
  m_cbScope.DeleteString(0);
  m_cbScope.AddString(transfer::ScopeText(SaveScope::OneModel));
  if (transfer::OffersAllModels(*type)) {
    m_cbScope.AddString(transfer::ScopeText(SaveScope::AllModels));
  }
  m_cbScope.SetCurSel(0);

  const int port = m_cbPort.GetCurSel();
  if (transfer::PortName(port).empty()) return;
  ReplacePort(port, transfer::LineSpeed(*type));
}

void CToolboxDlg::OnClose() {
  Default();
}

void CToolboxDlg::OnSelChangeType() {
  OnSelChangePort();
}

void CToolboxDlg::OnDestroy() {
  CDialog::OnDestroy();
  m_pPort.reset();
  WriteSettings(m_settingsPath, m_cbPort.GetCurSel(), m_cbType.GetCurSel());
}

void CToolboxDlg::ReplacePort(int portIndex, std::uint32_t baud) {
  // The device is held exclusively: the old object must close it before a
  // new one can open the same device.
  m_pPort.reset();
  m_bConstructingPort = true;
  auto port = std::make_unique<serial::CComPort>(transfer::PortName(portIndex), baud,
                                                 platform::kTwoStopBits, m_context.devices,
                                                 m_context.windows);
  m_pPort = std::move(port);
  m_bConstructingPort = false;
  m_pPort->SetThreadsRunning(true);

  // Some USB adapters round unusual speeds; the transmitter would then
  // see garbage, so say so where the user looks.
  const auto actual = m_pPort->ActualBaud();
  if (m_pPort->IsOpen() && actual && *actual != baud) {
    SetStatus(transfer::status::SpeedRounded(*actual, baud));
  }

  if (m_bSelChangeDeferred) {
    m_bSelChangeDeferred = false;
    OnSelChangePort();
  }
}

void CToolboxDlg::SetStatus(const transfer::StatusText& status) {
  m_strStatus = status.text;
  UpdateData(false);
  // The field shows about 35 characters; the long form is one hover away.
  if (Wnd() != nullptr) Wnd()->SetItemToolTip(IDC_STATUS, status.detail);
}

}  // namespace fw::app
