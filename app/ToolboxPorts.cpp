// The main window's port list: which ports it offers, which one is chosen,
// the port object for it, and what happens when devices come and go.
#include <algorithm>

#include "app/ToolboxDlg.h"
#include "res/resource.h"
#include "serial/ComPort.h"
#include "serial/OpenFailure.h"
#include "transfer/AdapterChips.h"
#include "transfer/StatusTexts.h"
#include "transfer/TransmitterTypes.h"

namespace fw::app {

namespace {

// An adapter that is gone again within this time after it came was most
// likely taken by another program, not pulled by the user.
constexpr std::chrono::seconds kVanishedQuickly{3};

// Stands in for the devices of an adapter that is unplugged: opening it
// must not reach whatever device now has its old name.
class UnpluggedDevices final : public platform::SerialDeviceOpener {
 public:
  platform::OpenResult Open(std::string_view portName) override {
    platform::OpenResult r;
    r.error = platform::DeviceError::Gone;
    r.path = std::string(portName);
    return r;
  }
  std::string PathFor(std::string_view portName) const override { return std::string(portName); }
};

UnpluggedDevices g_unplugged;

}  // namespace

std::optional<PortChoice> CToolboxDlg::SelectedChoice() const {
  const int sel = m_cbPort.GetCurSel();
  if (sel < 0 || static_cast<std::size_t>(sel) >= m_choices.size()) return std::nullopt;
  return m_choices[static_cast<std::size_t>(sel)];
}

bool CToolboxDlg::StillAwaited() const {
  const std::optional<PortChoice> selected = SelectedChoice();
  return m_awaited && selected && selected->SamePort(m_awaitedSelection) &&
         selected->present == m_awaitedSelection.present;
}

std::uint32_t CToolboxDlg::SelectedSpeed() const {
  const auto type = transfer::TypeFromIndex(m_cbType.GetCurSel());
  return transfer::LineSpeed(type.value_or(transfer::kDefaultType));
}

void CToolboxDlg::FillPortList(const std::optional<PortChoice>& select, bool keepAbsent) {
  ShowChoices(MakeChoices(m_listed, keepAbsent ? m_awaited : std::nullopt), select);
}

void CToolboxDlg::ShowChoices(const std::vector<PortChoice>& choices,
                              const std::optional<PortChoice>& select) {
  for (int i = m_cbPort.GetCount() - 1; i >= 0; --i) m_cbPort.DeleteString(i);
  // The list sorts what it is given: each entry is kept where it went, so
  // that an index always leads back to its port, whatever the entries say.
  m_choices.clear();
  for (const PortChoice& c : choices) {
    const int at =
        std::clamp(m_cbPort.AddString(ListText(c)), 0, static_cast<int>(m_choices.size()));
    m_choices.insert(m_choices.begin() + at, c);
  }
  int selected = -1;
  for (std::size_t i = 0; select && i < m_choices.size(); ++i) {
    if (m_choices[i].SamePort(*select)) selected = static_cast<int>(i);
  }
  m_cbPort.SetCurSel(selected);
  ShowPortChip();
}

void CToolboxDlg::ShowPortChip() {
  if (Wnd() == nullptr) return;
  const std::optional<PortChoice> choice = SelectedChoice();
  Wnd()->SetItemToolTip(IDC_PORT, choice ? transfer::status::ChipSummary(choice->chip) : "");
}

void CToolboxDlg::FillStartList() {
  m_classicPort = m_stored.port;
  m_startPick = ComChoice(m_stored.port);
  std::vector<PortChoice> choices{ComChoice(0), ComChoice(1)};
  if (!m_stored.adapter.empty()) {
    // Shown as the user saw it last until the devices are in.
    const std::string label = m_stored.adapterLabel.empty() ? ReadableAdapterName(m_stored.adapter)
                                                            : m_stored.adapterLabel;
    m_startPick = PortChoice{{}, label, m_stored.adapter, true, false};
    choices.push_back(m_startPick);
  }
  m_listed.clear();
  ShowChoices(choices, m_startPick);
}

void CToolboxDlg::CompleteStartList(const std::optional<PortChoice>& userPick) {
  if (!m_listReader) return;
  m_listed = m_listReader->Take();
  m_listReader.reset();
  const bool com1Opens = m_bCom1Opens;
  StartPort start = ChooseStartPort(m_stored, m_listed, [com1Opens] { return com1Opens; });
  if (userPick) {
    // Chosen by the user while the list was read: no choice of ours stands.
    start.select = *userPick;
    start.awaited.reset();
    start.note.reset();
  }
  m_awaited = std::move(start.awaited);
  FillPortList(start.select, false);
  if (m_awaited) {
    if (const std::optional<PortChoice> selected = SelectedChoice()) m_awaitedSelection = *selected;
  }

  OnSelChangePort();
  if (start.note) {
    if (m_pPort != nullptr && m_pPort->IsOpen()) {
      SetStatus(*start.note);
    } else {
      // The port's failure stays in view; the note goes with its long form.
      SetStatus({m_strStatus, start.note->detail});
    }
  }
  m_portWatch = m_context.devices.WatchPorts([window = Wnd()] { window->PostDevicesChanged(); });
}

void CToolboxDlg::WriteChoices() {
  if (m_listReader) {
    // Ended before the devices were in: nothing was chosen yet, and the
    // settings go back as they were read.
    WriteSettings(m_settingsPath, m_classicPort, m_cbType.GetCurSel(), m_stored.adapter,
                  m_bMakeSettingsFolder);
    return;
  }
  const std::optional<PortChoice> choice = SelectedChoice();
  // The adapter's list text goes beside conf.ini, which keeps its identity
  // only: the next start names a missing adapter as the user knows it.
  const auto keepLabel = [this](const PortChoice& adapter) {
    if (adapter.label == adapter.identity) return;  // no list text known
    WriteAdapterLabel(StatePathFor(m_settingsPath), adapter.identity, adapter.label,
                      m_bMakeSettingsFolder);
  };
  if (StillAwaited()) {
    // Still waiting for the adapter the user chose: it stays the choice.
    WriteSettings(m_settingsPath, m_classicPort, m_cbType.GetCurSel(), m_awaited->identity,
                  m_bMakeSettingsFolder);
    keepLabel(*m_awaited);
  } else if (choice && !choice->identity.empty()) {
    WriteSettings(m_settingsPath, m_classicPort, m_cbType.GetCurSel(), choice->identity,
                  m_bMakeSettingsFolder);
    keepLabel(*choice);
  } else {
    int port = choice ? m_classicPort : m_cbPort.GetCurSel();
    for (int p = 0; choice && p < transfer::kPortCount; ++p) {
      if (choice->name == transfer::PortName(p)) port = p;
    }
    WriteSettings(m_settingsPath, port, m_cbType.GetCurSel(), {}, m_bMakeSettingsFolder);
  }
}

bool CToolboxDlg::ReplacePort(const PortChoice& choice, std::uint32_t baud, Report report) {
  // The device is held exclusively: the old object must close it before a
  // new one can open the same device.
  m_pPort.reset();
  m_bConstructingPort = true;
  std::optional<transfer::StatusText> failedStatus;
  std::string failedBox;
  std::pair<std::string, platform::DeviceError> failure;
  const serial::OpenFailureSink sink = [&](const platform::OpenResult& r) {
    failedStatus = transfer::status::PortFailed(choice.ShortName(), r);
    failedBox = serial::OpenFailureText(r);
    failure = {r.path, r.error};
    // A setting the driver did not take is often what the chip cannot do.
    if (r.error == platform::DeviceError::SettingsRefused) {
      const std::string fault =
          transfer::status::AdapterFault(transfer::JudgeAdapter(choice.chip, baud));
      if (!fault.empty()) {
        failedStatus->detail += " " + fault;
        failedBox += "\n" + fault;
      }
    }
  };
  platform::SerialDeviceOpener& devices = choice.present ? m_context.devices : g_unplugged;
  auto port =
      std::make_unique<serial::CComPort>(choice.name, baud, platform::kTwoStopBits, devices, sink);
  m_pPort = std::move(port);
  m_bConstructingPort = false;
  m_pPort->SetThreadsRunning(true);
  const bool opened = m_pPort->IsOpen();

  if (opened) {
    m_shownFailure.reset();
    // A failure that waited for the window is over before anyone saw it.
    m_startBox.reset();
    // Some USB adapters round unusual speeds; by more than a UART takes, the
    // transmitter would see garbage, so say so where the user looks.
    const auto actual = m_pPort->ActualBaud();
    if (report != Report::Silent && actual && !transfer::SpeedWithinTolerance(*actual, baud)) {
      SetStatus(transfer::status::SpeedRounded(*actual, baud));
    }
  } else if (failedStatus && report != Report::Silent) {
    SetStatus(*failedStatus);
    const bool told = m_shownFailure == failure;
    if (report == Report::Box || (report == Report::BoxUnlessShown && !told)) {
      m_shownFailure = failure;
      // Last: input that reaches the window through the box finds the new
      // port object in place.
      ErrorBox(std::move(failedBox), serial::OpenFailedCaption());
    }
  }

  if (m_bSelChangeDeferred) {
    m_bSelChangeDeferred = false;
    OnSelChangePort();
  }
  return opened;
}

bool CToolboxDlg::EnsurePortUsable() {
  if (m_bConstructingPort || !m_pPort) return false;
  if (m_pPort->IsOpen() && !m_pPort->IsDeviceGone()) return true;
  std::optional<PortChoice> choice = SelectedChoice();
  if (!choice) return false;
  if (!choice->identity.empty()) {
    // The adapter may be back under another name.
    m_listed = m_context.devices.ListPorts();
    if (const platform::PortInfo* p = FindIdentity(m_listed, choice->identity)) {
      choice = ListedChoice(*p);
      m_awaited.reset();
      FillPortList(choice, false);
    }
  }
  return ReplacePort(*choice, SelectedSpeed(), Report::Box);
}

void CToolboxDlg::OnDevicesChanged() {
  if (m_bConstructingPort || m_bTransferRunning) {
    m_bDevicesChangedDeferred = true;
    return;
  }
  m_bDevicesChangedDeferred = false;
  if (m_listReader) {
    // The devices read at start are in.
    CompleteStartList(std::nullopt);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<platform::PortInfo> listed = m_context.devices.ListPorts();
  const std::optional<PortChoice> current = SelectedChoice();
  std::optional<transfer::StatusText> note;
  bool selectedWent = false;

  for (const platform::PortInfo& was : m_listed) {
    if (FindIdentity(listed, was.identity)) continue;
    const auto plugged = m_pluggedAt.find(was.identity);
    const bool quickly = plugged != m_pluggedAt.end() && now - plugged->second < kVanishedQuickly;
    if (plugged != m_pluggedAt.end()) m_pluggedAt.erase(plugged);
    const PortChoice gone = ListedChoice(was);
    if (current && current->present && current->identity == was.identity) {
      selectedWent = true;
      m_awaited = gone;
      m_awaitedSelection = AbsentChoice(gone);
    }
    if (quickly) {
      note = transfer::status::AdapterVanished(gone.ShortName(), gone.label,
                                               m_context.devices.TroubleSigns().adapterClaimer);
    } else if (selectedWent && current->identity == was.identity) {
      note = transfer::status::AdapterGone(gone.ShortName(), gone.label);
    }
  }

  std::optional<PortChoice> back;
  for (const platform::PortInfo& now_listed : listed) {
    if (FindIdentity(m_listed, now_listed.identity)) continue;
    m_pluggedAt[now_listed.identity] = now;
    const PortChoice came = ListedChoice(now_listed);
    const bool awaited = m_awaited && m_awaited->identity == came.identity && StillAwaited();
    if (awaited) {
      back = came;
    } else if (came.modemProbe && m_context.devices.TroubleSigns().modemProber) {
      note = transfer::status::ModemProbe(came.ShortName(), came.label);
    } else {
      note = transfer::status::AdapterConnected(came.ShortName(), came.label);
    }
  }

  m_listed = std::move(listed);
  std::optional<PortChoice> select = current;
  if (selectedWent) select = m_awaitedSelection;
  if (back) {
    m_awaited.reset();
    select = back;
  }
  // The entry of an unplugged adapter stays while it is the one chosen.
  const bool keepAbsent = !back && (selectedWent || (current && !current->present));
  FillPortList(select, keepAbsent);

  if (selectedWent) {
    // Release the device at once: the system gives a plugged-in adapter a new
    // name while the old one is still held.
    ReplacePort(AbsentChoice(*m_awaited), SelectedSpeed(), Report::Silent);
  }
  if (back) {
    if (!ReplacePort(*back, SelectedSpeed(), Report::Status)) return;
    note = back->modemProbe && m_context.devices.TroubleSigns().modemProber
               ? transfer::status::ModemProbe(back->ShortName(), back->label)
               : transfer::status::AdapterBack(back->ShortName(), back->label);
  }
  if (note) SetStatus(*note);
}

}  // namespace fw::app
