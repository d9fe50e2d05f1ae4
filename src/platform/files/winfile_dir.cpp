// Finding files, folders, deleting, moving and copying.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/text/wintext.h"
#include "platform/files/winfile_internal.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

// Lists folders and creates, deletes, moves and copies entries by host path. FindFirstFileW reads
// the whole folder into a FindObject, sorts it and hands out the first entry; FindNextFileW steps
// `next` through that snapshot under `mu`, so later changes to the folder don't show. Deleting and
// moving inspect the entry and ask MayDelete before the system call. CopyFileW and moves across
// file systems share CopyIntoPlace, which fills a temporary file and then puts it under the target
// name, so nobody opens a half-written target.
class FindObject : public KObject {
 public:
  FindObject() : KObject(ObjectKind::FindFile) {}
  std::mutex mu;
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

// Orders "." first, ".." second and the rest by upper-cased characters. Without the ranks, a name
// such as "!x" would sort ahead of ".".
int CompareNames(const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
  auto rank = [](const WCHAR* n) {
    if (n[0] == u'.' && n[1] == 0) return 0;
    if (n[0] == u'.' && n[1] == u'.' && n[2] == 0) return 1;
    return 2;
  };
  int ra = rank(a.cFileName), rb = rank(b.cFileName);
  if (ra != rb) return ra - rb;
  for (size_t i = 0;; ++i) {
    char16_t x = ToUpper(a.cFileName[i]), y = ToUpper(b.cFileName[i]);
    if (x != y) return int(x) - int(y);
    if (!x) break;
  }
  // Names that differ only in case, such as "a" and "A", can both exist on the host; the exact
  // comparison gives them a fixed order.
  return qkwcscmp(a.cFileName, b.cFileName);
}

// A name the system's paths can express: no separator, wildcard, reserved or control character.
bool IsSystemName(std::u16string_view name) {
  // A host name may legally contain a backslash, but as a path it would be split at that point, so
  // it can't be offered to callers.
  for (char16_t c : name)
    if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) return false;
  return true;
}

bool IsHostRoot(const std::string& folder) {
  // Links and ".." are resolved first, so "/tmp/.." counts as the root too. A path that can't be
  // resolved counts as not the root. The buffer comes from malloc and is freed here.
  char* real = realpath(folder.c_str(), nullptr);
  bool root = real && strcmp(real, "/") == 0;
  free(real);
  return root;
}

// Shared by all threads; with the process id it keeps temporary names apart within and between
// running processes.
std::atomic<uint32_t> g_tempCounter{0};

