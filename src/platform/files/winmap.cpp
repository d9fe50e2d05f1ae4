// File mappings: sections over files or memory, named sections shared between processes, and
// views.
//
// An unnamed memory section is a memfd. A named section is a shared-memory file under the same
// name the named events, mutexes and semaphores use (in the user's folder of named objects, see
// NamedObjectFolder), so that one name serves one object of any kind: its first page is a header that
// begins like theirs (magic, kind, key) and records the section's kind, size, protection and,
// for a section over a file, the file's host path; a memory section's data follows the header.
// Its life time follows the same rule as theirs: every opening holds a read lock (open-file-
// description lock) on byte 0; whoever gets the write lock is alone, and the last to close
// removes the name; a header left over by ended processes is made anew by the next creator.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/core/qkplat_internal.h"
#include "platform/files/winmap_internal.h"
#include "platform/sync/winobj_internal.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

constexpr uint32_t kMagic = 0x4F534B51;  // the named objects' magic
constexpr size_t kKeyBytes = 1024;
constexpr size_t kPathBytes = 2048;
constexpr uint64_t kHeaderSize = 4096;
constexpr uintptr_t kGranularity = 65536;
constexpr uint32_t kMemory = 1;
constexpr uint32_t kFile = 2;

struct Header {
  // As the named synchronisation objects begin.
  uint32_t magic;
  uint32_t kind;
  uint32_t keyLength;
  uint32_t reserved;
  char key[kKeyBytes];
  // The section.
  uint32_t sectionKind;
  uint32_t protect;
  uint64_t size;
  uint32_t pathLength;
  char path[kPathBytes];
};
static_assert(sizeof(Header) <= kHeaderSize);


// Gives the memory of a section its pages now, so that a section too large fails at creation
// rather than at a later access.
bool Commit(int fd, uint64_t offset, uint64_t size, DWORD flags, DWORD* error) {
  if (flags & SEC_RESERVE) return true;
  // More than memory and swap, or than the file system holds, is refused before any page is
  // taken.
  struct sysinfo si {};
  struct statvfs vfs {};
  bool tooLarge = sysinfo(&si) == 0 && size / si.mem_unit > uint64_t(si.totalram) + si.totalswap;
  if (!tooLarge && fstatvfs(fd, &vfs) == 0 && vfs.f_blocks > 0)
    tooLarge = size / (vfs.f_frsize ? vfs.f_frsize : 1) > uint64_t(vfs.f_bavail);
  if (tooLarge) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  int r = posix_fallocate(fd, off_t(offset), off_t(size));
  if (r == 0 || r == EOPNOTSUPP || r == EINVAL) return true;
  *error = ERROR_NOT_ENOUGH_MEMORY;
  return false;
}

// ---- views ---------------------------------------------------------------------------------
struct View {
  size_t length;
  Ref<SectionObject> section;
};
std::mutex& ViewLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<uintptr_t, View>& Views() {
  static auto* v = new std::map<uintptr_t, View>;
  return *v;
}

// The view holding an address (with the view lock held).
std::map<uintptr_t, View>::iterator FindView(const void* address) {
  auto& v = Views();
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  auto it = v.upper_bound(a);
  if (it == v.begin()) return v.end();
  --it;
  return a < it->first + it->second.length ? it : v.end();
}

}  // namespace

SectionObject::~SectionObject() {
  if (overFile) NoteSection(dev, ino, -1);
  if (ownsFd && fd >= 0) close(fd);
  if (nameFd >= 0) {
    if (qkplat::LockFirstByte(nameFd, F_WRLCK, false)) unlink(shmPath.c_str());  // the last user anywhere
    close(nameFd);
  }
}

DWORD SectionProtection(DWORD flProtect) {
  switch (flProtect & 0xFF) {
    case PAGE_READONLY:
    case PAGE_EXECUTE_READ:
      return PAGE_READONLY;
    case PAGE_READWRITE:
    case PAGE_EXECUTE_READWRITE:
      return PAGE_READWRITE;
    case PAGE_WRITECOPY:
    case 0x80:  // PAGE_EXECUTE_WRITECOPY
      return PAGE_WRITECOPY;
    default:
      return 0;
  }
}

