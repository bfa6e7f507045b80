#include "platform/win32/Win32Dialog.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

#include "platform/win32/DialogTemplateWin32.h"
#include "platform/win32/Win32Shared.h"

namespace fw::platform::win32 {

namespace {

constexpr UINT_PTR kProgressTimer = 1;
constexpr UINT_PTR kEndTimer = 2;
// How long one ProcessEvents may go on while messages keep coming.
constexpr std::chrono::milliseconds kEventsSlice{20};

using Clock = std::chrono::steady_clock;

std::wstring TextOf(HWND control) {
  const int length = ::GetWindowTextLengthW(control);
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int n = ::GetWindowTextW(control, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(n, 0)));
  return text;
}

LRESULT Msg(HWND hwnd, UINT msg, WPARAM wp = 0, LPARAM lp = 0) {
  return ::SendMessageW(hwnd, msg, wp, lp);
}

// The screen's frame time; 60 Hz where the driver does not tell.
std::chrono::nanoseconds FrameTime() {
  HDC screen = ::GetDC(nullptr);
  const int rate = screen != nullptr ? ::GetDeviceCaps(screen, VREFRESH) : 0;
  if (screen != nullptr) ::ReleaseDC(nullptr, screen);
  // 0 and 1 mean the hardware's default rate.
  return std::chrono::nanoseconds(1'000'000'000LL / (rate > 1 ? rate : 60));
}

// Hands a bar its position so that it shows at once. A bar drawn with the
// system's visual styles glides forward over a good part of a second but
// jumps backwards: going one past and back makes it jump. The detour is not
// drawn; the bar draws once, at its end.
void SetBarPosition(HWND bar, int low, int high, int pos) {
  if (::GetWindowTheme(bar) == nullptr || high == INT_MAX) {
    Msg(bar, PBM_SETPOS, static_cast<WPARAM>(pos));
    return;
  }
  Msg(bar, WM_SETREDRAW, FALSE);
  if (pos < high) {
    Msg(bar, PBM_SETPOS, static_cast<WPARAM>(pos + 1));
    Msg(bar, PBM_SETPOS, static_cast<WPARAM>(pos));
  } else {
    Msg(bar, PBM_SETRANGE32, static_cast<WPARAM>(low), static_cast<LPARAM>(high + 1));
    Msg(bar, PBM_SETPOS, static_cast<WPARAM>(high + 1));
    Msg(bar, PBM_SETPOS, static_cast<WPARAM>(high));
    Msg(bar, PBM_SETRANGE32, static_cast<WPARAM>(low), static_cast<LPARAM>(high));
  }
  Msg(bar, WM_SETREDRAW, TRUE);
  ::RedrawWindow(bar, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

// Answers a box or file dialog of this thread as if cancelled.
BOOL CALLBACK CancelDialog(HWND hwnd, LPARAM main) {
  if (hwnd == reinterpret_cast<HWND>(main) || !::IsWindowVisible(hwnd)) return TRUE;
  wchar_t cls[16] = {};
  ::GetClassNameW(hwnd, cls, 16);
  if (std::wstring_view(cls) != L"#32770") return TRUE;
  // A box without Cancel (Yes and No, or OK alone) takes its own answer
  // that means "no".
  int answer = IDOK;
  if (::GetDlgItem(hwnd, IDCANCEL) != nullptr) {
    answer = IDCANCEL;
  } else if (::GetDlgItem(hwnd, IDNO) != nullptr) {
    answer = IDNO;
  }
  ::PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
  return TRUE;
}

}  // namespace

Win32Dialog::Win32Dialog(const DialogTemplate& tmpl, DialogHandler& handler)
    : m_template(tmpl), m_handler(handler) {}

Win32Dialog::~Win32Dialog() = default;

int Win32Dialog::Run() {
  const std::vector<std::uint16_t> words = BuildDialogTemplate(m_template);
  const INT_PTR ran = ::DialogBoxIndirectParamW(
      ::GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(words.data()), nullptr,
      &Win32Dialog::Proc, reinterpret_cast<LPARAM>(this));
  if (ran == -1 && !m_destroySent) return kIdCancel;  // the window could not be made
  m_handler.Detach();
  return m_result;
}

INT_PTR CALLBACK Win32Dialog::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    auto* self = reinterpret_cast<Win32Dialog*>(lp);
    ::SetWindowLongPtrW(hwnd, DWLP_USER, lp);
    return self->InitDialog(hwnd);
  }
  auto* self = reinterpret_cast<Win32Dialog*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
  if (self == nullptr) return FALSE;
  return self->Handle(msg, wp, lp);
}

BOOL Win32Dialog::InitDialog(HWND hwnd) {
  m_hwnd = hwnd;
  for (const ControlTemplate& c : m_template.controls) {
    if (c.id == -1) continue;
    m_controls[c.id] = ::GetDlgItem(hwnd, c.id);
    m_kinds[c.id] = c.kind;
    if (c.kind == ControlKind::Progress) {
      m_progress[c.id] = ProgressState{};
      Msg(m_controls[c.id], PBM_SETRANGE32, 0, 100);
    }
  }
  m_handler.Attach(this);
  ++m_depth;
  const bool focusFirst = m_handler.OnInitDialog();
  --m_depth;
  // TRUE: the dialog manager gives the focus to the first tab stop.
  return focusFirst ? TRUE : FALSE;
}

INT_PTR Win32Dialog::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
      OnCommand(wp, lp);
      return TRUE;
    case WM_CLOSE:
      // The handler ends the dialog itself; during a transfer the close box
      // only asks the transfer to stop.
      if (m_inTransfer) {
        m_cancelRequested = true;
      } else {
        Send({Message::Close});
      }
      return TRUE;
    case WM_HELP:
      if (!m_inTransfer) Send({Message::Command, kIdHelp, Notify::None});
      return TRUE;
    case WM_PAINT:
      return OnPaint();
    case WM_QUERYDRAGICON:
      Send({Message::QueryDragIcon});
      return reinterpret_cast<INT_PTR>(m_icon != nullptr ? m_icon->big : nullptr);
    case WM_TIMER:
      if (wp == kProgressTimer) {
        ::KillTimer(m_hwnd, kProgressTimer);
        m_progressTimer = false;
        ShowDueProgress();
      } else if (wp == kEndTimer) {
        ::KillTimer(m_hwnd, kEndTimer);
        PursueEnd();
      }
      return TRUE;
    case kDevicesChangedMessage:
      m_devicesChangedPosted = false;
      Send({Message::DevicesChanged});
      return TRUE;
    case WM_QUERYENDSESSION:
      // The session may end: start ending now, as "Beenden" would, so that
      // a transfer has its time to stop before the end itself comes.
      RequestEnd();
      ::SetWindowLongPtrW(m_hwnd, DWLP_MSGRESULT, TRUE);
      return TRUE;
    case WM_ENDSESSION:
      if (wp != FALSE) {
        RequestEnd();
        // After this message the process may be ended at any moment: what
        // Destroy writes is written now, while the controls exist.
        if (m_ended) SendDestroy();
      }
      ::SetWindowLongPtrW(m_hwnd, DWLP_MSGRESULT, 0);
      return TRUE;
    case WM_DESTROY:
      ::KillTimer(m_hwnd, kProgressTimer);
      ::KillTimer(m_hwnd, kEndTimer);
      SendDestroy();
      return FALSE;
    case WM_NCDESTROY:
      m_hwnd = nullptr;
      m_controls.clear();
      return FALSE;
    default:
      return FALSE;
  }
}

