// What the Win32 window's tests share: the main dialog run under wine with
// a handler that records what reaches it, input through the system's
// queue as a user gives it, and the pixels the window shows.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32/Win32Dialog.h"
// After <windows.h>, which Win32Dialog.h brings.
#include <commctrl.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Window.h"
#include "platform/win32/WindowWin32.h"
#include "res/MainDialog.h"
#include "res/resource.h"
#include "support/RecordingHandler.h"

namespace fw::platform {

namespace win32_test {

using win32::Win32Dialog;
using namespace std::chrono_literals;

inline WindowMessage Clicked(int id) {
  return {Message::Command, id, Notify::Clicked};
}
inline WindowMessage SelChange(int id) {
  return {Message::Command, id, Notify::SelChange};
}

inline Win32Dialog& DialogOf(Window& w);

struct Win32OnScreen {
  bool operator()(Window& w) const { return ::IsWindowVisible(DialogOf(w).Hwnd()) != FALSE; }
};
// Records what reaches the dialog's side; never ends the dialog by itself.
using RecordingHandler = testing::RecordingHandlerOn<Win32OnScreen>;

// Without an X server wine has nowhere to show a window.
class NeedsDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "no X server: run through scripts/wine-run.sh, which starts Xvfb";
  }
};
inline ::testing::Environment* const kNeedsDisplay =
    ::testing::AddGlobalTestEnvironment(new NeedsDisplay);

inline Win32WindowSystem MakeWindows() {
  return Win32WindowSystem(HelpBox{"Info über Funkwart", "Anwendung Funkwart", IDR_MAINFRAME});
}

inline Win32Dialog& DialogOf(Window& w) {
  return dynamic_cast<Win32Dialog&>(w);
}

// The body of a test, run once from the dialog's own modal loop.
inline std::function<void()> g_body;
inline void CALLBACK RunBody(HWND hwnd, UINT, UINT_PTR id, DWORD) {
  ::KillTimer(hwnd, id);
  std::function<void()> body = std::move(g_body);
  g_body = nullptr;
  if (body) body();
}

// Runs the main dialog; `body` runs inside its modal loop once the window
// shows, then the dialog is ended with `result` unless the body ended it.
inline int RunMain(RecordingHandler& handler, const std::function<void(Win32Dialog&)>& body,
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
inline bool PumpUntil(Window& w, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < until) {
    w.ProcessEvents();
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

inline void Pump(Window& w, std::chrono::milliseconds total) {
  const auto until = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < until) {
    w.ProcessEvents();
    std::this_thread::sleep_for(5ms);
  }
}

// ---- input through the system's queue, as a user's ----

inline void Input(std::vector<INPUT> inputs) {
  ASSERT_EQ(::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)),
            inputs.size());
}

inline void ClickAt(HWND control) {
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

inline void Key(WORD vk) {
  INPUT down{};
  down.type = INPUT_KEYBOARD;
  down.ki.wVk = vk;
  INPUT up = down;
  up.ki.dwFlags = KEYEVENTF_KEYUP;
  Input({down, up});
}

inline void FocusOn(HWND dialog, HWND control) {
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
inline Pixels Shown(HWND control) {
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
inline int FilledColumns(HWND bar) {
  const Pixels px = Shown(bar);
  COLORREF fill = static_cast<COLORREF>(::SendMessageW(bar, PBM_GETBARCOLOR, 0, 0));
  if (fill == CLR_DEFAULT) fill = ::GetSysColor(COLOR_HIGHLIGHT);
  int filled = 0;
  for (int x = 0; x < px.width; ++x) filled += px.At(x, px.height / 2) == fill ? 1 : 0;
  return filled;
}

}  // namespace win32_test
}  // namespace fw::platform
