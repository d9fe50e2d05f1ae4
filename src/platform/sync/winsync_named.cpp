// Named events, mutexes and semaphores: one shared-memory file per name in the user's folder of
// named objects ("<folder>/<hash of namespace and name>", see NamedObjectFolder), holding a
// process-shared robust lock, the object's state and a word that every change bumps (waiters of
// all processes block on it).
//
// Life time: every process that has the object open holds a read lock (open-file-description
// lock) on byte 0. Whoever gets the write lock is alone: a creator then (re)initialises the
// object, and the last process to close it removes the name. A process that ends drops its lock
// with it, so an object left over by ended processes is made anew by the next creator.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/core/qkplat_internal.h"
#include "platform/sync/winobj_internal.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

constexpr uint32_t kMagic = 0x4F534B51;  // "QKSO"
constexpr size_t kKeyBytes = 1024;

}  // namespace

struct Segment {
  uint32_t magic;
  uint32_t kind;
  uint32_t keyLength;
  uint32_t reserved;
  char key[kKeyBytes];
  pthread_mutex_t lock;
  std::atomic<uint32_t> word;
  SyncState state;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

namespace {


}  // namespace

SharedSync* SharedSync::Open(const std::string& key, ObjectKind kind, bool openOnly, const SyncState& init,
                             bool* existed, DWORD* error) {
  if (key.size() > kKeyBytes) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return nullptr;
  }
  std::string path = NamedSegmentPath(key);
  if (path.empty()) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = OpenSegment(path, !openOnly);
    if (fd < 0) {
      *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
      return nullptr;
    }
    bool alone = LockFirstByte(fd, F_WRLCK, false);
    if (!alone && !LockFirstByte(fd, F_RDLCK, true)) {
      close(fd);
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    if (!StillLinked(fd)) {  // removed by its last user meanwhile: start again
      close(fd);
      continue;
    }
    if (alone && openOnly) {  // left over by processes that have ended: it does not exist
      unlink(path.c_str());
      close(fd);
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    if (alone && ftruncate(fd, sizeof(Segment)) != 0) {
      close(fd);
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || size_t(st.st_size) < sizeof(Segment)) {
      close(fd);
      *error = ERROR_INVALID_HANDLE;
      return nullptr;
    }
    void* p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      close(fd);
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    Segment* seg = static_cast<Segment*>(p);
    if (alone) {
      memset(static_cast<void*>(seg), 0, sizeof(Segment));
      seg->kind = uint32_t(kind);
      seg->keyLength = uint32_t(key.size());
      memcpy(seg->key, key.data(), key.size());
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
      pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      pthread_mutex_init(&seg->lock, &attr);
      pthread_mutexattr_destroy(&attr);
      seg->state = init;
      seg->magic = kMagic;
      LockFirstByte(fd, F_RDLCK, false);  // from writer to reader in one step
      *existed = false;
    } else {
      bool sameName = seg->magic == kMagic && seg->keyLength == key.size() &&
                      memcmp(seg->key, key.data(), key.size()) == 0;
      if (!sameName || seg->kind != uint32_t(kind)) {  // another kind of object has the name
        munmap(p, sizeof(Segment));
        close(fd);
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
      }
      *existed = true;
    }
    SharedSync* s = new SharedSync;
    s->seg_ = seg;
    s->fd_ = fd;
    s->path_ = path;
    return s;
  }
  *error = ERROR_ACCESS_DENIED;
  return nullptr;
}

SharedSync::~SharedSync() {
  munmap(seg_, sizeof(Segment));
  if (LockFirstByte(fd_, F_WRLCK, false)) unlink(path_.c_str());  // the last user anywhere
  close(fd_);
}

void SharedSync::Lock() {
  if (pthread_mutex_lock(&seg_->lock) == EOWNERDEAD) pthread_mutex_consistent(&seg_->lock);
}

void SharedSync::Unlock() { pthread_mutex_unlock(&seg_->lock); }

SyncState* SharedSync::State() { return &seg_->state; }

std::atomic<uint32_t>* SharedSync::Word() { return &seg_->word; }

void SharedSync::Signal() {
  seg_->word.fetch_add(1, std::memory_order_release);
  FutexWake(&seg_->word, INT32_MAX, true);
}

// ---- names ---------------------------------------------------------------------------------
bool NamedKey(LPCWSTR name, std::string* key, DWORD* error) {
  std::u16string_view n(name);
  if (n.size() > MAX_PATH) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  // "Local\" and no prefix share the session's namespace; "Global\" has its own.
  const char* ns = "L:";
  if (n.substr(0, 7) == u"Global\\") {
    ns = "G:";
    n.remove_prefix(7);
  } else if (n.substr(0, 6) == u"Local\\") {
    n.remove_prefix(6);
  }
  *key = ns + Utf16ToUtf8(n);
  return true;
}

namespace {

// The named objects open in this process, one per name.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, SyncObject*> objects;
};

Registry& Named() {
  static Registry* r = new Registry;  // never destroyed
  return *r;
}

}  // namespace

