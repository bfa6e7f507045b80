#include <windows.h>

#include <aclapi.h>
#include <knownfolders.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/Win32Shared.h"

// <windows.h> renames ReplaceFile by macro to its UTF-16 function; the
// seam's own ReplaceFile is meant here.
#undef ReplaceFile
#include "platform/FileSystem.h"

namespace fw::platform {

namespace fs = std::filesystem;
using win32::Handle;

namespace {

// Windows gives up on longer chains of links as well.
constexpr int kMaxLinkHops = 40;
// WriteFile takes a DWORD count; larger writes go in pieces.
constexpr std::size_t kMaxWrite = 1 << 20;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The user's disk quota is used up (mingw-w64's headers lack the name).
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

// The Win32 error behind the FileError this thread made last: to the caller
// a file another program holds and a refusal of rights are both
// AccessDenied, but only the first passes by itself.
thread_local DWORD t_lastError = ERROR_SUCCESS;

FileError FromWin32(DWORD e) {
  t_lastError = e;
  switch (e) {
    case ERROR_SUCCESS:
      return FileError::None;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NOT_READY:  // a drive without its medium
      return FileError::NotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FileError::Exists;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:  // another program holds the file
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_INVALID_OWNER:  // the owner cannot be carried over
      return FileError::AccessDenied;
    case ERROR_DIRECTORY:
    case ERROR_CANT_RESOLVE_FILENAME:  // a loop of links
      return FileError::NotAFile;
    case ERROR_FILENAME_EXCED_RANGE:  // a name longer than the file system takes
      return FileError::NameTooLong;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
    case kErrorDiskQuotaExceeded:
      return FileError::NoSpace;
    default:
      return FileError::Other;
  }
}

FileError LastError() {
  return FromWin32(::GetLastError());
}

// Another program may hold a file open for a moment, and Windows then
// refuses to replace it or to write into it: a virus scanner or the indexer
// looking at the new file, a sync client uploading the old one. Such a
// refusal is tried again for a while. Two such waits in one save (the
// replace, then the write in place) stay below the five seconds after
// which Windows shows a window that does not answer as hung.
constexpr auto kHoldWait = std::chrono::seconds(2);
constexpr DWORD kHoldRetryMs = 50;

// Whether the call that failed last was refused for another program's open
// handle: a sharing or lock violation, or a refused access while one of
// `names` is held open without leave to delete it (which a rename needs).
bool HeldByAnother(std::initializer_list<const std::wstring*> names) {
  switch (t_lastError) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return true;
    case ERROR_ACCESS_DENIED:
      return std::any_of(names.begin(), names.end(), [](const std::wstring* sys) {
        const Handle probe(::CreateFileW(sys->c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                         nullptr));
        return !probe.ok() && ::GetLastError() == ERROR_SHARING_VIOLATION;
      });
    default:
      return false;
  }
}

// `attempt` until it succeeds, fails for another reason than a hold on one
// of `names`, or kHoldWait has passed; its last answer.
template <typename Attempt>
FileError WhileHeld(std::initializer_list<const std::wstring*> names, Attempt attempt) {
  const auto until = std::chrono::steady_clock::now() + kHoldWait;
  for (;;) {
    t_lastError = ERROR_SUCCESS;
    const FileError e = attempt();
    if (e != FileError::AccessDenied || !HeldByAnother(names) ||
        std::chrono::steady_clock::now() >= until) {
      return e;
    }
    ::Sleep(kHoldRetryMs);
  }
}

