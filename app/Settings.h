// conf.ini beside the executable: two characters, the port index and the
// type index. With COM1 or COM2 chosen there is nothing else in the file.
// With an adapter chosen, a line with the adapter's stable identity follows
// them; the two digits then name the COM port to fall back to, so a reader
// that takes only the first two characters still gets a valid choice.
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

// The longest adapter identity kept; a longer line is no identity of ours.
inline constexpr std::size_t kMaxIdentity = 255;

struct StoredSelection {
  int port = 0;  // 0 COM1, 1 COM2
  int type = 0;  // transmitter type index 0..3
  // The adapter chosen last, when it was one; empty otherwise.
  std::string adapter;
  // A file was there to read (a first start has none).
  bool found = false;
};

// Reads the first two characters as they stand: "1" gives COM2, anything
// else COM1; "1".."3" give that type, anything else type 0. An adapter is
// read only from exactly "\n<identity>\n" after them, an identity of
// printable characters. Never fails.
StoredSelection ReadSettings(const std::optional<std::string>& path);

// Writes both indices as plain decimal integers, nothing between; then, for
// an adapter, its identity on a line of its own. A file that cannot be
// written is skipped, and so is an identity that could not be read back.
void WriteSettings(const std::optional<std::string>& path, int portSel, int typeSel,
                   std::string_view adapter = {});

// True for an identity that the reader would take back unchanged.
bool IsStorableIdentity(std::string_view identity);

}  // namespace fw::app
