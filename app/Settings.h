// conf.ini: two characters, the port index and the
// type index. With COM1 or COM2 chosen there is nothing else in the file.
// With an adapter chosen, a line with the adapter's stable identity follows
// them; the two digits then name the COM port to fall back to, so a reader
// that takes only the first two characters still gets a valid choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fw::app {

// The settings path for an executable's full path (UTF-8): its folder up
// to the last separator, as the system reads paths ("\\" and "/" on
// Windows, "/" elsewhere), plus "conf.ini". Nothing when the executable
// path has no folder part.
std::optional<std::string> BuildSettingsPath(std::string_view exePath);

// What decides where conf.ini lives.
struct SettingsPlace {
  std::string exePath;                  // the running executable's full path
  bool folderWritable = false;          // the user may write its folder
  bool systemFolder = false;            // its folder is where installed programs live
  std::string userConfigFolder;         // the user's folder for settings; may be empty
  std::string folderName = "funkwart";  // the program's own folder in it
};

// A portable copy (a folder the user may write that is no system location)
// keeps conf.ini beside the executable, as it always did. An installed
// program keeps it in "<user config folder>/<folder name>/conf.ini" and never
// writes beside itself, not even as root. Nothing when neither is known.
std::optional<std::string> ChooseSettingsPath(const SettingsPlace& place);

// The settings path of the running program, from the platform's answers.
std::optional<std::string> SettingsPathFor(std::string_view exePath);

// The longest adapter identity kept; a longer line is no identity of ours.
inline constexpr std::size_t kMaxIdentity = 255;

struct StoredSelection {
  int port = 0;  // 0 COM1, 1 COM2
  int type = 0;  // transmitter type index 0..3
  // The adapter chosen last, when it was one; empty otherwise.
  std::string adapter;
  // Its list text as the user saw it last (from the state file, not
  // conf.ini); empty when none is kept.
  std::string adapterLabel;
  // A plain file was there to read (a first start has none).
  bool found = false;
};

// Reads the first two characters as they stand: "1" gives COM2, anything
// else COM1; "1".."3" give that type, anything else type 0. An adapter is
// read only from exactly "\n<identity>\n" after them, an identity of
// printable characters. Only a plain file is read, also through symbolic
// links; a folder, a pipe or a device under the name reads as no file at
// all, so that none can hold up the start. Never fails.
StoredSelection ReadSettings(const std::optional<std::string>& path);

// Writes both indices as plain decimal integers, nothing between; then, for
// an adapter, its identity on a line of its own. With `makeFolder`, missing
// folders on the way are made first. The file is replaced whole and made
// durable, so that a crash leaves the old settings or the new ones; a link
// stays a link, and the file it leads to keeps its owner and rights. A file
// that cannot be written is skipped, as is anything but a plain file under
// the name, and an identity that could not be read back.
void WriteSettings(const std::optional<std::string>& path, int portSel, int typeSel,
                   std::string_view adapter = {}, bool makeFolder = false);

// What the program keeps between runs besides the choices lives in a state
// file beside conf.ini ("state.ini"), so that conf.ini keeps its two digits
// and identity for every reader of it. One line per key: "folder=<path>",
// the folder the file dialogs used last, comes first; then
// "adapter-label=<identity>\t<label>", the list text of the adapter chosen
// last as the user saw it. Lines of other keys are kept as they are, and a
// reader passes over them.
std::optional<std::string> StatePathFor(const std::optional<std::string>& settingsPath);
// The folder, if the file names one that is still there; empty otherwise.
std::string ReadLastFolder(const std::optional<std::string>& statePath);
// Saved as conf.ini is; a folder whose name breaks the line is not kept.
void WriteLastFolder(const std::optional<std::string>& statePath, std::string_view folder,
                     bool makeFolder = false);

// The list text the adapter with this identity had when it was chosen
// last; empty when none is kept.
std::string ReadAdapterLabel(const std::optional<std::string>& statePath,
                             std::string_view identity);
// Kept as the folder is, beside it; a label that breaks the line is not
// kept, and the same label again writes nothing.
void WriteAdapterLabel(const std::optional<std::string>& statePath, std::string_view identity,
                       std::string_view label, bool makeFolder = false);

// True for an identity that the reader would take back unchanged.
bool IsStorableIdentity(std::string_view identity);

}  // namespace fw::app
