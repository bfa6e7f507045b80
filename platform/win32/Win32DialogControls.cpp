// The controls of a Win32Dialog: lists, progress bars, texts and tool tips.
#include "platform/win32/Win32Dialog.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/win32/Win32Shared.h"

namespace fw::platform::win32 {

namespace {

using Clock = std::chrono::steady_clock;

LRESULT Msg(HWND hwnd, UINT msg, WPARAM wp = 0, LPARAM lp = 0) {
  return ::SendMessageW(hwnd, msg, wp, lp);
}

std::wstring TextOf(HWND control) {
  const int length = ::GetWindowTextLengthW(control);
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int n = ::GetWindowTextW(control, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(n, 0)));
  return text;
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

}  // namespace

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

void Win32Dialog::FitDroppedWidth(HWND combo) {
  // The closed box is as narrow as the template made it; the opened list
  // shows every entry whole, in the font the list draws with.
  HDC dc = ::GetDC(combo);
  if (dc == nullptr) return;
  const auto font = reinterpret_cast<HFONT>(Msg(combo, WM_GETFONT));
  const HGDIOBJ old = font != nullptr ? ::SelectObject(dc, font) : nullptr;
  LONG widest = 0;
  const auto count = static_cast<int>(Msg(combo, CB_GETCOUNT));
  for (int i = 0; i < count; ++i) {
    const auto length = static_cast<int>(Msg(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i)));
    if (length <= 0) continue;
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const auto n = static_cast<int>(
        Msg(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data())));
    SIZE size{};
    if (n > 0 && ::GetTextExtentPoint32W(dc, text.c_str(), n, &size)) {
      widest = std::max(widest, size.cx);
    }
  }
  if (old != nullptr) ::SelectObject(dc, old);
  ::ReleaseDC(combo, dc);
  // Beside the text: the list's frame, the gap the list leaves on either
  // side of an entry, and a scroll bar, which a longer list shows.
  constexpr LONG kEntryGap = 3;
  const LONG width =
      widest + 2 * (::GetSystemMetrics(SM_CXEDGE) + kEntryGap) + ::GetSystemMetrics(SM_CXVSCROLL);
  // A width below the box's own leaves the list as wide as the box.
  Msg(combo, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(width));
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
  FitDroppedWidth(combo);
  return index;
}

void Win32Dialog::ListDeleteString(int id, int index) {
  if (!IsCombo(id) || index < 0 || index >= ListCount(id)) return;
  HWND combo = Control(id);
  const int selected = static_cast<int>(Msg(combo, CB_GETCURSEL));
  Msg(combo, CB_DELETESTRING, static_cast<WPARAM>(index));
  // Deleting the selected entry leaves none selected.
  SelectQuietly(combo, selected == index ? -1 : (index < selected ? selected - 1 : selected));
  FitDroppedWidth(combo);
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
  const auto next = DrawDueProgress(m_progress, Clock::now(), [this](int id) { ShowProgress(id); });
  if (next) ArmProgressTimer(*next);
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

}  // namespace fw::platform::win32
