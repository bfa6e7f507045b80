#include "app/ToolboxDlg.h"

#include "app/HelpReport.h"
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

// The window's message map; anything else goes to the default handling.
const std::array<MessageMapEntry<CToolboxDlg>, 13> CToolboxDlg::kMessageMap{{
    {Message::Paint, 0, Notify::None, &CToolboxDlg::OnPaint},
    {Message::QueryDragIcon, 0, Notify::None, &CToolboxDlg::OnQueryDragIcon},
    {Message::Command, IDC_RECEIVE, Notify::Clicked, &CToolboxDlg::OnReceive},
    {Message::Command, IDC_SEND, Notify::Clicked, &CToolboxDlg::OnSend},
    {Message::Command, IDC_PORT, Notify::SelChange, &CToolboxDlg::OnSelChangePort},
    {Message::Close, 0, Notify::None, &CToolboxDlg::OnClose},
    {Message::Command, IDC_TYPE, Notify::SelChange, &CToolboxDlg::OnSelChangeType},
    {Message::Destroy, 0, Notify::None, &CToolboxDlg::OnDestroy},
    {Message::DevicesChanged, 0, Notify::None, &CToolboxDlg::OnDevicesChanged},
    {Message::EndSession, 0, Notify::None, &CToolboxDlg::OnEndSession},
    {Message::Shown, 0, Notify::None, &CToolboxDlg::OnShown},
    {Message::Command, IDM_CABLETEST, Notify::Clicked, &CToolboxDlg::OnCableTest},
    {Message::Command, IDM_SAVEREPORT, Notify::Clicked, &CToolboxDlg::OnSaveReport},
}};

CToolboxDlg::CToolboxDlg(const DialogContext& context)
    : CDialog(res::MainDialogTemplate(), context.windows),
      m_hIcon(context.windows.LoadIcon(IDR_MAINFRAME)),
      m_context(context) {
  if (std::filesystem::path folder = transfer::History::UserFolder(); !folder.empty()) {
    m_log.emplace(folder);
    m_history.emplace(std::move(folder));
  }
}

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
  // First: the devices are read while the rest of the start and the window
  // system's own work go on.
  m_listReader = std::make_unique<PortListReader>(
      m_context.devices, [window = Wnd()] { window->PostDevicesChanged(); });

  Wnd()->SetIcon(m_hIcon, true);
  Wnd()->SetIcon(m_hIcon, false);
  // The window's menu, out of the way of the classic controls.
  Wnd()->AddMenuCommand(IDM_CABLETEST, transfer::text::kCableTestEntry);
  Wnd()->AddMenuCommand(IDM_SAVEREPORT, transfer::text::kSaveReportEntry);

  m_settingsPath = SettingsPathFor(m_context.executablePath);
  // Beside the executable the folder is there; the user's own may not be yet.
  m_bMakeSettingsFolder = m_settingsPath != BuildSettingsPath(m_context.executablePath);
  m_stored = ReadSettings(m_settingsPath);
  m_stored.adapterLabel = ReadAdapterLabel(StatePathFor(m_settingsPath), m_stored.adapter);

  // COM1 is opened at every start, whatever the settings say; the selection
  // routine replaces it by the chosen port once the devices are in. Nobody
  // chose it, so a failure is no reason for a box.
  ReplacePort(ComChoice(0), transfer::LineSpeed(transfer::kDefaultType), Report::Silent);
  m_bCom1Opens = m_pPort->IsOpen();

  SetStatus(transfer::status::Plain(transfer::text::kWelcome));

  for (int s = 0; s < transfer::kScopeCount; ++s) {
    m_cbScope.AddString(transfer::ScopeText(static_cast<SaveScope>(s)));
  }
  m_cbScope.SetCurSel(0);

  FillStartList();

  for (std::string_view text : transfer::TypeTexts()) m_cbType.AddString(text);
  m_cbType.SetCurSel(m_stored.type);
  // The scopes the stored type offers are shown at once; the port follows
  // with the devices (CompleteStartList).
  if (const auto type = transfer::TypeFromIndex(m_stored.type)) RefillScopes(*type);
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
  RunTransfer(transfer::RecordKind::Backup,
              [](WindowTransferContext& ctx) { return ReceiveFromWindow(ctx).status; });
}

void CToolboxDlg::OnSend() {
  RunTransfer(transfer::RecordKind::Restore,
              [](WindowTransferContext& ctx) { return SendFromWindow(ctx).status; });
}

void CToolboxDlg::OnCableTest() {
  RunTransfer(transfer::RecordKind::CableTest, [this](WindowTransferContext& ctx) {
    const transfer::CableTestResult result = CableTestFromWindow(ctx);
    if (result.verdict != transfer::CableVerdict::Declined) m_lastCableTest = result;
    return result.status;
  });
}

