#include "platform/win32/Win32Dialog.h"

#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/win32/DialogTemplateWin32.h"
#include "platform/win32/Win32Shared.h"

namespace fw::platform::win32 {

namespace {

// How long one ProcessEvents may go on while messages keep coming.
constexpr std::chrono::milliseconds kEventsSlice{20};

using Clock = std::chrono::steady_clock;

LRESULT Msg(HWND hwnd, UINT msg, WPARAM wp = 0, LPARAM lp = 0) {
  return ::SendMessageW(hwnd, msg, wp, lp);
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
  // Ahead of anything OnInitDialog may cause to be posted (the port watch):
  // Shown is the first message the modal loop takes.
  ::PostMessageW(hwnd, kShownMessage, 0, 0);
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
    case WM_SYSCOMMAND:
      // The system's own commands are the dialog manager's.
      return OnSysCommand(wp) ? TRUE : FALSE;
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
    case kShownMessage:
      if (m_ended) return TRUE;
      // The template makes the window visible; one made without it is
      // shown now, so that what the handler shows has its window to stand over.
      if (!::IsWindowVisible(m_hwnd)) ::ShowWindow(m_hwnd, SW_SHOW);
      Send({Message::Shown});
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
        // Once this message returns the process is ended, whether a handler
        // still runs or not: what Destroy writes is written now, while the
        // controls exist, or, while a transfer or a box holds the dialog,
        // what the handler keeps at its end.
        if (m_ended) {
          SendDestroy();
        } else {
          Send({Message::EndSession});
        }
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
      // The font may have changed since the entries came (the window moved
      // to a screen of another scale): measured again as the list opens.
      if (code == CBN_DROPDOWN) FitDroppedWidth(Control(id));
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

// ---- the system menu ----

namespace {
// Ours follow the system's own commands; the system keeps the low four bits
// of a system command to itself, so the entries are 16 apart, all below the
// system's range (SC_SIZE, 0xF000).
constexpr UINT kFirstMenuItem = 0x0100;
constexpr UINT kMenuItemStep = 0x0010;
}  // namespace

void Win32Dialog::AddMenuCommand(int id, std::string_view text) {
  if (m_hwnd == nullptr) return;
  HMENU menu = ::GetSystemMenu(m_hwnd, FALSE);
  if (menu == nullptr) return;
  if (m_menuCommands.empty()) ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  const UINT item = kFirstMenuItem + kMenuItemStep * static_cast<UINT>(m_menuCommands.size());
  const std::wstring wide = WideFromUtf8(text);
  if (::AppendMenuW(menu, MF_STRING, item, wide.c_str()) != FALSE) m_menuCommands.push_back(id);
}

bool Win32Dialog::OnSysCommand(WPARAM wp) {
  const UINT item = static_cast<UINT>(wp) & 0xFFF0u;
  if (item < kFirstMenuItem || (item - kFirstMenuItem) % kMenuItemStep != 0) return false;
  const std::size_t place = (item - kFirstMenuItem) / kMenuItemStep;
  if (place >= m_menuCommands.size()) return false;
  // The menu has closed when the command comes. During a transfer the frame
  // stays usable (it moves the window, its close box cancels), so the menu
  // opens, but its entries start nothing.
  if (!m_inTransfer && m_depth == 0) {
    Send({Message::Command, m_menuCommands[place], Notify::Clicked});
  }
  return true;
}

bool Win32Dialog::IsIconic() const {
  return m_hwnd != nullptr && ::IsIconic(m_hwnd) != FALSE;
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
