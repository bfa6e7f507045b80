// A folder of a test's own under the system's temporary folder, made empty
// with a name no other test or run has, and removed with everything in it
// when the object goes: also folders a test made read-only, and links,
// which are removed, never followed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace fw::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "funkwart")
      : TempDir(prefix, std::filesystem::temp_directory_path()) {}
  // In `base` instead, e.g. a file system in memory.
  TempDir(std::string_view prefix, const std::filesystem::path& base) {
    namespace fs = std::filesystem;
    std::random_device random;
    std::uniform_int_distribution<std::uint32_t> hex(0, 0xFFFFFF);
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      char suffix[8];
      std::snprintf(suffix, sizeof suffix, "%06x", hex(random));
      const fs::path candidate = base / (std::string(prefix) + "-" + suffix);
      // Made here and now, or taken by someone else: never shared.
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("no temporary folder could be made");
    // Paths compared with what the system reports are free of links.
    path_ = fs::canonical(path_);
    // Children that gave up root must reach their folders inside.
    fs::permissions(path_, fs::perms(0755));
  }
  ~TempDir() {
    Empty();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Removes everything in the folder; the folder stays, under its name.
  void Empty() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Folders made read-only must take removals again.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::recursive_directory_iterator(path_, ec)) {
      if (!e.is_symlink(ec) && e.is_directory(ec)) {
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    for (const auto& e : fs::directory_iterator(path_, ec)) fs::remove_all(e.path(), ec);
  }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }
  // Writes `text` to a file below the folder, its folders made first; its path.
  std::string Write(const std::filesystem::path& relative, std::string_view text) const {
    const std::filesystem::path p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace fw::testing
