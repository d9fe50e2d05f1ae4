// The process-wide handle table, the generic handle functions and the futex primitives.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/sync/winobj_internal.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

// ---- futex ---------------------------------------------------------------------------------
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs, bool shared) {
  timespec ts{};
  timespec* pts = nullptr;
  // A negative timeout leaves pts null, which waits without limit. Otherwise the span is relative:
  // 1500000000 ns becomes 1 s and 500000000 ns.
  if (timeoutNs >= 0) {
    ts.tv_sec = time_t(timeoutNs / 1000000000);
    ts.tv_nsec = long(timeoutNs % 1000000000);
    pts = &ts;
  }
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, expected, pts,
          nullptr, 0);
}

// Wakes at most count waiters. The shared flag must match the one given to FutexWait, because
// private and shared futexes on one word are looked up under different keys.
void FutexWake(std::atomic<uint32_t>* word, int count, bool shared) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

std::mutex& WaitMutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: threads may still wait at exit
  return *m;
}

// std::mutex is not recursive, so a thread that already holds a WaitLock must not create a second
// one.
WaitLock::WaitLock() { WaitMutex().lock(); }
WaitLock::~WaitLock() { WaitMutex().unlock(); }

namespace {

// ---- the process itself --------------------------------------------------------------------
class ProcessSelf : public Waitable {
 public:
  ProcessSelf() : Waitable(ObjectKind::Process) {}
  bool IsSignaled(WaitSlot&) override { return false; }  // this process is running
  bool IsCurrentProcess() const override { return true; }
};

KObject* ProcessSelfObject() {
  static ProcessSelf* self = new ProcessSelf;  // holds its first reference for ever
  return self;
}

// ---- handle table --------------------------------------------------------------------------
// A handle value is ((generation << 22) | index) << 2: a multiple of 4 below 2^31 (so it survives
// a round trip through 32 bits), never 0. Freed entries wait in a FIFO until at least kMinFree
// others are free, and their generation moves on, so a value returns only after a long time.
constexpr uint32_t kIndexBits = 22;
constexpr uint32_t kMaxEntries = 1u << kIndexBits;
// Seven generation bits, 22 index bits and two zero bits make up the 31 bits of a handle. The
// generation wraps to 0 after 127.
constexpr uint32_t kGenMask = 0x7F;
constexpr uint32_t kChunk = 4096;
constexpr size_t kMinFree = 4096;

// A null object marks the entry as free. The generation stays in a free entry, so that the next
// handle made from it differs from the last.
struct Entry {
  KObject* object = nullptr;
  uint32_t generation = 0;
  DWORD access = 0;
  bool inherit = false;
};

// Owns one reference for each occupied entry. mu_ guards all the members; callers release objects
// after the table's methods return, because a destructor that used the table under mu_ would
// deadlock.
class HandleTable {
 public:
  HANDLE Insert(KObject* object, DWORD access, bool inherit) {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t index;
    // Reuse starts only when at least kMinFree entries stay free afterwards; until then new
    // indices are used. The first handle gets index 1 and generation 0, which encodes to 4.
    if (free_.size() > kMinFree) {
      index = free_.front();
      free_.pop_front();
    } else if (size_ < kMaxEntries) {
      // Adds a chunk when size_ reaches the end of the last one: at size_ 4096 with one chunk,
      // 4096 / 4096 = 1 calls for a second.
      if (size_ / kChunk >= chunks_.size()) chunks_.push_back(std::make_unique<Entry[]>(kChunk));
      index = size_++;
    } else if (!free_.empty()) {
      // All indices have been used once, so the oldest free entry is taken even though fewer than
      // kMinFree others remain.
      index = free_.front();
      free_.pop_front();
    } else {
      return nullptr;
    }
    Entry& e = At(index);
    e.object = object;
    e.access = access;
    e.inherit = inherit;
    return Encode(index, e.generation);
  }

  // Puts the object under the given value, which must be free (false otherwise).
  bool InsertAt(HANDLE h, KObject* object, DWORD access, bool inherit) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (!v || (v & 3) || v >= (uintptr_t(1) << 31)) return false;
    uint32_t index = Index(h);
    // Bits 24 to 30 hold the generation: 0x01000008 gives generation 1 and index 2.
    uint32_t gen = uint32_t(v >> (kIndexBits + 2)) & kGenMask;
    std::lock_guard<std::mutex> lock(mu_);
    // A nonzero value can still have index 0, as 0x01000000 does.
    if (index == 0) return false;
    if (index >= size_) {
      while (index / kChunk >= chunks_.size()) chunks_.push_back(std::make_unique<Entry[]>(kChunk));
      // The skipped indices become free entries, or they would be lost. With size_ 1 and index 5,
      // indices 1 to 4 are queued and size_ becomes 6.
      for (uint32_t i = size_; i < index; ++i) free_.push_back(i);
      size_ = index + 1;
    } else {
      if (At(index).object) return false;
      // The index has to leave the free list; otherwise a later Insert would hand it out again and
      // overwrite this live entry.
      for (auto it = free_.begin(); it != free_.end(); ++it)
        if (*it == index) {
          free_.erase(it);
          break;
        }
    }
    Entry& e = At(index);
    e.object = object;
    // Takes the generation from the requested value, so that Find accepts exactly that value.
    e.generation = gen;
    e.access = access;
    e.inherit = inherit;
    return true;
  }

