// The Win32 window back end under wine with an X server (Xvfb), driven with
// the real main template: the seam's shared checks, and what only this back
// end can get wrong (the template in memory, input through the system's
// queue during a transfer, the end of the session).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32/Win32Dialog.h"
// After <windows.h>, which Win32Dialog.h brings.
#include <commctrl.h>
#include <commdlg.h>
#include <dlgs.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Window.h"
#include "platform/win32/Win32Shared.h"
#include "platform/win32/WindowWin32.h"
#include "res/MainDialog.h"
#include "res/resource.h"
#include "window_conformance.h"

namespace fw::platform {

bool operator==(const WindowMessage& a, const WindowMessage& b) {
  return a.message == b.message && a.controlId == b.controlId && a.notify == b.notify;
}

void PrintTo(const WindowMessage& m, std::ostream* os) {
  static const char* const kMessages[] = {"Paint", "QueryDragIcon", "Command",
                                          "Close", "Destroy",       "DevicesChanged"};
  static const char* const kNotify[] = {"None", "Clicked", "SelChange"};
  *os << kMessages[static_cast<int>(m.message)] << '(' << m.controlId << ", "
      << kNotify[static_cast<int>(m.notify)] << ')';
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using win32::Win32Dialog;
using namespace std::chrono_literals;

WindowMessage Clicked(int id) {
  return {Message::Command, id, Notify::Clicked};
}
WindowMessage SelChange(int id) {
  return {Message::Command, id, Notify::SelChange};
}

// Records what reaches the dialog's side; never ends the dialog by itself.
class RecordingHandler : public DialogHandler {
 public:
  std::function<bool(Window&)> onInit = [](Window&) { return true; };
  std::function<bool(const WindowMessage&, Window&)> onMessage;

  void Attach(Window* window) override {
    window_ = window;
    trace.push_back("attach");
  }
  bool OnInitDialog() override {
    trace.push_back("init");
    return onInit(*window_);
  }
  bool OnMessage(const WindowMessage& m) override {
    if (depth_ != 0) ++nested;
    ++depth_;
    if (m.message == Message::Paint) {
      ++paints;
    } else {
      messages.push_back(m);
    }
    if (m.message == Message::Destroy) {
      trace.push_back("destroy");
      statusAtDestroy = window_->ItemText(IDC_STATUS);
    }
    const bool handled = onMessage ? onMessage(m, *window_) : false;
    --depth_;
    return handled;
  }
  void Detach() override {
    trace.push_back("detach");
    window_ = nullptr;
  }

  std::vector<WindowMessage> messages;  // everything but Paint
  std::vector<std::string> trace;
  int paints = 0;
  int nested = 0;
  std::string statusAtDestroy;

 private:
  Window* window_ = nullptr;
  int depth_ = 0;
};

// Without an X server wine has nowhere to show a window.
class NeedsDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "no X server: run through scripts/wine-run.sh, which starts Xvfb";
  }
};
[[maybe_unused]] ::testing::Environment* const kNeedsDisplay =
    ::testing::AddGlobalTestEnvironment(new NeedsDisplay);

Win32WindowSystem MakeWindows() {
  return Win32WindowSystem(HelpBox{"Info über Funkwart", "Anwendung Funkwart", IDR_MAINFRAME});
}

Win32Dialog& DialogOf(Window& w) {
  return dynamic_cast<Win32Dialog&>(w);
}

// The body of a test, run once from the dialog's own modal loop.
std::function<void()> g_body;
void CALLBACK RunBody(HWND hwnd, UINT, UINT_PTR id, DWORD) {
  ::KillTimer(hwnd, id);
  std::function<void()> body = std::move(g_body);
  g_body = nullptr;
  if (body) body();
}

// Runs the main dialog; `body` runs inside its modal loop once the window
// shows, then the dialog is ended with `result` unless the body ended it.
int RunMain(RecordingHandler& handler, const std::function<void(Win32Dialog&)>& body,
            int result = 7) {
  Win32WindowSystem windows = MakeWindows();
  Win32Dialog* dialog = nullptr;
  auto init = handler.onInit;
  handler.onInit = [&dialog, init](Window& w) {
    dialog = &DialogOf(w);
    ::SetTimer(dialog->Hwnd(), 0x4711, 1, &RunBody);
    return init(w);
  };
  g_body = [&] {
    ::UpdateWindow(dialog->Hwnd());
    body(*dialog);
    if (dialog->Hwnd() != nullptr && ::IsWindowVisible(dialog->Hwnd())) dialog->EndDialog(result);
  };
  return windows.RunModal(res::MainDialogTemplate(), handler);
}

