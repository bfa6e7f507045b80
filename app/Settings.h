// conf.ini: two characters beside the executable, the port index and the
// type index, with nothing else in the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fw::app {

// The longest settings path we build, terminator included, so a path that
// would not fit is skipped instead of written past.
inline constexpr std::size_t kMaxPath = 260;

// The settings path for an executable's full path: its directory plus
// "/conf.ini". Nothing when the executable path has no directory part or the
// result would not fit in kMaxPath with its terminator.
std::optional<std::string> BuildSettingsPath(std::string_view exePath);

struct StoredSelection {
  int port = 0;  // 0 COM1, 1 COM2
  int type = 0;  // transmitter type index 0..3
};

// Reads the first two characters as they stand: "1" gives COM2, anything
// else COM1; "1".."3" give that type, anything else type 0. Never fails.
StoredSelection ReadSettings(const std::optional<std::string>& path);

// Writes both indices as plain decimal integers, nothing between or after.
// A file that cannot be written is skipped.
void WriteSettings(const std::optional<std::string>& path, int portSel, int typeSel);

}  // namespace fw::app
