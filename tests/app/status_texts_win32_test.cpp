// Every text the status line can show, measured in the Win32 window under
// wine with the font the dialog really has: the field is narrow, and a text
// whose end is cut off says nothing. (status_texts_test measures the Qt
// window the same way.)
#include <gtest/gtest.h>

#include "platform/win32/Win32Dialog.h"
// After <windows.h>, which Win32Dialog.h brings.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/Win32Shared.h"
#include "platform/win32/WindowWin32.h"
#include "res/MainDialog.h"
#include "res/resource.h"
#include "support/StatusTextCatalogue.h"

namespace fw::transfer {
namespace {

using platform::DialogHandler;
using platform::Window;
using platform::WindowMessage;
using platform::win32::Win32Dialog;

// Runs `body` once from the dialog's own modal loop, then ends the dialog.
class MeasuringHandler : public DialogHandler {
 public:
  std::function<void(Win32Dialog&)> body;

  void Attach(Window* window) override { window_ = window; }
  bool OnInitDialog() override {
    s_running = this;
    ::SetTimer(dynamic_cast<Win32Dialog&>(*window_).Hwnd(), 1, 1, &Run);
    return true;
  }
  bool OnMessage(const WindowMessage&) override { return false; }
  void Detach() override { window_ = nullptr; }

 private:
  static void CALLBACK Run(HWND hwnd, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(hwnd, id);
    MeasuringHandler* self = s_running;
    s_running = nullptr;
    if (self == nullptr) return;
    self->body(dynamic_cast<Win32Dialog&>(*self->window_));
    self->window_->EndDialog(1);
  }

  static inline MeasuringHandler* s_running = nullptr;
  Window* window_ = nullptr;
};

bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Also run on Windows itself, whose dialog font is not wine's.
TEST(StatusTextsWin32, EveryTextFitsTheStatusFieldInTheDialogsFont) {
  if (UnderWine()) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "no X server: run through scripts/wine-run.sh, which starts Xvfb";
  }
  const std::vector<StatusText> texts = testing::AllStatusTexts();
  MeasuringHandler handler;
  int measured = 0;
  handler.body = [&](Win32Dialog& d) {
    HWND field = d.Control(IDC_STATUS);
    ASSERT_NE(field, nullptr);
    const auto font = reinterpret_cast<HFONT>(::SendMessageW(d.Hwnd(), WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(field, WM_GETFONT, 0, 0)), font);
    // The room the field gives its text: its client area less the margins
    // the edit control keeps on either side.
    RECT client{};
    ::GetClientRect(field, &client);
    RECT room{};
    ::SendMessageW(field, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&room));
    ASSERT_LE(room.right - room.left, client.right - client.left);
    const LONG roomWidth = room.right - room.left;
    ASSERT_GT(roomWidth, 150);

    HDC dc = ::GetDC(field);
    const HGDIOBJ old = ::SelectObject(dc, font);
    for (const StatusText& s : texts) {
      SCOPED_TRACE(s.text);
      ASSERT_FALSE(s.text.empty());
      const std::wstring wide = platform::win32::WideFromUtf8(s.text);
      SIZE size{};
      ASSERT_TRUE(::GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size));
      EXPECT_LE(size.cx, roomWidth)
          << size.cx << " px in a field with room for " << roomWidth << " px";
      // And the field holds it as given.
      d.SetItemText(IDC_STATUS, s.text);
      EXPECT_EQ(d.ItemText(IDC_STATUS), s.text);
      ++measured;
    }
    ::SelectObject(dc, old);
    ::ReleaseDC(field, dc);
  };
  platform::Win32WindowSystem windows(platform::HelpBox{"Info", "Funkwart", 0});
  windows.RunModal(res::MainDialogTemplate(), handler);
  EXPECT_EQ(measured, static_cast<int>(texts.size()));
}

}  // namespace
}  // namespace fw::transfer