// The form of `path` that the Win32 calls get: absolute, with the prefix
// "\\?\", so that neither the old 260-character limit nor the old device
// names apply (CON, NUL, COM1 and the like, which the system would otherwise
// find in any folder and open as the device). Nothing when the system takes
// the path itself for such a device.
std::optional<std::wstring> SystemForm(const fs::path& path) {
  const std::wstring& given = path.native();
  if (given.empty()) return std::nullopt;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\.\\", 0) == 0) return std::nullopt;  // a device
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Opens the name itself, a link as the link, for `access`.
Handle OpenName(const std::wstring& sys, DWORD access, DWORD share = kShareAll) {
  return Handle(::CreateFileW(sys.c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool IsLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

FileError FactsOf(HANDLE h, FileFacts& facts) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return LastError();
  facts.links = info.nNumberOfLinks;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    facts.kind = FileKind::Other;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
      return LastError();
    }
    // Other reparse points (cloud placeholders, deduplicated files) are
    // what their attributes say.
    if (IsLinkTag(tag.ReparseTag)) {
      facts.kind = FileKind::Link;
    } else {
      facts.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Folder
                                                                           : FileKind::Regular;
    }
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    facts.kind = FileKind::Folder;
  } else {
    facts.kind = FileKind::Regular;
  }
  return FileError::None;
}

// Opens an existing plain file for writing, never a link, a folder or a
// device, and checks what was opened: the name may have been swapped.
FileError OpenExistingForWriting(const fs::path& path, Handle& out) {
  const std::optional<std::wstring> sys = SystemForm(path);
  if (!sys) return FileError::NotAFile;
  Handle h = OpenName(*sys, FILE_READ_ATTRIBUTES);
  if (!h.ok()) return LastError();
  FileFacts facts;
  FileError e = FactsOf(h.get(), facts);
  if (e != FileError::None) return e;
  if (facts.kind != FileKind::Regular) return FileError::NotAFile;
  Handle w(::CreateFileW(sys->c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!w.ok()) return LastError();
  e = FactsOf(w.get(), facts);
  if (e != FileError::None) return e;
  if (facts.kind != FileKind::Regular) return FileError::NotAFile;
  out = std::move(w);
  return FileError::None;
}

FileError WriteAllAt(HANDLE h, std::span<const std::uint8_t> bytes) {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return LastError();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - done, kMaxWrite));
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) return LastError();
    if (n == 0) return FileError::NoSpace;
    done += n;
  }
  return FileError::None;
}

FileError FlushAndClose(Handle& h) {
  if (!::FlushFileBuffers(h.get())) {
    const FileError e = LastError();
    h.Close();
    return e;
  }
  return h.Close() ? FileError::None : LastError();
}

// Where a link points, as written in it; `isLink` false for anything else.
FileError ReadLink(HANDLE h, std::wstring& target, bool& isLink) {
  isLink = false;
  std::vector<BYTE> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &got, nullptr)) {
    const DWORD e = ::GetLastError();
    return e == ERROR_NOT_A_REPARSE_POINT ? FileError::None : FromWin32(e);
  }
  // The reparse data: tag, length, reserved; then for both kinds of link
  // the offsets and lengths (bytes) of the substitute and the print name,
  // a symbolic link's flags, and the names.
  DWORD tag = 0;
  std::memcpy(&tag, buffer.data(), sizeof tag);
  if (!IsLinkTag(tag)) return FileError::None;
  std::size_t at = 8;
  WORD names[4] = {};
  if (got < at + sizeof names) return FileError::Other;
  std::memcpy(names, buffer.data() + at, sizeof names);
  at += sizeof names;
  if (tag == IO_REPARSE_TAG_SYMLINK) at += sizeof(ULONG);  // flags: relative or not
  const auto name = [&](WORD offset, WORD length) -> std::optional<std::wstring> {
    if (at + offset + length > got || length % sizeof(wchar_t) != 0) return std::nullopt;
    std::wstring s(length / sizeof(wchar_t), L'\0');
    std::memcpy(s.data(), buffer.data() + at + offset, length);
    return s;
  };
  std::optional<std::wstring> print = name(names[2], names[3]);
  std::optional<std::wstring> substitute = name(names[0], names[1]);
  if (!print || !substitute) return FileError::Other;
  // The print name is the path as the user wrote it (relative, where the
  // link is); the substitute name of an absolute target carries the object
  // manager's prefix "\??\".
  target = !print->empty() ? *print : *substitute;
  if (target.rfind(L"\\??\\", 0) == 0) target.replace(0, 4, L"\\\\?\\");
  if (target.empty()) return FileError::Other;
  isLink = true;
  return FileError::None;
}

