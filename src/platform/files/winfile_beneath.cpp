// Files below a folder, reached one name at a time from the folder's descriptor and never through
// a symbolic link: what extracting an archive needs, where names come from outside data and the
// destination may already hold links that point elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/core/qkplat_internal.h"
#include "platform/core/winsys.h"
#include "platform/files/winfile_internal.h"

using namespace qkplat;

namespace {

// Reaches a folder by descriptor and then works on its direct entries, so the root path is
// resolved only once. QkPlat_OpenFolderBeneath steps through the relative parts with openat and
// returns a handle around the last descriptor; the calls ending in "In" take that handle and plain
// names. They turn the handle back into a FileObject, pass each name through NativeName and use
// system calls relative to the folder's descriptor. Failures set the last error and return FALSE,
// INVALID_HANDLE_VALUE or INVALID_FILE_ATTRIBUTES.
BOOL FileBeneathFail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// One name of a folder: not empty, not "." or "..", no separator, drive or character a name can't
// hold, and no device name; trailing dots and spaces are dropped as the system does.
bool NativeName(std::u16string_view name, std::string* out, DWORD* error) {
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.remove_suffix(1);
  *error = ERROR_INVALID_NAME;
  // Trimming comes first, so "." and ".." end up empty and are refused here, which keeps a name
  // from climbing out of the folder; "a.txt. " becomes "a.txt".
  if (name.empty()) return false;
  for (char16_t c : name)
    if (c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'*' || c == u'?' || c == u':' ||
        c == u'\\' || c == u'/')
      return false;
  std::string device;
  // A string_view need not end in a null, which MapFilePath's argument must, hence the copy.
  std::u16string copy(name);
  if (!MapFilePath(copy.c_str(), &device, error)) return false;
  // The mapped path serves only to recognise a device name; the result itself is converted from
  // the trimmed name.
  if (device == "/dev/null") {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  *out = Utf16ToUtf8(name);
  // error may still hold ERROR_INVALID_NAME on success, so callers must go by the return value.
  return true;
}

// Makes a host folder with its missing parents, following links as any path does.
bool MakeHostFolders(const std::string& native) {
  struct stat st {};
  if (stat(native.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = native.find_last_of('/');
  // Recursion stops at the first ancestor that exists: for "/a/b/c" with only "/a" there, it makes
  // "/a/b" and then "/a/b/c".
  if (slash != std::string::npos && slash > 0 && !MakeHostFolders(native.substr(0, slash))) return false;
  // EEXIST means someone else made the folder since the stat, which is just as good.
  return mkdir(native.c_str(), 0777) == 0 || errno == EEXIST;
}

// The folder object behind a handle of QkPlat_OpenFolderBeneath.
Ref<FileObject> FileBeneathFolderOf(HANDLE h, DWORD* error) {
  Ref<FileObject> f = ReferenceFile(h);
  if (!f || !f->directory) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return f;
}

HANDLE InsertFolder(int fd, std::string path) {
  // The new object takes over fd, so the caller must not close it afterwards, even when no handle
  // results.
  Ref<FileObject> f = Ref<FileObject>::Adopt(new FileObject(fd, std::move(path)));
  f->directory = true;
  return InsertHandle(f.Detach(), GENERIC_READ, false);
}

}  // namespace

QKPLAT_API HANDLE QkPlat_OpenFolderBeneath(LPCWSTR root, LPCWSTR relative, BOOL create) {
  std::string native;
  DWORD error = 0;
  if (!MapFilePath(root, &native, &error)) return FailHandle(error);
  if (create && !MakeHostFolders(native)) return FailHandle(errno == ENOTDIR ? ERROR_DIRECTORY : ErrorFromErrno(errno));
  // The root may itself be reached through links; the ban on links starts with the first relative
  // part.
  int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailHandle(errno == ENOENT ? ERROR_PATH_NOT_FOUND : errno == ENOTDIR ? ERROR_DIRECTORY : ErrorFromErrno(errno));
  // A null or empty relative path skips the loop and yields the root folder.
  std::u16string_view rest = relative ? std::u16string_view(relative) : std::u16string_view();
  while (!rest.empty()) {
    const size_t sep = rest.find_first_of(u"\\/");
    std::u16string_view part = rest.substr(0, sep);
    rest = sep == std::u16string_view::npos ? std::u16string_view() : rest.substr(sep + 1);
    // "a/" already ends the loop with an empty rest; this break serves "a//" or a lone "/". In
    // "/a" and "a//b" the empty part has more after it, so NativeName refuses it.
    if (part.empty() && sep != std::u16string_view::npos && rest.empty()) break;  // a final separator
    std::string name;
    if (!NativeName(part, &name, &error)) {
      close(fd);
      return FailHandle(error);
    }
    // An existing entry is accepted here whatever it is; the openat below decides whether it's a
    // real folder.
    if (create && mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
      error = ErrorFromErrno(errno);
      close(fd);
      return FailHandle(error);
    }
    // The part must be a folder itself: a symbolic link, even to a folder, ends the walk.
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    // The parent is closed on success and failure alike, so the walk holds one descriptor at a
    // time. errno was saved first because close may change it.
    close(fd);
    // A link in the way can show up as ELOOP or ENOTDIR, so both give one error, which a plain
    // file in the way gets too.
    if (next < 0)
      return FailHandle(e == ELOOP || e == ENOTDIR ? ERROR_CANT_RESOLVE_FILENAME
                        : e == ENOENT           ? ERROR_PATH_NOT_FOUND
                                                : ErrorFromErrno(e));
    fd = next;
    native += "/" + name;
  }
  HANDLE h = InsertFolder(fd, native);
  return h ? h : FailHandle(ERROR_NOT_ENOUGH_MEMORY);
}

QKPLAT_API HANDLE QkPlat_CreateFileIn(HANDLE folder, LPCWSTR name, DWORD access, DWORD share, DWORD flagsAndAttributes) {
  DWORD error = 0;
  Ref<FileObject> dir = FileBeneathFolderOf(folder, &error);
  std::string native;
  // A bad folder or name has set error by now; it's still 0 only when name is null.
  if (!dir || !name || !NativeName(name, &native, &error)) return FailHandle(error ? error : ERROR_INVALID_PARAMETER);
  // GENERIC_ALL is spread into the single rights because the tests below look only for those.
  if (access & GENERIC_ALL) access |= GENERIC_READ | GENERIC_WRITE | DELETE;
  const bool wantRead = access & (GENERIC_READ | FILE_READ_DATA), wantWrite = access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA);
  // O_EXCL with O_CREAT never follows a link, nor opens what is there.
  const mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  int fd;
  do {
    // The mode governs later opens, not this descriptor, so a file created as 0444 can still be
    // filled through it.
    fd = openat(dir->fd, native.c_str(),
                O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (wantWrite ? O_RDWR : O_RDONLY), mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailHandle(errno == EEXIST ? ERROR_FILE_EXISTS : ErrorFromErrno(errno));
  const std::string path = dir->path + "/" + native;
  // From here the object owns fd, which is why the later exits don't close it.
  Ref<FileObject> f = Ref<FileObject>::Adopt(new FileObject(fd, path));
  f->canRead = wantRead;
  f->canWrite = wantWrite;
  f->regular = true;
  f->shareMode = share & kShareAll;
  f->shareAccess = (wantRead ? kShareRead : 0) | (wantWrite ? kShareWrite : 0) | ((access & DELETE) ? kShareDelete : 0);
  if (!RegisterShare(f.get(), &error)) {
    // O_EXCL proves this call created the file, so removing it after a refused share destroys
    // nobody else's data.
    unlinkat(dir->fd, native.c_str(), 0);
    return FailHandle(error);
  }
  const DWORD stored = flagsAndAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  if (stored) SetStoredAttributes(nullptr, fd, stored, &error);  // best effort, as CreateFileW
  HANDLE h = InsertHandle(f.Detach(), access, false);
  return h ? h : FailHandle(ERROR_NOT_ENOUGH_MEMORY);
}

QKPLAT_API BOOL QkPlat_MoveFileIn(HANDLE folder, LPCWSTR from, LPCWSTR to, DWORD flags) {
  DWORD error = 0;
  Ref<FileObject> dir = FileBeneathFolderOf(folder, &error);
  if (!dir) return FileBeneathFail(error);
  std::string a, b;
  if (!from || !to) return FileBeneathFail(ERROR_INVALID_PARAMETER);
  if (!NativeName(from, &a, &error) || !NativeName(to, &b, &error)) return FileBeneathFail(error);
  struct stat src {}, dst {};
  // The link itself is looked at, so a dangling link can be moved too.
  if (fstatat(dir->fd, a.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) return FileBeneathFail(ErrorFromErrno(errno));
  if (!MayAccessAt(dir->fd, a.c_str(), kShareDelete, &error)) return FileBeneathFail(error);
  if (fstatat(dir->fd, b.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0) {
    // This also refuses moving a name onto itself without the flag, where MoveFileExW lets it
    // through.
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return FileBeneathFail(ERROR_ALREADY_EXISTS);
    // Only a non-folder may replace a non-folder.
    if (S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode)) return FileBeneathFail(ERROR_ACCESS_DENIED);
    if (!MayAccessAt(dir->fd, b.c_str(), kShareDelete, &error)) return FileBeneathFail(error);
  }
  // The rename replaces a link of that name itself, never what it points to.
  const int r = (flags & MOVEFILE_REPLACE_EXISTING) ? renameat(dir->fd, a.c_str(), dir->fd, b.c_str())
                                                    : renameat2(dir->fd, a.c_str(), dir->fd, b.c_str(), RENAME_NOREPLACE);
  if (r == 0) return TRUE;
  // Without the flag, a target that appeared after the check above makes renameat2 fail with
  // EEXIST, so it isn't overwritten and gets the same error as the check.
  return FileBeneathFail(errno == EEXIST || errno == ENOTEMPTY ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno));
}

QKPLAT_API BOOL QkPlat_DeleteFileIn(HANDLE folder, LPCWSTR name) {
  DWORD error = 0;
  Ref<FileObject> dir = FileBeneathFolderOf(folder, &error);
  std::string native;
  if (!dir) return FileBeneathFail(error);
  if (!name || !NativeName(name, &native, &error)) return FileBeneathFail(name ? error : ERROR_INVALID_PARAMETER);
  struct stat st {};
  if (fstatat(dir->fd, native.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FileBeneathFail(ErrorFromErrno(errno));
  // A link to a folder isn't a folder here, so the link can be deleted. The read-only attribute
  // isn't consulted, unlike in DeleteFileW.
  if (S_ISDIR(st.st_mode)) return FileBeneathFail(ERROR_ACCESS_DENIED);
  if (!MayAccessAt(dir->fd, native.c_str(), kShareDelete, &error)) return FileBeneathFail(error);
  return unlinkat(dir->fd, native.c_str(), 0) == 0 ? TRUE : FileBeneathFail(ErrorFromErrno(errno));
}

QKPLAT_API DWORD QkPlat_GetFileAttributesIn(HANDLE folder, LPCWSTR name) {
  DWORD error = 0;
  Ref<FileObject> dir = FileBeneathFolderOf(folder, &error);
  std::string native;
  if (!dir || !name || !NativeName(name, &native, &error)) {
    SetLastError(error ? error : ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat st {};
  if (fstatat(dir->fd, native.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  // The link is reported as such, where GetFileAttributesW would describe its target.
  if (S_ISLNK(st.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
  // Devices, pipes and sockets are never opened, since opening one can block or have side effects;
  // AttributesOf needs no descriptor for them.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return AttributesOf(st, nullptr, -1);
  const int fd = openat(dir->fd, native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // If the open failed, fd is -1 and the kept attributes read as 0, but the type and mode bits
  // from st are still reported.
  const DWORD a = AttributesOf(st, nullptr, fd);
  if (fd >= 0) close(fd);
  return a;
}

QKPLAT_API BOOL QkPlat_SetFileAttributesByHandle(HANDLE file, DWORD attributes) {
  Ref<FileObject> f = ReferenceFile(file);
  if (!f || !f->regular) return FileBeneathFail(ERROR_INVALID_HANDLE);
  struct stat st {};
  if (fstat(f->fd, &st) != 0) return FileBeneathFail(ErrorFromErrno(errno));
  DWORD error = 0;
  const DWORD stored = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  // The kept word is rewritten only when it differs, and before the mode changes, as in
  // SetFileAttributesW.
  if (stored != (StoredAttributes(nullptr, f->fd) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) &&
      !SetStoredAttributes(nullptr, f->fd, stored, &error))
    return FileBeneathFail(error);
  const mode_t mode = st.st_mode & 07777;
  const mode_t want = (attributes & FILE_ATTRIBUTE_READONLY) ? mode_t(mode & ~(S_IWUSR | S_IWGRP | S_IWOTH))
                                                             : mode_t(mode | S_IWUSR);
  if (want != mode && fchmod(f->fd, want) != 0) return FileBeneathFail(ErrorFromErrno(errno));
  return TRUE;
}
