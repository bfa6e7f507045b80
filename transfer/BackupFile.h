// A backup file that replaces its target only once it is complete: bytes go
// to a temporary file in the target's folder, which is synced and renamed
// over the target on Commit. Until then the old file stays as it was, and a
// file that is never committed leaves nothing behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>

namespace fw::transfer {

class BackupFile {
 public:
  // Nothing when the target cannot be written or no temporary file can be
  // made beside it.
  static std::unique_ptr<BackupFile> Create(const std::filesystem::path& target);
  ~BackupFile();
  BackupFile(const BackupFile&) = delete;
  BackupFile& operator=(const BackupFile&) = delete;

  // False once any write failed (a full disk, a removed medium).
  bool Write(std::uint8_t byte);
  // Flushes, syncs and renames over the target; false leaves the target untouched.
  bool Commit();

 private:
  BackupFile(std::filesystem::path target, std::filesystem::path temp);
  void Discard() noexcept;

  std::filesystem::path m_target;
  std::filesystem::path m_temp;
  std::ofstream m_out;
  bool m_ok = true;
  bool m_done = false;
};

}  // namespace fw::transfer