fs::path FolderOf(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// The security descriptor of an open handle or a path; freed with LocalFree.
class Security {
 public:
  ~Security() { ::LocalFree(sd_); }
  Security() = default;
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;

  FileError Read(HANDLE h, SECURITY_INFORMATION what) {
    return FromWin32(
        ::GetSecurityInfo(h, SE_FILE_OBJECT, what, &owner_, nullptr, &dacl_, nullptr, &sd_));
  }
  PSID owner() const { return owner_; }
  PACL dacl() const { return dacl_; }
  bool DaclProtected() const {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    return ::GetSecurityDescriptorControl(sd_, &control, &revision) &&
           (control & SE_DACL_PROTECTED) != 0;
  }
  PSECURITY_DESCRIPTOR descriptor() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  PSID owner_ = nullptr;
  PACL dacl_ = nullptr;
};

// The access entries that `dacl` has of its own, not from its folder;
// false when the list cannot be read.
bool ExplicitEntries(PACL dacl, std::vector<BYTE>& list, bool& any) {
  any = false;
  ACL_SIZE_INFORMATION size{};
  if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) return false;
  list.assign(size.AclBytesInUse, 0);
  auto* out = reinterpret_cast<PACL>(list.data());
  if (!::InitializeAcl(out, size.AclBytesInUse, ACL_REVISION_DS)) return false;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    ACE_HEADER header{};
    std::memcpy(&header, ace, sizeof header);
    if ((header.AceFlags & INHERITED_ACE) != 0) continue;
    if (!::AddAce(out, ACL_REVISION_DS, MAXDWORD, ace, header.AceSize)) return false;
    any = true;
  }
  return true;
}

// Gives the new file `to` what `from` has of its own of its access list:
// entries it inherits, it inherits in the new place as well, being in the
// same folder. A file that belongs to someone else cannot be given away,
// as on Linux: AccessDenied, and the caller writes into the file itself.
FileError CopySecurity(HANDLE from, HANDLE to) {
  Security model;
  FileError e = model.Read(from, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  if (e != FileError::None) return e;
  Security own;
  e = own.Read(to, OWNER_SECURITY_INFORMATION);
  if (e != FileError::None) return e;
  if (model.owner() != nullptr && own.owner() != nullptr &&
      !::EqualSid(model.owner(), own.owner())) {
    return FileError::AccessDenied;
  }
  if (model.dacl() == nullptr) return FileError::None;
  if (model.DaclProtected()) {
    return FromWin32(::SetSecurityInfo(
        to, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, model.dacl(), nullptr));
  }
  std::vector<BYTE> list;
  bool any = false;
  if (!ExplicitEntries(model.dacl(), list, any)) return LastError();
  if (!any) return FileError::None;  // all inherited: the new file has them already
  return FromWin32(::SetSecurityInfo(
      to, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, reinterpret_cast<PACL>(list.data()), nullptr));
}

// Whether the case-insensitive path `inner` is `outer` or lies in it.
bool IsWithin(const std::wstring& inner, std::wstring outer) {
  while (outer.size() > 3 && (outer.back() == L'\\' || outer.back() == L'/')) outer.pop_back();
  if (outer.empty() || inner.size() < outer.size()) return false;
  if (::CompareStringOrdinal(inner.c_str(), static_cast<int>(outer.size()), outer.c_str(),
                             static_cast<int>(outer.size()), TRUE) != CSTR_EQUAL) {
    return false;
  }
  return inner.size() == outer.size() || outer.back() == L'\\' || inner[outer.size()] == L'\\' ||
         inner[outer.size()] == L'/';
}

// A path as the user sees it: without the \\?\ prefix that SystemForm adds.
std::wstring Plain(std::wstring sys) {
  if (sys.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + sys.substr(8);
  if (sys.rfind(L"\\\\?\\", 0) == 0) return sys.substr(4);
  return sys;
}

}  // namespace

FileError ResolveLinks(const fs::path& path, fs::path& resolved) {
  fs::path at = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    const std::optional<std::wstring> sys = SystemForm(at);
    if (!sys) {
      resolved = at;  // a device name is no link
      return FileError::None;
    }
    Handle h = OpenName(*sys, FILE_READ_ATTRIBUTES);
    if (!h.ok()) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return FromWin32(e);
      resolved = at;
      return FileError::None;
    }
    std::wstring target;
    bool isLink = false;
    const FileError e = ReadLink(h.get(), target, isLink);
    if (e != FileError::None) return e;
    if (!isLink) {
      resolved = at;
      return FileError::None;
    }
    const fs::path next(target);
    at = next.is_absolute() ? next : FolderOf(at) / next;
  }
  return FileError::NotAFile;
}

