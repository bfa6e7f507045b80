#include "transfer/BackupFile.h"

#include <random>
#include <string>
#include <system_error>

#include "platform/FileSystem.h"

namespace fw::transfer {

namespace fs = std::filesystem;

std::unique_ptr<BackupFile> BackupFile::Create(const fs::path& target) {
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);
  if (fs::exists(st)) {
    // Only a plain file we may write is replaced: the user asked to save
    // there, not to swap a folder, a device or a read-only file.
    if (!fs::is_regular_file(st) || !platform::CanWriteExisting(target)) return nullptr;
  }

  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path name(".");
    name += target.filename().native();
    name += ".part-" + std::to_string(rd() % 1000000u);
    const fs::path temp = dir / name;
    if (!platform::CreateNewFile(temp)) {
      if (fs::exists(temp, ec)) continue;  // name taken: try another
      return nullptr;                      // folder not writable
    }
    std::unique_ptr<BackupFile> file(new BackupFile(target, temp));
    if (!file->m_out.is_open()) return nullptr;  // destructor removes the temporary
    return file;
  }
  return nullptr;
}

BackupFile::BackupFile(fs::path target, fs::path temp)
    : m_target(std::move(target)), m_temp(std::move(temp)) {
  m_out.open(m_temp, std::ios::out | std::ios::binary | std::ios::trunc);
}

BackupFile::~BackupFile() {
  if (!m_done) Discard();
}

bool BackupFile::Write(std::uint8_t byte) {
  if (!m_ok) return false;
  m_out.put(static_cast<char>(byte));
  m_ok = static_cast<bool>(m_out);
  return m_ok;
}

bool BackupFile::Commit() {
  if (m_done) return false;
  m_out.flush();
  m_ok = m_ok && static_cast<bool>(m_out);
  m_out.close();
  m_ok = m_ok && !m_out.fail();
  if (!m_ok || !platform::SyncFileToDisk(m_temp)) {
    Discard();
    return false;
  }
  std::error_code ec;
  fs::rename(m_temp, m_target, ec);
  if (ec) {
    Discard();
    return false;
  }
  m_done = true;
  platform::SyncFileToDisk(m_target);
  return true;
}

void BackupFile::Discard() noexcept {
  m_done = true;
  if (m_out.is_open()) m_out.close();
  std::error_code ec;
  fs::remove(m_temp, ec);
}

}  // namespace fw::transfer
