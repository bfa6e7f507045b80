// funkwart-core-check: what the Windows build of the core sees where it
// runs. It reads back the version record and the icon it carries, tells
// where its settings would live, and lists the transmitter table. It has no
// window and touches no serial port; exit status 1 when a resource is
// missing or differs from what the build set, 2 when the settings place is
// unknown.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/Settings.h"
#include "platform/Process.h"
#include "res/Version.h"
#include "res/resource.h"
#include "transfer/TransmitterTypes.h"

namespace {

// The first call only measures. With a length of -1 the count includes the terminating null, so
// "abc" gives n = 4, the second call fills four elements and the resize drops the null to leave
// three. If the conversion fails, n is 0 and the single placeholder element is dropped too, which
// gives an empty string.
std::wstring Wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

// The mirror of Wide, with the same measuring call and the same dropped null. The input must be
// null-terminated, because no length is passed.
std::string Utf8(const wchar_t* wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, s.data(), n, nullptr, nullptr);
  s.resize(s.size() - 1);
  return s;
}

// Raised by Check alone; main turns it into the exit status at the end.
int failures = 0;

// Counts a failure and carries on, so that one run lists every mismatch instead of ending at the
// first.
void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "  ok    " : "  FEHLER", what.c_str());
  if (!ok) ++failures;
}

// The version record, read back the way Explorer's property page reads it.
void CheckVersion(const std::wstring& exe) {
  std::printf("Versionsangaben:\n");
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  std::vector<BYTE> data(size);
  if (size == 0 || !::GetFileVersionInfoW(exe.c_str(), 0, size, data.data())) {
    Check(false, "kein Versionsdatensatz");
    return;
  }
  void* value = nullptr;
  UINT length = 0;
  // VerQueryValueW hands out pointers into `data`, not copies, so the buffer has to live until the
  // last query below. `value` and `length` are reused by each query.
  if (::VerQueryValueW(data.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
    VS_FIXEDFILEINFO fixed{};
    std::memcpy(&fixed, value, sizeof fixed);
    // Each DWORD packs two 16-bit parts, the high word first: 0x00010004 in the MS half reads as
    // 1.4.
    const unsigned v[4] = {HIWORD(fixed.dwFileVersionMS), LOWORD(fixed.dwFileVersionMS),
                           HIWORD(fixed.dwFileVersionLS), LOWORD(fixed.dwFileVersionLS)};
    char text[64];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
    char want[64];
    std::snprintf(want, sizeof want, "%d.%d.%d.%d", fw::version::kMajor, fw::version::kMinor,
                  fw::version::kPatch, fw::version::kBuild);
    Check(std::string(text) == want, std::string("Dateiversion ") + text);
  } else {
    Check(false, "keine feste Dateiversion");
  }
  if (::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) &&
      length >= 4) {
    // Only the first language and code page pair is looked at, even if the record names more.
    WORD pair[2] = {};
    std::memcpy(pair, value, sizeof pair);
    char text[64];
    std::snprintf(text, sizeof text, "Sprache %04X, Zeichensatz %u", pair[0], pair[1]);
    // 0x0407 is German (Germany) and 1200 the code page number of UTF-16.
    Check(pair[0] == 0x0407 && pair[1] == 1200, text);
  } else {
    Check(false, "keine Sprachangabe");
  }
  const struct {
    const wchar_t* name;
    const char* expected;
  } strings[] = {
      {L"FileVersion", fw::version::kFileVersion},
      {L"ProductVersion", fw::version::kProductVersion},
      {L"FileDescription", fw::version::kFileDescription},
      {L"InternalName", fw::version::kInternalName},
      {L"ProductName", fw::version::kProductName},
      {L"CompanyName", fw::version::kCompanyName},
      {L"LegalCopyright", fw::version::kLegalCopyright},
  };
  for (const auto& s : strings) {
    // The block name is that same pair in hex: 0407, then 04B0, which is 1200. A string missing
    // from this block leaves `got` empty and is compared like that.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040704B0\\") + s.name;
    std::string got;
    if (::VerQueryValueW(data.data(), key.c_str(), &value, &length) && length > 0) {
      got = Utf8(static_cast<const wchar_t*>(value));
    }
    Check(got == s.expected, Utf8(s.name) + ": \"" + got + "\"");
  }
}

