// Copies of every backup the program saved, replaced or sent, in a folder of
// the user's own, so that what the transmitter once held can always be had
// again: a backup saved over the wrong file, or a restore of the wrong file,
// loses nothing.
//
// Each copy is a file named by the time it was kept (UTC, so that names sort
// as they were made, across time zones and clock changes) and the type:
// "2027-01-04_00-31-12_MC24.m24", with "-2", "-3" after the seconds when more
// come in one second. The index file beside them has a line a copy: name,
// size, SHA-256 and what the copy was. The index is a record for the user,
// never a condition: one that is damaged, foreign or missing is rebuilt from
// the files, which are hashed again.
//
// Copies stay for a year, and the last kLeastKept stay whatever their age;
// older ones go, oldest first. Only files named like copies are ever
// removed. Keeping a copy can fail (a full disk, a folder that cannot be
// made); the transfer it belongs to goes on all the same and says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"
#include "transfer/TransmitterTypes.h"

namespace fw::transfer {

// What a copy was to the transmitter.
enum class CopyKind {
  Received,  // a backup as it came ("empfangen")
  Replaced,  // the file a backup replaced, as it was before ("ersetzt")
  Sent,      // a file a restore sent ("gesendet")
  Unknown,   // the index no longer says ("unbekannt")
};
std::string_view CopyKindWord(CopyKind kind) noexcept;

struct KeptCopy {
  std::string name;
  std::filesystem::path path;
  std::uintmax_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  CopyKind kind = CopyKind::Unknown;
  TransmitterType type = TransmitterType::Mc18;
  std::chrono::system_clock::time_point made;  // from the name, to the second
};

struct KeepResult {
  platform::FileError error = platform::FileError::None;  // None: the copy is kept
  std::string name;                                       // the copy's name, once kept
  bool Kept() const { return error == platform::FileError::None; }
};

class History {
 public:
  using Clock = std::chrono::system_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::chrono::days kKeptFor{365};
  static constexpr std::size_t kLeastKept = 50;
  // Larger files are no backup: a restore sends at most 64 KiB.
  static constexpr std::uintmax_t kMaxCopyBytes = 1024 * 1024;
  static constexpr std::string_view kIndexName = "index.txt";

  // `now` tells the time of a new copy and the age of the old ones.
  explicit History(std::filesystem::path folder, Now now = &Clock::now);

  // The user's folder for the copies (in UserDataFolder()); empty where
  // the platform cannot tell.
  static std::filesystem::path UserFolder();

  const std::filesystem::path& Folder() const { return m_folder; }

  // Keeps `bytes` as a new copy of a backup of `type`, then prunes.
  KeepResult Keep(std::span<const std::uint8_t> bytes, TransmitterType type, CopyKind kind);
  // Keeps the plain file `file` as it is now (links not followed).
  KeepResult KeepFile(const std::filesystem::path& file, TransmitterType type, CopyKind kind);

  // Every copy, newest first. Writes nothing: a damaged index is rebuilt the
  // next time a copy is kept.
  std::vector<KeptCopy> List() const;

 private:
  std::filesystem::path m_folder;
  Now m_now;
};

// The name of a copy made at `made` (to the second) of `type`, the
// `ordinal`th in that second (1 for the first).
std::string CopyName(History::Clock::time_point made, TransmitterType type, int ordinal = 1);

}  // namespace fw::transfer
