// The global heap (GlobalAlloc and its family; the Local functions share it).
//
// Every block is a C-runtime allocation with a 32-byte header in front of the caller's data,
// so the data is 16-byte aligned. A registry of the data addresses of all live blocks lets
// every function tell a live block from any other value without touching memory, so a stale
// or foreign handle is answered with ERROR_INVALID_HANDLE instead of a crash.
//
// A fixed block's handle is its data pointer. A moveable block's handle is the address of an
// entry in a handle table kept in a reserved address range that nothing else maps; the entry
// holds the data pointer (first, as on the system), the lock count and the flags, so the
// data may move while the handle stays the same.
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/memory/winmem.h"
#include "platform/memory/winmem_internal.h"
#include "platform/core/winsys.h"

namespace {

constexpr uint32_t kMagic = 0x424C4B51u;  // "QKLB"
constexpr UINT kValidFlags = 0x7F72u;      // GMEM_VALID_FLAGS

struct alignas(16) Header {
  SIZE_T size;     // requested size in bytes
  HGLOBAL handle;  // the data pointer (fixed) or the handle-table entry (moveable)
  uint32_t magic;
  uint32_t flags;  // GMEM_MOVEABLE, GMEM_DISCARDABLE
  uint64_t reserved;
};
static_assert(sizeof(Header) == 32);

inline Header* HeaderOf(void* data) { return reinterpret_cast<Header*>(static_cast<char*>(data) - sizeof(Header)); }
inline void* DataOf(Header* h) { return reinterpret_cast<char*>(h) + sizeof(Header); }
inline SIZE_T Capacity(Header* h) { return malloc_usable_size(h) - sizeof(Header); }

// Objects that live until the process ends: heap functions may still be called from other
// modules' static destructors.
template <class T>
union Immortal {
  T value;
  constexpr Immortal() : value() {}
  ~Immortal() {}
};

constinit Immortal<qkplat::ShardedPtrSet> g_blocks;  // data addresses of live blocks
inline qkplat::ShardedPtrSet& Blocks() { return g_blocks.value; }

// ---- handle table of moveable blocks -------------------------------------------------------
struct Entry {
  void* data;                   // null while discarded; next free entry while free
  std::atomic<uint32_t> state;  // 0 free, 1 live
  uint16_t lockCount;
  uint16_t flags;               // GMEM_DISCARDABLE
};
static_assert(sizeof(Entry) == 16);

constexpr size_t kMaxHandles = size_t(1) << 22;  // 64 MiB of address space, committed as used
constexpr size_t kCommitStep = 4096;              // entries committed at a time (64 KiB)
constexpr size_t kStripes = 64;

struct HandleTable {
  std::once_flag once;
  char* base = nullptr;
  std::atomic<size_t> committed{0};  // entries usable
  std::mutex lock;                   // free list and growth
  Entry* freeHead = nullptr;         // freed entries, oldest first
  Entry* freeTail = nullptr;
  size_t used = 0;                   // entries handed out at least once
  qkplat::SpinLock stripes[kStripes];  // serialise the operations on one handle
};
constinit Immortal<HandleTable> g_table;
inline HandleTable& Table() { return g_table.value; }

Entry* EntryOf(HGLOBAL h) {
  HandleTable& t = Table();
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  uintptr_t b = reinterpret_cast<uintptr_t>(t.base);
  if (!b || v < b || (v - b) % sizeof(Entry) != 0) return nullptr;
  if ((v - b) / sizeof(Entry) >= t.committed.load(std::memory_order_acquire)) return nullptr;
  return reinterpret_cast<Entry*>(h);
}
inline bool IsTableHandle(HGLOBAL h) { return EntryOf(h) != nullptr; }
inline qkplat::SpinLock& StripeOf(Entry* e) {
  return Table().stripes[(reinterpret_cast<uintptr_t>(e) / sizeof(Entry)) % kStripes];
}

Entry* AllocEntry() {
  HandleTable& t = Table();
  std::call_once(t.once, [&] {
    void* p = mmap(nullptr, kMaxHandles * sizeof(Entry), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p != MAP_FAILED) t.base = static_cast<char*>(p);
  });
  if (!t.base) return nullptr;
  std::lock_guard<std::mutex> g(t.lock);
  // Fresh entries first, then freed ones oldest first, so that a stale handle stays invalid
  // for as long as possible.
  Entry* e = nullptr;
  size_t committed = t.committed.load(std::memory_order_relaxed);
  if (t.used == committed && t.freeHead) {
    e = t.freeHead;
    t.freeHead = static_cast<Entry*>(e->data);
    if (!t.freeHead) t.freeTail = nullptr;
  } else {
    if (t.used == committed) {
      if (committed + kCommitStep > kMaxHandles) return nullptr;
      if (mprotect(t.base + committed * sizeof(Entry), kCommitStep * sizeof(Entry), PROT_READ | PROT_WRITE) != 0)
        return nullptr;
      t.committed.store(committed + kCommitStep, std::memory_order_release);
    }
    e = reinterpret_cast<Entry*>(t.base) + t.used++;
  }
  e->data = nullptr;
  e->lockCount = 0;
  e->flags = 0;
  e->state.store(1, std::memory_order_release);
  return e;
}

void FreeEntry(Entry* e) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  e->state.store(0, std::memory_order_release);
  e->data = nullptr;
  if (t.freeTail) t.freeTail->data = e;
  else t.freeHead = e;
  t.freeTail = e;
}