bool Win32Dialog::Send(const WindowMessage& message) {
  if (m_ended && message.message != Message::Destroy) return false;
  ++m_depth;
  const bool handled = m_handler.OnMessage(message);
  --m_depth;
  return handled;
}

void Win32Dialog::SendDestroy() {
  if (m_destroySent) return;
  m_destroySent = true;
  m_ended = true;
  Send({Message::Destroy});
}

void Win32Dialog::OnCommand(WPARAM wp, LPARAM /*lp*/) {
  const int id = LOWORD(wp);
  const int code = HIWORD(wp);
  if (m_inTransfer) {
    // Escape as the dialog manager reports it; any other command waits for
    // no one.
    if (id == IDCANCEL) m_cancelRequested = true;
    return;
  }
  if (id == IDOK || id == IDCANCEL) {
    // Enter and Escape as well as the buttons themselves.
    if (code == BN_CLICKED) Send({Message::Command, id, Notify::Clicked});
    return;
  }
  const auto kind = m_kinds.find(id);
  if (kind == m_kinds.end()) return;
  switch (kind->second) {
    case ControlKind::DefPushButton:
    case ControlKind::PushButton:
      if (code == BN_CLICKED) Send({Message::Command, id, Notify::Clicked});
      break;
    case ControlKind::ComboBox:
      // Sent only for the user's choices: CB_SETCURSEL notifies nobody.
      if (code == CBN_SELCHANGE) Send({Message::Command, id, Notify::SelChange});
      break;
    default:
      break;
  }
}