// The icon group and its images, as the window system picks one per size.
void CheckIcon() {
  std::printf("Symbol:\n");
  // The null module means the running program itself, whereas CheckVersion goes through the file's
  // path.
  HRSRC group = ::FindResourceW(nullptr, MAKEINTRESOURCEW(IDR_MAINFRAME), RT_GROUP_ICON);
  const BYTE* dir = nullptr;
  if (group != nullptr) {
    HGLOBAL loaded = ::LoadResource(nullptr, group);
    dir = loaded != nullptr ? static_cast<const BYTE*>(::LockResource(loaded)) : nullptr;
  }
  // A non-null `dir` implies that `group` was found, so its size may be asked for here.
  if (dir == nullptr || ::SizeofResource(nullptr, group) < 6) {
    Check(false, "keine Symbolgruppe " + std::to_string(IDR_MAINFRAME));
    return;
  }
  // The group: a six-byte header with the count, then 14 bytes an image.
  WORD count = 0;
  std::memcpy(&count, dir + 4, sizeof count);
  std::string sizes;
  bool has16 = false, has32 = false, allThere = true;
  // An entry is read only if it lies wholly inside the resource: the first needs 20 bytes, the
  // second 34.
  for (WORD i = 0; i < count && 6u + 14u * (i + 1u) <= ::SizeofResource(nullptr, group); ++i) {
    const BYTE* entry = dir + 6 + 14 * i;
    // The width is stored in one byte, where 0 stands for 256.
    const int width = entry[0] == 0 ? 256 : entry[0];
    WORD id = 0;
    // The last two of the 14 bytes hold the id of the RT_ICON resource with the image itself.
    std::memcpy(&id, entry + 12, sizeof id);
    allThere = allThere && ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_ICON) != nullptr;
    has16 = has16 || width == 16;
    has32 = has32 || width == 32;
    sizes += (sizes.empty() ? "" : ", ") + std::to_string(width);
  }
  // An empty group fails as well, since neither 16 nor 32 was seen.
  Check(has16 && has32 && allThere, "Symbol " + std::to_string(IDR_MAINFRAME) + ": " +
                                        std::to_string(count) + " Bilder (" + sizes + ")");
}

}  // namespace

int main() {
  ::SetConsoleOutputCP(CP_UTF8);
  const std::string exe = fw::platform::ExecutablePath();
  std::printf("Funkwart-Kern für Windows %s (%s)\n", fw::version::kFileVersion,
              sizeof(void*) == 8 ? "64 Bit" : "32 Bit");
  std::printf("Programm: %s\n", exe.c_str());
  CheckVersion(Wide(exe));
  CheckIcon();

  std::printf("Sender:\n");
  for (int i = 0; i < fw::transfer::kTypeCount; ++i) {
    // The unchecked dereference relies on every index below kTypeCount naming a type.
    const auto type = *fw::transfer::TypeFromIndex(i);
    std::printf("  %-20.*s %u Baud, .m%.*s\n",
                static_cast<int>(fw::transfer::TypeText(type).size()),
                fw::transfer::TypeText(type).data(), fw::transfer::LineSpeed(type),
                static_cast<int>(fw::transfer::ExtensionDigits(type).size()),
                fw::transfer::ExtensionDigits(type).data());
  }

  const std::optional<std::string> settings = fw::app::SettingsPathFor(exe);
  std::printf("Einstellungen: %s\n", settings ? settings->c_str() : "(unbekannt)");
  // A failed check outranks an unknown settings place: with both, the status is 1.
  if (failures > 0) return 1;
  return settings ? 0 : 2;
}