// Lets the window's loop run until `done` holds, at most five seconds.
bool PumpUntil(Window& w, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < until) {
    w.ProcessEvents();
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

void Pump(Window& w, std::chrono::milliseconds total) {
  const auto until = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < until) {
    w.ProcessEvents();
    std::this_thread::sleep_for(5ms);
  }
}

// ---- input through the system's queue, as a user's ----

void Input(std::vector<INPUT> inputs) {
  ASSERT_EQ(::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)),
            inputs.size());
}

void ClickAt(HWND control) {
  RECT r;
  ::GetWindowRect(control, &r);
  ::SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  INPUT down{};
  down.type = INPUT_MOUSE;
  down.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  INPUT up = down;
  up.mi.dwFlags = MOUSEEVENTF_LEFTUP;
  Input({down, up});
}

void Key(WORD vk) {
  INPUT down{};
  down.type = INPUT_KEYBOARD;
  down.ki.wVk = vk;
  INPUT up = down;
  up.ki.dwFlags = KEYEVENTF_KEYUP;
  Input({down, up});
}

void FocusOn(HWND dialog, HWND control) {
  ::SetForegroundWindow(dialog);
  ::SetFocus(control);
}

// ---- what the user sees ----

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<COLORREF> data;
  COLORREF At(int x, int y) const {
    return data[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(x)];
  }
  bool operator==(const Pixels&) const = default;
};

