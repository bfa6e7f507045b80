// A backup file that changes on disk only once the backup is complete.
//
// The bytes stay in memory until Commit; Create and Write never touch the
// file, and dropping the object without Commit discards them. A symbolic link is followed, also
// through chains: the file it names receives the bytes (and is made if a dangling link names it),
// the link stays a link.
//
// Commit writes the bytes to a temporary file beside the file, gives it the
// file's owner, group and permissions, makes it durable and renames it over
// the file: a failure leaves the old file or the complete new one. Where a
// rename would change what the user sees (the file has further hard links,
// its owner or group cannot be carried over, or the folder forbids making or
// renaming files there), Commit writes into the file itself instead; a
// failure part-way through that write can leave old and new bytes mixed.
// Access control lists and extended attributes are not carried over.
//
// Temporary files exist only during Commit. Their names have a fixed length
// and carry the process number, so that a later save into the same folder
// removes what a killed run left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/FileSystem.h"

namespace fw::transfer {

class BackupFile {
 public:
  // The largest transmitter memory is 8194 bytes; the bound only keeps a
  // runaway caller from filling memory.
  static constexpr std::size_t kMaxBytes = 64 * 1024;

  // Nothing when the file cannot be saved: a folder, a device or other
  // non-plain file, an existing file that cannot be written, a missing
  // folder, or a new file where the folder takes none.
  static std::unique_ptr<BackupFile> Create(const std::filesystem::path& target);
  BackupFile(const BackupFile&) = delete;
  BackupFile& operator=(const BackupFile&) = delete;

  // False once more than kMaxBytes came; such a backup is never saved.
  bool Write(std::uint8_t byte);
  // Saves the bytes written so far; false if they could not be saved. Only
  // the first call saves anything.
  bool Commit();
  // Why the last Commit failed; None after a success or before any.
  platform::FileError CommitError() const { return m_error; }

  // The file the bytes go to, links followed, and the bytes so far.
  const std::filesystem::path& File() const { return m_file; }
  std::span<const std::uint8_t> Bytes() const { return m_bytes; }

 private:
  explicit BackupFile(std::filesystem::path file);

  std::filesystem::path m_file;
  std::vector<std::uint8_t> m_bytes;
  bool m_ok = true;
  bool m_done = false;
  platform::FileError m_error = platform::FileError::None;
};

// Why a backup could not be saved at `target`, asked before any byte comes,
// as Create asks it: a missing folder (NotFound), a read-only file or
// folder (AccessDenied), a folder or device under the name (NotAFile), a
// name too long; None where Create would succeed. `resolved` gets the file
// the links lead to.
platform::FileError CheckTarget(const std::filesystem::path& target,
                                std::filesystem::path* resolved = nullptr);

// Puts `bytes` under `file`, a plain file or a missing name (links already
// followed; `facts` as Inspect gave them just now), as Commit does: through
// a temporary renamed over it, or into the file itself where a rename would
// change what the user sees. Whatever a killed run left behind in the folder
// goes first.
platform::FileError SaveWhole(const std::filesystem::path& file, const platform::FileFacts& facts,
                              std::span<const std::uint8_t> bytes);

// SaveWhole for a file of the program's own (its log, its index), whose name
// a link is never followed from out of its folder: a link under the name is
// removed first.
platform::FileError SaveOwnFile(const std::filesystem::path& file,
                                std::span<const std::uint8_t> bytes);

// The bytes of the plain file `file`, never of a link, a pipe or a device
// (opening those can block or have effects): NotFound, NotAFile, and
// NoSpace once it holds more than `limit`.
platform::FileError ReadSmallFile(const std::filesystem::path& file, std::uintmax_t limit,
                                  std::vector<std::uint8_t>& bytes);

}  // namespace fw::transfer
