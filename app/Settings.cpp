#include "app/Settings.h"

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
  if (path.size() + 1 > kMaxPath) return std::nullopt;
  return path;
}

StoredSelection ReadSettings(const std::optional<std::string>& path) {
  StoredSelection s;
  if (!path) return s;
  std::ifstream in(*path);
  // get() yields EOF on a failed stream, so a missing file reads as empty.
  const int c1 = in.get();
  const int c2 = in.get();
  in.close();
  s.port = (c1 == '1') ? 1 : 0;
  s.type = (c2 == '1' || c2 == '2' || c2 == '3') ? c2 - '0' : 0;
  return s;
}

void WriteSettings(const std::optional<std::string>& path, int portSel, int typeSel) {
  if (!path) return;
  std::ofstream out(*path, std::ios::out | std::ios::trunc);
  if (!out) return;
  out << portSel << typeSel;
}

}  // namespace fw::app
