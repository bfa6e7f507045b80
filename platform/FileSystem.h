// File-system seam: what saving a file needs beyond the standard library.
//
// Contract
// - Paths are used as given; no operation changes the working folder.
// - Only ResolveLinks follows a symbolic link in the last part of a path;
//   every other operation works on the name itself and never creates,
//   writes or removes anything a link points to.
// - Writing operations make their data durable before they report success:
//   a success means the bytes reach the disk even if the system crashes
//   right after. Where a name changes (ReplaceFile), the folder's new entry
//   is made durable only where the system has a way to (see there).
// - ReplaceFile is atomic: whoever looks, before, during or after, finds
//   either the old file or the complete new one under the name.
// - OverwriteFile is not atomic: when it fails after it began to write, the
//   file may hold a mix of old and new bytes. Its callers use it only where a
//   replace would change what the user sees of the file.
// - Where the system lets another program's open handle refuse a replace or
//   a write (Windows: a virus scanner, the indexer, a sync client that has
//   the file open for a moment), ReplaceFile and OverwriteFile try again for
//   up to two seconds each before they report AccessDenied.
// - Back ends turn OS errors into FileError; callers never see errno or a
//   system error code.
// - Text in the program is UTF-8. It becomes a path only through
//   PathFromUtf8: a path made from a narrow string would go through the
//   system's ANSI code page where there is one, and lose every character
//   that page lacks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace fw::platform {

inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

enum class FileError {
  None,
  NotFound,      // no such file, or a folder on the way is missing
  Exists,        // the name is taken
  AccessDenied,  // rights, a read-only medium, or a folder that forbids it
  NotAFile,      // a folder, a device, a pipe or a link where a file was expected
  NoSpace,       // the disk or the quota is full, or the file too large
  NameTooLong,   // a name, or the whole path, longer than the file system takes
  Other,
};

enum class FileKind { Missing, Regular, Folder, Link, Other };

struct FileFacts {
  FileKind kind = FileKind::Missing;
  std::uint64_t links = 0;  // names the file has (hard links); 0 when missing
};

// The file `path` names once every symbolic link at its end is followed,
// also through chains; the path a dangling link names if it ends nowhere.
FileError ResolveLinks(const std::filesystem::path& path, std::filesystem::path& resolved);

// What `path` itself is; a missing name is no error but FileKind::Missing.
FileError Inspect(const std::filesystem::path& path, FileFacts& facts);

// Whether an existing plain file can be opened for writing; changes nothing.
FileError CheckWritable(const std::filesystem::path& path);

// Creates `path`, which must not exist, with `bytes` in it. With `like`, the
// new file gets the owner, group and permissions of that file, so that
// ReplaceFile over `like` keeps them; AccessDenied if that is not allowed.
// On failure nothing is left under `path`.
FileError WriteNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                       const std::filesystem::path* like);

// Puts the file `from`, which WriteNewFile made (and so flushed) in the same
// folder, in place of `to`, keeping what WriteNewFile copied. On Linux the
// folder is flushed too, which makes its new entry durable where the file
// system takes a folder's flush (one that flushes no folders at all, or a
// folder the user cannot read, leaves the entry as durable as the file
// system makes it, and that is a success). When that flush fails, the
// error is reported although the replace has happened: the new file is
// under `to`, `from` and the old file are gone, and a crash may undo the
// replace. Windows documents no way to flush a folder for a
// program without administrator rights: there a crash right after a
// replace may leave the old file under the name, whole, and the new one
// under the name it was written as.
FileError ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` into the existing plain file `path` from its start and cuts
// it to their length, keeping the file itself: its names, owner and rights.
FileError OverwriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Removes the name `path`; a link goes, what it points to stays.
FileError RemoveFile(const std::filesystem::path& path);

// Removes `path` if it is a plain file of the calling user; a link, a folder
// or another user's file stays.
FileError RemoveOwnFile(const std::filesystem::path& path);

// Makes `folder` and every missing folder on the way to it, each for the
// calling user alone (mode 0700 where the system has modes). An existing
// `folder` of the user's is made private as well; NotAFile where something
// other than a folder has the name.
FileError MakePrivateFolder(const std::filesystem::path& folder);

// Whether the calling user may create files in `folder`; changes nothing.
bool IsWritableFolder(const std::filesystem::path& folder);

// Whether `folder` is where the system keeps installed programs and their
// files (on Linux /usr, /bin, /opt and the like), so that a program there is
// an installed one, not a portable copy.
bool IsSystemFolder(const std::filesystem::path& folder);

}  // namespace fw::platform