  bool SetInherit(HANDLE h, bool inherit) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry* e = Find(h);
    if (!e) return false;
    e->inherit = inherit;
    return true;
  }

  std::vector<InheritableHandle> Inheritable() {
    std::vector<InheritableHandle> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (uint32_t i = 1; i < size_; ++i) {
      Entry& e = At(i);
      if (e.object && e.inherit) out.push_back({Encode(i, e.generation), Ref<KObject>(e.object), e.access});
    }
    return out;
  }

  // The new reference is added while mu_ is held, so a CloseHandle on another thread cannot
  // destroy the object between lookup and AddRef.
  Ref<KObject> Reference(HANDLE h, DWORD* access, bool* inherit) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry* e = Find(h);
    if (!e) return nullptr;
    if (access) *access = e->access;
    if (inherit) *inherit = e->inherit;
    return Ref<KObject>(e->object);
  }

  // Takes the entry out; returns its reference (null for an invalid handle).
  KObject* Remove(HANDLE h) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry* e = Find(h);
    if (!e) return nullptr;
    KObject* o = e->object;
    e->object = nullptr;
    e->inherit = false;
    // Makes the closed value stale at once: after 4 is closed, index 1 carries generation 1 and
    // its next handle is 0x01000004.
    e->generation = (e->generation + 1) & kGenMask;
    free_.push_back(Index(h));
    return o;
  }

 private:
  static HANDLE Encode(uint32_t index, uint32_t gen) {
    return reinterpret_cast<HANDLE>(uintptr_t(((gen & kGenMask) << kIndexBits) | index) << 2);
  }
  static uint32_t Index(HANDLE h) { return uint32_t((uintptr_t(h) >> 2) & (kMaxEntries - 1)); }

  // Needs mu_ held and an index below size_. Growing chunks_ moves only the chunk pointers, so an
  // Entry reference stays valid.
  Entry& At(uint32_t index) { return chunks_[index / kChunk][index % kChunk]; }

  // Call with mu_ held. Null fails on index 0, the pseudo handles on their low bits, and a closed
  // handle on its empty entry or changed generation.
  Entry* Find(HANDLE h) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if ((v & 3) || v >= (uintptr_t(1) << 31)) return nullptr;
    uint32_t index = Index(h);
    uint32_t gen = uint32_t(v >> (kIndexBits + 2)) & kGenMask;
    if (index == 0 || index >= size_) return nullptr;
    Entry& e = At(index);
    if (!e.object || e.generation != gen) return nullptr;
    return &e;
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Entry[]>> chunks_;
  uint32_t size_ = 1;  // index 0 is never used
  std::deque<uint32_t> free_;
};

