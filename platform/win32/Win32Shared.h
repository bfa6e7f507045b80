// What the Win32 back ends share: text at the boundary (UTF-8 inside the
// program, UTF-16 at every Win32 call), handles, known folders. Private to
// platform/win32; the only place besides the back ends' own files that
// includes <windows.h>.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw::platform::win32 {

// Invalid input (a lone surrogate in a file name, broken UTF-8) becomes
// U+FFFD rather than cutting the text short.
std::wstring WideFromUtf8(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view wide);

// An environment variable as the system holds it (UTF-16); nothing when it
// is not set or empty.
std::optional<std::wstring> EnvironmentVariable(const wchar_t* name);

// A known folder's path; nothing when the system has none of that kind.
std::optional<std::wstring> KnownFolder(const GUID& id);

// Who the files of this process belong to: its user, and the token's
// default owner for new files (an elevated administrator's files belong to
// the Administrators group). Empty when the token cannot be read.
std::vector<std::vector<BYTE>> OwnSids();

// Owns a handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      h_ = other.h_;
      other.h_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }

  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Closes now; false when closing failed (a network share may report a
  // lost write only here).
  bool Close() {
    if (!ok()) return true;
    const BOOL closed = ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return closed != FALSE;
  }

 private:
  HANDLE h_;
};

}  // namespace fw::platform::win32