// ---- painting ----

INT_PTR Win32Dialog::OnPaint() {
  // While a handler runs (a transfer, a box), painting must not call into
  // the dialog again: its messages come one at a time.
  if (m_depth > 0 && m_pendingIcon == nullptr) return FALSE;
  m_painting = true;
  m_paintedByHandler = false;
  const bool handled = m_depth == 0 && Send({Message::Paint});
  if (m_pendingIcon != nullptr && !m_paintedByHandler) {
    const IconPair* icon = m_pendingIcon;
    m_pendingIcon = nullptr;
    PaintIconCentered(icon);
  }
  m_painting = false;
  if (m_paintedByHandler) return TRUE;
  if (handled) {
    // Handled without drawing: nothing more to draw this time.
    ::ValidateRect(m_hwnd, nullptr);
    return TRUE;
  }
  return FALSE;
}

void Win32Dialog::PaintIconCentered(IconHandle icon) {
  const auto* pair = static_cast<const IconPair*>(icon);
  if (pair == nullptr || m_hwnd == nullptr) return;
  if (!m_painting || m_paintedByHandler) {
    // Drawn in the next paint, where the whole client is drawn anew.
    m_pendingIcon = pair;
    ::InvalidateRect(m_hwnd, nullptr, TRUE);
    return;
  }
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(m_hwnd, &ps);
  Msg(m_hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc));
  RECT client;
  ::GetClientRect(m_hwnd, &client);
  const int cx = ::GetSystemMetrics(SM_CXICON);
  const int cy = ::GetSystemMetrics(SM_CYICON);
  ::DrawIcon(dc, (client.right - cx + 1) / 2, (client.bottom - cy + 1) / 2, pair->big);
  ::EndPaint(m_hwnd, &ps);
  m_paintedByHandler = true;
}

void Win32Dialog::SetIcon(IconHandle icon, bool big) {
  const auto* pair = static_cast<const IconPair*>(icon);
  if (pair == nullptr || m_hwnd == nullptr) return;
  m_icon = pair;
  Msg(m_hwnd, WM_SETICON, big ? ICON_BIG : ICON_SMALL,
      reinterpret_cast<LPARAM>(big ? pair->big : pair->small));
}

bool Win32Dialog::IsIconic() const {
  return m_hwnd != nullptr && ::IsIconic(m_hwnd) != FALSE;
}

// ---- lists ----

