#include "app/Settings.h"

#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "transfer/BackupFile.h"
#include "transfer/TransmitterTypes.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <vector>

namespace fw::app {

namespace fs = std::filesystem;
using platform::FileError;
using platform::FileKind;
using platform::PathFromUtf8;

namespace {

constexpr std::string_view kFileName = "conf.ini";

// What separates folders in a path, as the system we run on reads paths:
// Windows takes "\\" and "/", elsewhere a backslash is part of a name.
constexpr std::string_view kSeparators =
    fs::path::preferred_separator == '\\' ? std::string_view("\\/") : std::string_view("/");

// A path joined in the style it came in: with the separator it already
// uses, so that a path given with "/" on Windows keeps it.
std::string Join(std::string folder, std::string_view name) {
  const std::size_t last = folder.find_last_of(kSeparators);
  const char separator =
      last != std::string::npos ? folder[last] : static_cast<char>(fs::path::preferred_separator);
  if (folder.empty() || kSeparators.find(folder.back()) == std::string_view::npos) {
    folder += separator;
  }
  folder += name;
  return folder;
}

// Saves `bytes` as the file `given` names, kept as the user has it: a link
// stays a link and its target gets the bytes, owner, group and rights stay,
// and so do hard links. The bytes are written to a temporary beside the
// file and put in its place in one step, so that a crash or a full disk
// leaves the old settings or the new ones, never a part. Failures are
// silent: settings that cannot be kept are no reason to hold the user up.
void SaveFile(const fs::path& given, std::span<const std::uint8_t> bytes) {
  fs::path file;
  platform::FileFacts facts;
  if (platform::ResolveLinks(given, file) != FileError::None ||
      platform::Inspect(file, facts) != FileError::None) {
    return;
  }
  const bool exists = facts.kind == FileKind::Regular;
  // A folder, a pipe or a device under the name is not ours to replace, and
  // opening a pipe to write would wait for a reader.
  if (!exists && facts.kind != FileKind::Missing) return;
  // One the user made read-only stays as it is; a rename would not ask.
  if (exists && platform::CheckWritable(file) != FileError::None) return;

  transfer::SaveWhole(file, facts, bytes);
}

}  // namespace

std::optional<std::string> BuildSettingsPath(std::string_view exePath) {
  const std::size_t slash = exePath.find_last_of(kSeparators);
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(exePath.substr(0, slash + 1)) + std::string(kFileName);
}

std::optional<std::string> ChooseSettingsPath(const SettingsPlace& place) {
  if (place.folderWritable && !place.systemFolder) return BuildSettingsPath(place.exePath);
  if (place.userConfigFolder.empty()) return std::nullopt;
  return Join(Join(place.userConfigFolder, place.folderName), kFileName);
}

std::optional<std::string> SettingsPathFor(std::string_view exePath) {
  const std::size_t slash = exePath.find_last_of(kSeparators);
  const fs::path folder =
      slash == std::string_view::npos ? fs::path() : PathFromUtf8(exePath.substr(0, slash + 1));
  SettingsPlace place;
  place.exePath = std::string(exePath);
  place.folderWritable = !folder.empty() && platform::IsWritableFolder(folder);
  place.systemFolder = !folder.empty() && platform::IsSystemFolder(folder);
  place.userConfigFolder = platform::UserConfigFolder();
  place.folderName = platform::SettingsFolderName();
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

namespace {

// Opens `path` for reading only if it is a plain file, also through links:
// opening a pipe waits for a writer, for ever if none comes, and a device
// may act on being opened. Whoever could swap one in between the look and
// the open owns the folder, and could hold the program in other ways as well.
// Binary, here and in the writers: the files' bytes are the same on every
// system, where a text stream on Windows would write each line end as CR LF.
bool OpenPlainFile(const std::string& path, std::ifstream& in) {
  fs::path file;
  platform::FileFacts facts;
  if (platform::ResolveLinks(PathFromUtf8(path), file) != FileError::None ||
      platform::Inspect(file, facts) != FileError::None || facts.kind != FileKind::Regular) {
    return false;
  }
  in.open(file, std::ios::in | std::ios::binary);
  return in.is_open();
}

void MakeFolderOf(const fs::path& file) {
  std::error_code ec;
  const fs::path folder = file.parent_path();
  if (!folder.empty()) fs::create_directories(folder, ec);
}

constexpr std::string_view kStateFileName = "state.ini";
constexpr std::string_view kFolderKey = "folder=";
constexpr std::string_view kAdapterLabelKey = "adapter-label=";
// A path longer than any system takes is no folder of ours.
constexpr std::size_t kMaxFolder = 32'767;
// The state file holds a few short lines; more than this is no file of ours.
constexpr std::size_t kMaxStateLine = kFolderKey.size() + kMaxFolder;
constexpr std::size_t kMaxStateLines = 16;

// The state file's lines as they stand, without their ends. A line that
// runs past the longest one of ours, and any after it, is left out.
std::vector<std::string> ReadStateLines(const std::optional<std::string>& statePath) {
  std::vector<std::string> lines;
  std::ifstream in;
  if (!statePath || !OpenPlainFile(*statePath, in)) return lines;
  std::string line;
  for (int c = in.get(); lines.size() < kMaxStateLines; c = in.get()) {
    if (c == EOF || c == '\n') {
      // A last line without its end counts as well, as it always did.
      if (!line.empty()) lines.push_back(std::move(line));
      if (c == EOF) break;
      line.clear();
    } else if (line.size() < kMaxStateLine) {
      line += static_cast<char>(c);
    } else {
      break;
    }
  }
  return lines;
}

// Replaces the line that starts with `key` by `line` (none: removes it),
// keeping every other line, also those of keys this version does not know.
// The folder comes first, where a reader of the first line looks for it.
void WriteStateLine(const std::optional<std::string>& statePath, std::string_view key,
                    const std::optional<std::string>& line, bool makeFolder) {
  if (!statePath) return;
  std::vector<std::string> lines = ReadStateLines(statePath);
  std::erase_if(lines, [key](const std::string& l) { return l.starts_with(key); });
  if (line) {
    const auto at = key == kFolderKey ? lines.begin() : lines.end();
    lines.insert(at, *line);
  }
  std::string text;
  for (const std::string& l : lines) text.append(l).append("\n");
  const fs::path given = PathFromUtf8(*statePath);
  if (makeFolder) MakeFolderOf(given);
  SaveFile(given, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

StoredSelection ReadSettings(const std::optional<std::string>& path) {
  StoredSelection s;
  if (!path) return s;
  std::ifstream in;
  s.found = OpenPlainFile(*path, in);
  // get() yields EOF on a failed stream, so an unreadable file reads as empty.
  const int c1 = in.get();
  const int c2 = in.get();
  // A digit of an index the lists have; anything else is the first entry.
  const auto index = [](int c, int count) { return (c > '0' && c < '0' + count) ? c - '0' : 0; };
  s.port = index(c1, transfer::kPortCount);
  s.type = index(c2, transfer::kTypeCount);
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
  const fs::path given = PathFromUtf8(*path);
  if (makeFolder) MakeFolderOf(given);
  std::string text = std::to_string(portSel) + std::to_string(typeSel);
  if (IsStorableIdentity(adapter)) text.append("\n").append(adapter).append("\n");
  SaveFile(given, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> StatePathFor(const std::optional<std::string>& settingsPath) {
  if (!settingsPath) return std::nullopt;
  const std::size_t slash = settingsPath->find_last_of(kSeparators);
  if (slash == std::string::npos) return std::string(kStateFileName);
  return settingsPath->substr(0, slash + 1) + std::string(kStateFileName);
}

std::string ReadLastFolder(const std::optional<std::string>& statePath) {
  std::string folder;
  for (const std::string& line : ReadStateLines(statePath)) {
    if (line.starts_with(kFolderKey)) {
      folder = line.substr(kFolderKey.size());
      break;
    }
  }
  // Only a folder that is still there: a dialog sent to a missing one starts
  // wherever the system likes.
  platform::FileFacts facts;
  fs::path resolved;
  if (folder.empty() || folder.size() > kMaxFolder ||
      platform::ResolveLinks(PathFromUtf8(folder), resolved) != FileError::None ||
      platform::Inspect(resolved, facts) != FileError::None || facts.kind != FileKind::Folder) {
    return {};
  }
  return folder;
}

void WriteLastFolder(const std::optional<std::string>& statePath, std::string_view folder,
                     bool makeFolder) {
  if (folder.empty() || folder.size() > kMaxFolder ||
      folder.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  WriteStateLine(statePath, kFolderKey, std::string(kFolderKey) + std::string(folder), makeFolder);
}

std::string ReadAdapterLabel(const std::optional<std::string>& statePath,
                             std::string_view identity) {
  if (!IsStorableIdentity(identity)) return {};
  for (const std::string& line : ReadStateLines(statePath)) {
    if (!line.starts_with(kAdapterLabelKey)) continue;
    const std::string_view entry = std::string_view(line).substr(kAdapterLabelKey.size());
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos || entry.substr(0, tab) != identity) continue;
    // A label follows the identity's rule: one line, no control characters.
    const std::string_view label = entry.substr(tab + 1);
    if (IsStorableIdentity(label)) return std::string(label);
  }
  return {};
}

void WriteAdapterLabel(const std::optional<std::string>& statePath, std::string_view identity,
                       std::string_view label, bool makeFolder) {
  if (!IsStorableIdentity(identity) || !IsStorableIdentity(label) ||
      ReadAdapterLabel(statePath, identity) == label) {
    return;
  }
  WriteStateLine(statePath, kAdapterLabelKey,
                 std::string(kAdapterLabelKey) + std::string(identity) + "\t" + std::string(label),
                 makeFolder);
}

}  // namespace fw::app