void CToolboxDlg::RunTransfer(
    transfer::RecordKind kind,
    const std::function<transfer::StatusText(WindowTransferContext&)>& run) {
  if (m_bTransferRunning || m_bConstructingPort) return;
  if (m_listReader) {
    // Never on a list that is still being read: it is completed first, and
    // where that chose another port than the one in view, the click was
    // meant for what the user saw and is dropped.
    const std::optional<PortChoice> seen = SelectedChoice();
    CompleteStartList(std::nullopt);
    const std::optional<PortChoice> chosen = SelectedChoice();
    if (!seen || !chosen || !seen->SamePort(*chosen)) return;
  }
  if (!EnsurePortUsable()) {
    // A port that did not open is what someone who helps asks about first.
    if (m_pPort && !m_pPort->IsOpen() && m_log) {
      const auto type = transfer::TypeFromIndex(m_cbType.GetCurSel());
      const std::optional<PortChoice> choice = SelectedChoice();
      transfer::RecordUnopenedPort({&*m_log,
                                    [&](transfer::TransmitterType t) {
                                      return choice ? LogFacts(*choice, t) : transfer::PortFacts{};
                                    }},
                                   kind, type.value_or(transfer::kDefaultType), m_shownStatus);
    }
    return;
  }
  auto ctx = MakeTransferContext();
  if (!ctx) return;
  m_bTransferRunning = true;
  const transfer::StatusText ended = run(*ctx);
  m_bTransferRunning = false;
  if (m_bDevicesChangedDeferred) {
    OnDevicesChanged();
    // What became of the transfer stays in view; what the devices did
    // meanwhile follows it in the long form.
    if (m_shownStatus.text != ended.text) {
      SetStatus(transfer::status::FollowedBy(ended, m_shownStatus));
    }
  }
}

void CToolboxDlg::OnSaveReport() {
  if (m_bTransferRunning || m_bConstructingPort) return;
  ReportWindowContext ctx{*Wnd(), Windows(), m_context.devices,
                          [this](const transfer::StatusText& s) { SetStatus(s); },
                          ReadLastFolder(StatePathFor(m_settingsPath))};
  SaveReportFromWindow(ctx);
}

std::optional<WindowTransferContext> CToolboxDlg::MakeTransferContext() {
  // A click that reaches us while a port object is being built (through its
  // error box) finds no port to use: it is dropped.
  if (m_bConstructingPort || !m_pPort) return std::nullopt;
  return WindowTransferContext{*Wnd(),
                               Windows(),
                               [this](const transfer::StatusText& s) { SetStatus(s); },
                               [this] { return m_bConstructingPort ? nullptr : m_pPort.get(); },
                               m_transferLimits,
                               StatePathFor(m_settingsPath),
                               m_bMakeSettingsFolder,
                               m_history ? &*m_history : nullptr,
                               [this] {
                                 const std::optional<PortChoice> c = SelectedChoice();
                                 return c ? c->chip : platform::ChipIds{};
                               },
                               {m_log ? &*m_log : nullptr, [this](transfer::TransmitterType t) {
                                  const std::optional<PortChoice> c = SelectedChoice();
                                  return c ? LogFacts(*c, t) : transfer::PortFacts{};
                                }}};
}

void CToolboxDlg::OnSelChangePort() {
  if (m_bConstructingPort) {
    // Input reached us through a port's error box: run again once the
    // construction in progress has stored its object.
    m_bSelChangeDeferred = true;
    return;
  }
  if (m_listReader) {
    // A choice made before the devices were in: the list is completed
    // first, and a port the user picked meanwhile stays picked.
    std::optional<PortChoice> picked = SelectedChoice();
    if (picked && picked->SamePort(m_startPick)) picked.reset();
    CompleteStartList(picked);
    return;
  }
  ShowPortChip();
  const auto type = transfer::TypeFromIndex(m_cbType.GetCurSel());
  if (!type) return;

  RefillScopes(*type);

  std::optional<PortChoice> choice = SelectedChoice();
  if (!choice) return;
  if (m_awaited && !StillAwaited()) {
    // The user chose another port: an unplugged adapter is no longer wanted.
    m_awaited.reset();
    FillPortList(choice, false);
  }
  if (choice->identity.empty()) m_classicPort = choice->name == transfer::PortName(1) ? 1 : 0;
  // An unplugged adapter was reported when it went; a box would add nothing.
  ReplacePort(*choice, transfer::LineSpeed(*type),
              choice->present ? Report::BoxUnlessShown : Report::Status);
}

void CToolboxDlg::RefillScopes(TransmitterType type) {
  m_cbScope.DeleteString(0);
  m_cbScope.DeleteString(0);
  m_cbScope.AddString(transfer::ScopeText(SaveScope::OneModel));
  if (transfer::OffersAllModels(type)) {
    m_cbScope.AddString(transfer::ScopeText(SaveScope::AllModels));
  }
  m_cbScope.SetCurSel(0);
}

void CToolboxDlg::OnClose() {
  Default();
}

void CToolboxDlg::OnSelChangeType() {
  OnSelChangePort();
}

void CToolboxDlg::OnDestroy() {
  CDialog::OnDestroy();
  // No device change may be posted to a window that goes.
  m_portWatch.reset();
  m_pPort.reset();
  WriteChoices();
  // Nothing may be posted to the window once it is gone.
  m_listReader.reset();
}

void CToolboxDlg::OnEndSession() {
  // The choices as they stand, also in the middle of a transfer, which will
  // not get to its end: a transfer never touches conf.ini, and a backup
  // changes its file only once it is complete.
  WriteChoices();
}

void CToolboxDlg::OnShown() {
  m_bShown = true;
  if (!m_startBox) return;
  const auto [text, caption] = std::move(*m_startBox);
  m_startBox.reset();
  Windows().ErrorBox(text, caption);
}

void CToolboxDlg::ErrorBox(std::string text, std::string_view caption) {
  if (m_bShown) {
    Windows().ErrorBox(text, caption);
  } else {
    // Only the latest failure is worth telling once the window is there.
    m_startBox.emplace(std::move(text), std::string(caption));
  }
}

void CToolboxDlg::SetStatus(const transfer::StatusText& status) {
  m_shownStatus = status;
  m_strStatus = status.text;
  UpdateData(false);
  // The field shows about 35 characters; the long form is one hover away.
  if (Wnd() != nullptr) Wnd()->SetItemToolTip(IDC_STATUS, status.detail);
}

}  // namespace fw::app
