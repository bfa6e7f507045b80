#include <fcntl.h>
#include <unistd.h>

#include "platform/FileSystem.h"

namespace fw::platform {

namespace {

bool SyncPath(const char* path, int flags) {
  const int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool CreateNewFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool SyncFileToDisk(const std::filesystem::path& path) {
  if (!SyncPath(path.c_str(), O_RDONLY)) return false;
  // The folder entry makes the file findable after a crash; some file
  // systems refuse fsync on a folder, which does not make the data unsafe.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  SyncPath(dir.c_str(), O_RDONLY | O_DIRECTORY);
  return true;
}

bool CanWriteExisting(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace fw::platform
