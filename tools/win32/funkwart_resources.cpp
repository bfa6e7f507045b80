// funkwart-resources: prints what a Windows executable carries, read the
// way Windows reads it (the version calls Explorer's property page uses, the
// resource calls the loader and the shell use), so that a check on Linux can
// compare each field with what it should be. Reads 32- and 64-bit files
// alike, as data: nothing of the file runs.
//   funkwart-resources.exe FILE.exe
// One line a field, "name<TAB>value", in UTF-8:
//   fixed-version  1.4.0.0
//   translation    0407 1200
//   string NAME    the value of each string of the German block
//   icon N         "WxH bmp BITS" or "WxH png" for each image of group 128
//   manifest       the manifest, its lines joined by spaces
// Exit status 0 when the file was read, 1 when it has no version record or
// cannot be loaded as data, 2 on a wrong call.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "res/resource.h"

namespace {

std::string Utf8(const wchar_t* wide, int length = -1) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, length, s.data(), n, nullptr, nullptr);
  if (length < 0) s.resize(s.size() - 1);
  return s;
}

void Field(const std::string& name, const std::string& value) {
  std::printf("%s\t%s\n", name.c_str(), value.c_str());
}

bool PrintVersionRecord(const wchar_t* file) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file, &ignored);
  std::vector<BYTE> data(size);
  if (size == 0 || !::GetFileVersionInfoW(file, 0, size, data.data())) return false;
  void* value = nullptr;
  UINT length = 0;
  if (::VerQueryValueW(data.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
    VS_FIXEDFILEINFO fixed{};
    std::memcpy(&fixed, value, sizeof fixed);
    char text[64];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", HIWORD(fixed.dwFileVersionMS),
                  LOWORD(fixed.dwFileVersionMS), HIWORD(fixed.dwFileVersionLS),
                  LOWORD(fixed.dwFileVersionLS));
    Field("fixed-version", text);
  }
  // The strings are in the block of the first language the record names,
  // as Explorer shows them.
  wchar_t block[16] = L"040704B0";
  if (::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) &&
      length >= 4) {
    WORD pair[2] = {};
    std::memcpy(pair, value, sizeof pair);
    char text[32];
    std::snprintf(text, sizeof text, "%04X %u", pair[0], pair[1]);
    Field("translation", text);
    std::swprintf(block, 16, L"%04X%04X", pair[0], pair[1]);
  }
  // The names Explorer and the installers' tools show.
  for (const wchar_t* name :
       {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"LegalCopyright",
        L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
    const std::wstring key = std::wstring(L"\\StringFileInfo\\") + block + L"\\" + name;
    if (::VerQueryValueW(data.data(), key.c_str(), &value, &length) && length > 0) {
      Field("string " + Utf8(name), Utf8(static_cast<const wchar_t*>(value)));
    }
  }
  return true;
}

const BYTE* Resource(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD& size) {
  HRSRC found = ::FindResourceW(module, name, type);
  if (found == nullptr) return nullptr;
  HGLOBAL loaded = ::LoadResource(module, found);
  size = ::SizeofResource(module, found);
  return loaded != nullptr ? static_cast<const BYTE*>(::LockResource(loaded)) : nullptr;
}

// Each image of the group, by what its data starts with: the PNG
// signature, or a bitmap header with its bit count.
void PrintIcons(HMODULE module) {
  DWORD size = 0;
  const BYTE* dir = Resource(module, MAKEINTRESOURCEW(IDR_MAINFRAME), RT_GROUP_ICON, size);
  if (dir == nullptr || size < 6) return;
  WORD count = 0;
  std::memcpy(&count, dir + 4, sizeof count);
  for (WORD i = 0; i < count && 6u + 14u * (i + 1u) <= size; ++i) {
    const BYTE* entry = dir + 6 + 14 * i;
    WORD id = 0;
    std::memcpy(&id, entry + 12, sizeof id);
    DWORD imageSize = 0;
    const BYTE* image = Resource(module, MAKEINTRESOURCEW(id), RT_ICON, imageSize);
    std::string kind = "missing";
    if (image != nullptr && imageSize >= 8 && std::memcmp(image, "\x89PNG\r\n\x1a\n", 8) == 0) {
      kind = "png";
    } else if (image != nullptr && imageSize >= sizeof(BITMAPINFOHEADER)) {
      BITMAPINFOHEADER header{};
      std::memcpy(&header, image, sizeof header);
      kind = header.biSize == sizeof header && header.biCompression == BI_RGB
                 ? "bmp " + std::to_string(header.biBitCount)
                 : "unknown";
    }
    const int width = entry[0] == 0 ? 256 : entry[0];
    const int height = entry[1] == 0 ? 256 : entry[1];
    Field("icon " + std::to_string(i + 1),
          std::to_string(width) + "x" + std::to_string(height) + " " + kind);
  }
}

void PrintManifest(HMODULE module) {
  DWORD size = 0;
  const BYTE* text = Resource(module, MAKEINTRESOURCEW(1), RT_MANIFEST, size);
  if (text == nullptr) return;
  std::string joined;
  for (DWORD i = 0; i < size; ++i) {
    const char c = static_cast<char>(text[i]);
    joined += c == '\r' || c == '\n' ? ' ' : c;
  }
  Field("manifest", joined);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 2) {
    std::fputs("usage: funkwart-resources.exe FILE.exe\n", stderr);
    return 2;
  }
  const wchar_t* file = argv[1];
  if (!PrintVersionRecord(file)) {
    std::fprintf(stderr, "%s: no version record\n", Utf8(file).c_str());
    return 1;
  }
  HMODULE module = ::LoadLibraryExW(
      file, nullptr, LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    std::fprintf(stderr, "%s: cannot be read as data (error %lu)\n", Utf8(file).c_str(),
                 ::GetLastError());
    return 1;
  }
  PrintIcons(module);
  PrintManifest(module);
  ::FreeLibrary(module);
  return 0;
}