HWND Win32Dialog::Control(int id) const {
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

bool Win32Dialog::IsCombo(int id) const {
  const auto it = m_kinds.find(id);
  return it != m_kinds.end() && it->second == ControlKind::ComboBox && Control(id) != nullptr;
}

void Win32Dialog::SelectQuietly(HWND combo, int index) {
  if (static_cast<int>(Msg(combo, CB_GETCURSEL)) == index) return;
  Msg(combo, CB_SETCURSEL, static_cast<WPARAM>(index));
}

int Win32Dialog::ListAddString(int id, std::string_view text) {
  if (!IsCombo(id)) return -1;
  HWND combo = Control(id);
  const std::wstring entry = WideFromUtf8(text);
  const int selected = static_cast<int>(Msg(combo, CB_GETCURSEL));
  const int index =
      static_cast<int>(Msg(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry.c_str())));
  if (index < 0) return -1;
  // The selection stays on its entry, wherever the new one went.
  SelectQuietly(combo, selected < 0 ? -1 : (index <= selected ? selected + 1 : selected));
  return index;
}

void Win32Dialog::ListDeleteString(int id, int index) {
  if (!IsCombo(id) || index < 0 || index >= ListCount(id)) return;
  HWND combo = Control(id);
  const int selected = static_cast<int>(Msg(combo, CB_GETCURSEL));
  Msg(combo, CB_DELETESTRING, static_cast<WPARAM>(index));
  // Deleting the selected entry leaves none selected.
  SelectQuietly(combo, selected == index ? -1 : (index < selected ? selected - 1 : selected));
}

void Win32Dialog::ListSetCurSel(int id, int index) {
  if (!IsCombo(id)) return;
  // An index outside the list clears the selection.
  SelectQuietly(Control(id), index >= 0 && index < ListCount(id) ? index : -1);
}

int Win32Dialog::ListGetCurSel(int id) const {
  if (!IsCombo(id)) return -1;
  const auto selected = static_cast<int>(Msg(Control(id), CB_GETCURSEL));
  return selected < 0 ? -1 : selected;
}

int Win32Dialog::ListCount(int id) const {
  if (!IsCombo(id)) return 0;
  return std::max(0, static_cast<int>(Msg(Control(id), CB_GETCOUNT)));
}

std::string Win32Dialog::ListText(int id, int index) const {
  if (!IsCombo(id) || index < 0 || index >= ListCount(id)) return {};
  HWND combo = Control(id);
  const auto length = static_cast<int>(Msg(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index)));
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const auto n = static_cast<int>(
      Msg(combo, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data())));
  text.resize(static_cast<std::size_t>(std::max(n, 0)));
  return Utf8FromWide(text);
}

// ---- progress ----

void Win32Dialog::ProgressSetRange(int id, int low, int high) {
  const auto it = m_progress.find(id);
  if (it == m_progress.end() || Control(id) == nullptr) return;
  it->second.SetRange(low, high);
  ShowProgress(id);
  it->second.StartRun();
}

void Win32Dialog::ProgressSetPos(int id, int pos) {
  const auto it = m_progress.find(id);
  if (it == m_progress.end() || Control(id) == nullptr) return;
  const Clock::time_point now = Clock::now();
  switch (it->second.SetPos(pos, now)) {
    case ProgressState::Draw::Nothing:
      break;
    case ProgressState::Draw::Now:
      ShowProgress(id);
      break;
    case ProgressState::Draw::AtFrameEnd:
      ArmProgressTimer(it->second.FrameLeft(now));
      break;
  }
}

void Win32Dialog::ShowProgress(int id) {
  HWND bar = Control(id);
  ProgressState& p = m_progress.at(id);
  // The native bar clamps on its own, but turns no empty range into an
  // empty bar: it is handed a range it can draw. A new range redraws the
  // bar, so it is handed only when it differs.
  const int low = p.EmptyRange() ? 0 : p.Low();
  const int high = p.EmptyRange() ? 1 : p.High();
  PBRANGE held{};
  Msg(bar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&held));
  if (held.iLow != low || held.iHigh != high) {
    Msg(bar, PBM_SETRANGE32, static_cast<WPARAM>(low), static_cast<LPARAM>(high));
  }
  SetBarPosition(bar, low, high, p.EmptyRange() ? 0 : p.Pos());
  RECT client;
  ::GetClientRect(bar, &client);
  // A smooth bar draws every pixel; a segmented one whole segments, about
  // two thirds of its height wide plus the gap.
  const bool smooth = (::GetWindowLongW(bar, GWL_STYLE) & PBS_SMOOTH) != 0;
  const int step = smooth ? 1 : (client.bottom - client.top) * 2 / 3 + 2;
  p.Drawn(client.right - client.left, step, FrameTime(), Clock::now());
  // A handler may go on in a loop without returning to the message loop.
  ::UpdateWindow(bar);
}

