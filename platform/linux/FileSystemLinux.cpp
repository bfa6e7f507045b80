#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/FileSystem.h"

namespace fw::platform {

namespace fs = std::filesystem;

namespace {

// The kernel gives up on longer chains with ELOOP as well.
constexpr int kMaxLinkHops = 40;

FileError FromErrno(int e) {
  switch (e) {
    case 0:
      return FileError::None;
    case ENOENT:
    case ENOTDIR:
      return FileError::NotFound;
    case EEXIST:
      return FileError::Exists;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return FileError::AccessDenied;
    case EISDIR:
    case ENXIO:
    case ENODEV:
    case ELOOP:  // O_NOFOLLOW met a link
      return FileError::NotAFile;
    case ENAMETOOLONG:
      return FileError::NameTooLong;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FileError::NoSpace;
    default:
      return FileError::Other;
  }
}

FileError LastError() {
  return FromErrno(errno);
}

// Owns a descriptor; closing is checked by Close where a lost write would
// show only there (network file systems report late).
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Adopt(Fd& other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  FileError Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? FileError::None : LastError();
  }

 private:
  int fd_;
};

FileError WriteAllAt(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (n == 0) return FileError::NoSpace;
    done += static_cast<std::size_t>(n);
  }
  return FileError::None;
}

FileError SyncAndClose(Fd& fd) {
  if (::fsync(fd.get()) != 0) {
    const FileError e = LastError();
    fd.Close();
    return e;
  }
  return fd.Close();
}

fs::path FolderOf(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Opens an existing plain file for writing, never a link, a device or a
// pipe: opening those alone can have effects (a serial line raises its
// control lines, a pipe blocks).
FileError OpenExistingForWriting(const fs::path& path, Fd& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return LastError();
  if (!S_ISREG(st.st_mode)) return FileError::NotAFile;
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return LastError();
  // The name may have been swapped between the two looks.
  if (::fstat(fd.get(), &st) != 0) return LastError();
  if (!S_ISREG(st.st_mode)) return FileError::NotAFile;
  // Writes wait as usual; O_NONBLOCK was only for the open.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return LastError();
  out.Adopt(fd);
  return FileError::None;
}

}  // namespace

FileError ResolveLinks(const fs::path& path, fs::path& resolved) {
  fs::path at = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return LastError();
      resolved = at;
      return FileError::None;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = at;
      return FileError::None;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return LastError();
    if (static_cast<std::size_t>(n) >= target.size()) return FileError::Other;
    target.resize(static_cast<std::size_t>(n));
    // A relative target counts from the link's folder. The joined path is
    // not tidied: ".." after a linked folder must go where the kernel goes.
    at = fs::path(target).is_absolute() ? fs::path(target) : FolderOf(at) / target;
  }
  return FileError::NotAFile;
}

FileError Inspect(const fs::path& path, FileFacts& facts) {
  facts = {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? FileError::None : LastError();
  }
  facts.links = static_cast<std::uint64_t>(st.st_nlink);
  if (S_ISREG(st.st_mode)) {
    facts.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    facts.kind = FileKind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    facts.kind = FileKind::Link;
  } else {
    facts.kind = FileKind::Other;
  }
  return FileError::None;
}

FileError CheckWritable(const fs::path& path) {
  Fd fd(-1);
  return OpenExistingForWriting(path, fd);
}