Ref<SectionObject> OpenNamedSection(const std::string& key, bool openOnly, Ref<FileObject> file, uint64_t size,
                                    DWORD protect, DWORD flags, bool* existed, DWORD* error) {
  *existed = false;
  if (key.size() > kKeyBytes) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return nullptr;
  }
  if (file && file->path.size() > kPathBytes) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return nullptr;
  }
  std::string path = qkplat::NamedSegmentPath(key);
  if (path.empty()) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = qkplat::OpenSegment(path, !openOnly);
    if (fd < 0) {
      *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
      return nullptr;
    }
    bool alone = qkplat::LockFirstByte(fd, F_WRLCK, false);
    if (!alone && !qkplat::LockFirstByte(fd, F_RDLCK, true)) {
      close(fd);
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    if (!qkplat::StillLinked(fd)) {  // removed by its last user meanwhile
      close(fd);
      continue;
    }
    if (alone && openOnly) {  // left over by processes that have ended: it does not exist
      unlink(path.c_str());
      close(fd);
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    Ref<SectionObject> s = Ref<SectionObject>::Adopt(new SectionObject);
    s->key = key;
    s->shmPath = path;
    s->nameFd = fd;
    Header h{};
    if (alone) {
      uint64_t total = kHeaderSize + (file ? 0 : size);
      if (ftruncate(fd, 0) != 0 || ftruncate(fd, off_t(total)) != 0) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;  // the section's destructor removes the name again
      }
      if (!file && !Commit(fd, kHeaderSize, size, flags, error)) return nullptr;
      h.magic = kMagic;
      h.kind = uint32_t(ObjectKind::FileMapping);
      h.keyLength = uint32_t(key.size());
      memcpy(h.key, key.data(), key.size());
      h.sectionKind = file ? kFile : kMemory;
      h.protect = protect;
      h.size = size;
      if (file) {
        h.pathLength = uint32_t(file->path.size());
        memcpy(h.path, file->path.data(), file->path.size());
      }
      if (pwrite(fd, &h, sizeof h, 0) != ssize_t(sizeof h)) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
      }
      qkplat::LockFirstByte(fd, F_RDLCK, false);  // from writer to reader in one step
    } else {
      struct stat st {};
      bool whole = fstat(fd, &st) == 0 && uint64_t(st.st_size) >= kHeaderSize &&
                   pread(fd, &h, sizeof h, 0) == ssize_t(sizeof h);
      bool sameName = whole && h.magic == kMagic && h.keyLength == key.size() && memcmp(h.key, key.data(), key.size()) == 0;
      if (!sameName || h.kind != uint32_t(ObjectKind::FileMapping) || h.pathLength > kPathBytes ||
          (h.sectionKind == kMemory && uint64_t(st.st_size) < kHeaderSize + h.size)) {
        *error = ERROR_INVALID_HANDLE;  // another kind of object has the name
        return nullptr;
      }
      *existed = true;
      file = nullptr;  // an existing section is opened as it is
    }
    s->size = h.size;
    s->protect = h.protect;
    if (h.sectionKind == kMemory) {
      s->fd = fd;
      s->dataOffset = kHeaderSize;
    } else if (file) {
      s->file = file;
      s->fd = file->fd;
    } else {
      std::string filePath(h.path, h.pathLength);
      int ffd = open(filePath.c_str(), (h.protect == PAGE_READWRITE ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      if (ffd < 0) {
        *error = ErrorFromErrno(errno);
        return nullptr;
      }
      s->fd = ffd;
      s->ownsFd = true;
    }
    if (h.sectionKind == kFile) {
      struct stat st {};
      if (fstat(s->fd, &st) == 0) {
        s->overFile = true;
        s->dev = st.st_dev;
        s->ino = st.st_ino;
        NoteSection(st.st_dev, st.st_ino, +1);
      }
    }
    return s;
  }
  *error = ERROR_ACCESS_DENIED;
  return nullptr;
}

}  // namespace qkplat

