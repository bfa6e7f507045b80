/*
 * Converts text between UTF-8 and UTF-16 and asks the system for environment variables, known
 * folders and the SIDs in the process token. The conversions and the token queries call the system
 * twice, first for the size, then for the content. A failure comes back as an empty result without
 * its reason. The functions share no state.
 */
#include "platform/win32/Win32Shared.h"

#include <shlobj.h>

#include <cstring>
#include <limits>

namespace fw::platform::win32 {

namespace {

// The conversion calls take an int, in which a larger size could turn negative; -1 would mean
// null-terminated text. Input beyond INT_MAX units is cut there.
int Length(std::size_t n) {
  return n > static_cast<std::size_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(n);
}

}  // namespace

std::wstring WideFromUtf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), Length(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), Length(utf8.size()), wide.data(), n);
  return wide;
}

std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), Length(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), Length(wide.size()), utf8.data(), n, nullptr,
                        nullptr);
  return utf8;
}

std::optional<std::wstring> EnvironmentVariable(const wchar_t* name) {
  // Only a first guess: for a value of 300 characters the first call returns 301, the second 300,
  // which is below the size and ends the loop.
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminator when the buffer was short
  }
}

std::optional<std::wstring> KnownFolder(const GUID& id) {
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::optional<std::wstring> result;
  // Copied before the shell's memory is freed, which has to happen on failure too.
  if (SUCCEEDED(hr) && path != nullptr && path[0] != L'\0') result = std::wstring(path);
  ::CoTaskMemFree(path);
  return result;
}

std::vector<std::vector<BYTE>> OwnSids() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  std::vector<std::vector<BYTE>> sids;
  for (const TOKEN_INFORMATION_CLASS what : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    ::GetTokenInformation(token.get(), what, nullptr, 0, &size);
    if (size < sizeof(PSID)) continue;
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token.get(), what, buffer.data(), size, &size)) continue;
    // Both answers begin with the pointer to their SID, which lies in the
    // same buffer.
    PSID sid = nullptr;
    std::memcpy(&sid, buffer.data(), sizeof sid);
    if (sid == nullptr || !::IsValidSid(sid)) continue;
    const auto* bytes = static_cast<const BYTE*>(sid);
    // The SID is copied because its pointer dies with the buffer. When user and owner are the
    // same, it is listed twice.
    sids.emplace_back(bytes, bytes + ::GetLengthSid(sid));
  }
  return sids;
}

}  // namespace fw::platform::win32
