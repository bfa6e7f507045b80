#include "transfer/BackupFile.h"

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/FileSystem.h"
#include "platform/Process.h"

namespace fw::transfer {

namespace fs = std::filesystem;
using platform::FileError;
using platform::FileKind;

namespace {

// Temporary names: the prefix, the owning process's number and a slot, all
// of fixed width, so that a target name of any allowed length still leaves
// room, and a later run can tell whose leftover a temporary is. Ten digits
// hold any 32-bit process number.
constexpr std::string_view kTempPrefix = ".funkwart-";
constexpr std::size_t kProcessDigits = 10;
constexpr std::size_t kSlotDigits = 2;
constexpr int kSlots = 100;
constexpr std::size_t kTempNameLength = kTempPrefix.size() + kProcessDigits + 1 + kSlotDigits;

std::string Digits(std::uint64_t value, std::size_t width) {
  std::string s(width, '0');
  for (std::size_t i = width; i-- > 0; value /= 10) s[i] = static_cast<char>('0' + value % 10);
  return s;
}

fs::path TemporaryName(std::uint32_t process, int slot) {
  return fs::path(std::string(kTempPrefix) + Digits(process, kProcessDigits) + "-" +
                  Digits(static_cast<std::uint64_t>(slot), kSlotDigits));
}

// The process that made the temporary `name`; nothing if `name` is no
// temporary of ours.
std::optional<std::uint32_t> ProcessOfTemporary(const fs::path& name) {
  using Char = fs::path::value_type;
  const fs::path::string_type& s = name.native();
  if (s.size() != kTempNameLength) return std::nullopt;
  for (std::size_t i = 0; i < kTempPrefix.size(); ++i) {
    if (s[i] != static_cast<Char>(kTempPrefix[i])) return std::nullopt;
  }
  const auto isDigit = [](Char c) { return c >= Char('0') && c <= Char('9'); };
  std::uint64_t process = 0;
  std::size_t i = kTempPrefix.size();
  for (const std::size_t end = i + kProcessDigits; i < end; ++i) {
    if (!isDigit(s[i])) return std::nullopt;
    process = process * 10 + static_cast<std::uint64_t>(s[i] - Char('0'));
  }
  if (s[i++] != Char('-')) return std::nullopt;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return std::nullopt;
  }
  if (process > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(process);
}

fs::path FolderOf(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// A run killed during its Commit leaves its temporary behind. Only the
// user's own leftovers of processes that have ended go; another process
// may be committing into the same folder right now.
void RemoveStaleTemporaries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<std::uint32_t> process = ProcessOfTemporary(it->path().filename());
    if (process && !platform::ProcessRuns(*process)) platform::RemoveOwnFile(it->path());
  }
}

// Calls `use` with temporary names of this process in `folder` until one is
// not taken (by another thread's save, or by a leftover of an earlier
// process that had the same number).
template <typename Use>
FileError WithFreeTemporary(const fs::path& folder, Use use) {
  const std::uint32_t self = platform::CurrentProcessNumber();
  for (int slot = 0; slot < kSlots; ++slot) {
    const FileError e = use(folder / TemporaryName(self, slot));
    if (e != FileError::Exists) return e;
  }
  return FileError::Exists;
}

// Asked up front so that the user hears of it before the transfer, not
// after all bytes came.
FileError FolderTakesNewFile(const fs::path& folder) {
  return WithFreeTemporary(folder, [](const fs::path& temp) {
    const FileError made = platform::WriteNewFile(temp, {}, nullptr);
    if (made == FileError::None) platform::RemoveFile(temp);
    return made;
  });
}

}  // namespace

FileError CheckTarget(const fs::path& target, fs::path* resolved) {
  fs::path file;
  platform::FileFacts facts;
  FileError e = platform::ResolveLinks(target, file);
  if (e == FileError::None) e = platform::Inspect(file, facts);
  if (e != FileError::None) return e;
  if (facts.kind == FileKind::Regular) {
    // An existing file is saved in place when nothing else works, so being
    // able to write it is enough; one the user made read-only is refused.
    e = platform::CheckWritable(file);
  } else if (facts.kind != FileKind::Missing) {
    e = FileError::NotAFile;
  } else {
    e = FolderTakesNewFile(FolderOf(file));
  }
  if (e == FileError::None && resolved != nullptr) *resolved = std::move(file);
  return e;
}

std::unique_ptr<BackupFile> BackupFile::Create(const fs::path& target) {
  fs::path file;
  if (CheckTarget(target, &file) != FileError::None) return nullptr;
  return std::unique_ptr<BackupFile>(new BackupFile(std::move(file)));
}

BackupFile::BackupFile(fs::path file) : m_file(std::move(file)) {}

bool BackupFile::Write(std::uint8_t byte) {
  if (m_ok && m_bytes.size() >= kMaxBytes) m_ok = false;
  if (!m_ok) return false;
  m_bytes.push_back(byte);
  return true;
}

bool BackupFile::Commit() {
  if (m_done) return false;
  m_done = true;
  if (!m_ok) return false;
  // Looked at again: the file may have come, gone or gained links while the
  // bytes arrived.
  platform::FileFacts facts;
  m_error = platform::Inspect(m_file, facts);
  if (m_error == FileError::None) m_error = SaveWhole(m_file, facts, m_bytes);
  return m_error == FileError::None;
}

FileError SaveWhole(const fs::path& file, const platform::FileFacts& facts,
                    std::span<const std::uint8_t> bytes) {
  const bool exists = facts.kind == FileKind::Regular;
  if (!exists && facts.kind != FileKind::Missing) return FileError::NotAFile;

  const fs::path folder = FolderOf(file);
  RemoveStaleTemporaries(folder);
  // A rename would split hard links: the other names would keep the old bytes.
  if (!exists || facts.links == 1) {
    const FileError e = WithFreeTemporary(folder, [&](const fs::path& temp) {
      FileError r = platform::WriteNewFile(temp, bytes, exists ? &file : nullptr);
      if (r != FileError::None) return r;
      r = platform::ReplaceFile(temp, file);
      if (r == FileError::None) return r;
      platform::RemoveFile(temp);
      return r == FileError::Exists ? FileError::Other : r;
    });
    // AccessDenied: the owner or group cannot be carried over, or the folder
    // forbids making or renaming files. A full disk or a failing medium
    // would hit the write in place as well, and could then cost the old file.
    if (e == FileError::None || !exists || e != FileError::AccessDenied) return e;
  }
  return platform::OverwriteFile(file, bytes);
}

FileError SaveOwnFile(const fs::path& file, std::span<const std::uint8_t> bytes) {
  platform::FileFacts facts;
  if (const FileError e = platform::Inspect(file, facts); e != FileError::None) return e;
  if (facts.kind == FileKind::Link) {
    if (const FileError e = platform::RemoveFile(file); e != FileError::None) return e;
    facts = {};
  }
  return SaveWhole(file, facts, bytes);
}

FileError ReadSmallFile(const fs::path& file, std::uintmax_t limit,
                        std::vector<std::uint8_t>& bytes) {
  platform::FileFacts facts;
  if (const FileError e = platform::Inspect(file, facts); e != FileError::None) return e;
  if (facts.kind == FileKind::Missing) return FileError::NotFound;
  if (facts.kind != FileKind::Regular) return FileError::NotAFile;
  std::ifstream in(file, std::ios::in | std::ios::binary);
  if (!in.is_open()) return FileError::AccessDenied;
  bytes.clear();
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    if (bytes.size() > limit) return FileError::NoSpace;
  }
  return in.bad() ? FileError::Other : FileError::None;
}

}  // namespace fw::transfer