void Win32Dialog::ShowDueProgress() {
  const Clock::time_point now = Clock::now();
  std::chrono::nanoseconds next = std::chrono::nanoseconds::max();
  for (auto& [id, p] : m_progress) {
    if (!p.Pending()) continue;
    const std::chrono::nanoseconds wait = p.FrameLeft(now);
    if (wait.count() > 0) {
      next = std::min(next, wait);
    } else {
      ShowProgress(id);
    }
  }
  if (next != std::chrono::nanoseconds::max()) ArmProgressTimer(next);
}

void Win32Dialog::ArmProgressTimer(std::chrono::nanoseconds wait) {
  if (m_progressTimer || m_hwnd == nullptr) return;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  ::SetTimer(m_hwnd, kProgressTimer, static_cast<UINT>(std::max<long long>(ms, 1)), nullptr);
  m_progressTimer = true;
}

// ---- texts ----

void Win32Dialog::SetItemText(int id, std::string_view text) {
  HWND control = Control(id);
  if (control == nullptr || IsCombo(id)) return;  // a drop-down list has no text of its own
  const std::wstring value = WideFromUtf8(text);
  // The same text again changes nothing a person could see.
  if (TextOf(control) == value) return;
  ::SetWindowTextW(control, value.c_str());
  if (m_kinds.at(id) == ControlKind::Edit) {
    Msg(control, EM_SETSEL, 0, 0);  // a long text shows its beginning
    Msg(control, EM_SCROLLCARET);
  }
  // A handler may go on in a loop without returning to the message loop.
  ::UpdateWindow(control);
}

std::string Win32Dialog::ItemText(int id) const {
  HWND control = Control(id);
  if (control == nullptr) return {};
  if (IsCombo(id)) return ListText(id, ListGetCurSel(id));
  return Utf8FromWide(TextOf(control));
}

void Win32Dialog::SetItemToolTip(int id, std::string_view text) {
  HWND control = Control(id);
  if (control == nullptr) return;
  const bool has = m_toolTips.count(id) != 0;
  if (text.empty() && !has) return;
  if (m_toolTip == nullptr) {
    m_toolTip = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                  WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hwnd, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
    if (m_toolTip == nullptr) return;
    // The long form of a status breaks into lines rather than running off
    // the screen.
    Msg(m_toolTip, TTM_SETMAXTIPWIDTH, 0, 480);
  }
  std::wstring value = WideFromUtf8(text);
  TTTOOLINFOW info{};
  info.cbSize = TTTOOLINFOW_V2_SIZE;  // understood by every version of the control
  info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  info.hwnd = m_hwnd;
  info.uId = reinterpret_cast<UINT_PTR>(control);
  info.lpszText = value.data();
  if (text.empty()) {
    Msg(m_toolTip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&info));
    m_toolTips.erase(id);
  } else if (has) {
    Msg(m_toolTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
  } else if (Msg(m_toolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info)) != FALSE) {
    m_toolTips.insert(id);
  }
}

// ---- boxes ----

