// File attributes and times: the read-only attribute from the mode bits, the others the host
// has no place for in the extended attribute "user.qk.attributes" (a 32-bit little-endian
// value), file times from statx.
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files/winfile_internal.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

namespace {
// Translates between Linux metadata and the Win32 attribute word and FILETIME. The path calls map
// the name and stat it first; for a query, AttributesOf then merges the file type, the owner write
// bit and the kept attribute word. SetFileAttributesW runs the other way, writing the kept word
// first and the mode bits after it. The helpers work on a path or, when path is null, on an open
// descriptor. Nothing is cached, so each call reads the host afresh.
constexpr const char* kAttrName = "user.qk.attributes";
constexpr DWORD kStoredFile = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
// A folder's read-only flag is kept here and not in its mode bits, since a folder without write
// permission would refuse new entries.
constexpr DWORD kStoredFolder = kStoredFile | FILE_ATTRIBUTE_READONLY;
constexpr int64_t kEpochDelta = 11644473600LL;  // seconds from 1601-01-01 to 1970-01-01
}  // namespace

FILETIME FileTimeFromTimespec(const timespec& ts) {
  int64_t sec = int64_t(ts.tv_sec) + kEpochDelta;
  // Ticks are 100 ns. 1970-01-01 plus 100 ns gives 11644473600 * 10000000 + 1 =
  // 116444736000000001; a time before 1601 becomes 0.
  uint64_t ticks = sec < 0 ? 0 : uint64_t(sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100;
  return FILETIME{DWORD(ticks), DWORD(ticks >> 32)};
}

timespec TimespecFromFileTime(const FILETIME& ft) {
  uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  timespec ts{};
  // Dividing while still unsigned keeps tv_nsec non-negative before 1970: 116444735995000000 ticks
  // give 11644473599 s, so tv_sec is -1 and tv_nsec 500000000, half a second before the epoch.
  ts.tv_sec = time_t(int64_t(ticks / 10000000ull) - kEpochDelta);
  ts.tv_nsec = long((ticks % 10000000ull) * 100);
  return ts;
}

bool TimesOf(int dirfd, const char* path, int flags, FileTimes* out) {
  struct statx sx {};
  // On failure out is untouched and errno is left for the caller to map.
  if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  auto conv = [](const statx_timestamp& t) {
    timespec ts{};
    ts.tv_sec = time_t(t.tv_sec);
    ts.tv_nsec = long(t.tv_nsec);
    return FileTimeFromTimespec(ts);
  };
  out->access = conv(sx.stx_atime);
  out->write = conv(sx.stx_mtime);
  // Not every file system records a creation time; the mask tells whether stx_btime was filled,
  // and the write time stands in otherwise.
  out->creation = (sx.stx_mask & STATX_BTIME) ? conv(sx.stx_btime) : out->write;
  return true;
}

DWORD StoredAttributes(const char* path, int fd) {
  uint32_t v = 0;
  ssize_t n = path ? getxattr(path, kAttrName, &v, sizeof v) : fgetxattr(fd, kAttrName, &v, sizeof v);
  // A missing attribute, one of another length and a failed read all count as 0, so callers can't
  // tell an error from "nothing kept".
  if (n != ssize_t(sizeof v)) return 0;
  return DWORD(le32toh(v));
}

bool SetStoredAttributes(const char* path, int fd, DWORD attributes, DWORD* error) {
  int r;
  if (attributes == 0) {
    // Zero is stored as no attribute at all, so clearing also succeeds on a file system that can't
    // hold one.
    r = path ? removexattr(path, kAttrName) : fremovexattr(fd, kAttrName);
    if (r != 0 && (errno == ENODATA || errno == ENOTSUP)) r = 0;  // nothing was kept
  } else {
    uint32_t v = htole32(attributes);
    r = path ? setxattr(path, kAttrName, &v, sizeof v, 0) : fsetxattr(fd, kAttrName, &v, sizeof v, 0);
  }
  if (r != 0) {
    *error = errno == ENOTSUP ? ERROR_NOT_SUPPORTED : ErrorFromErrno(errno);
    return false;
  }
  return true;
}

DWORD AttributesOf(const struct stat& st, const char* path, int fd) {
  DWORD a = 0;
  bool canStore = S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
  // Linux allows "user." attributes only on regular files and folders, so other kinds aren't
  // asked.
  DWORD stored = canStore ? StoredAttributes(path, fd) : 0;
  if (S_ISDIR(st.st_mode)) {
    a |= FILE_ATTRIBUTE_DIRECTORY | (stored & kStoredFolder);
  } else if (S_ISREG(st.st_mode)) {
    a |= stored & kStoredFile;
    if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  } else {
    a |= FILE_ATTRIBUTE_DEVICE;
  }
  // NORMAL stands only alone: mode 0644 with nothing kept gives NORMAL, while 0444 with HIDDEN
  // kept gives READONLY | HIDDEN.
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

bool IsReadOnly(const struct stat& st, const char* path, int fd) {
  if (S_ISDIR(st.st_mode)) return (StoredAttributes(path, fd) & FILE_ATTRIBUTE_READONLY) != 0;
  if (S_ISREG(st.st_mode)) return !(st.st_mode & S_IWUSR);
  return false;
}

}  // namespace qkplat

using namespace qkplat;

QKPLAT_API DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  std::string native;
  DWORD error = 0;
  if (!MapFilePath(lpFileName, &native, &error)) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat st {};
  if (stat(native.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? MissingError(native) : ErrorFromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(st, native.c_str());
}

QKPLAT_API BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                     LPVOID lpFileInformation) {
  if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string native;
  DWORD error = 0;
  if (!MapFilePath(lpFileName, &native, &error)) {
    SetLastError(error);
    return FALSE;
  }
  struct stat st {};
  FileTimes times{};
  // The caller's buffer is filled only after both queries succeed.
  if (stat(native.c_str(), &st) != 0 || !TimesOf(AT_FDCWD, native.c_str(), 0, &times)) {
    SetLastError(errno == ENOENT ? MissingError(native) : ErrorFromErrno(errno));
    return FALSE;
  }
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
  d->dwFileAttributes = AttributesOf(st, native.c_str());
  d->ftCreationTime = times.creation;
  d->ftLastAccessTime = times.access;
  d->ftLastWriteTime = times.write;
  // Only regular files report a size. 5 GiB splits into high 1 and low 1073741824.
  uint64_t size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  d->nFileSizeHigh = DWORD(size >> 32);
  d->nFileSizeLow = DWORD(size);
  return TRUE;
}

QKPLAT_API BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  std::string native;
  DWORD error = 0;
  if (!MapFilePath(lpFileName, &native, &error)) {
    SetLastError(error);
    return FALSE;
  }
  struct stat st {};
  if (stat(native.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? MissingError(native) : ErrorFromErrno(errno));
    return FALSE;
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return TRUE;  // a device keeps no attributes
  DWORD keep = S_ISDIR(st.st_mode) ? kStoredFolder : kStoredFile;
  DWORD stored = dwFileAttributes & keep;
  DWORD before = StoredAttributes(native.c_str(), -1);
  // Writing only on a change lets a call that alters nothing succeed where attributes can't be
  // stored. This comes before the chmod because setting the attribute needs write permission,
  // which the chmod may take away.
  if (stored != (before & keep) && !SetStoredAttributes(native.c_str(), -1, stored, &error)) {
    SetLastError(error);
    return FALSE;
  }
  if (S_ISREG(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    // Setting read-only turns 0664 into 0444; clearing it gives 0644, as only the owner's write
    // bit comes back.
    mode_t want = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? mode_t(mode & ~(S_IWUSR | S_IWGRP | S_IWOTH))
                                                               : mode_t(mode | S_IWUSR);
    if (want != mode && chmod(native.c_str(), want) != 0) {
      SetLastError(ErrorFromErrno(errno));
      return FALSE;
    }
  }
  return TRUE;
}
