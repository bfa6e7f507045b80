// Looks into a running program's window from another process, for a test
// that drives the program through the X server: child controls have no X
// window of their own, so where a button is and what the status line says
// can only be asked of the window system.
//   window_probe_win32.exe center TITLE ID   prints "X Y", the control's
//                                             centre in screen pixels
//   window_probe_win32.exe text TITLE ID     prints the control's text (UTF-8)
//   window_probe_win32.exe owner TITLE       prints the title of the window
//                                             that owns it (a box's window)
// Exit status 0 on an answer, 1 when the window or control is missing or
// does not answer within two seconds, 2 on a wrong call.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::wstring Wide(const char* text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
  wide.resize(static_cast<std::size_t>(n - 1));
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
  return text;
}

// The text goes through the owner's window procedure; a window busy
// elsewhere answers within the bound or not at all.
bool TextOf(HWND control, std::wstring& text) {
  constexpr UINT kWait = 2000;
  DWORD_PTR length = 0;
  if (::SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kWait, &length) ==
      0) {
    return false;
  }
  std::wstring buffer(static_cast<std::size_t>(length) + 1, L'\0');
  DWORD_PTR copied = 0;
  if (::SendMessageTimeoutW(control, WM_GETTEXT, buffer.size(),
                            reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG, kWait,
                            &copied) == 0) {
    return false;
  }
  buffer.resize(static_cast<std::size_t>(copied));
  text = std::move(buffer);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "owner") {
    HWND window = ::FindWindowW(nullptr, Wide(argv[2]).c_str());
    HWND owner = window != nullptr ? ::GetWindow(window, GW_OWNER) : nullptr;
    std::wstring title;
    if (owner == nullptr || !TextOf(owner, title)) {
      std::fprintf(stderr, "no owner of a window \"%s\"\n", argv[2]);
      return 1;
    }
    _setmode(_fileno(stdout), _O_BINARY);
    const std::string utf8 = Utf8(title);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    return 0;
  }
  if (argc != 4) {
    std::fputs("usage: window_probe_win32.exe center|text TITLE ID | owner TITLE\n", stderr);
    return 2;
  }
  const std::string_view what = argv[1];
  const int id = std::atoi(argv[3]);
  if ((what != "center" && what != "text") || id <= 0) {
    std::fputs("usage: window_probe_win32.exe center|text TITLE ID | owner TITLE\n", stderr);
    return 2;
  }
  HWND window = ::FindWindowW(nullptr, Wide(argv[2]).c_str());
  HWND control = window != nullptr ? ::GetDlgItem(window, id) : nullptr;
  if (control == nullptr) {
    std::fprintf(stderr, "no control %d in a window \"%s\"\n", id, argv[2]);
    return 1;
  }
  // No line-end translation: the text is given as the control holds it.
  _setmode(_fileno(stdout), _O_BINARY);
  if (what == "center") {
    RECT r{};
    if (!::GetWindowRect(control, &r)) return 1;
    std::printf("%ld %ld\n", (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    return 0;
  }
  std::wstring text;
  if (!TextOf(control, text)) {
    std::fprintf(stderr, "control %d did not give its text\n", id);
    return 1;
  }
  const std::string utf8 = Utf8(text);
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  return 0;
}
