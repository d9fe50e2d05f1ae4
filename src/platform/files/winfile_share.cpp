// Share modes between file handles.
//
// Only handles with read, write or delete access take part (as on the system). Each has
// access classes (read, write, delete) and a share mode; a new opening is refused with
// ERROR_SHARING_VIOLATION when it asks for a class that an existing handle does not share, or
// does not share a class that an existing handle has.
//
// Within the process a table keyed by device and inode lists every such handle with its
// classes and share mode; it also counts the sections mapped over each file.
//
// Between processes each handle's open file description carries open-file-description locks
// (F_OFD_SETLK, read locks only) on single bytes far beyond any file data, from
// kLockBase = 2^63 - 2^32 on. The locks are advisory and never affect reading or writing.
//   kLockBase + 1 + k   "has access k"   (k = 0 read, 1 write, 2 delete)
//   kLockBase + 4 + k   "does not share k"
// An opening first takes its own locks, then tests (F_OFD_GETLK for a write lock, which any
// other description's read lock blocks) "does not share k" for each class k it asks for and
// "has access k" for each class it does not share. On a conflict it drops its locks, and
// tries twice more after a short pause (two openings racing each other may both see the
// other's locks for a moment); a conflict that stays refuses the opening. Taking before
// testing means two conflicting openings never both succeed. The locks go with the description
// when the handle's last reference closes it, and with the process when it ends. Files whose
// descriptor cannot carry read locks (write-only permission, file systems without such locks)
// are shared by the in-process table alone.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/files/winfile_internal.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

struct Key {
  dev_t dev;
  ino_t ino;
  bool operator==(const Key& o) const { return dev == o.dev && ino == o.ino; }
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    return std::hash<uint64_t>()(uint64_t(k.dev) * 0x9E3779B97F4A7C15ull ^ k.ino);
  }
};
struct Node {
  std::vector<FileObject*> opens;
  int sections = 0;
};

std::mutex& TableLock() {
  static std::mutex* m = new std::mutex;  // never destroyed: handles may close at exit
  return *m;
}
std::unordered_map<Key, Node, KeyHash>& Table() {
  static auto* t = new std::unordered_map<Key, Node, KeyHash>;
  return *t;
}

constexpr off_t kLockBase = off_t(0x7FFFFFFF00000000LL);
constexpr off_t kHas = 1;
constexpr off_t kDenies = 4;
constexpr DWORD kClasses[3] = {kShareRead, kShareWrite, kShareDelete};

// 0, or the errno of the attempt.
int SetLock(int fd, short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// 1 when another description holds a lock on the byte, 0 when none does, -1 when unknown.
int Probe(int fd, off_t byte) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

bool InProcessConflict(const Node& n, DWORD access, DWORD share) {
  for (const FileObject* o : n.opens)
    if ((access & ~o->shareMode) || (o->shareAccess & ~share)) return true;
  return false;
}

// Whether other descriptions conflict with (access, share), tested from fd.
bool OtherProcessesConflict(int fd, DWORD access, DWORD share) {
  for (int k = 0; k < 3; ++k) {
    if ((access & kClasses[k]) && Probe(fd, kLockBase + kDenies + k) == 1) return true;
    if (!(share & kClasses[k]) && Probe(fd, kLockBase + kHas + k) == 1) return true;
  }
  return false;
}

void DropLocks(int fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase;
  fl.l_len = 8;
  fcntl(fd, F_OFD_SETLK, &fl);
}

// Takes the locks of (access, share) and tests for conflicts. False on a conflict (locks
// dropped again); true also when the descriptor cannot carry the locks.
bool LockAcrossProcesses(int fd, DWORD access, DWORD share) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool lockable = true;
    for (int k = 0; k < 3 && lockable; ++k) {
      if ((access & kClasses[k]) && SetLock(fd, F_RDLCK, kLockBase + kHas + k) != 0) lockable = false;
      if (!(share & kClasses[k]) && SetLock(fd, F_RDLCK, kLockBase + kDenies + k) != 0) lockable = false;
    }
    if (!lockable) {  // EBADF (not readable), ENOLCK, EINVAL: this file is shared in-process only
      DropLocks(fd);
      return true;
    }
    if (!OtherProcessesConflict(fd, access, share)) return true;
    DropLocks(fd);
    if (attempt < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2 + attempt * 3));
  }
  return false;
}

}  // namespace

bool RegisterShare(FileObject* f, DWORD* error) {
  struct stat st {};
  if (fstat(f->fd, &st) != 0) {
    *error = ErrorFromErrno(errno);
    return false;
  }
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  if (!(f->shareAccess & kShareAll)) return true;
  std::lock_guard<std::mutex> lock(TableLock());
  Key key{st.st_dev, st.st_ino};
  auto it = Table().find(key);
  if (it != Table().end() && InProcessConflict(it->second, f->shareAccess, f->shareMode)) {
    *error = ERROR_SHARING_VIOLATION;
    return false;
  }
  if (!LockAcrossProcesses(f->fd, f->shareAccess, f->shareMode)) {
    *error = ERROR_SHARING_VIOLATION;
    return false;
  }
  Table()[key].opens.push_back(f);
  f->registered = true;
  return true;
}

void UnregisterShare(FileObject* f) {
  if (!f->registered) return;
  std::lock_guard<std::mutex> lock(TableLock());
  auto it = Table().find(Key{f->dev, f->ino});
  if (it == Table().end()) return;
  auto& v = it->second.opens;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == f) {
      v.erase(v.begin() + long(i));
      break;
    }
  if (v.empty() && it->second.sections == 0) Table().erase(it);
  f->registered = false;
}

bool MayAccess(const std::string& native, DWORD classes, DWORD* error) {
  return MayAccessAt(AT_FDCWD, native.c_str(), classes, error);
}

bool MayAccessAt(int dirfd, const char* name, DWORD classes, DWORD* error) {
  int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return true;  // not readable (or a link): the in-process table cannot know it either
  struct stat st {};
  bool ok = true;
  if (fstat(fd, &st) == 0) {
    std::lock_guard<std::mutex> lock(TableLock());
    auto it = Table().find(Key{st.st_dev, st.st_ino});
    if (it != Table().end() && InProcessConflict(it->second, classes, kShareAll)) ok = false;
    if (ok && OtherProcessesConflict(fd, classes, kShareAll)) ok = false;
  }
  close(fd);
  if (!ok) *error = ERROR_SHARING_VIOLATION;
  return ok;
}

void NoteSection(dev_t dev, ino_t ino, int delta) {
  std::lock_guard<std::mutex> lock(TableLock());
  Key key{dev, ino};
  Node& n = Table()[key];
  n.sections += delta;
  if (n.sections <= 0 && n.opens.empty()) Table().erase(key);
}

bool HasSections(dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> lock(TableLock());
  auto it = Table().find(Key{dev, ino});
  return it != Table().end() && it->second.sections > 0;
}

}  // namespace qkplat