using namespace qkplat;

namespace {

HANDLE MapFail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

}  // namespace

QKPLAT_API HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes, DWORD flProtect,
                                     DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCWSTR lpName) {
  DWORD protect = SectionProtection(flProtect);
  if (!protect) return MapFail(ERROR_INVALID_PARAMETER);
  uint64_t size = (uint64_t(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
  std::string key;
  DWORD error = 0;
  if (lpName && !NamedKey(lpName, &key, &error)) return MapFail(error);

  Ref<FileObject> file;
  if (hFile != INVALID_HANDLE_VALUE) {
    file = ReferenceFile(hFile);
    if (!file) return nullptr;
    if (file->directory || !file->canRead || (protect == PAGE_READWRITE && !file->canWrite))
      return MapFail(ERROR_ACCESS_DENIED);
    struct stat st {};
    if (fstat(file->fd, &st) != 0) return MapFail(ErrorFromErrno(errno));
    uint64_t fileSize = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    if (size == 0) {
      if (fileSize == 0) return MapFail(ERROR_FILE_INVALID);
      size = fileSize;
    }
    if (size > fileSize) {
      if (protect != PAGE_READWRITE) return MapFail(ERROR_NOT_ENOUGH_MEMORY);
      if (size > uint64_t(INT64_MAX) || ftruncate(file->fd, off_t(size)) != 0)
        return MapFail(size > uint64_t(INT64_MAX) ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno));
    }
  } else if (size == 0 || size > (uint64_t(1) << 47)) {
    return MapFail(size == 0 ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
  }

  Ref<SectionObject> s;
  bool existed = false;
  if (lpName) {
    s = OpenNamedSection(key, false, file, size, protect, flProtect, &existed, &error);
    if (!s) return MapFail(error);
  } else {
    s = Ref<SectionObject>::Adopt(new SectionObject);
    s->size = size;
    s->protect = protect;
    if (file) {
      struct stat st {};
      fstat(file->fd, &st);
      s->file = file;
      s->fd = file->fd;
      s->overFile = true;
      s->dev = st.st_dev;
      s->ino = st.st_ino;
      NoteSection(st.st_dev, st.st_ino, +1);
    } else {
      int fd = memfd_create("qk-section", MFD_CLOEXEC);
      if (fd < 0) return MapFail(ErrorFromErrno(errno));
      s->fd = fd;
      s->ownsFd = true;
      if (ftruncate(fd, off_t(size)) != 0) return MapFail(ERROR_NOT_ENOUGH_MEMORY);
      if (!Commit(fd, 0, size, flProtect, &error)) return MapFail(error);
    }
  }
  HANDLE h = InsertHandle(s.Detach(), SECTION_ALL_ACCESS,
                          lpFileMappingAttributes && lpFileMappingAttributes->bInheritHandle);
  if (!h) return nullptr;
  ServeHandles();
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

QKPLAT_API HANDLE OpenFileMappingW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
  if (!lpName) return MapFail(ERROR_INVALID_PARAMETER);
  std::string key;
  DWORD error = 0;
  if (!NamedKey(lpName, &key, &error)) return MapFail(error);
  bool existed = false;
  Ref<SectionObject> s = OpenNamedSection(key, true, nullptr, 0, 0, 0, &existed, &error);
  if (!s) return MapFail(error);
  HANDLE h = InsertHandle(s.Detach(), dwDesiredAccess, bInheritHandle != FALSE);
  if (!h) return nullptr;
  ServeHandles();
  SetLastError(ERROR_SUCCESS);
  return h;
}

QKPLAT_API LPVOID MapViewOfFileEx(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                                  DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap, LPVOID lpBaseAddress) {
  Ref<SectionObject> s = ReferenceHandleAs<SectionObject>(hFileMappingObject, ObjectKind::FileMapping);
  if (!s) return nullptr;
  uint64_t offset = (uint64_t(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
  if (offset % kGranularity) return MapFail(ERROR_MAPPED_ALIGNMENT);
  if (offset >= s->size) return MapFail(ERROR_ACCESS_DENIED);
  uint64_t bytes = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : s->size - offset;
  if (bytes > s->size - offset) return MapFail(ERROR_ACCESS_DENIED);
  bool write = dwDesiredAccess & FILE_MAP_WRITE;
  bool read = dwDesiredAccess & FILE_MAP_READ;
  bool copy = (dwDesiredAccess & FILE_MAP_COPY) && !write;
  if (!write && !read && !copy) return MapFail(ERROR_INVALID_PARAMETER);
  if (write && s->protect != PAGE_READWRITE) return MapFail(ERROR_ACCESS_DENIED);
  if (lpBaseAddress && reinterpret_cast<uintptr_t>(lpBaseAddress) % kGranularity) return MapFail(ERROR_INVALID_ADDRESS);
  int prot = (write || copy) ? (PROT_READ | PROT_WRITE) : PROT_READ;
  int flags = copy ? MAP_PRIVATE : MAP_SHARED;
  void* where = lpBaseAddress;
  void* reserved = nullptr;
  size_t span = 0;
  if (!where) {
    // Views start at multiples of the allocation granularity, as on the system: reserve a
    // little more and map at the first such address inside.
    span = size_t(bytes) + kGranularity;
    reserved = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return MapFail(ERROR_NOT_ENOUGH_MEMORY);
    where = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(reserved) + kGranularity - 1) & ~(kGranularity - 1));
    flags |= MAP_FIXED;
  } else {
    flags |= MAP_FIXED_NOREPLACE;
  }
  void* p = mmap(where, size_t(bytes), prot, flags, s->fd, off_t(s->dataOffset + offset));
  if (reserved) {
    uintptr_t r = reinterpret_cast<uintptr_t>(reserved), w = reinterpret_cast<uintptr_t>(where);
    uintptr_t end = w + ((size_t(bytes) + 4095) & ~size_t(4095));
    if (p == MAP_FAILED) {
      munmap(reserved, span);
    } else {
      if (w > r) munmap(reserved, w - r);
      if (r + span > end) munmap(reinterpret_cast<void*>(end), r + span - end);
    }
  }
  if (p == MAP_FAILED) return MapFail(lpBaseAddress && errno == EEXIST ? ERROR_INVALID_ADDRESS : ErrorFromErrno(errno));
  if (p != where) {  // a host that does not know MAP_FIXED_NOREPLACE
    munmap(p, size_t(bytes));
    return MapFail(ERROR_INVALID_ADDRESS);
  }
  std::lock_guard<std::mutex> lock(ViewLock());
  Views()[reinterpret_cast<uintptr_t>(p)] = View{size_t(bytes), s};
  return p;
}

QKPLAT_API LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                                DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
  return MapViewOfFileEx(hFileMappingObject, dwDesiredAccess, dwFileOffsetHigh, dwFileOffsetLow,
                         dwNumberOfBytesToMap, nullptr);
}

QKPLAT_API BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
  Ref<SectionObject> section;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(ViewLock());
    auto it = FindView(lpBaseAddress);
    if (it == Views().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    munmap(reinterpret_cast<void*>(it->first), it->second.length);
    section = std::move(it->second.section);
    Views().erase(it);
  }
  return TRUE;
}

QKPLAT_API BOOL FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush) {
  std::lock_guard<std::mutex> lock(ViewLock());
  auto it = FindView(lpBaseAddress);
  if (it == Views().end()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  uintptr_t a = reinterpret_cast<uintptr_t>(lpBaseAddress);
  uintptr_t end = it->first + it->second.length;
  if (dwNumberOfBytesToFlush && a + dwNumberOfBytesToFlush < end) end = a + dwNumberOfBytesToFlush;
  uintptr_t start = a & ~uintptr_t(4095);
  if (msync(reinterpret_cast<void*>(start), end - start, MS_SYNC) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}
