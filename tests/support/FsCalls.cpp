/*
 * While an FsCalls lives, the __wrap_ functions log into globals, which its constructor resets and
 * its destructor switches off. The object has no state of its own, so a second one would wipe the
 * first one's log.
 */
#include "support/FsCalls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace fw::testing {
namespace {

bool g_recording = false;
std::vector<FsCall> g_calls;
int g_fileSyncError = 0;    // errno of every fsync of a plain file; 0: the real one
int g_folderSyncError = 0;  // the same for folders

std::string PathOf(int fd) {
  // readlink adds no terminating zero, so the string is built from the returned length. If the
  // link can't be read, the path is empty.
  char path[PATH_MAX] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

FsCalls::FsCalls(int fileSyncError, int folderSyncError) {
  g_calls.clear();
  g_recording = true;
  g_fileSyncError = fileSyncError;
  g_folderSyncError = folderSyncError;
}

FsCalls::~FsCalls() {
  g_recording = false;
  g_fileSyncError = 0;
  g_folderSyncError = 0;
}

const std::vector<FsCall>& FsCalls::calls() const {
  return g_calls;
}

}  // namespace fw::testing

extern "C" int __real_fsync(int fd);
extern "C" int __real_rename(const char* from, const char* to);

extern "C" int __wrap_fsync(int fd) {
  using namespace fw::testing;
  struct stat st {};
  // A descriptor that fstat rejects counts as a file and meets g_fileSyncError.
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  if (g_recording) {
    // Logged before the outcome is known, so a sync made to fail is listed too.
    g_calls.push_back({folder ? FsCall::SyncFolder : FsCall::SyncFile, PathOf(fd), {}});
  }
  if (const int error = folder ? g_folderSyncError : g_fileSyncError; error != 0) {
    errno = error;
    return -1;
  }
  return __real_fsync(fd);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
  using namespace fw::testing;
  if (g_recording) g_calls.push_back({FsCall::Rename, to, from});
  return __real_rename(from, to);
}
