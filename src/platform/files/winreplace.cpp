// Atomic replacement of files and locks beside them.
#include "platform/files/winreplace.h"
#include "platform/qkext.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/core/qkplat_internal.h"
#include "platform/files/winfile_internal.h"
#include "platform/sync/winobj.h"
#include "platform/sync/winobj_internal.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

constexpr const char kTempMark[] = ".~qk";

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads a decimal number of up to 20 digits ending at `stop`; advances past `stop`.
bool TakeNumber(const char*& p, char stop, uint64_t& out) {
  const char* start = p;
  out = 0;
  while (*p >= '0' && *p <= '9' && p - start < 20) out = out * 10 + uint64_t(*p++ - '0');
  if (p == start || *p != stop) return false;
  if (stop) ++p;
  return true;
}

// Reads the writer's process id and start time of a temporary's name after its file's name: one
// "~qkPID.START.N" (the "." before it already taken), or several joined by "." (the temporary of a
// temporary, which a writer killed while it changed its own copy leaves); the last one made it.
bool TakeWriter(const char* p, uint64_t& pid, uint64_t& start) {
  for (;;) {
    if (strncmp(p, kTempMark + 1, sizeof kTempMark - 2) != 0) return false;
    p += sizeof kTempMark - 2;
    uint64_t n;
    if (!TakeNumber(p, '.', pid) || !TakeNumber(p, '.', start) || pid > INT32_MAX) return false;
    const char* rest = p;
    if (TakeNumber(rest, '\0', n)) return true;
    if (!TakeNumber(p, '.', n)) return false;
  }
}

// Removes the temporary files beside `target` whose writers no longer run.
void RemoveStaleTemporaries(const std::string& target) {
  const std::string prefix = NameOf(target) + ".";
  const std::string folder = FolderOf(target);
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    uint64_t pid, start;
    if (!TakeWriter(e->d_name + prefix.size(), pid, start)) continue;
    if (ProcessRunning(int32_t(pid), start)) continue;
    unlinkat(dirfd(dir), e->d_name, 0);
  }
  closedir(dir);
}

}  // namespace

std::string ResolveLinks(const std::string& path) {
  std::string target = path;
  for (int links = 0; links < 40; ++links) {
    char buf[PATH_MAX];
    ssize_t n = readlink(target.c_str(), buf, sizeof buf - 1);
    if (n < 0) return target;  // not a link (or missing): the file itself
    std::string next(buf, size_t(n));
    if (next.empty()) return target;
    target = next[0] == '/' ? next : FolderOf(target) + "/" + next;
  }
  errno = ELOOP;
  return std::string();
}

namespace {

// Makes a new temporary file beside `target` (after removing those of writers that no longer
// run): its descriptor, or -1 with *err.
int OpenTemporary(const std::string& target, int mode, std::string* tmp, int* err) {
  static std::atomic<unsigned> counter{0};
  RemoveStaleTemporaries(target);
  const std::string identity = std::string(kTempMark) + std::to_string(getpid()) + "." +
                               std::to_string(CurrentProcessStartTime()) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    *tmp = target + identity + std::to_string(counter++);
    const int fd = open(tmp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode < 0 ? 0666 : 0600);
    if (fd >= 0) {
      if (mode >= 0 && fchmod(fd, mode_t(mode)) != 0) {
        *err = errno;
        close(fd);
        unlink(tmp->c_str());
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) {
      *err = errno;
      return -1;
    }
  }
  *err = EEXIST;
  return -1;
}

// Flushes `fd`, renames `tmp` over `target` and makes the rename durable: 0 or an errno value.
int CommitTemporary(int fd, const std::string& tmp, const std::string& target) {
  if (fsync(fd) != 0) return errno;
  if (rename(tmp.c_str(), target.c_str()) != 0) return errno;
  int dfd = open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

}  // namespace

int ReplaceFileAtomically(const std::string& path, std::string_view data, int newMode, int* keepFd) {
  if (keepFd) *keepFd = -1;
  const std::string target = ResolveLinks(path);
  if (target.empty()) return ELOOP;
  struct stat st;
  int mode = newMode;
  if (stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if ((st.st_mode & 0222) == 0) return EACCES;  // read-only (whoever we are)
    if (access(target.c_str(), W_OK) != 0) return errno;
    mode = int(st.st_mode & 07777);
  } else if (errno != ENOENT) {
    return errno;
  }
  std::string tmp;
  int err = 0;
  const int fd = OpenTemporary(target, mode, &tmp, &err);
  if (fd < 0) return err;
  size_t done = 0;
  while (!err && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
    } else {
      done += size_t(n);
    }
  }
  if (!err) err = CommitTemporary(fd, tmp, target);
  if (err) {
    close(fd);
    unlink(tmp.c_str());
    return err;
  }
  if (keepFd)
    *keepFd = fd;
  else
    close(fd);
  return 0;
}