// The control's client area as the window shows it now, without asking
// anything to paint.
Pixels Shown(HWND control) {
  RECT client;
  ::GetClientRect(control, &client);
  Pixels px{client.right, client.bottom, {}};
  HDC from = ::GetDC(control);
  HDC to = ::CreateCompatibleDC(from);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = px.width;
  info.bmiHeader.biHeight = -px.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(to, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(to, bitmap);
  ::BitBlt(to, 0, 0, px.width, px.height, from, 0, 0, SRCCOPY);
  ::GdiFlush();
  const auto* raw = static_cast<const std::uint32_t*>(bits);
  px.data.resize(static_cast<std::size_t>(px.width) * static_cast<std::size_t>(px.height));
  for (std::size_t i = 0; i < px.data.size(); ++i) {
    const std::uint32_t v = raw[i];  // 0x00RRGGBB
    px.data[i] = RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  }
  ::SelectObject(to, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(to);
  ::ReleaseDC(control, from);
  return px;
}

// Columns of the bar's middle row drawn in the bar's colour.
int FilledColumns(HWND bar) {
  const Pixels px = Shown(bar);
  COLORREF fill = static_cast<COLORREF>(::SendMessageW(bar, PBM_GETBARCOLOR, 0, 0));
  if (fill == CLR_DEFAULT) fill = ::GetSysColor(COLOR_HIGHLIGHT);
  int filled = 0;
  for (int x = 0; x < px.width; ++x) filled += px.At(x, px.height / 2) == fill ? 1 : 0;
  return filled;
}

// ---- the template in memory ----

TEST(Win32DialogBuild, ControlsSitWhereTheTemplatePutsThemInDialogUnits) {
  const DialogTemplate& tmpl = res::MainDialogTemplate();
  RecordingHandler handler;
  RunMain(handler, [&](Win32Dialog& d) {
    HWND dlg = d.Hwnd();
    RECT size{0, 0, tmpl.cx, tmpl.cy};
    ASSERT_TRUE(::MapDialogRect(dlg, &size));
    RECT client;
    ::GetClientRect(dlg, &client);
    EXPECT_EQ(client.right, size.right);
    EXPECT_EQ(client.bottom, size.bottom);

    wchar_t caption[64] = {};
    ::GetWindowTextW(dlg, caption, 64);
    EXPECT_EQ(std::wstring(caption), L"Funkwart v1.4");
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(dlg, GWL_STYLE));
    EXPECT_EQ(style & (WS_POPUP | WS_CAPTION | WS_SYSMENU), WS_POPUP | WS_CAPTION | WS_SYSMENU);
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME), 0u);
    EXPECT_NE(::GetWindowLongPtrW(dlg, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
    EXPECT_EQ(::GetWindow(dlg, GW_OWNER), nullptr);

    // The icon on the title bar and the task bar: the resource at both sizes.
    Win32WindowSystem windows = MakeWindows();
    const IconHandle icon = windows.LoadIcon(IDR_MAINFRAME);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(windows.LoadIcon(IDR_MAINFRAME), icon);
    EXPECT_EQ(windows.LoadIcon(4711), nullptr);
    d.SetIcon(icon, true);
    d.SetIcon(icon, false);
    const auto* pair = static_cast<const win32::IconPair*>(icon);
    EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(dlg, WM_GETICON, ICON_BIG, 0)), pair->big);
    EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(dlg, WM_GETICON, ICON_SMALL, 0)), pair->small);
    EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(dlg, WM_QUERYDRAGICON, 0, 0)), pair->big);
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(pair->small, &info));
    BITMAP bitmap{};
    ::GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, ::GetSystemMetrics(SM_CXSMICON));
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);

    // The system's dialog font, not the old bitmap font the template names.
    LOGFONTW font{};
    ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(dlg, WM_GETFONT, 0, 0)), sizeof font,
                 &font);
    EXPECT_EQ(std::wstring(font.lfFaceName).rfind(L"MS Shell Dlg", 0), 0u)
        << std::wstring(font.lfFaceName).size();

    struct Expected {
      int id;
      const wchar_t* cls;
      LONG_PTR style;  // bits that must be set
    };
    const Expected kinds[] = {
        {IDOK, L"Button", BS_DEFPUSHBUTTON | WS_TABSTOP},
        {IDC_RECEIVE, L"Button", BS_PUSHBUTTON | WS_TABSTOP},
        {IDC_SEND, L"Button", BS_PUSHBUTTON | WS_TABSTOP},
        {IDC_PROGRESS, L"msctls_progress32", PBS_SMOOTH},
        {IDC_STATUS, L"Edit", ES_READONLY | ES_AUTOHSCROLL | WS_TABSTOP},
        {IDC_SCOPE, L"ComboBox", CBS_DROPDOWNLIST | WS_TABSTOP},
        {IDC_PORT, L"ComboBox", CBS_DROPDOWNLIST | CBS_SORT | WS_TABSTOP},
        {IDC_TYPE, L"ComboBox", CBS_DROPDOWNLIST | WS_TABSTOP},
    };
    for (const Expected& k : kinds) {
      SCOPED_TRACE(k.id);
      HWND c = ::GetDlgItem(dlg, k.id);
      ASSERT_NE(c, nullptr);
      wchar_t cls[64] = {};
      ::GetClassNameW(c, cls, 64);
      EXPECT_EQ(_wcsicmp(cls, k.cls), 0);
      EXPECT_EQ(::GetWindowLongPtrW(c, GWL_STYLE) & k.style, k.style);
    }
    EXPECT_EQ(::GetWindowLongPtrW(::GetDlgItem(dlg, IDC_SCOPE), GWL_STYLE) & CBS_SORT, 0);
    // The dialog manager draws the edit field's border as the sunken edge.
    HWND status = ::GetDlgItem(dlg, IDC_STATUS);
    EXPECT_TRUE((::GetWindowLongPtrW(status, GWL_STYLE) & WS_BORDER) != 0 ||
                (::GetWindowLongPtrW(status, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0);

    // Every control where its dialog units put it, each value mapped on its
    // own; a drop-down list's height is its opened list.
    HWND child = ::GetWindow(dlg, GW_CHILD);
    std::optional<LONG> droppedLess;
    for (const ControlTemplate& c : tmpl.controls) {
      SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.id));
      ASSERT_NE(child, nullptr) << "tab order = template order";
      RECT want{c.x, c.y, c.cx, c.cy};  // position and size
      ::MapDialogRect(dlg, &want);
      RECT got;
      ::GetWindowRect(child, &got);
      ::MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&got), 2);
      EXPECT_EQ(got.left, want.left);
      EXPECT_EQ(got.top, want.top);
      EXPECT_EQ(got.right - got.left, want.right);
      if (c.kind == ControlKind::ComboBox) {
        // Windows counts the selection field in, wine only part of it: the
        // height of the opened list follows the template, less the same
        // part for every list.
        RECT dropped{};
        ::SendMessageW(child, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
        const LONG less = want.bottom - (dropped.bottom - dropped.top);
        if (!droppedLess) droppedLess = less;
        EXPECT_EQ(less, *droppedLess);
        EXPECT_GE(less, 0);
        EXPECT_LE(less, 2 * (got.bottom - got.top));
      } else {
        EXPECT_EQ(got.bottom - got.top, want.bottom);
      }
      child = ::GetWindow(child, GW_HWNDNEXT);
    }
  });
}

// ---- the seam's shared checks ----