HandleTable& Table() {
  static HandleTable* t = new HandleTable;  // never destroyed
  return *t;
}

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(intptr_t(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(intptr_t(-2));

}  // namespace

bool IsPseudoHandle(HANDLE h) { return h == kCurrentProcess || h == kCurrentThread; }

HANDLE InsertHandle(KObject* object, DWORD access, bool inherit) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE h = Table().Insert(object, access, inherit);
  if (!h) {
    // The caller's reference is used up on failure too. The error is set after Release, so a
    // destructor cannot overwrite it.
    object->Release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return h;
}

// Uses up the reference on failure as InsertHandle does, but sets no last error itself.
bool InsertHandleAt(HANDLE value, KObject* object, DWORD access, bool inherit) {
  if (!object) return false;
  if (IsPseudoHandle(value) || !Table().InsertAt(value, object, access, inherit)) {
    object->Release();
    return false;
  }
  return true;
}

bool SetHandleInheritable(HANDLE h, bool inherit) {
  if (!IsPseudoHandle(h) && Table().SetInherit(h, inherit)) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

std::vector<InheritableHandle> InheritableHandles() { return Table().Inheritable(); }

static Ref<KObject> ReferenceWithAccess(HANDLE h, DWORD* access) {
  if (access) *access = 0;
  if (h == kCurrentProcess) return Ref<KObject>(ProcessSelfObject());
  if (h == kCurrentThread) {
    ThreadState* ts = CurrentThreadState();
    // The returned Ref is built before this lock is released, since locals are destroyed after the
    // return value is made.
    WaitLock lock;
    return Ref<KObject>(ThreadObjectForLocked(ts));
  }
  Ref<KObject> o = Table().Reference(h, access, nullptr);
  if (!o) SetLastError(ERROR_INVALID_HANDLE);
  return o;
}

Ref<KObject> ReferenceHandle(HANDLE h) { return ReferenceWithAccess(h, nullptr); }

Ref<KObject> ReferenceHandleEntry(HANDLE h, DWORD* access, bool* inherit) {
  // Pseudo handles have no table entry, so they report access 0 and no inheritance.
  if (access) *access = 0;
  if (inherit) *inherit = false;
  if (IsPseudoHandle(h)) return ReferenceWithAccess(h, access);
  Ref<KObject> o = Table().Reference(h, access, inherit);
  if (!o) SetLastError(ERROR_INVALID_HANDLE);
  return o;
}

}  // namespace qkplat

using namespace qkplat;

QKPLAT_API HANDLE GetCurrentProcess(void) { return kCurrentProcess; }
QKPLAT_API HANDLE GetCurrentThread(void) { return kCurrentThread; }

QKPLAT_API BOOL CloseHandle(HANDLE hObject) {
  if (IsPseudoHandle(hObject)) return TRUE;
  KObject* o = Table().Remove(hObject);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Destroys the object only if no Ref or other handle still holds it.
  o->Release();
  return TRUE;
}

static bool IsThisProcess(HANDLE hProcess, DWORD* error) {
  Ref<KObject> p = ReferenceHandle(hProcess);
  if (!p || p->Kind() != ObjectKind::Process) {
    *error = ERROR_INVALID_HANDLE;
    return false;
  }
  if (!p->IsCurrentProcess()) {
    *error = ERROR_NOT_SUPPORTED;  // from one other process into another
    return false;
  }
  return true;
}

// A source in another process goes to DuplicateHandleFromProcess, and a target in another process
// to DuplicateHandleToProcess. Only when both are this process is the local table used for the new
// handle.
QKPLAT_API BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                                LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                                DWORD dwOptions) {
  DWORD error = 0;
  {
    Ref<KObject> source = ReferenceHandle(hSourceProcessHandle);
    // An invalid or non-process source falls through to IsThisProcess below, which supplies the
    // error code.
    if (source && source->Kind() == ObjectKind::Process && !source->IsCurrentProcess())
      return DuplicateHandleFromProcess(source.get(), hSourceHandle, hTargetProcessHandle, lpTargetHandle,
                                        dwDesiredAccess, bInheritHandle != FALSE, dwOptions);
  }
  if (!IsThisProcess(hSourceProcessHandle, &error)) {
    SetLastError(error);
    return FALSE;
  }
  // From here on the source is closed on request whatever happens, as documented.
  auto closeSource = [&] {
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) {
      // CloseHandle may set an error of its own, so the one from the duplication is put back
      // afterwards.
      DWORD keep = GetLastError();
      CloseHandle(hSourceHandle);
      SetLastError(keep);
    }
  };
  if (lpTargetHandle) *lpTargetHandle = nullptr;
  Ref<KObject> target = ReferenceHandle(hTargetProcessHandle);
  if (!target || target->Kind() != ObjectKind::Process) {
    closeSource();
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD access = 0;
  // This reference keeps the object alive even if another thread closes the source handle
  // meanwhile.
  Ref<KObject> o = ReferenceWithAccess(hSourceHandle, &access);
  if (!o) {
    closeSource();
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(dwOptions & DUPLICATE_SAME_ACCESS)) access = dwDesiredAccess;
  if (!target->IsCurrentProcess()) {
    HANDLE remote = nullptr;
    BOOL ok = DuplicateHandleToProcess(target.get(), o.get(), access, bInheritHandle != FALSE, &remote);
    if (ok && lpTargetHandle) *lpTargetHandle = remote;
    // Drops the local reference first, so that closing the source can be the final release.
    o = nullptr;
    closeSource();
    return ok;
  }
  if (lpTargetHandle) {
    // Detach passes the reference to the table, which releases nothing until the new handle is
    // closed. Inserting before closeSource keeps the object alive when the source held its only
    // other reference.
    HANDLE h = InsertHandle(o.Detach(), access, bInheritHandle != FALSE);
    if (!h) {
      closeSource();
      return FALSE;
    }
    *lpTargetHandle = h;
  }
  // With a null lpTargetHandle no handle is made for this process, and a call with
  // DUPLICATE_CLOSE_SOURCE simply closes the source.
  closeSource();
  return TRUE;
}