FileError Inspect(const fs::path& path, FileFacts& facts) {
  facts = {};
  const std::optional<std::wstring> sys = SystemForm(path);
  if (!sys) {
    if (!path.empty()) facts.kind = FileKind::Other;  // a device name
    return FileError::None;
  }
  Handle h = OpenName(*sys, FILE_READ_ATTRIBUTES);
  if (!h.ok()) {
    const DWORD e = ::GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? FileError::None : FromWin32(e);
  }
  return FactsOf(h.get(), facts);
}

FileError CheckWritable(const fs::path& path) {
  Handle h;
  return OpenExistingForWriting(path, h);
}

FileError WriteNewFile(const fs::path& path, std::span<const std::uint8_t> bytes,
                       const fs::path* like) {
  Handle model;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (like != nullptr) {
    const std::optional<std::wstring> modelSys = SystemForm(*like);
    if (!modelSys) return FileError::NotAFile;
    model = OpenName(*modelSys, READ_CONTROL | FILE_READ_ATTRIBUTES);
    if (!model.ok()) return LastError();
    FileFacts facts;
    const FileError e = FactsOf(model.get(), facts);
    if (e != FileError::None) return e;
    if (facts.kind != FileKind::Regular) return FileError::NotAFile;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(model.get(), &info)) return LastError();
    // What the user set and sees of the file; never read-only, which the
    // file we replace cannot have been.
    attributes =
        info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                 FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  }
  const std::optional<std::wstring> sys = SystemForm(path);
  if (!sys) return FileError::NotAFile;
  const DWORD access = GENERIC_WRITE | (like != nullptr ? READ_CONTROL | WRITE_DAC : 0);
  Handle h(::CreateFileW(sys->c_str(), access, 0, nullptr, CREATE_NEW, attributes, nullptr));
  if (!h.ok()) return LastError();

  FileError e = FileError::None;
  if (like != nullptr) e = CopySecurity(model.get(), h.get());
  if (e == FileError::None) e = WriteAllAt(h.get(), bytes);
  if (e == FileError::None) {
    e = FlushAndClose(h);
  } else {
    h.Close();
  }
  if (e != FileError::None) ::DeleteFileW(sys->c_str());
  return e;
}

