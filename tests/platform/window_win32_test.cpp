// The Win32 window back end under wine with an X server (Xvfb), driven with
// the real main template: the seam's shared checks, and what only this back
// end can get wrong (the template in memory, input through the system's
// queue during a transfer, painting inside a handler). Its life, boxes and
// the end of the session: window_win32_life_test.cpp.
#include "Win32DialogHarness.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/win32/Win32Shared.h"
#include "window_conformance.h"

namespace fw::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace win32_test;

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

// The window's menu is the caption's system menu: ours after the system's
// own commands and a separator, each chosen as the system reports a choice.
TEST(Win32DialogConformance, MenuCommandsStandInTheSystemMenu) {
  RecordingHandler handler;
  RunMain(handler, [&](Win32Dialog& d) {
    const auto entries = [&d] {
      std::vector<std::string> texts;
      HMENU menu = ::GetSystemMenu(d.Hwnd(), FALSE);
      for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
        wchar_t text[128] = {};
        ::GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
        texts.push_back(win32::Utf8FromWide(text));
      }
      return texts;
    };
    const auto choose = [&d](std::size_t index) {
      HMENU menu = ::GetSystemMenu(d.Hwnd(), FALSE);
      const UINT item = ::GetMenuItemID(menu, static_cast<int>(index));
      ASSERT_NE(item, static_cast<UINT>(-1));
      // What the system sends once the user has picked the entry.
      ::PostMessageW(d.Hwnd(), WM_SYSCOMMAND, item, 0);
      Pump(d, 50ms);
    };
    const auto commands = [&handler] {
      std::vector<int> ids;
      for (const WindowMessage& m : handler.messages) {
        if (m.message == Message::Command) ids.push_back(m.controlId);
      }
      return ids;
    };
    conformance::MenuCommands(d, entries, choose, commands);
    // The system's own commands stay the system's: Move is still there.
    HMENU menu = ::GetSystemMenu(d.Hwnd(), FALSE);
    EXPECT_NE(::GetMenuState(menu, SC_MOVE, MF_BYCOMMAND), static_cast<UINT>(-1));
  });
}

TEST(Win32DialogConformance, OpenedListShowsTheWidestEntry) {
  RecordingHandler handler;
  RunMain(handler, [&](Win32Dialog& d) {
    // The text as the dialog's font draws it.
    const auto textWidth = [&d](int, std::string_view text) {
      HDC dc = ::GetDC(d.Hwnd());
      const HGDIOBJ old =
          ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(d.Hwnd(), WM_GETFONT, 0, 0)));
      const std::wstring wide = win32::WideFromUtf8(text);
      SIZE size{};
      ::GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size);
      ::SelectObject(dc, old);
      ::ReleaseDC(d.Hwnd(), dc);
      return static_cast<int>(size.cx);
    };
    const auto opened = [&](int id) {
      HWND combo = d.Control(id);
      ::SendMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0);
      COMBOBOXINFO info{};
      info.cbSize = sizeof info;
      RECT client{};
      EXPECT_TRUE(::GetComboBoxInfo(combo, &info));
      EXPECT_TRUE(::IsWindowVisible(info.hwndList));
      ::GetClientRect(info.hwndList, &client);
      RECT frame{};
      ::GetWindowRect(info.hwndList, &frame);
      // What the list reports is the width it opens with.
      EXPECT_EQ(::SendMessageW(combo, CB_GETDROPPEDWIDTH, 0, 0), frame.right - frame.left);
      ::SendMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
      return static_cast<int>(client.right);
    };
    conformance::OpenedListShowsTheWidestEntry(d, opened, textWidth);

    // On a screen of another scale the system hands the controls a font of
    // that size; the list opens wide enough for it.
    HWND combo = d.Control(IDC_PORT);
    const std::string_view longest = "COM10 \xE2\x80\x93 Prolific USB-to-Serial Comm Port";
    d.ListAddString(IDC_PORT, longest);
    const auto normal = reinterpret_cast<HFONT>(::SendMessageW(combo, WM_GETFONT, 0, 0));
    LOGFONTW larger{};
    ::GetObjectW(normal, sizeof larger, &larger);
    larger.lfHeight = larger.lfHeight * 3 / 2;
    const HFONT scaled = ::CreateFontIndirectW(&larger);
    ::SendMessageW(combo, WM_SETFONT, reinterpret_cast<WPARAM>(scaled), FALSE);
    HDC dc = ::GetDC(combo);
    const HGDIOBJ old = ::SelectObject(dc, scaled);
    const std::wstring wide = win32::WideFromUtf8(longest);
    SIZE size{};
    ::GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size);
    ::SelectObject(dc, old);
    ::ReleaseDC(combo, dc);
    EXPECT_GE(opened(IDC_PORT), size.cx) << "in a font half as large again";
    ::SendMessageW(combo, WM_SETFONT, reinterpret_cast<WPARAM>(normal), FALSE);
    ::DeleteObject(scaled);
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

}  // namespace
}  // namespace fw::platform