namespace {

// A lock beside a file is an flock of the lock file. So that a taker that waits is not passed over
// by one that releases and takes it again at once, takers also queue by ticket in the same file:
// - bytes 0-7 hold the next ticket number, taken under an open-file-description lock of bytes 0-15;
// - bytes 8-11 hold a word that changes at every release, on which waiters sleep (a futex in a shared
//   mapping of the file, so across processes);
// - a taker holds a lock of byte kTicketBase + its ticket from taking the ticket until it releases,
//   and takes the flock only once no earlier ticket's byte is held. A taker that ends in any way
//   (released, gave up, killed) frees its byte, so nobody waits for it.
// Writers of an older form that only take the flock still exclude and are excluded as before.
constexpr off_t kStateBytes = 16;
constexpr off_t kWakeWord = 8;
constexpr off_t kTicketBase = 4096;
constexpr uint64_t kTicketMask = (uint64_t(1) << 40) - 1;  // keeps ticket offsets far from the limit
constexpr int64_t kRecheckNs = 50 * 1000000;                // how soon a taker that died unannounced is noticed

bool LockRange(int fd, short type, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether another open description holds a lock within [start, start + len), len > 0.
bool RangeHeld(int fd, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;  // cannot tell: the flock still decides
  return fl.l_type != F_UNLCK;
}

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Waits for `ready` with pauses doubling from 20 us to `maxPauseUs` until `deadline`: false with
// errno EWOULDBLOCK when it ran out, or with the errno of a failure `ready` reports as -1.
template <class Ready>
bool PollUntil(int64_t deadline, long maxPauseUs, Ready ready) {
  long pauseUs = 20;
  for (;;) {
    int r = ready();
    if (r > 0) return true;
    if (r < 0) return false;
    if (NowNs() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    usleep(useconds_t(pauseUs));
    pauseUs = std::min(pauseUs * 2, maxPauseUs);
  }
}

// The wake word in a shared mapping of the lock file (null where it cannot be mapped, or the file
// is too short yet: touching a mapping past the end of the file would fault).
std::atomic<uint32_t>* MapWakeWord(int fd, void** map) {
  struct stat st {};
  *map = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size >= kStateBytes)
    *map = mmap(nullptr, size_t(kStateBytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (*map == MAP_FAILED) {
    *map = nullptr;
    return nullptr;
  }
  return reinterpret_cast<std::atomic<uint32_t>*>(static_cast<char*>(*map) + kWakeWord);
}

// Closes a lock file descriptor (freeing its ticket and any flock) and wakes the waiters.
void CloseAndWake(int fd) {
  void* map = nullptr;
  std::atomic<uint32_t>* word = MapWakeWord(fd, &map);
  // Unlocked here, not by the close: the mapping keeps the open description (and with it the
  // locks) alive until it is unmapped. The flock first, so the next in turn finds it free.
  flock(fd, LOCK_UN);
  LockRange(fd, F_UNLCK, 0, 0);
  close(fd);
  if (word) {
    word->fetch_add(1, std::memory_order_release);
    FutexWake(word, INT_MAX, true);
    munmap(map, size_t(kStateBytes));
  }
}

// Takes the next ticket: its number, or -1 (errno set).
int64_t TakeTicket(int fd, int64_t deadline) {
  auto counterFree = [&] {
    if (LockRange(fd, F_WRLCK, 0, kStateBytes)) return 1;
    return errno == EAGAIN || errno == EACCES ? 0 : -1;
  };
  if (!PollUntil(deadline, 1000, counterFree)) return -1;  // held for a few system calls at a time
  int64_t ticket = -1;
  struct stat st {};
  uint64_t next = 0;
  errno = 0;
  if (fstat(fd, &st) == 0 && (st.st_size >= kStateBytes || ftruncate(fd, kStateBytes) == 0) &&
      pread(fd, &next, sizeof next, 0) >= 0) {
    next &= kTicketMask;
    const uint64_t after = (next + 1) & kTicketMask;
    if (pwrite(fd, &after, sizeof after, 0) == ssize_t(sizeof after) &&
        LockRange(fd, F_WRLCK, kTicketBase + off_t(next), 1))
      ticket = int64_t(next);
  }
  int saved = errno;
  LockRange(fd, F_UNLCK, 0, kStateBytes);
  errno = saved;
  return ticket;
}

}  // namespace

int LockFileExclusive(const std::string& lockPath, int timeoutMs) {
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const int64_t deadline = NowNs() + int64_t(std::max(timeoutMs, 0)) * 1000000;
  const int64_t ticket = TakeTicket(fd, deadline);
  // Where the file system keeps no such locks (or the file cannot grow), the flock alone decides.
  bool ok = ticket >= 0 || errno != EWOULDBLOCK;
  if (ticket >= 0) {
    // Our turn comes when no earlier ticket is held.
    void* map = nullptr;
    std::atomic<uint32_t>* word = MapWakeWord(fd, &map);
    for (;;) {
      const uint32_t seen = word ? word->load(std::memory_order_acquire) : 0;
      if (ticket == 0 || !RangeHeld(fd, kTicketBase, off_t(ticket))) break;
      const int64_t left = deadline - NowNs();
      if (left <= 0) {
        errno = EWOULDBLOCK;
        ok = false;
        break;
      }
      if (word)
        FutexWait(word, seen, std::min(left, kRecheckNs), true);
      else
        usleep(useconds_t(std::min<int64_t>(left / 1000, 1000)));
    }
    if (map) munmap(map, size_t(kStateBytes));
  }
  // The flock is normally free now; a holder that does not queue is waited for by polling.
  auto flockFree = [&] {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
    return errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  };
  if (ok && PollUntil(deadline, 20000, flockFree)) return fd;
  int saved = errno;
  CloseAndWake(fd);
  errno = saved;
  return -1;
}

void UnlockFileExclusive(int fd) {
  if (fd >= 0) CloseAndWake(fd);
}

}  // namespace qkplat

// ---- staged replacement of an open file ------------------------------------------------------

using namespace qkplat;

namespace {

// The host path of the file behind an open handle, links resolved, when that path still names the
// same file: empty otherwise (errno set).
std::string CurrentTarget(FileObject* f) {
  const std::string target = ResolveLinks(f->path);
  if (target.empty()) return target;
  struct stat named, open;
  if (stat(target.c_str(), &named) != 0 || fstat(f->fd, &open) != 0) return std::string();
  if (named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
    errno = ENOENT;  // renamed or removed since it was opened
    return std::string();
  }
  return target;
}

}  // namespace

QKPLAT_API HANDLE QkPlat_BeginFileReplacement(HANDLE file) {
  Ref<FileObject> f = ReferenceFile(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  if (!f->regular || !f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const std::string target = CurrentTarget(f.get());
  struct stat st;
  if (target.empty() || fstat(f->fd, &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  std::string tmp;
  int err = 0;
  const int fd = OpenTemporary(target, int(st.st_mode & 07777), &tmp, &err);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  if (fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Not ours to give away: the copy stays with this process's owner.
  }
  Ref<FileObject> staged = Ref<FileObject>::Adopt(new FileObject(fd, tmp));
  staged->canRead = staged->canWrite = staged->regular = true;
  HANDLE h = InsertHandle(staged.Detach(), GENERIC_READ | GENERIC_WRITE, false);
  if (!h) {
    unlink(tmp.c_str());
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

QKPLAT_API BOOL QkPlat_CommitFileReplacement(HANDLE file, HANDLE staged) {
  Ref<FileObject> f = ReferenceFile(file), s = ReferenceFile(staged);
  if (!f || !s || f.get() == s.get()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const std::string target = CurrentTarget(f.get());
  int err = target.empty() ? errno : CommitTemporary(s->fd, s->path, target);
  if (err) {
    SetLastError(ErrorFromErrno(err));
    return FALSE;
  }
  // The caller's handle goes over to the new file, with its own access mode and flags.
  const int flags = fcntl(f->fd, F_GETFL);
  const std::string self = "/proc/self/fd/" + std::to_string(s->fd);
  const int fresh = open(self.c_str(), (flags & (O_ACCMODE | O_APPEND)) | O_CLOEXEC);
  if (fresh < 0 || dup3(fresh, f->fd, O_CLOEXEC) < 0) {
    err = errno;
    if (fresh >= 0) close(fresh);
    SetLastError(ErrorFromErrno(err));
    return FALSE;
  }
  close(fresh);
  UnregisterShare(f.get());
  DWORD ignored = 0;
  RegisterShare(f.get(), &ignored);
  return TRUE;
}

QKPLAT_API HANDLE QkPlat_BeginFileCreation(LPCWSTR path) {
  std::string native;
  DWORD error = 0;
  if (!MapFilePath(path, &native, &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  const std::string target = ResolveLinks(native);
  struct stat st;
  if (target.empty() || (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
    SetLastError(target.empty() ? ErrorFromErrno(errno) : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  std::string tmp;
  int err = 0;
  const int fd = OpenTemporary(target, -1, &tmp, &err);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  Ref<FileObject> staged = Ref<FileObject>::Adopt(new FileObject(fd, tmp));
  staged->canRead = staged->canWrite = staged->regular = true;
  HANDLE h = InsertHandle(staged.Detach(), GENERIC_READ | GENERIC_WRITE, false);
  if (!h) unlink(tmp.c_str());
  return h ? h : INVALID_HANDLE_VALUE;
}

QKPLAT_API BOOL QkPlat_CommitFileCreation(HANDLE staged, LPCWSTR path) {
  Ref<FileObject> s = ReferenceFile(staged);
  std::string native;
  DWORD error = ERROR_INVALID_HANDLE;
  if (!s || !MapFilePath(path, &native, &error)) {
    SetLastError(error);
    return FALSE;
  }
  const std::string target = ResolveLinks(native);
  const int err = target.empty() ? errno : CommitTemporary(s->fd, s->path, target);
  if (err) {
    SetLastError(ErrorFromErrno(err));
    return FALSE;
  }
  return TRUE;
}

QKPLAT_API void QkPlat_AbandonFileReplacement(HANDLE staged) {
  Ref<FileObject> s = ReferenceFile(staged);
  if (s) unlink(s->path.c_str());
  CloseHandle(staged);
}