// ---- blocks ------------------------------------------------------------------------------------
void* NewBlock(SIZE_T n, bool zero, HGLOBAL handle, uint32_t flags) {
  if (n > SIZE_MAX / 2) return nullptr;
  Header* h = static_cast<Header*>(zero ? std::calloc(1, sizeof(Header) + n) : std::malloc(sizeof(Header) + n));
  if (!h) return nullptr;
  h->size = n;
  h->magic = kMagic;
  h->flags = flags;
  h->reserved = 0;
  void* data = DataOf(h);
  h->handle = handle ? handle : data;
  if (!Blocks().Insert(reinterpret_cast<uintptr_t>(data))) {
    std::free(h);
    return nullptr;
  }
  return data;
}

// Removes a block from the registry (the caller has made sure that it is live) and frees it.
void DropBlock(void* data) {
  Blocks().Erase(reinterpret_cast<uintptr_t>(data));
  Header* h = HeaderOf(data);
  h->magic = 0;
  std::free(h);
}

// Resizes a live block. In place when the allocation has room (a shrink that would leave most
// of a movable block unused moves it, to give the memory back); otherwise moved when allowed.
// Returns the (possibly new) data pointer, or null with the block unchanged.
void* ResizeBlock(void* data, SIZE_T n, bool zero, bool canMove) {
  Header* h = HeaderOf(data);
  SIZE_T old = h->size;
  SIZE_T cap = Capacity(h);
  bool wasteful = n < cap / 2 && cap - n > 4096;
  if (n <= cap && !(canMove && wasteful)) {
    if (zero && n > old) std::memset(static_cast<char*>(data) + old, 0, n - old);
    h->size = n;
    return data;
  }
  if (!canMove || n > SIZE_MAX / 2) return nullptr;
  // Leave the registry before the old address can be handed out again by the C runtime.
  // (Erasing fails only when another thread freed the block meanwhile.)
  uintptr_t oldKey = reinterpret_cast<uintptr_t>(data);
  if (!Blocks().Erase(oldKey)) return nullptr;
  Header* nh = static_cast<Header*>(std::realloc(h, sizeof(Header) + n));
  if (!nh) {
    Blocks().Insert(oldKey);
    return nullptr;
  }
  void* nd = DataOf(nh);
  if (nh->handle == data) nh->handle = nd;  // a fixed block's handle is its address
  if (zero && n > old) std::memset(static_cast<char*>(nd) + old, 0, n - old);
  nh->size = n;
  if (!Blocks().Insert(reinterpret_cast<uintptr_t>(nd))) {
    std::free(nh);
    return nullptr;
  }
  return nd;
}

// Runs f(header) under the registry lock when h is the handle of a live fixed block.
template <class F>
bool WithFixed(HGLOBAL h, F&& f) {
  if (!h) return false;
  bool fixed = false;
  Blocks().WithKey(reinterpret_cast<uintptr_t>(h), [&] {
    Header* hd = HeaderOf(h);
    if (hd->magic == kMagic && hd->handle == h) {
      fixed = true;
      f(hd);
    }
  });
  return fixed;
}

// Runs f(entry) under the handle's stripe lock when h is a live moveable handle.
template <class F>
bool WithMoveable(HGLOBAL h, F&& f) {
  Entry* e = EntryOf(h);
  if (!e) return false;
  std::lock_guard<qkplat::SpinLock> g(StripeOf(e));
  if (e->state.load(std::memory_order_acquire) != 1) return false;
  f(e);
  return true;
}

HGLOBAL Invalid() {
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

}  // namespace

