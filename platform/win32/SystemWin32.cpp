/*
 * Builds a text description of the running Windows system and collects the names that point to its
 * user. The description calls ntdll functions looked up at run time, and a function that is not
 * found only shortens the text. The names come from environment variables and system calls, asked
 * afresh each time.
 */
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/System.h"
#include "platform/win32/Win32Shared.h"

namespace fw::platform {

namespace {

// The version as the kernel has it: GetVersionEx answers what the
// program's manifest names, not the system.
struct KernelVersion {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
};
using RtlGetVersionFn = LONG(WINAPI*)(KernelVersion*);
using WineVersionFn = const char*(__cdecl*)();

template <typename Fn>
Fn NtdllFunction(const char* name) {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  FARPROC proc = ::GetProcAddress(ntdll, name);
  if (proc == nullptr) return nullptr;
  Fn fn = nullptr;
  static_assert(sizeof fn == sizeof proc);
  // Copying the bytes avoids a cast between unrelated function pointer types; the assertion above
  // keeps the sizes equal.
  std::memcpy(&fn, &proc, sizeof fn);
  return fn;
}

std::string Processor() {
  // The native query reports x64 even to a 32-bit program running under WOW64.
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    default:
      return "?";
  }
}

std::wstring Variable(const wchar_t* name) {
  return win32::EnvironmentVariable(name).value_or(std::wstring());
}

}  // namespace

System ThisSystem() noexcept {
  return System::Windows;
}

SystemDescription DescribeSystem() {
  SystemDescription d;
  d.system = "Windows";
  if (auto get = NtdllFunction<RtlGetVersionFn>("RtlGetVersion")) {
    KernelVersion v{};
    // RtlGetVersion reads this size to know which structure it was given, so it must be set before
    // the call.
    v.dwOSVersionInfoSize = sizeof v;
    if (get(&v) == 0) {
      // Version 10, 0 and build 19045 give "Windows 10.0 (Build 19045)".
      d.system += " " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) +
                  " (Build " + std::to_string(v.dwBuildNumber) + ")";
    }
  }
  d.kernel = Processor();
  if (auto wine = NtdllFunction<WineVersionFn>("wine_get_version")) {
    if (const char* version = wine()) d.kernel += ", Wine " + std::string(version);
  }
  return d;
}

PrivateNames PrivateNamesOfUser() {
  PrivateNames names;
  names.home = win32::Utf8FromWide(Variable(L"USERPROFILE"));
  wchar_t user[257] = {};
  DWORD size = 256;
  if (::GetUserNameW(user, &size)) names.user = win32::Utf8FromWide(user);
  // Also reached when the call above fails.
  if (names.user.empty()) names.user = win32::Utf8FromWide(Variable(L"USERNAME"));
  wchar_t host[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // GetUserNameW overwrote size with its own count, so it is set again.
  size = MAX_COMPUTERNAME_LENGTH + 1;
  if (::GetComputerNameW(host, &size)) names.host = win32::Utf8FromWide(host);
  return names;
}

}  // namespace fw::platform