TEST(Win32DialogConformance, ListsProgressAndPostedDeviceChanges) {
  RecordingHandler handler;
  RunMain(handler, [&](Win32Dialog& d) {
    {
      SCOPED_TRACE("lists");
      conformance::ClassicLists(d);
    }
    {
      SCOPED_TRACE("progress");
      // What a full bar fills: the bar may keep a frame inside its client.
      HWND bar = d.Control(IDC_PROGRESS);
      d.ProgressSetRange(IDC_PROGRESS, 0, 1);
      d.ProgressSetPos(IDC_PROGRESS, 1);
      const int width = FilledColumns(bar);
      RECT client;
      ::GetClientRect(bar, &client);
      EXPECT_GE(width, client.right - 4);
      d.ProgressSetRange(IDC_PROGRESS, 0, 100);
      d.ProgressSetPos(IDC_PROGRESS, 0);
      // The checks begin on a bar drawn more than a frame ago, as on a
      // window that has just opened.
      std::this_thread::sleep_for(50ms);
      conformance::ClassicProgress(d, [bar, width] {
        PBRANGE range{};
        ::SendMessageW(bar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
        const auto pos = static_cast<int>(::SendMessageW(bar, PBM_GETPOS, 0, 0));
        // An empty range never reaches the bar as one.
        EXPECT_LT(range.iLow, range.iHigh);
        const double fraction =
            static_cast<double>(pos - range.iLow) / std::max(1, range.iHigh - range.iLow);
        // And the screen shows what the bar holds, to the pixel.
        EXPECT_NEAR(FilledColumns(bar), fraction * width, 1.0);
        return fraction;
      });
    }
    {
      SCOPED_TRACE("posted device changes");
      conformance::PostedDevicesChanges(d, [&] {
        Pump(d, 50ms);
        int n = 0;
        for (const WindowMessage& m : handler.messages) n += m.message == Message::DevicesChanged;
        return n;
      });
    }
  });
}

// ---- messages ----

TEST(Win32DialogMessages, InputReachesTheHandlerAsTheSeamSays) {
  RecordingHandler handler;
  RunMain(handler, [&](Win32Dialog& d) {
    d.ListAddString(IDC_TYPE, "MC18, [7]");
    d.ListAddString(IDC_TYPE, "MC22");
    d.ListSetCurSel(IDC_TYPE, 0);
    d.ListSetCurSel(IDC_TYPE, 1);  // our own choice: no notice
    d.ListSetCurSel(IDC_TYPE, 0);
    Pump(d, 50ms);
    EXPECT_THAT(handler.messages, IsEmpty());

    struct Case {
      const char* what;
      std::function<void()> act;
      WindowMessage expected;
    };
    const Case cases[] = {
        {"click", [&] { ClickAt(d.Control(IDC_SEND)); }, Clicked(IDC_SEND)},
        {"Enter on a list goes to the default button",
         [&] {
           FocusOn(d.Hwnd(), d.Control(IDC_TYPE));
           Key(VK_RETURN);
         },
         Clicked(kIdOk)},
        {"Escape", [&] { Key(VK_ESCAPE); }, Clicked(kIdCancel)},
        {"the user's own choice in a list", [&] { Key(VK_DOWN); }, SelChange(IDC_TYPE)},
        {"F1", [&] { Key(VK_F1); }, WindowMessage{Message::Command, kIdHelp, Notify::None}},
        {"the close box", [&] { ::PostMessageW(d.Hwnd(), WM_SYSCOMMAND, SC_CLOSE, 0); },
         WindowMessage{Message::Close}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      handler.messages.clear();
      c.act();
      EXPECT_TRUE(PumpUntil(d, [&] { return !handler.messages.empty(); }));
      Pump(d, 30ms);
      EXPECT_THAT(handler.messages, ElementsAre(c.expected));
    }
    EXPECT_EQ(d.ListGetCurSel(IDC_TYPE), 1);
  });
  EXPECT_EQ(handler.nested, 0);
}

// ---- transfers ----

TEST(Win32DialogTransfer, InputIsDroppedAndEscapeOrCloseOnlyRequestCancel) {
  RecordingHandler handler;
  std::vector<WindowMessage> duringTransfer;
  bool cancelByEscape = false;
  bool cancelByClose = false;
  bool stillShown = false;
  handler.onMessage = [&](const WindowMessage& m, Window& w) {
    if (m != Clicked(IDC_RECEIVE)) return false;
    Win32Dialog& d = DialogOf(w);
    // As a transfer does: the handler runs on and only processes events.
    w.BeginTransfer();
    ClickAt(d.Control(IDC_SEND));
    FocusOn(d.Hwnd(), d.Control(IDC_TYPE));
    Key(VK_DOWN);
    Key(VK_F1);
    Pump(w, 100ms);
    EXPECT_FALSE(w.CancelRequested());
    Key(VK_ESCAPE);
    cancelByEscape = PumpUntil(w, [&w] { return w.CancelRequested(); });
    // Given last and left in the queue: EndTransfer must drop it too.
    ClickAt(d.Control(IDC_SEND));
    w.EndTransfer();

    w.BeginTransfer();
    EXPECT_FALSE(w.CancelRequested());
    ::PostMessageW(d.Hwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
    cancelByClose = PumpUntil(w, [&w] { return w.CancelRequested(); });
    stillShown = ::IsWindowVisible(d.Hwnd()) != FALSE;
    w.EndTransfer();
    duringTransfer = handler.messages;
    return true;
  };
  RunMain(handler, [&](Win32Dialog& d) {
    d.ListAddString(IDC_TYPE, "MC18, [7]");
    d.ListAddString(IDC_TYPE, "MC22");
    d.ListSetCurSel(IDC_TYPE, 0);
    ::SendMessageW(d.Hwnd(), WM_COMMAND, MAKEWPARAM(IDC_RECEIVE, BN_CLICKED),
                   reinterpret_cast<LPARAM>(d.Control(IDC_RECEIVE)));
    // Nothing held back replays afterwards...
    Pump(d, 200ms);
    EXPECT_THAT(handler.messages, ElementsAre(Clicked(IDC_RECEIVE)));
    EXPECT_EQ(d.ListGetCurSel(IDC_TYPE), 0);
    // ...and the same input works again, so it did reach the window.
    ClickAt(d.Control(IDC_SEND));
    EXPECT_TRUE(PumpUntil(d, [&] { return handler.messages.size() == 2; }));
    EXPECT_THAT(handler.messages, ElementsAre(Clicked(IDC_RECEIVE), Clicked(IDC_SEND)));
  });
  EXPECT_TRUE(cancelByEscape);
  EXPECT_TRUE(cancelByClose);
  EXPECT_TRUE(stillShown);
  EXPECT_THAT(duringTransfer, ElementsAre(Clicked(IDC_RECEIVE)));
}

// ---- showing changes at once ----

// Counts the paints a control gets while it lives in the scope.
class PaintCounter {
 public:
  explicit PaintCounter(HWND control) : m_control(control) {
    ::SetWindowSubclass(control, &Count, 1, reinterpret_cast<DWORD_PTR>(&paints));
  }
  ~PaintCounter() { ::RemoveWindowSubclass(m_control, &Count, 1); }
  PaintCounter(const PaintCounter&) = delete;
  PaintCounter& operator=(const PaintCounter&) = delete;
  int paints = 0;

 private:
  static LRESULT CALLBACK Count(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR,
                                DWORD_PTR counter) {
    if (msg == WM_PAINT) ++*reinterpret_cast<int*>(counter);
    return ::DefSubclassProc(hwnd, msg, wp, lp);
  }
  HWND m_control;
};

TEST(Win32DialogPainting, TextAndProgressShowWithoutReturningToTheLoop) {
  RecordingHandler handler;
  handler.onMessage = [](const WindowMessage& m, Window& w) {
    if (m != Clicked(IDC_RECEIVE)) return false;
    Win32Dialog& d = DialogOf(w);
    HWND status = d.Control(IDC_STATUS);
    HWND bar = d.Control(IDC_PROGRESS);
    PaintCounter statusPaints(status);
    PaintCounter barPaints(bar);
    const Pixels statusBefore = Shown(status);
    w.SetItemText(IDC_STATUS, "Bitte die Übertragung am Sender starten.");
    EXPECT_NE(Shown(status), statusBefore);
    EXPECT_EQ(w.ItemText(IDC_STATUS), "Bitte die Übertragung am Sender starten.");
    // The same text again changes nothing a person could see.
    const int statusAfterFirst = statusPaints.paints;
    EXPECT_GE(statusAfterFirst, 1);
    w.SetItemText(IDC_STATUS, "Bitte die Übertragung am Sender starten.");
    EXPECT_EQ(statusPaints.paints, statusAfterFirst);

    RECT client;
    ::GetClientRect(bar, &client);
    EXPECT_EQ(FilledColumns(bar), 0);
    w.ProgressSetRange(IDC_PROGRESS, 0, 9);
    w.ProgressSetPos(IDC_PROGRESS, 9);
    const int full = FilledColumns(bar);
    EXPECT_GE(full, client.right - 4);  // within the bar's own frame
    // A burst of steps within one frame: the last one shows once the frame
    // is over and the window processes events, still inside the handler.
    w.ProgressSetRange(IDC_PROGRESS, 0, 100 * client.right);
    barPaints.paints = 0;
    barPaints.paints = 0;
    const auto burstStart = std::chrono::steady_clock::now();
    for (int pos = 0; pos <= 50 * client.right; pos += 7) w.ProgressSetPos(IDC_PROGRESS, pos);
    // At most one paint a screen frame (60 a second at most here), counted
    // over the burst's own time.
    const double frames =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - burstStart).count() * 60;
    EXPECT_LE(barPaints.paints, static_cast<int>(frames) + 1) << "over " << frames << " frames";
    std::this_thread::sleep_for(40ms);
    w.ProcessEvents();
    EXPECT_NEAR(FilledColumns(bar), full / 2.0, 1);
    return true;
  };
  RunMain(handler, [&](Win32Dialog& d) {
    ::SendMessageW(d.Hwnd(), WM_COMMAND, MAKEWPARAM(IDC_RECEIVE, BN_CLICKED),
                   reinterpret_cast<LPARAM>(d.Control(IDC_RECEIVE)));
  });
  EXPECT_EQ(handler.nested, 0);
}

TEST(Win32DialogPainting, PaintGoesToTheHandlerFirstAndTheIconIsDrawnMidClient) {
  Win32WindowSystem windows = MakeWindows();
  const IconHandle icon = windows.LoadIcon(IDR_MAINFRAME);
  RecordingHandler handler;
  bool drawIcon = false;
  handler.onMessage = [&](const WindowMessage& m, Window& w) {
    if (m.message == Message::Paint && drawIcon) {
      w.PaintIconCentered(icon);
      return true;
    }
    if (m == Clicked(IDC_SEND)) {
      // Painting while a handler runs does not call into the dialog again.
      const int before = handler.paints;
      ::RedrawWindow(DialogOf(w).Hwnd(), nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
      EXPECT_EQ(handler.paints, before);
    }
    return false;
  };
  RunMain(handler, [&](Win32Dialog& d) {
    EXPECT_GT(handler.paints, 0);
    ::SendMessageW(d.Hwnd(), WM_COMMAND, MAKEWPARAM(IDC_SEND, BN_CLICKED),
                   reinterpret_cast<LPARAM>(d.Control(IDC_SEND)));

    // Drawn mid-client: only the middle of the window changes. (The
    // controls are moved out of the way, as a minimised window has none
    // to show.)
    for (const auto id :
         {IDOK, IDC_RECEIVE, IDC_SEND, IDC_PROGRESS, IDC_STATUS, IDC_SCOPE, IDC_PORT, IDC_TYPE}) {
      ::ShowWindow(d.Control(id), SW_HIDE);
    }
    ::ShowWindow(::GetWindow(::GetDlgItem(d.Hwnd(), IDOK), GW_HWNDNEXT), SW_HIDE);  // the frame
    ::RedrawWindow(d.Hwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    const Pixels plain = Shown(d.Hwnd());
    drawIcon = true;
    ::RedrawWindow(d.Hwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    const Pixels withIcon = Shown(d.Hwnd());
    const int cx = ::GetSystemMetrics(SM_CXICON);
    const int cy = ::GetSystemMetrics(SM_CYICON);
    const RECT middle{(plain.width - cx + 1) / 2, (plain.height - cy + 1) / 2,
                      (plain.width - cx + 1) / 2 + cx, (plain.height - cy + 1) / 2 + cy};
    int changedInside = 0;
    int changedOutside = 0;
    for (int y = 0; y < plain.height; ++y) {
      for (int x = 0; x < plain.width; ++x) {
        const bool inside =
            x >= middle.left && x < middle.right && y >= middle.top && y < middle.bottom;
        if (plain.At(x, y) != withIcon.At(x, y)) ++(inside ? changedInside : changedOutside);
      }
    }
    EXPECT_GT(changedInside, cx * cy / 4);
    EXPECT_EQ(changedOutside, 0);
  });
  EXPECT_EQ(handler.nested, 0);
}

// ---- life cycle ----

TEST(Win32DialogLifeCycle, DestroyOnceWhileControlsExistThenDetach) {
  RecordingHandler handler;
  handler.onInit = [](Window& w) {
    w.SetItemText(IDC_STATUS, "Funkwart Software.");
    return true;
  };
  handler.onMessage = [](const WindowMessage& m, Window& w) {
    if (m == Clicked(kIdCancel)) w.EndDialog(kIdCancel);
    return false;
  };
  const int result = RunMain(handler, [](Win32Dialog& d) {
    FocusOn(d.Hwnd(), d.Control(IDOK));
    Key(VK_ESCAPE);
    PumpUntil(d, [&d] { return !::IsWindowVisible(d.Hwnd()); });
  });
  EXPECT_EQ(result, kIdCancel);
  EXPECT_THAT(handler.trace, ElementsAre("attach", "init", "destroy", "detach"));
  EXPECT_EQ(handler.statusAtDestroy, "Funkwart Software.");

  RecordingHandler early;
  bool everShown = true;
  early.onInit = [](Window& w) {
    w.EndDialog(42);
    return true;
  };
  early.onMessage = [&](const WindowMessage& m, Window& w) {
    if (m.message == Message::Destroy) everShown = ::IsWindowVisible(DialogOf(w).Hwnd()) != FALSE;
    return false;
  };
  EXPECT_EQ(MakeWindows().RunModal(res::MainDialogTemplate(), early), 42);
  EXPECT_FALSE(everShown);
  EXPECT_THAT(early.trace, ElementsAre("attach", "init", "destroy", "detach"));
}

// ---- boxes and file dialogs ----

// Acts on the next box or file dialog of this thread once its own modal
// loop runs: `act` sees it and must end it.
std::function<void(HWND)> g_act;
BOOL CALLBACK FindBox(HWND hwnd, LPARAM out) {
  wchar_t cls[16] = {};
  ::GetClassNameW(hwnd, cls, 16);
  // The main window is #32770 too, but the box disables it.
  if (std::wstring_view(cls) == L"#32770" && ::IsWindowVisible(hwnd) && ::IsWindowEnabled(hwnd) &&
      ::GetWindow(hwnd, GW_OWNER) != nullptr) {
    *reinterpret_cast<HWND*>(out) = hwnd;
    return FALSE;
  }
  return TRUE;
}
void CALLBACK ActOnShown(HWND, UINT, UINT_PTR id, DWORD) {
  HWND found = nullptr;
  ::EnumThreadWindows(::GetCurrentThreadId(), &FindBox, reinterpret_cast<LPARAM>(&found));
  if (found == nullptr) return;  // not yet: the timer comes again
  ::KillTimer(nullptr, id);
  std::function<void(HWND)> act = std::move(g_act);
  g_act = nullptr;
  act(found);
}
void WhenShown(std::function<void(HWND)> act) {
  g_act = std::move(act);
  ::SetTimer(nullptr, 0, 20, &ActOnShown);
}

std::wstring ItemTextOf(HWND dialog, int id) {
  wchar_t text[512] = {};
  ::GetDlgItemTextW(dialog, id, text, 512);
  return text;
}

TEST(Win32Boxes, OwnedByTheRunningWindowWithTheClassicDefaults) {
  struct Case {
    BoxKind kind;
    BoxResult onEnter;  // what the default button answers
  };
  const Case cases[] = {
      {BoxKind::Question, BoxResult::Ok}, {BoxKind::Warning, BoxResult::Cancel},
      {BoxKind::Notice, BoxResult::Ok},   {BoxKind::Error, BoxResult::Ok},
      {BoxKind::YesNo, BoxResult::No},
  };
  RecordingHandler handler;
  RunMain(handler, [&](Win32Dialog& d) {
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.kind));
      HWND owner = nullptr;
      bool mainDisabled = false;
      std::wstring caption;
      WhenShown([&](HWND box) {
        owner = ::GetWindow(box, GW_OWNER);
        mainDisabled = !::IsWindowEnabled(d.Hwnd());
        wchar_t text[64] = {};
        ::GetWindowTextW(box, text, 64);
        caption = text;
        ::SetForegroundWindow(box);
        Key(VK_RETURN);
      });
      EXPECT_EQ(d.MessageBox("Übertragung abbrechen?", "Information", c.kind), c.onEnter);
      EXPECT_EQ(owner, d.Hwnd());
      EXPECT_TRUE(mainDisabled);
      EXPECT_EQ(caption, L"Information");
    }
  });
}

TEST(Win32Boxes, ErrorBoxHelpAndFileDialogsBelongToTheRunningWindow) {
  // A folder with spaces and non-ASCII letters. (Wine's own dialog takes no
  // path beyond the old limit of 260 characters, so a longer one cannot be
  // typed here.)
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"Sicherung Müller";
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr) ||
              ::GetLastError() == ERROR_ALREADY_EXISTS);
  const std::wstring typed = folder + L"\\ohne Endung ä";
  // The open dialog is sent to the folder where a file was chosen last.
  const std::wstring startIn = folder;

  Win32WindowSystem windows = MakeWindows();
  RecordingHandler handler;
  std::vector<HWND> owners;
  std::wstring helpCaption, prefilled, filterShown, openFilter, openFolder;
  std::optional<std::string> saved, cancelled = "not asked";
  HWND main = nullptr;
  Window* window = nullptr;
  handler.onInit = [&](Window& w) {
    window = &w;
    main = DialogOf(w).Hwnd();
    ::SetTimer(main, 0x4711, 1, &RunBody);
    return true;
  };
  g_body = [&] {
    WhenShown([&](HWND box) {
      owners.push_back(::GetWindow(box, GW_OWNER));
      ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    windows.ErrorBox("Kann ComPort nicht öffnen!", "Error");
    WhenShown([&](HWND box) {
      owners.push_back(::GetWindow(box, GW_OWNER));
      wchar_t text[64] = {};
      ::GetWindowTextW(box, text, 64);
      helpCaption = text;
      ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    windows.ShowHelp();

    // The save dialog gives the name as typed: no extension added, no
    // question about a file that is there; the caller does both.
    WhenShown([&](HWND dialog) {
      owners.push_back(::GetWindow(dialog, GW_OWNER));
      prefilled = ItemTextOf(dialog, cmb13);
      filterShown = ItemTextOf(dialog, cmb1);
      ::SetDlgItemTextW(dialog, cmb13, typed.c_str());
      ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    saved = windows.SaveFileName({{{"MC18", "*.m18"}}, 1, "Modellxx.m18", false, {}});
    WhenShown([&](HWND dialog) {
      owners.push_back(::GetWindow(dialog, GW_OWNER));
      openFilter = ItemTextOf(dialog, cmb1);
      wchar_t path[MAX_PATH] = {};
      ::SendMessageW(dialog, CDM_GETFOLDERPATH, MAX_PATH, reinterpret_cast<LPARAM>(path));
      openFolder = path;
      ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    cancelled = windows.OpenFileName(
        {{{"MC22", "*.m22"}, {"All", "*.*"}}, 2, "", true, win32::Utf8FromWide(startIn)});
    window->EndDialog(1);
  };
  windows.RunModal(res::MainDialogTemplate(), handler);

  ASSERT_EQ(owners.size(), 4u);
  for (HWND owner : owners) EXPECT_EQ(owner, main);
  EXPECT_EQ(helpCaption, L"Info über Funkwart");
  EXPECT_EQ(prefilled, L"Modellxx.m18");
  EXPECT_EQ(filterShown, L"MC18");
  EXPECT_EQ(openFilter, L"All");
  EXPECT_EQ(openFolder, startIn);
  EXPECT_EQ(saved, win32::Utf8FromWide(typed));
  EXPECT_EQ(cancelled, std::nullopt);
}

// ---- the end of the session ----

// Logoff or shutdown ends the window as "Beenden" does: a transfer is
// cancelled first and ends by itself, an open box answers as if cancelled,
// and what Destroy writes is written before the end-of-session message
// returns.
TEST(Win32Ending, EndOfSessionEndsTheWindowAsBeendenDoes) {
  enum class While { Idle, Transfer, Box };
  for (While during : {While::Idle, While::Box, While::Transfer}) {
    SCOPED_TRACE(static_cast<int>(during));
    RecordingHandler handler;
    bool cancelSeen = false;
    BoxResult boxAnswer = BoxResult::Ok;
    bool destroyedBeforeEndReturned = false;
    HWND hwnd = nullptr;
    handler.onMessage = [&](const WindowMessage& m, Window& w) {
      if (m == Clicked(kIdOk)) w.EndDialog(kIdOk);
      if (m != Clicked(IDC_RECEIVE)) return true;
      ::PostMessageW(hwnd, WM_QUERYENDSESSION, 0, static_cast<LPARAM>(ENDSESSION_LOGOFF));
      if (during == While::Box) {
        boxAnswer = w.MessageBox("OK drücken, und am Sender Übertragung beginnen.", "Information",
                                 BoxKind::Question);
      } else if (during == While::Transfer) {
        w.BeginTransfer();
        cancelSeen = PumpUntil(w, [&w] { return w.CancelRequested(); });
        w.EndTransfer();
      }
      return true;
    };
    RunMain(handler, [&](Win32Dialog& d) {
      hwnd = d.Hwnd();
      if (during == While::Idle) {
        EXPECT_TRUE(
            ::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, static_cast<LPARAM>(ENDSESSION_LOGOFF)));
      } else {
        ::SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDC_RECEIVE, BN_CLICKED),
                       reinterpret_cast<LPARAM>(d.Control(IDC_RECEIVE)));
      }
      PumpUntil(d, [&] {
        return std::find(handler.messages.begin(), handler.messages.end(), Clicked(kIdOk)) !=
               handler.messages.end();
      });
      ::SendMessageW(hwnd, WM_ENDSESSION, TRUE, static_cast<LPARAM>(ENDSESSION_LOGOFF));
      destroyedBeforeEndReturned =
          std::find(handler.trace.begin(), handler.trace.end(), "destroy") != handler.trace.end();
    });
    EXPECT_THAT(handler.messages, ::testing::Contains(Clicked(kIdOk)));
    EXPECT_TRUE(destroyedBeforeEndReturned);
    EXPECT_EQ(std::count(handler.trace.begin(), handler.trace.end(), "destroy"), 1);
    if (during == While::Box) {
      EXPECT_EQ(boxAnswer, BoxResult::Cancel);
    }
    if (during == While::Transfer) {
      EXPECT_TRUE(cancelSeen);
    }
  }
}

}  // namespace
}  // namespace fw::platform
