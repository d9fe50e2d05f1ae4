// Private heaps (HeapCreate and its family), the process heap, and _msize.
//
// A heap is a set of C-runtime blocks, each with a 16-byte header naming its heap, and a
// table of the blocks' addresses: every call checks its pointer against that table, so a
// foreign or freed pointer is refused instead of corrupting memory, and HeapDestroy can free
// what is left.
#include <malloc.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/memory/winmem.h"
#include "platform/memory/winmem_internal.h"
#include "platform/core/winsys.h"

namespace {

constexpr uint32_t kHeapMagic = 0x50414548u;  // "HEAP"
constexpr SIZE_T kPage = 4096;

struct Heap;
// The header is exactly 16 bytes so that the caller's data behind it keeps the 16-byte alignment
// of the C-runtime block.
struct alignas(16) BlockHeader {
  SIZE_T size;
  Heap* heap;
};
static_assert(sizeof(BlockHeader) == 16);

struct Heap {
  uint32_t magic = kHeapMagic;
  DWORD options = 0;
  SIZE_T maximum = 0;  // 0: growable
  // Always the sum of Charge(size) over the blocks in the table; HeapValidate recomputes that sum,
  // so any change to a block's size must change this as well.
  SIZE_T charged = 0;  // bytes counted against the maximum
  bool isProcessHeap = false;
  std::mutex lock;
  qkplat::PtrTable blocks;
};

inline BlockHeader* HeapHeaderOf(const void* p) {
  return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(p)) - sizeof(BlockHeader));
}
inline void* HeapDataOf(BlockHeader* h) { return reinterpret_cast<char*>(h) + sizeof(BlockHeader); }
// What a block costs against the maximum: 0 bytes cost 16, 1 to 16 bytes cost 32, 17 bytes cost
// 48. The sum wraps for sizes near SIZE_MAX (SIZE_MAX itself gives 16), so callers must also bound
// the size.
inline SIZE_T Charge(SIZE_T n) { return ((n + 15) & ~SIZE_T(15)) + 16; }

template <class T>
union HeapImmortal {
  T value;
  constexpr HeapImmortal() : value() {}
  ~HeapImmortal() {}
};
struct HeapRegistry {
  std::mutex lock;
  qkplat::PtrTable heaps;
};
// Constant-initialised and never destroyed, so heap calls work from static constructors and
// destructors in any order.
constinit HeapImmortal<HeapRegistry> g_heaps;

// A handle is the heap's address, and it is looked up as a number before anything behind it is
// read. The registry lock is released on return, so callers must not destroy a heap while another
// call is using it.
Heap* LookupHeap(HANDLE h) {
  if (!h) return nullptr;
  HeapRegistry& r = g_heaps.value;
  std::lock_guard<std::mutex> g(r.lock);
  return r.heaps.Contains(reinterpret_cast<uintptr_t>(h)) ? static_cast<Heap*>(h) : nullptr;
}

// Holds the heap's lock unless the heap or the call asks for no serialisation.
class HeapGuard {
 public:
  HeapGuard(Heap* heap, DWORD flags) : heap_(heap) {
    // The decision is stored because the destructor must unlock exactly when the constructor
    // locked.
    locked_ = !((heap->options | flags) & HEAP_NO_SERIALIZE);
    if (locked_) heap_->lock.lock();
  }
  ~HeapGuard() {
    if (locked_) heap_->lock.unlock();
  }
  HeapGuard(const HeapGuard&) = delete;
  HeapGuard& operator=(const HeapGuard&) = delete;

 private:
  Heap* heap_;
  bool locked_;
};

// The table is asked first, since the header in front of an unknown pointer may not be readable.
// Null is never owned. Call it with the heap's lock held.
bool OwnsBlock(Heap* heap, const void* p) {
  return p && heap->blocks.Contains(reinterpret_cast<uintptr_t>(p)) && HeapHeaderOf(p)->heap == heap;
}

LPVOID AllocationFailed(Heap* heap, DWORD flags) {
  if ((heap->options | flags) & HEAP_GENERATE_EXCEPTIONS) RaiseException(STATUS_NO_MEMORY, 0, 0, nullptr);
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// Gives null when either the heap or its registry slot cannot be allocated; a heap that could not
// be registered is deleted, as no later call would accept its handle.
Heap* NewHeap(DWORD options, SIZE_T maximum) {
  Heap* heap = new (std::nothrow) Heap;
  if (!heap) return nullptr;
  heap->options = options;
  heap->maximum = maximum;
  HeapRegistry& r = g_heaps.value;
  std::lock_guard<std::mutex> g(r.lock);
  if (!r.heaps.Insert(reinterpret_cast<uintptr_t>(heap))) {
    delete heap;
    return nullptr;
  }
  return heap;
}

}  // namespace