FileError ReplaceFile(const fs::path& from, const fs::path& to) {
  const std::optional<std::wstring> fromSys = SystemForm(from);
  const std::optional<std::wstring> toSys = SystemForm(to);
  if (!fromSys || !toSys) return FileError::NotAFile;
  // A rename within one volume: whoever looks finds the old file or the new
  // one. The new file's bytes are on the disk already: WriteNewFile flushed
  // them (FlushFileBuffers) before they get the name. The new entry in the
  // folder is another matter: MOVEFILE_WRITE_THROUGH is documented to flush
  // only a move that copies the file to another volume, which one in the
  // same folder never is, and Windows documents no way for a program
  // without administrator rights to flush a folder (FlushFileBuffers on the
  // volume needs them). After a crash right after this, the name may still
  // show the old file, whole. The flag stays: it costs nothing here.
  return WhileHeld({&*fromSys, &*toSys}, [&] {
    return ::MoveFileExW(fromSys->c_str(), toSys->c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? FileError::None
               : LastError();
  });
}

namespace {

FileError OverwriteOnce(const fs::path& path, std::span<const std::uint8_t> bytes) {
  Handle h;
  FileError e = OpenExistingForWriting(path, h);
  if (e != FileError::None) return e;
  // Claims the room first, so that a full disk usually shows before any old
  // byte is lost. Only ever more than the file has: a smaller allocation
  // would cut it.
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) return LastError();
  if (static_cast<std::uint64_t>(size.QuadPart) < bytes.size()) {
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(bytes.size());
    if (!::SetFileInformationByHandle(h.get(), FileAllocationInfo, &room, sizeof room)) {
      e = LastError();
      if (e == FileError::NoSpace) return e;
    }
  }
  e = WriteAllAt(h.get(), bytes);
  if (e != FileError::None) return e;
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(bytes.size());
  if (!::SetFilePointerEx(h.get(), end, nullptr, FILE_BEGIN) || !::SetEndOfFile(h.get())) {
    return LastError();
  }
  return FlushAndClose(h);
}

}  // namespace

FileError OverwriteFile(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const std::optional<std::wstring> sys = SystemForm(path);
  if (!sys) return FileError::NotAFile;
  // Each try writes from the start again: one that a lock stopped half-way
  // leaves nothing that the next does not write over.
  return WhileHeld({&*sys}, [&] { return OverwriteOnce(path, bytes); });
}

FileError RemoveFile(const fs::path& path) {
  const std::optional<std::wstring> sys = SystemForm(path);
  if (!sys) return FileError::NotAFile;
  return ::DeleteFileW(sys->c_str()) ? FileError::None : LastError();
}

FileError RemoveOwnFile(const fs::path& path) {
  const std::optional<std::wstring> sys = SystemForm(path);
  if (!sys) return FileError::NotAFile;
  Handle h = OpenName(*sys, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!h.ok()) return LastError();
  FileFacts facts;
  FileError e = FactsOf(h.get(), facts);
  if (e != FileError::None) return e;
  if (facts.kind != FileKind::Regular) return FileError::NotAFile;
  Security file;
  e = file.Read(h.get(), OWNER_SECURITY_INFORMATION);
  if (e != FileError::None) return e;
  const std::vector<std::vector<BYTE>> own = win32::OwnSids();
  if (file.owner() == nullptr ||
      std::none_of(own.begin(), own.end(), [&](const std::vector<BYTE>& sid) {
        return ::EqualSid(file.owner(), const_cast<BYTE*>(sid.data()));
      })) {
    return FileError::AccessDenied;
  }
  h.Close();
  return ::DeleteFileW(sys->c_str()) ? FileError::None : LastError();
}