BoxResult Win32Dialog::MessageBox(std::string_view text, std::string_view caption, BoxKind kind) {
  UINT flags = MB_OK | MB_ICONINFORMATION;
  switch (kind) {
    case BoxKind::Question:
      flags = MB_OKCANCEL | MB_ICONINFORMATION;
      break;
    case BoxKind::Warning:
      // Asks about something that may harm: Enter must not confirm it.
      flags = MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2;
      break;
    case BoxKind::Notice:
      break;
    case BoxKind::Error:
      flags = MB_OK | MB_ICONHAND;
      break;
    case BoxKind::YesNo:
      flags = MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2;
      break;
  }
  const int answer =
      ::MessageBoxW(m_hwnd, WideFromUtf8(text).c_str(), WideFromUtf8(caption).c_str(), flags);
  switch (kind) {
    case BoxKind::YesNo:
      return answer == IDYES ? BoxResult::Yes : BoxResult::No;
    case BoxKind::Question:
    case BoxKind::Warning:
      return answer == IDOK ? BoxResult::Ok : BoxResult::Cancel;
    default:
      return BoxResult::Ok;
  }
}

// ---- ending ----

void Win32Dialog::EndDialog(int result) {
  m_result = result;
  m_ended = true;
  // Before the window shows (during OnInitDialog) it is then never shown.
  if (m_hwnd != nullptr) ::EndDialog(m_hwnd, result);
}

void Win32Dialog::RequestEnd() {
  if (m_endRequested || m_ended) return;
  m_endRequested = true;
  PursueEnd();
}

void Win32Dialog::PursueEnd() {
  if (m_ended || m_hwnd == nullptr) return;
  if (m_inTransfer) m_cancelRequested = true;
  // Every box and file dialog open above us answers as if cancelled, so the
  // handler that waits in it goes on and ends.
  ::EnumThreadWindows(::GetCurrentThreadId(), &CancelDialog, reinterpret_cast<LPARAM>(m_hwnd));
  if (m_depth > 0 || m_inTransfer) {
    // A handler still runs; it ends within its own bounds once cancelled.
    ::SetTimer(m_hwnd, kEndTimer, 50, nullptr);
    return;
  }
  Send({Message::Command, kIdOk, Notify::Clicked});
}

// ---- transfers ----

bool Win32Dialog::IsOwnInput(const MSG& msg) const {
  const bool input = (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST) ||
                     (msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST);
  // The frame (title bar, close box) is not among them: the window can be
  // moved, and its close box asks the transfer to stop.
  return input && m_hwnd != nullptr && (msg.hwnd == m_hwnd || ::IsChild(m_hwnd, msg.hwnd));
}

void Win32Dialog::BeginTransfer() {
  if (m_inTransfer) return;
  m_inTransfer = true;
  m_cancelRequested = false;
  // An open list would take input of its own.
  for (const auto& [id, control] : m_controls) {
    if (IsCombo(id)) Msg(control, CB_SHOWDROPDOWN, FALSE);
  }
}

void Win32Dialog::EndTransfer() {
  if (!m_inTransfer) return;
  // Input the user gave during the transfer may still wait in the queue:
  // fetch and drop it now, or it would act afterwards.
  ProcessEvents();
  m_inTransfer = false;
}

void Win32Dialog::ProcessEvents() {
  ShowDueProgress();
  const Clock::time_point until = Clock::now() + kEventsSlice;
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // Not ours to take: the loop that waits for it sees it again.
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (m_inTransfer && IsOwnInput(msg)) {
      // Dropped, not deferred: input held back would replay afterwards.
      if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE) m_cancelRequested = true;
      continue;
    }
    if (m_inTransfer || m_hwnd == nullptr || !::IsDialogMessageW(m_hwnd, &msg)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (Clock::now() >= until) break;
  }
}

bool Win32Dialog::CancelRequested() const {
  return m_cancelRequested;
}

void Win32Dialog::PostDevicesChanged() {
  // Any thread: only the flag and the system's thread-safe posting are used.
  if (m_devicesChangedPosted.exchange(true)) return;
  HWND hwnd = m_hwnd;
  if (hwnd == nullptr || !::PostMessageW(hwnd, kDevicesChangedMessage, 0, 0)) {
    m_devicesChangedPosted = false;
  }
}

}  // namespace fw::platform::win32