namespace qkplat QKPLAT_EXPORT {
void CountGlobalBlocks(SIZE_T& blocks, SIZE_T& bytes);  // winglobal.cpp

HeapCounters GetHeapCounters() {
  HeapCounters c{};
  CountGlobalBlocks(c.globalBlocks, c.globalBytes);
  HeapRegistry& r = g_heaps.value;
  // Lock order is registry first, then heap. The other functions let go of the registry lock
  // before they take a heap's lock, and must keep doing so to avoid a deadlock.
  std::lock_guard<std::mutex> g(r.lock);
  r.heaps.ForEach([&](uintptr_t key) {
    Heap* heap = reinterpret_cast<Heap*>(key);
    std::lock_guard<std::mutex> hg(heap->lock);
    heap->blocks.ForEach([&](uintptr_t b) {
      ++c.privateBlocks;
      // Adds the sizes asked for, without headers or rounding, so the total differs from the
      // charged bytes.
      c.privateBytes += HeapHeaderOf(reinterpret_cast<void*>(b))->size;
    });
  });
  return c;
}
}  // namespace qkplat

QKPLAT_API HANDLE HeapCreate(DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize) {
  if (dwMaximumSize && dwInitialSize > dwMaximumSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The maximum is rounded up to whole pages: 5000 becomes 8192. The initial size is only compared
  // with the maximum; no memory is set aside for it.
  SIZE_T maximum = dwMaximumSize ? (dwMaximumSize + kPage - 1) & ~(kPage - 1) : 0;
  Heap* heap = NewHeap(flOptions & (HEAP_NO_SERIALIZE | HEAP_GENERATE_EXCEPTIONS), maximum);
  if (!heap) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return heap;
}

QKPLAT_API HANDLE GetProcessHeap(void) {
  // Created once, on the first call, even when threads race. If that creation fails, the null is
  // kept and later calls return it too.
  static Heap* processHeap = [] {
    Heap* heap = NewHeap(0, 0);
    if (heap) heap->isProcessHeap = true;
    return heap;
  }();
  return processHeap;
}

QKPLAT_API BOOL HeapDestroy(HANDLE hHeap) {
  Heap* heap = nullptr;
  {
    HeapRegistry& r = g_heaps.value;
    std::lock_guard<std::mutex> g(r.lock);
    if (hHeap && r.heaps.Contains(reinterpret_cast<uintptr_t>(hHeap))) {
      heap = static_cast<Heap*>(hHeap);
      if (heap->isProcessHeap) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      // Unregistered before anything is freed, so that later lookups refuse the handle and only
      // one of two competing destroy calls gets to free the heap.
      r.heaps.Erase(reinterpret_cast<uintptr_t>(hHeap));
    }
  }
  if (!heap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  heap->blocks.ForEach([](uintptr_t b) { std::free(HeapHeaderOf(reinterpret_cast<void*>(b))); });
  heap->magic = 0;
  delete heap;
  return TRUE;
}

QKPLAT_API LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  qkplat::CountThreadAlloc();
  Heap* heap = LookupHeap(hHeap);
  if (!heap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  {
    HeapGuard g(heap, dwFlags);
    SIZE_T cost = Charge(dwBytes);
    // The size bound rejects requests for which the cost or the total with the header would wrap
    // around. A failed table insert below also counts as a failed allocation, and the new block is
    // given back.
    bool fits = dwBytes <= SIZE_MAX / 2 && (!heap->maximum || heap->charged + cost <= heap->maximum);
    if (fits) {
      size_t total = sizeof(BlockHeader) + dwBytes;
      auto* h = static_cast<BlockHeader*>((dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, total) : std::malloc(total));
      if (h) {
        h->size = dwBytes;
        h->heap = heap;
        void* p = HeapDataOf(h);
        if (heap->blocks.Insert(reinterpret_cast<uintptr_t>(p))) {
          heap->charged += cost;
          return p;
        }
        std::free(h);
      }
    }
  }
  // The guard's scope has ended here, so the heap is unlocked before an exception may be raised.
  return AllocationFailed(heap, dwFlags);
}

QKPLAT_API LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
  qkplat::CountThreadAlloc();
  Heap* heap = LookupHeap(hHeap);
  if (!heap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  {
    HeapGuard g(heap, dwFlags);
    if (!OwnsBlock(heap, lpMem)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    BlockHeader* h = HeapHeaderOf(lpMem);
    SIZE_T old = h->size;
    SIZE_T oldCost = Charge(old), newCost = Charge(dwBytes);
    // Only the growth in cost has to fit, and the test newCost <= oldCost keeps the subtraction
    // from wrapping. With a maximum of 4096 and 4000 charged, growing 16 bytes to 100 raises the
    // cost from 32 to 128, giving 4096, which fits; 113 bytes would give 4112 and fail.
    bool fits = dwBytes <= SIZE_MAX / 2 &&
                (!heap->maximum || newCost <= oldCost || heap->charged + (newCost - oldCost) <= heap->maximum);
    if (fits) {
      void* p = nullptr;
      // Shrinking always ends up here, as does growth into the slack of the allocation; the
      // pointer then stays the same.
      if (dwBytes <= malloc_usable_size(h) - sizeof(BlockHeader)) {
        p = lpMem;
      } else if (!(dwFlags & HEAP_REALLOC_IN_PLACE_ONLY) && heap->blocks.ReserveOne()) {
        // Under the heap's lock no other block of this heap can take the old address, so
        // the table is updated after the move; the reservation keeps that from failing.
        auto* nh = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + dwBytes));
        if (nh) {
          // Erasing turns a used slot into a tombstone, so the total that ReserveOne checked does
          // not grow and the insert needs no memory. Had realloc failed, the old block and its
          // entry would still be intact.
          heap->blocks.Erase(reinterpret_cast<uintptr_t>(lpMem));
          heap->blocks.Insert(reinterpret_cast<uintptr_t>(HeapDataOf(nh)));
          h = nh;
          p = HeapDataOf(nh);
        }
      }
      if (p) {
        // Clearing starts at the old requested size, not the old capacity, because the slack may
        // hold leftover data: after shrinking 100 bytes to 40, growing to 80 clears bytes 40 to
        // 79.
        if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > old) std::memset(static_cast<char*>(p) + old, 0, dwBytes - old);
        h->size = dwBytes;
        heap->charged = heap->charged - oldCost + newCost;
        return p;
      }
    }
  }
  return AllocationFailed(heap, dwFlags);
}