// A new temporary file beside `target` (same folder): its descriptor and path, or -1.
int MakeTemporaryBeside(const std::string& target, std::string* path) {
  std::string folder = HostFolderOf(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    snprintf(name, sizeof name, "/.qk-%d-%u.tmp", int(getpid()), g_tempCounter.fetch_add(1));
    *path = (folder == "/" ? std::string() : folder) + name;
    // The name may be left over from an earlier process with the same id; O_EXCL then fails with
    // EEXIST and the next counter value is tried. Mode 0600 keeps other users out until the final
    // mode is set.
    int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Errors other than EEXIST would come back on each attempt, so they end the loop at once.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Copies up to `count` bytes from the current position of `from` to that of `to`, both moving on:
// inside the kernel where it will, else through a buffer (another file system, a kernel without
// the call, a kind of file it refuses). Stops early only at the end of `from`. 0 or an errno.
int CopyFdRange(int from, int to, uint64_t count, uint64_t* copied) {
  *copied = 0;
  // Set once the kernel copy is refused, so the refused call isn't repeated for each chunk.
  bool plain = false;
  while (*copied < count) {
    // Each step is capped at 1 GiB, which also keeps a count of UINT64_MAX, meaning "to the end",
    // within what one call takes.
    const size_t step = size_t(std::min<uint64_t>(count - *copied, uint64_t(1) << 30));
    if (!plain) {
      // Null offsets make the call use and advance the files' own positions, so the buffer loop
      // can carry on exactly where the kernel copy stopped.
      ssize_t r = copy_file_range(from, nullptr, to, nullptr, step, 0);
      if (r > 0) {
        *copied += uint64_t(r);
        continue;
      }
      // The end of the source is a success; the caller sees it as copied being less than count.
      if (r == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
      plain = true;
    }
    char buf[65536];
    ssize_t r = read(from, buf, std::min(step, sizeof buf));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return 0;
    // A write may take only part of the chunk, so the rest is offered again. copied grows only
    // when the whole chunk is out; after an error it can be lower than what reached `to`.
    for (ssize_t done = 0; done < r;) {
      ssize_t w = write(to, buf + done, size_t(r - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // A write that makes no progress would loop forever, so it's reported as a full disk.
      if (w == 0) return ENOSPC;
      done += w;
    }
    *copied += uint64_t(r);
  }
  return 0;
}

// The whole of `from` from its start (a file just opened) into `to`.
bool CopyData(int from, int to) {
  uint64_t copied = 0;
  return lseek(from, 0, SEEK_SET) == 0 && CopyFdRange(from, to, UINT64_MAX, &copied) == 0;
}

// Copies a regular file's data, times, mode and kept attributes to a temporary file beside
// `target`, then renames it to `target` (replacing it only when `replace`). Nothing is left
// behind on failure.
bool CopyIntoPlace(int from, const std::string& sourcePath, const std::string& target, bool replace,
                   DWORD* error) {
  struct stat st {};
  if (fstat(from, &st) != 0) {
    *error = ErrorFromErrno(errno);
    return false;
  }
  std::string temp;
  // Being in the target's folder keeps the temporary file on the same file system, which the
  // rename needs.
  int to = MakeTemporaryBeside(target, &temp);
  if (to < 0) {
    *error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
    return false;
  }
  bool ok = CopyData(from, to);
  if (ok) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    // Times go on after the data, because writing would move the modification time again. A
    // failure here or in the kept attributes doesn't fail the copy.
    futimens(to, times);
    DWORD stored = StoredAttributes(sourcePath.c_str(), -1), ignored = 0;
    if (stored) SetStoredAttributes(nullptr, to, stored, &ignored);
    // The mode comes last: a source of 0444 would otherwise take away the write permission that
    // storing the attributes needs.
    ok = fchmod(to, st.st_mode & 07777) == 0;
  }
  int e = errno;
  // Some file systems report a failed write only at close, so a copy that looked complete can
  // still fail here.
  if (close(to) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok) {
    int r = replace ? rename(temp.c_str(), target.c_str())
                    : renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (r != 0 && !replace && errno == EINVAL) {  // a file system without RENAME_NOREPLACE
      // link refuses an existing target with EEXIST, so this route doesn't replace anything
      // either; the temporary name is dropped once the target name exists.
      r = link(temp.c_str(), target.c_str());
      if (r == 0) unlink(temp.c_str());
    }
    if (r == 0) return true;
    e = errno;
    *error = e == EEXIST ? ERROR_FILE_EXISTS : ErrorFromErrno(e);
  } else {
    *error = ErrorFromErrno(e);
  }
  // Reached by a failed copy and a failed rename alike, so the temporary file goes in both cases.
  unlink(temp.c_str());
  return false;
}

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

}  // namespace

}  // namespace qkplat

using namespace qkplat;

QKPLAT_API HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (!lpFindFileData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string folder;
  std::u16string pattern;
  DWORD error = 0;
  if (!MapFilePattern(lpFileName, &folder, &pattern, &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  if (pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  bool root = IsHostRoot(folder);
  auto* find = new FindObject;
  // Owns the object until Detach, so the early return for an empty result needs no delete.
  Ref<FindObject> keep = Ref<FindObject>::Adopt(find);
  std::string prefix = folder == "/" ? std::string() : folder;
  while (dirent* e = readdir(dir)) {
    std::string_view name(e->d_name);
    bool dots = name == "." || name == "..";
    // The host root lists no "." or ".." entries; other folders keep theirs.
    if (dots && root) continue;
    std::u16string wide = Utf8ToUtf16(name);
    // A name that changes on the way to UTF-16 and back couldn't be opened by what the caller
    // receives. With the terminator, cFileName holds at most MAX_PATH - 1 characters.
    if (Utf16ToUtf8(wide) != name || wide.size() >= MAX_PATH || !IsSystemName(wide)) continue;  // not expressible
    if (!MatchFindPattern(pattern, wide)) continue;
    struct stat st {};
    // The link's target is described when it can be reached; a dangling link falls back to the
    // link itself. If both fail, as when the entry was just deleted, it's left out.
    if (fstatat(dirfd(dir), e->d_name, &st, 0) != 0 && fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    WIN32_FIND_DATAW d{};
    std::string full = prefix + "/" + e->d_name;
    d.dwFileAttributes = AttributesOf(st, full.c_str());
    FileTimes t{};
    // If neither query works the entry still appears, with its times left at zero.
    if (TimesOf(dirfd(dir), e->d_name, 0, &t) || TimesOf(dirfd(dir), e->d_name, AT_SYMLINK_NOFOLLOW, &t)) {
      d.ftCreationTime = t.creation;
      d.ftLastAccessTime = t.access;
      d.ftLastWriteTime = t.write;
    }
    uint64_t size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    d.nFileSizeHigh = DWORD(size >> 32);
    d.nFileSizeLow = DWORD(size);
    memcpy(d.cFileName, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    find->entries.push_back(d);
  }
  closedir(dir);
  if (find->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // readdir promises no order, so the snapshot is sorted before the first entry is given out.
  std::sort(find->entries.begin(), find->entries.end(),
            [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) { return CompareNames(a, b) < 0; });
  *lpFindFileData = find->entries[0];
  // Entry 0 has just been returned, so FindNextFileW starts at 1.
  find->next = 1;
  HANDLE h = InsertHandle(keep.Detach());
  if (!h) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return h;
}

QKPLAT_API BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  Ref<FindObject> find = ReferenceHandleAs<FindObject>(hFindFile, ObjectKind::FindFile);
  if (!find) return FALSE;
  if (!lpFindFileData) return Fail(ERROR_INVALID_PARAMETER);
  // Threads sharing the handle each get a different entry.
  std::lock_guard<std::mutex> lock(find->mu);
  // next stays at the end, so further calls keep returning ERROR_NO_MORE_FILES.
  if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *lpFindFileData = find->entries[find->next++];
  return TRUE;
}

QKPLAT_API BOOL FindClose(HANDLE hFindFile) {
  // The kind is checked first, so a handle of another kind is refused and not closed.
  if (!ReferenceHandleAs<FindObject>(hFindFile, ObjectKind::FindFile)) return FALSE;
  return CloseHandle(hFindFile);
}

QKPLAT_API BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  (void)lpSecurityAttributes;
  std::string native;
  DWORD error = 0;
  if (!MapFilePath(lpPathName, &native, &error)) return Fail(error);
  // Only the last folder is made; a missing parent is an error.
  if (mkdir(native.c_str(), 0777) != 0) return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
  return TRUE;
}

QKPLAT_API BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  std::string native;
  DWORD error = 0;
  if (!MapFilePath(lpPathName, &native, &error)) return Fail(error);
  struct stat st {};
  // lstat doesn't follow, so a link to a folder fails the next test with ERROR_DIRECTORY.
  if (lstat(native.c_str(), &st) != 0) return Fail(errno == ENOENT ? MissingError(native) : ErrorFromErrno(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (IsReadOnly(st, native.c_str())) return Fail(ERROR_ACCESS_DENIED);
  if (!MayDelete(native, &error)) return Fail(error);
  if (rmdir(native.c_str()) != 0) return Fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorFromErrno(errno));
  return TRUE;
}

QKPLAT_API BOOL DeleteFileW(LPCWSTR lpFileName) {
  std::string native;
  DWORD error = 0;
  if (!MapFilePath(lpFileName, &native, &error)) return Fail(error);
  struct stat st {};
  if (lstat(native.c_str(), &st) != 0) return Fail(errno == ENOENT ? MissingError(native) : ErrorFromErrno(errno));
  // IsReadOnly is false for a link, so a link to a read-only file can be deleted; only the link
  // goes.
  if (S_ISDIR(st.st_mode) || IsReadOnly(st, native.c_str())) return Fail(ERROR_ACCESS_DENIED);
  if (native == "/dev/null" || (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))) return Fail(ERROR_ACCESS_DENIED);
  if (!MayDelete(native, &error)) return Fail(error);
  if (unlink(native.c_str()) != 0) return Fail(ErrorFromErrno(errno));
  return TRUE;
}

QKPLAT_API BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if ((dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) || !lpNewFileName || !lpExistingFileName)
    return Fail(ERROR_INVALID_PARAMETER);
  std::string from, to;
  DWORD error = 0;
  if (!MapFilePath(lpExistingFileName, &from, &error) || !MapFilePath(lpNewFileName, &to, &error)) return Fail(error);
  bool replace = dwFlags & MOVEFILE_REPLACE_EXISTING;
  struct stat src {}, dst {};
  if (lstat(from.c_str(), &src) != 0) return Fail(errno == ENOENT ? MissingError(from) : ErrorFromErrno(errno));
  if (!MayDelete(from, &error)) return Fail(error);
  bool dstExists = lstat(to.c_str(), &dst) == 0;
  // Equal device and inode mean both names lead to one file, as when a file is moved onto itself;
  // that's no conflict even without the replace flag.
  bool same = dstExists && src.st_dev == dst.st_dev && src.st_ino == dst.st_ino;
  if (dstExists && !same) {
    if (!replace) return Fail(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode) || IsReadOnly(dst, to.c_str())) return Fail(ERROR_ACCESS_DENIED);
    if (!MayDelete(to, &error)) return Fail(error);
  }
  int r = (replace || same) ? rename(from.c_str(), to.c_str())
                            : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  // Some file systems refuse RENAME_NOREPLACE with EINVAL. Moving a folder into itself gives
  // EINVAL too, and then the plain rename fails the same way.
  if (r != 0 && errno == EINVAL && !replace && !same) r = rename(from.c_str(), to.c_str());  // checked above
  if (r == 0) return TRUE;
  if (errno == EEXIST || errno == ENOTEMPTY) return Fail(ERROR_ALREADY_EXISTS);
  if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
  if (errno != EXDEV) return Fail(ErrorFromErrno(errno));
  // Another file system: copy, then delete the source.
  if (!(dwFlags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(src.st_mode)) return Fail(ERROR_NOT_SAME_DEVICE);
  int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrorFromErrno(errno));
  bool ok = CopyIntoPlace(fd, from, to, replace, &error);
  close(fd);
  // The copy reports a taken name as ERROR_FILE_EXISTS, but a move reports ERROR_ALREADY_EXISTS.
  if (!ok) return Fail(error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error);
  if (unlink(from.c_str()) != 0) {
    // Saved because the next unlink may change errno, and the caller should learn why the source
    // couldn't be removed.
    int e = errno;
    unlink(to.c_str());
    return Fail(ErrorFromErrno(e));
  }
  return TRUE;
}

QKPLAT_API BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  std::string from, to;
  DWORD error = 0;
  if (!MapFilePath(lpExistingFileName, &from, &error) || !MapFilePath(lpNewFileName, &to, &error)) return Fail(error);
  Ref<FileObject> src = OpenHostFile(from, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &error);
  if (!src) return Fail(error);
  struct stat dst {};
  if (lstat(to.c_str(), &dst) == 0) {
    if (bFailIfExists) return Fail(ERROR_FILE_EXISTS);
    // Source and target are the same file, by name or by hard link, so the copy is refused.
    if (dst.st_dev == src->dev && dst.st_ino == src->ino) return Fail(ERROR_SHARING_VIOLATION);
    if (S_ISDIR(dst.st_mode) || IsReadOnly(dst, to.c_str())) return Fail(ERROR_ACCESS_DENIED);
    // Both rights are asked for, since the target gets new content and its old file is replaced by
    // the rename.
    if (!MayAccess(to, kShareWrite | kShareDelete, &error)) return Fail(error);
  }
  // With bFailIfExists, a target created after the lstat is still kept: CopyIntoPlace then fails
  // with ERROR_FILE_EXISTS.
  if (!CopyIntoPlace(src->fd, from, to, !bFailIfExists, &error)) return Fail(error);
  return TRUE;
}

QKPLAT_API BOOL QkPlat_CopyFileRange(HANDLE hSource, HANDLE hTarget, ULONGLONG count, ULONGLONG* copied) {
  // Cleared before any check, so a refused call reports 0 bytes.
  if (copied) *copied = 0;
  Ref<FileObject> src = ReferenceFile(hSource), dst = ReferenceFile(hTarget);
  if (!src || !dst) return FALSE;
  if (!copied) return Fail(ERROR_INVALID_PARAMETER);
  if (src->directory || dst->directory || !src->canRead || !dst->canWrite) return Fail(ERROR_ACCESS_DENIED);
  uint64_t done = 0;
  // Copying starts at both handles' current positions and moves them on. done is passed back even
  // after an error, so the caller can see how far it got.
  const int err = CopyFdRange(src->fd, dst->fd, count, &done);
  *copied = done;
  if (err) return Fail(err == ENOSPC ? ERROR_DISK_FULL : ErrorFromErrno(err));
  return TRUE;
}
