// The process's fsync and rename calls, seen through wrappers that the
// linker puts in their place (link with --wrap=fsync,--wrap=rename and
// FsCalls.cpp), so that a test can tell in which order a save made its
// bytes and its name durable, and can make every sync of a file or of a
// folder fail.
#pragma once

#include <string>
#include <vector>

namespace fw::testing {

struct FsCall {
  enum Kind { SyncFile, SyncFolder, Rename } kind;
  std::string path;  // a rename's new name
  std::string from;  // a rename's old name
};

// Records the calls while one lives; with an errno, every fsync of a plain
// file (fileSyncError) or of a folder (folderSyncError) fails with it,
// without syncing. One at a time.
class FsCalls {
 public:
  explicit FsCalls(int fileSyncError = 0, int folderSyncError = 0);
  ~FsCalls();
  FsCalls(const FsCalls&) = delete;
  FsCalls& operator=(const FsCalls&) = delete;
  const std::vector<FsCall>& calls() const;
};

}  // namespace fw::testing