SyncObject* OpenNamedSync(const std::string& key, ObjectKind kind, bool openOnly, const SyncState& init,
                          bool* existed, DWORD* error) {
  Registry& r = Named();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.objects.find(key);
  if (it != r.objects.end() && it->second->TryAddRef()) {
    if (it->second->Kind() != kind) {
      it->second->Release();
      *error = ERROR_INVALID_HANDLE;
      return nullptr;
    }
    *existed = true;
    return it->second;
  }
  SharedSync* shared = SharedSync::Open(key, kind, openOnly, init, existed, error);
  if (!shared) return nullptr;
  SyncObject* obj = new SyncObject(kind, shared, key);
  r.objects[key] = obj;
  return obj;
}

SyncObject::~SyncObject() {
  if (!shared_) return;
  {
    Registry& r = Named();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.objects.find(registryKey_);
    if (it != r.objects.end() && it->second == this) r.objects.erase(it);
  }
  delete shared_;
}

}  // namespace qkplat

namespace qkplat QKPLAT_EXPORT {

// Shared by every kind of named object (events, mutexes, semaphores, file mappings): one name
// space, one segment name per name, one lock byte that tells the last user.
bool LockFirstByte(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool StillLinked(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

namespace {

// A folder that only this user can enter: a real folder (no link), owned by the user, with no
// access for anyone else. Made (mode 0700) when missing.
bool PrivateFolder(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT || (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)) return false;
      continue;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
    if ((st.st_mode & 077) && chmod(path.c_str(), 0700) != 0) return false;
    return true;
  }
  return false;
}

}  // namespace

std::string NamedObjectFolder() {
  static std::mutex mu;
  static std::string* folder = new std::string;  // found once, kept for the process
  std::lock_guard<std::mutex> lock(mu);
  if (!folder->empty()) return *folder;
  std::string uid = std::to_string(unsigned(getuid()));
  std::string shm = "/dev/shm/qk-" + uid;
  if (PrivateFolder(shm)) {
    *folder = shm;
  } else {
    // Someone else holds the name in the shared folder: the user's runtime folder, where no one
    // else can make anything.
    std::string run = "/run/user/" + uid;
    struct stat st {};
    if (lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && !(st.st_mode & 022) &&
        PrivateFolder(run + "/qk"))
      *folder = run + "/qk";
  }
  return *folder;
}

std::string NamedSegmentPath(const std::string& key) {
  std::string folder = NamedObjectFolder();
  if (folder.empty()) return std::string();
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char buf[32];
  snprintf(buf, sizeof buf, "/%016llx", static_cast<unsigned long long>(h));
  return folder + buf;
}

int OpenSegment(const std::string& path, bool create) {
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (create ? O_CREAT : 0), 0600);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace qkplat