FileError MakePrivateFolder(const fs::path& folder) {
  // A new folder inherits the access rules of the one it is made in; the
  // user's own application-data folder already admits the user alone.
  const std::optional<std::wstring> sys = SystemForm(folder);
  if (!sys) return FileError::NotAFile;
  // The part before the first folder, "\\?\C:\" or "\\?\UNC\server\share\",
  // is never made.
  static const std::wstring kUnc = L"\\\\?\\UNC\\";
  std::size_t pos = std::min<std::size_t>(7, sys->size());
  if (sys->rfind(kUnc, 0) == 0) {
    const std::size_t server = sys->find(L'\\', kUnc.size());
    const std::size_t share = server == std::wstring::npos ? server : sys->find(L'\\', server + 1);
    pos = share == std::wstring::npos ? sys->size() : share + 1;
  }
  while (pos < sys->size()) {
    const std::size_t next = sys->find(L'\\', pos);
    const std::size_t end = next == std::wstring::npos ? sys->size() : next;
    if (end > pos) {
      const std::wstring part = sys->substr(0, end);
      if (!::CreateDirectoryW(part.c_str(), nullptr)) {
        const DWORD e = ::GetLastError();
        if (e != ERROR_ALREADY_EXISTS) return FromWin32(e);
        const DWORD attributes = ::GetFileAttributesW(part.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return FileError::NotAFile;
      }
    }
    if (next == std::wstring::npos) break;
    pos = next + 1;
  }
  return FileError::None;
}

bool IsWritableFolder(const fs::path& folder) {
  const std::optional<std::wstring> sys = SystemForm(folder);
  if (!sys) return false;
  Handle h = OpenName(*sys, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!h.ok()) return false;
  FileFacts facts;
  if (FactsOf(h.get(), facts) != FileError::None || facts.kind != FileKind::Folder) return false;
  // A read-only medium refuses whatever the access rules say.
  DWORD volumeFlags = 0;
  if (::GetVolumeInformationByHandleW(h.get(), nullptr, 0, nullptr, nullptr, &volumeFlags, nullptr,
                                      0) &&
      (volumeFlags & FILE_READ_ONLY_VOLUME) != 0) {
    return false;
  }
  // The access rules, checked for this process's user as the system would
  // when a file is created there.
  Security security;
  if (security.Read(h.get(), OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                 DACL_SECURITY_INFORMATION) != FileError::None) {
    return false;
  }
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &rawToken)) {
    return false;
  }
  Handle token(rawToken);
  HANDLE rawImpersonation = nullptr;
  if (!::DuplicateToken(token.get(), SecurityImpersonation, &rawImpersonation)) return false;
  Handle impersonation(rawImpersonation);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  DWORD wanted = FILE_ADD_FILE;
  ::MapGenericMask(&wanted, &mapping);
  PRIVILEGE_SET privileges{};
  DWORD privilegesSize = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  return ::AccessCheck(security.descriptor(), impersonation.get(), wanted, &mapping, &privileges,
                       &privilegesSize, &granted, &allowed) &&
         allowed;
}

bool IsSystemFolder(const fs::path& folder) {
  const std::optional<std::wstring> sys = SystemForm(folder);
  if (!sys) return false;
  std::wstring real = *sys;
  // Through links and junctions, as a program there is really kept.
  Handle h(::CreateFileW(sys->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.ok()) {
    std::wstring final(MAX_PATH, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), final.data(), static_cast<DWORD>(final.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n >= final.size()) {
      final.resize(n);
      n = ::GetFinalPathNameByHandleW(h.get(), final.data(), static_cast<DWORD>(final.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (n > 0 && n < final.size()) real = final.substr(0, n);
  }
  const std::wstring plain = Plain(real);

  std::vector<std::wstring> system;
  for (const GUID* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86, &FOLDERID_Windows,
                         &FOLDERID_UserProgramFiles}) {
    if (std::optional<std::wstring> known = win32::KnownFolder(*id)) system.push_back(*known);
  }
  // A 32-bit program is shown the 32-bit folder as "Program Files"; the
  // 64-bit one is in the environment.
  for (const wchar_t* name : {L"ProgramW6432", L"ProgramFiles", L"SystemRoot"}) {
    if (std::optional<std::wstring> value = win32::EnvironmentVariable(name)) {
      system.push_back(*value);
    }
  }
  return std::any_of(system.begin(), system.end(),
                     [&](const std::wstring& s) { return IsWithin(plain, s); });
}

}  // namespace fw::platform