namespace qkplat QKPLAT_EXPORT {
// Counts the global heap's blocks; the private heaps add theirs (winheap.cpp).
void CountGlobalBlocks(SIZE_T& blocks, SIZE_T& bytes) {
  blocks = bytes = 0;
  Blocks().ForEach([&](uintptr_t key) {
    ++blocks;
    bytes += HeaderOf(reinterpret_cast<void*>(key))->size;
  });
}
}  // namespace qkplat

QKPLAT_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  qkplat::CountThreadAlloc();
  if (uFlags & ~kValidFlags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool zero = (uFlags & GMEM_ZEROINIT) != 0;
  if (!(uFlags & GMEM_MOVEABLE)) {
    void* p = NewBlock(dwBytes, zero, nullptr, 0);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
  }
  Entry* e = AllocEntry();
  if (!e) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  e->flags = uint16_t(uFlags & GMEM_DISCARDABLE);
  if (dwBytes == 0) return e;  // a moveable block of no bytes starts discarded
  std::lock_guard<qkplat::SpinLock> g(StripeOf(e));
  void* p = NewBlock(dwBytes, zero, e, GMEM_MOVEABLE | e->flags);
  if (!p) {
    FreeEntry(e);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  e->data = p;
  return e;
}

QKPLAT_API HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
  qkplat::CountThreadAlloc();
  bool zero = (uFlags & GMEM_ZEROINIT) != 0;
  HGLOBAL result = nullptr;
  DWORD error = ERROR_SUCCESS;
  if (IsTableHandle(hMem)) {
    bool live = WithMoveable(hMem, [&](Entry* e) {
      if (uFlags & GMEM_MODIFY) {
        if (uFlags & GMEM_DISCARDABLE) e->flags |= GMEM_DISCARDABLE;
        result = hMem;
      } else if (dwBytes == 0 && (uFlags & GMEM_MOVEABLE)) {
        // Discard: the handle stays valid without memory until it is reallocated.
        if (e->lockCount) {
          error = ERROR_INVALID_PARAMETER;  // a locked block cannot be discarded
        } else {
          if (e->data) DropBlock(e->data);
          e->data = nullptr;
          result = hMem;
        }
      } else if (!e->data) {
        void* p = NewBlock(dwBytes, zero, hMem, GMEM_MOVEABLE | e->flags);
        if (p) {
          e->data = p;
          result = hMem;
        } else {
          error = ERROR_NOT_ENOUGH_MEMORY;
        }
      } else {
        void* p = ResizeBlock(e->data, dwBytes, zero, e->lockCount == 0 || (uFlags & GMEM_MOVEABLE));
        if (p) {
          e->data = p;
          result = hMem;
        } else {
          error = ERROR_NOT_ENOUGH_MEMORY;
        }
      }
    });
    if (!live) return Invalid();
  } else {
    bool moveIt = false;
    bool live = WithFixed(hMem, [&](Header* h) {
      if (uFlags & GMEM_MODIFY) {
        if (!(uFlags & GMEM_MOVEABLE)) {
          result = hMem;
          return;
        }
        // A fixed block becomes moveable: the memory stays, a handle is made for it.
        Entry* e = AllocEntry();
        if (!e) {
          error = ERROR_NOT_ENOUGH_MEMORY;
          return;
        }
        e->data = hMem;
        e->flags = uint16_t(uFlags & GMEM_DISCARDABLE);
        h->handle = e;
        h->flags = GMEM_MOVEABLE | e->flags;
        result = e;
        return;
      }
      if (dwBytes <= Capacity(h)) {
        result = ResizeBlock(hMem, dwBytes, zero, false);
      } else if (uFlags & GMEM_MOVEABLE) {
        moveIt = true;  // outside the registry lock: moving re-registers the block
      } else {
        error = ERROR_NOT_ENOUGH_MEMORY;
      }
    });
    if (!live) return Invalid();
    if (moveIt) {
      result = ResizeBlock(hMem, dwBytes, zero, true);
      if (!result) error = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  if (!result) SetLastError(error ? error : ERROR_NOT_ENOUGH_MEMORY);
  return result;
}

QKPLAT_API HGLOBAL GlobalFree(HGLOBAL hMem) {
  if (!hMem) return nullptr;
  if (IsTableHandle(hMem)) {
    bool live = WithMoveable(hMem, [&](Entry* e) {
      if (e->data) DropBlock(e->data);
      e->data = nullptr;
      FreeEntry(e);
    });
    if (live) return nullptr;
  } else {
    uintptr_t key = reinterpret_cast<uintptr_t>(hMem);
    bool erased = Blocks().EraseIf(key, [&] {
      Header* h = HeaderOf(hMem);
      return h->magic == kMagic && h->handle == hMem;
    });
    if (erased) {
      Header* h = HeaderOf(hMem);
      h->magic = 0;
      std::free(h);
      return nullptr;
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return hMem;
}

QKPLAT_API LPVOID GlobalLock(HGLOBAL hMem) {
  LPVOID p = nullptr;
  if (WithFixed(hMem, [&](Header*) { p = hMem; })) return p;
  bool discarded = false;
  if (!WithMoveable(hMem, [&](Entry* e) {
        if (!e->data) {
          discarded = true;
          return;
        }
        if (e->lockCount < 0xFFFF) ++e->lockCount;
        p = e->data;
      }))
    return Invalid();
  if (discarded) SetLastError(ERROR_DISCARDED);
  return p;
}

QKPLAT_API BOOL GlobalUnlock(HGLOBAL hMem) {
  BOOL stillLocked = FALSE;
  DWORD error = NO_ERROR;
  if (!WithFixed(hMem, [](Header*) {}) && !WithMoveable(hMem, [&](Entry* e) {
        if (e->lockCount == 0) {
          error = ERROR_NOT_LOCKED;
          return;
        }
        stillLocked = --e->lockCount != 0;
      }))
    error = ERROR_INVALID_HANDLE;
  if (!stillLocked) SetLastError(error);
  return stillLocked;
}

QKPLAT_API SIZE_T GlobalSize(HGLOBAL hMem) {
  SIZE_T n = 0;
  if (WithFixed(hMem, [&](Header* h) { n = h->size; })) return n;
  if (WithMoveable(hMem, [&](Entry* e) { n = e->data ? HeaderOf(e->data)->size : 0; })) return n;
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

QKPLAT_API HGLOBAL GlobalHandle(LPCVOID pMem) {
  HGLOBAL h = nullptr;
  if (pMem) {
    Blocks().WithKey(reinterpret_cast<uintptr_t>(pMem), [&] {
      Header* hd = HeaderOf(const_cast<void*>(pMem));
      if (hd->magic == kMagic) h = hd->handle;
    });
  }
  if (!h) SetLastError(ERROR_INVALID_HANDLE);
  return h;
}

QKPLAT_API UINT GlobalFlags(HGLOBAL hMem) {
  UINT f = 0;
  if (WithFixed(hMem, [](Header*) {})) return 0;
  if (WithMoveable(hMem, [&](Entry* e) {
        f = (e->lockCount > 0xFF ? 0xFFu : e->lockCount) | e->flags | (e->data ? 0u : GMEM_DISCARDED);
      }))
    return f;
  SetLastError(ERROR_INVALID_HANDLE);
  return GMEM_INVALID_HANDLE;
}

// ---- the Local functions: the same heap, with the local flag values ---------------------------
namespace {
UINT LocalToGlobalFlags(UINT f) {
  UINT g = f & ~LMEM_DISCARDABLE;
  if (f & LMEM_DISCARDABLE) g |= GMEM_DISCARDABLE;
  return g;
}
}  // namespace

QKPLAT_API HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) { return GlobalAlloc(LocalToGlobalFlags(uFlags), uBytes); }
QKPLAT_API HLOCAL LocalFree(HLOCAL hMem) { return GlobalFree(hMem); }
QKPLAT_API HLOCAL LocalReAlloc(HLOCAL hMem, SIZE_T uBytes, UINT uFlags) {
  return GlobalReAlloc(hMem, uBytes, LocalToGlobalFlags(uFlags));
}
QKPLAT_API LPVOID LocalLock(HLOCAL hMem) { return GlobalLock(hMem); }
QKPLAT_API BOOL LocalUnlock(HLOCAL hMem) { return GlobalUnlock(hMem); }
QKPLAT_API SIZE_T LocalSize(HLOCAL hMem) { return GlobalSize(hMem); }
QKPLAT_API HLOCAL LocalHandle(LPCVOID pMem) { return GlobalHandle(pMem); }
QKPLAT_API UINT LocalFlags(HLOCAL hMem) {
  UINT g = GlobalFlags(hMem);
  if (g == GMEM_INVALID_HANDLE) return LMEM_INVALID_HANDLE;
  return (g & ~GMEM_DISCARDABLE) | ((g & GMEM_DISCARDABLE) ? LMEM_DISCARDABLE : 0u);
}
