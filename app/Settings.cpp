#include "app/Settings.h"

#include "platform/FileSystem.h"
#include "platform/Process.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>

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

// Temporaries: the prefix, the owning process's number and a slot, of fixed
// width, so that a later run can tell whose leftover one is. Ten digits hold
// any 32-bit process number.
constexpr std::string_view kTempPrefix = ".conf.ini-";
constexpr std::size_t kProcessDigits = 10;
constexpr int kSlots = 10;  // one digit
constexpr std::size_t kTempNameLength = kTempPrefix.size() + kProcessDigits + 2;

fs::path TemporaryName(std::uint32_t process, int slot) {
  std::string name(kTempPrefix);
  name.resize(kTempNameLength, '0');
  name[kTempNameLength - 2] = '-';
  name[kTempNameLength - 1] = static_cast<char>('0' + slot);
  for (std::size_t i = kTempNameLength - 2; i-- > kTempPrefix.size(); process /= 10) {
    name[i] = static_cast<char>('0' + process % 10);
  }
  return PathFromUtf8(name);
}

// The process that made the temporary `name`; nothing if it is none of ours.
std::optional<std::uint32_t> ProcessOfTemporary(const fs::path& name) {
  using Char = fs::path::value_type;
  const fs::path::string_type& s = name.native();
  if (s.size() != kTempNameLength) return std::nullopt;
  for (std::size_t i = 0; i < kTempPrefix.size(); ++i) {
    if (s[i] != static_cast<Char>(kTempPrefix[i])) return std::nullopt;
  }
  const auto isDigit = [](Char c) { return c >= Char('0') && c <= Char('9'); };
  if (s[kTempNameLength - 2] != Char('-') || !isDigit(s[kTempNameLength - 1])) return std::nullopt;
  std::uint64_t process = 0;
  for (std::size_t i = kTempPrefix.size(); i < kTempNameLength - 2; ++i) {
    if (!isDigit(s[i])) return std::nullopt;
    process = process * 10 + static_cast<std::uint64_t>(s[i] - Char('0'));
  }
  if (process > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(process);
}

fs::path FolderOf(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// A run that ended during its save leaves its temporary behind. Only the
// user's own leftovers of processes that have ended go: a second copy of the
// program may be saving into the same folder right now.
void RemoveStaleTemporaries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<std::uint32_t> process = ProcessOfTemporary(it->path().filename());
    if (process && !platform::ProcessRuns(*process)) platform::RemoveOwnFile(it->path());
  }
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

  const fs::path folder = FolderOf(file);
  RemoveStaleTemporaries(folder);
  // A rename would split hard links: the other names would keep the old bytes.
  if (!exists || facts.links == 1) {
    const std::uint32_t self = platform::CurrentProcessNumber();
    FileError e = FileError::Exists;
    // The next slot when one is taken, by a leftover of someone else's
    // process that had the same number.
    for (int slot = 0; slot < kSlots && e == FileError::Exists; ++slot) {
      const fs::path temp = folder / TemporaryName(self, slot);
      e = platform::WriteNewFile(temp, bytes, exists ? &file : nullptr);
      if (e != FileError::None) continue;
      e = platform::ReplaceFile(temp, file);
      if (e == FileError::None) return;
      platform::RemoveFile(temp);
      // The name was free: the rename met something else under the file's name.
      if (e == FileError::Exists) e = FileError::Other;
    }
    // AccessDenied: the owner or group cannot be carried over, or the folder
    // forbids new files or renames. The file itself takes the bytes then, as
    // it always did. A full disk or a failing medium would hit that as well,
    // and could then cost the old settings.
    if (!exists || e != FileError::AccessDenied) return;
  }
  platform::OverwriteFile(file, bytes);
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

StoredSelection ReadSettings(const std::optional<std::string>& path) {
  StoredSelection s;
  if (!path) return s;
  // Only a plain file is opened, also through links: opening a pipe waits
  // for a writer, for ever if none comes, and a device may act on being
  // opened. Whoever could swap one in between the look and the open owns
  // the folder, and could hold the program in other ways as well.
  fs::path file;
  platform::FileFacts facts;
  if (platform::ResolveLinks(PathFromUtf8(*path), file) != FileError::None ||
      platform::Inspect(file, facts) != FileError::None || facts.kind != FileKind::Regular) {
    return s;
  }
  // Binary, here and in the writer: the file's bytes are the same on every
  // system, where a text stream on Windows would write each line end as CR LF.
  std::ifstream in(file, std::ios::in | std::ios::binary);
  s.found = in.is_open();
  // get() yields EOF on a failed stream, so an unreadable file reads as empty.
  const int c1 = in.get();
  const int c2 = in.get();
  s.port = (c1 == '1') ? 1 : 0;
  s.type = (c2 == '1' || c2 == '2' || c2 == '3') ? c2 - '0' : 0;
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
  if (makeFolder) {
    std::error_code ec;
    const fs::path folder = given.parent_path();
    if (!folder.empty()) fs::create_directories(folder, ec);
  }
  std::string text = std::to_string(portSel) + std::to_string(typeSel);
  if (IsStorableIdentity(adapter)) text.append("\n").append(adapter).append("\n");
  SaveFile(given, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace fw::app