QKPLAT_API BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem) {
  Heap* heap = LookupHeap(hHeap);
  if (!heap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Freeing null succeeds, but only on a valid heap, as the handle is checked first.
  if (!lpMem) return TRUE;
  HeapGuard g(heap, dwFlags);
  if (!OwnsBlock(heap, lpMem)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  heap->blocks.Erase(reinterpret_cast<uintptr_t>(lpMem));
  BlockHeader* h = HeapHeaderOf(lpMem);
  heap->charged -= Charge(h->size);
  h->heap = nullptr;
  std::free(h);
  return TRUE;
}

QKPLAT_API SIZE_T HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem) {
  Heap* heap = LookupHeap(hHeap);
  if (!heap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return SIZE_T(-1);
  }
  HeapGuard g(heap, dwFlags);
  if (!OwnsBlock(heap, lpMem)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SIZE_T(-1);
  }
  return HeapHeaderOf(lpMem)->size;
}

QKPLAT_API BOOL HeapValidate(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem) {
  Heap* heap = LookupHeap(hHeap);
  if (!heap) return FALSE;
  HeapGuard g(heap, dwFlags);
  // With a pointer, only that block's ownership is checked; with null, the whole heap is walked.
  // Neither case sets the last error.
  if (lpMem) return OwnsBlock(heap, lpMem) ? TRUE : FALSE;
  bool ok = heap->magic == kHeapMagic;
  SIZE_T charged = 0;
  heap->blocks.ForEach([&](uintptr_t b) {
    BlockHeader* h = HeapHeaderOf(reinterpret_cast<void*>(b));
    if (h->heap != heap) ok = false;
    charged += Charge(h->size);
  });
  return ok && charged == heap->charged ? TRUE : FALSE;
}

QKPLAT_API SIZE_T _msize(void* memblock) {
  if (!memblock) {
    errno = EINVAL;
    return SIZE_T(-1);
  }
  // Takes the start of a C-runtime block. A HeapAlloc pointer lies 16 bytes inside its block and
  // must not be passed here; HeapSize answers for those.
  return malloc_usable_size(memblock);
}
