#include "app/Settings.h"

#include "platform/FileSystem.h"
#include "platform/Process.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fw::app {

namespace {
constexpr std::string_view kFileName = "conf.ini";
constexpr char kSeparator = '/';
}  // namespace

std::optional<std::string> BuildSettingsPath(std::string_view exePath) {
  const std::size_t slash = exePath.rfind(kSeparator);
  if (slash == std::string_view::npos) return std::nullopt;
  std::string path(exePath.substr(0, slash));
  path += kSeparator;
  path += kFileName;
  return path;
}

std::optional<std::string> ChooseSettingsPath(const SettingsPlace& place) {
  if (place.folderWritable && !place.systemFolder) return BuildSettingsPath(place.exePath);
  if (place.userConfigFolder.empty()) return std::nullopt;
  std::string path = place.userConfigFolder;
  if (path.back() != kSeparator) path += kSeparator;
  return path + "funkwart" + kSeparator + std::string(kFileName);
}

std::optional<std::string> SettingsPathFor(std::string_view exePath) {
  const std::size_t slash = exePath.rfind(kSeparator);
  const std::string folder(slash == std::string_view::npos ? std::string_view()
                                                           : exePath.substr(0, slash + 1));
  SettingsPlace place;
  place.exePath = std::string(exePath);
  place.folderWritable = !folder.empty() && platform::IsWritableFolder(folder);
  place.systemFolder = !folder.empty() && platform::IsSystemFolder(folder);
  place.userConfigFolder = platform::UserConfigFolder();
  return ChooseSettingsPath(place);
}

bool IsStorableIdentity(std::string_view identity) {
  if (identity.empty() || identity.size() > kMaxIdentity) return false;
  // Control characters would break the line; bytes from 0x80 are left as
  // they come (udev names are ASCII, but UTF-8 does no harm).
  return std::none_of(identity.begin(), identity.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

StoredSelection ReadSettings(const std::optional<std::string>& path) {
  StoredSelection s;
  if (!path) return s;
  std::ifstream in(*path);
  s.found = in.is_open();
  // get() yields EOF on a failed stream, so a missing file reads as empty.
  const int c1 = in.get();
  const int c2 = in.get();
  s.port = (c1 == '1') ? 1 : 0;
  s.type = (c2 == '1' || c2 == '2' || c2 == '3') ? c2 - '0' : 0;
  // Only a plain file is read past the two digits: a pipe in its place would
  // hold the window until someone wrote more into it.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return s;
  if (in.get() == '\n') {
    std::string line;
    for (int c = in.get(); c != EOF && line.size() <= kMaxIdentity; c = in.get()) {
      if (c == '\n') {
        if (IsStorableIdentity(line)) s.adapter = std::move(line);
        break;
      }
      line += static_cast<char>(c);
    }
  }
  return s;
}

void WriteSettings(const std::optional<std::string>& path, int portSel, int typeSel,
                   std::string_view adapter, bool makeFolder) {
  if (!path) return;
  if (makeFolder) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(*path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  }
  std::ofstream out(*path, std::ios::out | std::ios::trunc);
  if (!out) return;
  out << portSel << typeSel;
  if (IsStorableIdentity(adapter)) out << '\n' << adapter << '\n';
}

}  // namespace fw::app