FileError WriteNewFile(const fs::path& path, std::span<const std::uint8_t> bytes,
                       const fs::path* like) {
  struct stat model {};
  if (like != nullptr) {
    if (::lstat(like->c_str(), &model) != 0) return LastError();
    if (!S_ISREG(model.st_mode)) return FileError::NotAFile;
  }
  // Private until it has its final rights; a new file without a model gets
  // what any new file gets (the umask applies).
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               like != nullptr ? 0600 : 0666));
  if (!fd.ok()) return LastError();

  FileError e = FileError::None;
  if (like != nullptr) {
    struct stat own {};
    if (::fstat(fd.get(), &own) != 0) {
      e = LastError();
    } else if ((own.st_uid != model.st_uid || own.st_gid != model.st_gid) &&
               ::fchown(fd.get(), model.st_uid, model.st_gid) != 0) {
      e = LastError();
    }
  }
  if (e == FileError::None) e = WriteAllAt(fd.get(), bytes);
  // After writing: a write by someone without the right to keep them drops
  // the set-id bits.
  if (e == FileError::None && like != nullptr && ::fchmod(fd.get(), model.st_mode & 07777) != 0) {
    e = LastError();
  }
  if (e == FileError::None) {
    e = SyncAndClose(fd);
  } else {
    fd.Close();
  }
  if (e != FileError::None) ::unlink(path.c_str());
  return e;
}

FileError ReplaceFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return LastError();
  // The new entry makes the file findable after a crash. A folder the user
  // may write to but not read cannot be opened to be flushed.
  Fd folder(::open(FolderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return errno == EACCES ? FileError::None : LastError();
  if (::fsync(folder.get()) == 0) return FileError::None;
  // Some file systems do not flush folders at all (EINVAL, as for a pipe):
  // the entry is then as durable as that file system makes it. Anything
  // else (EIO: a failing medium, or a network file system that lost the
  // entry) means the new name may not survive a crash.
  if (errno == EINVAL || errno == EROFS || errno == ENOTSUP) return FileError::None;
  return LastError();
}

FileError OverwriteFile(const fs::path& path, std::span<const std::uint8_t> bytes) {
  Fd fd(-1);
  FileError e = OpenExistingForWriting(path, fd);
  if (e != FileError::None) return e;
  // Claims the blocks first, so that a full disk usually shows before any
  // old byte is lost; not every file system can.
  if (!bytes.empty() &&
      ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0 &&
      (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
    return LastError();
  }
  e = WriteAllAt(fd.get(), bytes);
  if (e == FileError::None && ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) {
    e = LastError();
  }
  if (e != FileError::None) return e;
  return SyncAndClose(fd);
}

FileError RemoveFile(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 ? FileError::None : LastError();
}

FileError RemoveOwnFile(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return LastError();
  if (!S_ISREG(st.st_mode)) return FileError::NotAFile;
  if (st.st_uid != ::geteuid()) return FileError::AccessDenied;
  return ::unlink(path.c_str()) == 0 ? FileError::None : LastError();
}

FileError MakePrivateFolder(const fs::path& folder) {
  fs::path at;
  for (const fs::path& part : folder) {
    at /= part;
    // A folder on the way may be reached through a link (a home on another
    // disk): stat follows it, as the kernel does when it walks the path.
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return FileError::NotAFile;
      continue;
    }
    if (errno != ENOENT) return LastError();
    // Another process may make it at the same moment.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return LastError();
  }
  struct stat own {};
  if (::lstat(folder.c_str(), &own) != 0) return LastError();
  // A link stays as it is: its target is not ours to change.
  if (S_ISDIR(own.st_mode) && own.st_uid == ::geteuid() && (own.st_mode & 077) != 0 &&
      ::chmod(folder.c_str(), own.st_mode & 07700) != 0) {
    return LastError();
  }
  return FileError::None;
}

bool IsWritableFolder(const fs::path& folder) {
  // The effective user decides, as it would for the file we then create.
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool IsSystemFolder(const fs::path& folder) {
  static constexpr std::string_view kSystem[] = {"/usr",       "/bin",    "/sbin", "/lib", "/lib32",
                                                 "/lib64",     "/libx32", "/opt",  "/etc", "/snap",
                                                 "/nix/store", "/app",    "/boot"};
  std::error_code ec;
  fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) real = folder.lexically_normal();
  const std::string p = real.string();
  for (std::string_view s : kSystem) {
    if (p.compare(0, s.size(), s) == 0 && (p.size() == s.size() || p[s.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace fw::platform
