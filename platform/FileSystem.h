// File-system operations the standard library does not offer: creating a
// file only if it does not exist yet, and making written data durable.
#pragma once

#include <filesystem>

namespace fw::platform {

// Creates an empty file; false if it exists already or cannot be created.
bool CreateNewFile(const std::filesystem::path& path);

// Forces a closed file's data, and its folder's entry, to the disk.
bool SyncFileToDisk(const std::filesystem::path& path);

// True if the file can be opened for writing without changing it.
bool CanWriteExisting(const std::filesystem::path& path);

}  // namespace fw::platform
