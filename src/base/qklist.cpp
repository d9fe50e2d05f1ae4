// The list container.
#include "base/qklist.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Implements a growable array whose slots hold pointers, fixed-size records, or blocks the list
// allocates itself. Public calls take a ListGuard and then run internal helpers that expect it to
// be held; Insert and Delete are the paths that shift items, and Grow and Shrink resize the
// zero-filled global-heap array behind them. A heap-list block passes through the header's single
// pending field on its way into a slot, so one block at a time can be waiting. Sorting stores its
// context in the header, and the binary searches hand that same context to their comparator, so a
// sort has to precede a sorted search.
constexpr INT kDefaultStep = 16;
constexpr INT kMinStep = 4;
constexpr INT kMaxStep = 0x10400;
constexpr SIZE_T kMoveBuffer = 512;
// With HEAP_NO_SERIALIZE the private heap does no locking of its own, so calls that touch its
// blocks must be serialised by the list's critical section or by the callers.
constexpr DWORD kHeapAllocFlags = HEAP_NO_SERIALIZE | HEAP_ZERO_MEMORY;
constexpr DWORD kHeapFreeFlags = HEAP_NO_SERIALIZE;

bool IsHeapList(const tQKLIST* l) { return (l->options & QKLIST_HEAPITEMS) != 0; }
bool IsItemList(const tQKLIST* l) { return (l->options & QKLIST_ITEMS) != 0; }

BYTE* At(const tQKLIST* l, INT i) { return l->items + SIZE_T(i) * l->itemSize; }
void*& Slot(const tQKLIST* l, INT i) { return *reinterpret_cast<void**>(At(l, i)); }
// What comparators and callbacks see: the address of a record, or the value of a pointer item.
const void* Value(const tQKLIST* l, INT i) { return IsItemList(l) ? At(l, i) : Slot(l, i); }

// Byte count of n items, or false when it does not fit.
bool Bytes(const tQKLIST* l, int64_t n, SIZE_T* out) {
  // The cap at half of SIZE_MAX also rejects products that fit a SIZE_T but are too large for a
  // real array.
  if (n >= 0 && !__builtin_mul_overflow(SIZE_T(n), SIZE_T(l->itemSize), out) && *out <= SIZE_MAX / 2) return true;
  *out = 0;
  return false;
}

// For n not below 0 this gives the next multiple of step: 17 with step 16 gives 32, 16 stays 16,
// and 0 stays 0.
int64_t RoundUp(int64_t n, int64_t step) { return (n + step - 1) / step * step; }

// GPTR gives a fixed, zeroed block, and the list keeps just its address; FreeArray and the
// resizing code get the handle back through GlobalHandle.
void* AllocArray(SIZE_T bytes) {
  HGLOBAL h = GlobalAlloc(GPTR, bytes);
  return h ? GlobalLock(h) : nullptr;
}

void FreeArray(void* p) {
  if (!p) return;
  HGLOBAL h = GlobalHandle(p);
  GlobalUnlock(h);
  GlobalFree(h);
}

// The block is zero-filled on both paths, by HEAP_ZERO_MEMORY in the private heap's flags or by
// calloc.
void* AllocBlock(tQKLIST* l, SIZE_T size) {
  return l->heap ? HeapAlloc(l->heap, l->heapAllocFlags, size) : std::calloc(1, size);
}

// A block must return to the allocator it came from, and l->heap alone decides which that is, so
// the field must not change while the list owns blocks.
void FreeBlock(tQKLIST* l, void* p) {
  if (!p) return;
  if (l->heap) HeapFree(l->heap, l->heapFreeFlags, p);
  else std::free(p);
}

// Holds the list's critical section (when it has one) for the length of a call. A guarded call
// also refuses callers other than the owner thread of a list without the section and without
// QKLIST_ANYTHREAD.
class ListGuard {
 public:
  enum Mode { kLockOnly, kGuarded };
  // The critical section takes precedence over the thread check, and kLockOnly refuses nothing but
  // a null list. Callers must test ok() before they touch the list.
  ListGuard(tQKLIST* l, Mode mode) : l_(l) {
    if (!l) {
      ok_ = false;
    } else if (l->options & QKLIST_LOCKED) {
      EnterCriticalSection(&l->lock);
      locked_ = true;
    } else if (mode == kGuarded && !(l->options & QKLIST_ANYTHREAD) && l->ownerThread != GetCurrentThreadId()) {
      ok_ = false;
    }
  }
  ~ListGuard() {
    // Leaves only what the constructor entered; a refused guard or a list without a section has
    // nothing to release.
    if (locked_) LeaveCriticalSection(&l_->lock);
  }
  // A copy would leave the same critical section a second time.
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  tQKLIST* l_;
  bool ok_ = true;
  bool locked_ = false;
};

// ---- storage (callers hold the guard) ---------------------------------------------------------
HRESULT Grow(tQKLIST* l, int64_t n) {
  if (n < 1) n = l->growBy;
  n = RoundUp(n, l->growBy);
  int64_t capacity = int64_t(l->capacity) + n;
  SIZE_T bytes;
  if (capacity > INT_MAX || !Bytes(l, capacity, &bytes)) return E_OUTOFMEMORY;
  // Resized where it lies when the allocator can, else moved with its contents; the added part is
  // zero-filled either way. A list filled a step at a time would otherwise copy its whole array
  // (onto freshly mapped pages) once per step.
  void* p = nullptr;
  if (l->items) {
    // GMEM_MOVEABLE lets a fixed block be relocated when it cannot be extended in place. On
    // failure the old block stays valid, and the header has not been changed yet.
    HGLOBAL h = GlobalReAlloc(GlobalHandle(l->items), bytes, GMEM_MOVEABLE | GMEM_ZEROINIT);
    p = h ? GlobalLock(h) : nullptr;
  } else {
    p = AllocArray(bytes);
  }
  if (!p) return E_OUTOFMEMORY;
  l->items = static_cast<BYTE*>(p);
  l->capacity = INT(capacity);
  return S_OK;
}

// Gives back whole steps of unused capacity; n below 0 asks for as much as possible. With capacity
// 48, 20 items and step 16, 28 are unused: the request rounds up to 32, which is too much, so one
// step is taken off and the capacity becomes 32.
HRESULT Shrink(tQKLIST* l, INT n) {
  INT unused = l->capacity - l->itemCount;
  if (n < 0) n = unused;
  // Releasing more than the unused capacity would cut off items in use.
  if (n > unused) return E_FAIL;
  int64_t release = RoundUp(n, l->growBy);
  if (release > unused) release -= l->growBy;
  if (release <= 0) return S_OK;
  INT capacity = INT(l->capacity - release);
  SIZE_T bytes;
  Bytes(l, capacity, &bytes);
  // A capacity of 0 still keeps room for one item, so the array remains a real block that
  // GlobalHandle can find and a later Grow can resize.
  if (bytes < l->itemSize) bytes = l->itemSize;
  HGLOBAL h = GlobalReAlloc(GlobalHandle(l->items), bytes, GMEM_ZEROINIT);
  if (!h) return E_OUTOFMEMORY;
  l->items = static_cast<BYTE*>(GlobalLock(h));
  l->capacity = capacity;
  return S_OK;
}

// The sign of count selects the mode. A positive count copies that many items and is refused for
// heap lists; a negative count with src copies -count slots as they are, which for a heap list
// means taking over block pointers. A null src with count -1 inserts the pending block.
HRESULT Insert(tQKLIST* l, INT index, const void* src, INT count) {
  if (count == 0) return S_OK;
  int64_t n;
  bool pending = false;
  if (!src) {
    if (count != -1 || !IsHeapList(l) || !l->pendingItem) return E_FAIL;
    n = 1;
    pending = true;
  } else if (count > 0) {
    if (IsHeapList(l)) return E_FAIL;
    n = count;
  } else {
    // Negating in 64 bits keeps the lowest INT from overflowing; the resulting 2147483648 is then
    // refused by the INT_MAX check below.
    n = -int64_t(count);
  }
  // An index outside 0 to itemCount means append, so it is not an error.
  if (index < 0 || index > l->itemCount) index = l->itemCount;
  if (int64_t(l->itemCount) + n > INT_MAX) return E_OUTOFMEMORY;
  if (l->capacity < l->itemCount + n) {
    // Growth is by n items rounded up to a step, not just by the shortfall. It comes before
    // anything is shifted, so a failure leaves the list and the pending block as they were.
    HRESULT hr = Grow(l, n);
    if (FAILED(hr)) return hr;
  }
  SIZE_T tail, bytes;
  Bytes(l, l->itemCount - index, &tail);
  Bytes(l, n, &bytes);
  // Opens the gap; the tail overlaps its new place, hence memmove.
  std::memmove(At(l, INT(index + n)), At(l, index), tail);
  if (pending) {
    Slot(l, index) = l->pendingItem;
    // The slot owns the block from here on, and clearing the field allows the next allocation.
    l->pendingItem = nullptr;
  } else {
    std::memmove(At(l, index), src, bytes);
  }
  l->itemCount += INT(n);
  return S_OK;
}

// With index and count both below 0 this discards the pending block instead of touching items.
// Otherwise a negative count means up to the end, and a count that reaches too far is cut to fit.
HRESULT Delete(tQKLIST* l, INT index, INT count, BOOL shrink) {
  if (index < 0 && count < 0) {
    if (!l->pendingItem) return E_FAIL;
    FreeBlock(l, l->pendingItem);
    l->pendingItem = nullptr;
    return S_OK;
  }
  if (index >= 0 && count < 0) count = l->itemCount - index;
  // This test precedes the index check, so deleting nothing succeeds even with an index past the
  // end.
  if (count < 1) return S_OK;
  if (index < 0 || index > l->itemCount - 1) return E_FAIL;
  if (count > l->itemCount - index) count = l->itemCount - index;
  if (IsHeapList(l))
    for (INT i = index; i < index + count; ++i) FreeBlock(l, Slot(l, i));
  SIZE_T tail, bytes;
  Bytes(l, l->itemCount - index - count, &tail);
  Bytes(l, count, &bytes);
  // With 10 items, index 3 and count 4, items 7 to 9 move to 3 to 5, slots 6 to 9 are zeroed and 6
  // items remain.
  std::memmove(At(l, index), At(l, index + count), tail);
  std::memset(At(l, l->itemCount - count), 0, bytes);
  l->itemCount -= count;
  // The result is ignored on purpose: the items are gone already, and a failed shrink merely
  // leaves spare capacity.
  if (shrink && l->capacity - l->itemCount > l->growBy) Shrink(l, l->capacity - l->itemCount);
  return S_OK;
}

// Refuses while another block is pending, since overwriting the field would lose the one pointer
// the list has to it.
HRESULT AllocPending(tQKLIST* l, SIZE_T size, void** item) {
  if (!IsHeapList(l) || l->pendingItem) return E_FAIL;
  void* p = AllocBlock(l, size);
  if (!p) return E_OUTOFMEMORY;
  l->pendingItem = p;
  *item = p;
  return S_OK;
}

// ---- ranges and searches ----------------------------------------------------------------------
struct Range {
  INT start;
  INT count;
};

// A start below 0 means 0; a count below 0, or beyond the end, means up to the end.
Range Normalise(const tQKLIST* l, INT start, INT count) {
  if (start < 0) start = 0;
  INT avail = start < l->itemCount ? l->itemCount - start : 0;
  if (count < 0 || count > avail) count = avail;
  return {start, count};
}

// Binary search over [start, start + count): the index of an equal item, else -1 (find) or the
// place where the key keeps the range sorted (insert).
INT BinarySearch(tQKLIST* l, const void* key, INT start, INT count, QkListCompareFn cmp, bool insert) {
  if (start > l->itemCount) return -1;
  Range r = Normalise(l, start, count);
  if (r.count == 0) return insert ? 0 : -1;
  INT lo = r.start, hi = r.start + r.count - 1, num = r.count, candidate = lo;
  for (INT half; (half = num / 2) != 0;) {
    // num counts the items still in question. With 8 items from 0, half is 4 and mid is 3, leaving
    // 3 on the left and 4 on the right; with 7, mid is again 3 and both sides keep 3.
    INT mid = (num & 1) ? lo + half : lo + half - 1;
    INT c = cmp(l->sortCriteria, key, Value(l, mid));
    if (c == 0) return mid;
    if (c < 0) {
      hi = mid - 1;
      num = (num & 1) ? half : half - 1;
      candidate = mid;
    } else {
      lo = mid + 1;
      num = half;
      candidate = mid + 1;
    }
    // Reached when two items were left and the key sorts before the first: the left side is empty
    // and candidate is that first item's index.
    if (lo > hi) return insert ? candidate : -1;
  }
  // One item is left that has not been compared yet, and it decides between a match and the place
  // before or after it.
  INT c = cmp(l->sortCriteria, key, Value(l, lo));
  if (c == 0) return lo;
  if (!insert) return -1;
  return c < 0 ? lo : lo + 1;
}

// ---- sorting ----------------------------------------------------------------------------------
void Swap(tQKLIST* l, INT a, INT b) {
  if (a == b) return;
  BYTE* pa = At(l, a);
  BYTE* pb = At(l, b);
  // Pointer-sized items are exchanged in one piece; memcpy avoids assumptions about the alignment
  // or type of a record that happens to have this size.
  if (l->itemSize == sizeof(void*)) {
    void* t;
    std::memcpy(&t, pa, sizeof t);
    std::memcpy(pa, pb, sizeof t);
    std::memcpy(pb, &t, sizeof t);
    return;
  }
  for (SIZE_T i = 0; i < l->itemSize; ++i) {
    BYTE t = pa[i];
    pa[i] = pb[i];
    pb[i] = t;
  }
}

// Selection sort from the back: for each last position the first of the largest items in front
// of it is found and swapped there. The order of equal items is part of the result.
void SelectionSortPlain(tQKLIST* l, ULONG_PTR ctx, QkListCompareFn cmp) {
  for (INT end = l->itemCount - 1; end >= 1; --end) {
    INT largest = 0;
    for (INT i = 1; i <= end; ++i)
      if (cmp(ctx, Value(l, i), Value(l, largest)) > 0) largest = i;
    Swap(l, largest, end);
  }
}

// The same selection, found with a tournament tree: each node keeps the first of the largest
// items below it (a right winner replaces the left one only when it is strictly larger), which is
// exactly the item the linear scan finds. n log n comparisons, the same result.
class Tournament {
 public:
  // The tree is an array with the root at 1 and the children of k at 2k and 2k + 1. Nodes hold
  // item indexes, and -1 marks an empty leaf. For 40 items there are 64 leaves: nodes 64 to 103
  // stand for items and 104 to 127 are empty.
  Tournament(tQKLIST* l, ULONG_PTR ctx, QkListCompareFn cmp) : l_(l), ctx_(ctx), cmp_(cmp) {
    INT n = l->itemCount;
    while (leaves_ < n) leaves_ *= 2;
    tree_ = static_cast<INT*>(std::malloc(sizeof(INT) * 2 * SIZE_T(leaves_)));
    // The destructor and ok() both accept a null tree, so a failed allocation simply sends the
    // caller to the plain scan.
    if (!tree_) return;
    for (INT i = 0; i < leaves_; ++i) tree_[leaves_ + i] = i < n ? i : -1;
    for (INT k = leaves_ - 1; k >= 1; --k) tree_[k] = Winner(tree_[2 * k], tree_[2 * k + 1]);
  }
  ~Tournament() { std::free(tree_); }
  Tournament(const Tournament&) = delete;
  Tournament& operator=(const Tournament&) = delete;
  bool ok() const { return tree_ != nullptr; }

  void Sort() {
    for (INT end = l_->itemCount - 1; end >= 1; --end) {
      INT largest = tree_[1];
      Swap(l_, largest, end);
      // Position end now holds its final item and must leave the contest. The swap also changed
      // what position largest holds, so that leaf's path needs replaying although its index is
      // unchanged.
      tree_[leaves_ + end] = -1;
      Update(leaves_ + end);
      // This second pass must come last: it recomputes the ancestors shared by both leaves, which
      // the first pass may have filled from a stale winner below.
      if (largest != end) Update(leaves_ + largest);
    }
  }

 private:
  INT Winner(INT a, INT b) const {
    if (a < 0) return b;
    if (b < 0) return a;
    return cmp_(ctx_, Value(l_, b), Value(l_, a)) > 0 ? b : a;
  }
  // Starts at the parent of leaf k and replays the contests up to the root.
  void Update(INT k) {
    for (k /= 2; k >= 1; k /= 2) tree_[k] = Winner(tree_[2 * k], tree_[2 * k + 1]);
  }

  tQKLIST* l_;
  ULONG_PTR ctx_;
  QkListCompareFn cmp_;
  INT leaves_ = 1;
  INT* tree_ = nullptr;
};

void SelectionSort(tQKLIST* l, ULONG_PTR ctx, QkListCompareFn cmp) {
  constexpr INT kTreeFrom = 32;  // below this the plain scan compares less
  // The upper limit keeps the leaf count at or below 2^29, so doubling it and the node indexes of
  // up to 2^30 - 1 stay within INT.
  if (l->itemCount >= kTreeFrom && l->itemCount <= (INT_MAX >> 2)) {
    Tournament t(l, ctx, cmp);
    if (t.ok()) {
      t.Sort();
      return;
    }
  }
  SelectionSortPlain(l, ctx, cmp);
}

// Binary max-heap sort over 1-based positions.
void HeapSort(tQKLIST* l, ULONG_PTR ctx, QkListCompareFn cmp) {
  auto v = [&](INT pos) { return Value(l, pos - 1); };
  // Moves the item at k down until no child is larger, looking no further than position size;
  // positions beyond it already hold sorted items.
  auto sift = [&](INT k, INT size) {
    for (;;) {
      INT c = 2 * k;
      if (c > size) return;
      if (c + 1 <= size && cmp(ctx, v(c + 1), v(c)) > 0) ++c;
      if (cmp(ctx, v(c), v(k)) <= 0) return;
      Swap(l, c - 1, k - 1);
      k = c;
    }
  };
  INT n = l->itemCount;
  // Stops at 2 because the first sift(1, n) of the next loop completes the heap at the root.
  for (INT k = n / 2; k >= 2; --k) sift(k, n);
  for (INT size = n; size >= 2; --size) {
    sift(1, size);
    Swap(l, 0, size - 1);
  }
}

// Must stay in ascending order: the size lookup takes the first entry that qualifies.
const INT kPrimes[] = {163,     313,     613,     1213,     2417,     4817,     9613,     19213,
                       38393,   76777,   153523,  307009,   613999,   1227979,  2455909,  4911799,
                       9823579, 19647101, 39294107, 78588143, 157176133, 314352163};

}  // namespace

// ---- creation and identity ----------------------------------------------------------------------
QK_API HRESULT QkList_CreateExZ(tQKLIST** list, SIZE_T itemSize, INT initialCapacity, INT growBy, DWORD options,
                                ULONG_PTR, ULONG_PTR, ULONG_PTR) {
  if (!list) return E_INVALIDARG;
  bool inPlace = (options & QKLIST_INPLACE) != 0;
  tQKLIST* l = nullptr;
  if (inPlace) {
    l = *list;
    if (!l) return E_FAIL;
    // Whatever the caller's memory held is wiped, so a live list must be destroyed before its
    // header is reused here.
    std::memset(l, 0, sizeof *l);
  } else {
    *list = nullptr;
  }
  if ((options & (QKLIST_HEAPITEMS | QKLIST_ITEMS)) == (QKLIST_HEAPITEMS | QKLIST_ITEMS)) return E_FAIL;
  if (!inPlace) {
    l = static_cast<tQKLIST*>(std::calloc(1, sizeof(tQKLIST)));
    if (!l) return E_OUTOFMEMORY;
  }
  l->signature = QKLIST_SIGNATURE;
  if (options & QKLIST_ITEMS) {
    if (itemSize > SIZE_MAX - 3) itemSize = SIZE_MAX - 3;  // the array cannot be allocated below
    // Record sizes are rounded up to a multiple of 4, so 10 becomes 12. Source arrays passed for
    // copying must use this rounded stride.
    l->itemSize = (itemSize + 3) & ~SIZE_T(3);
  } else {
    l->itemSize = sizeof(void*);
  }

  // A step below 1 becomes 16, 1 to 3 become 4, and large ones are capped at 66560.
  INT step = growBy < 1 ? kDefaultStep : growBy;
  if (step < kMinStep) step = kMinStep;
  if (step > kMaxStep) step = kMaxStep;
  int64_t capacity = initialCapacity < 1 ? kDefaultStep : initialCapacity;
  if (capacity < kMinStep) capacity = kMinStep;
  // An initial capacity of 20 with step 16 becomes 32; the default of 16 with step 100 becomes
  // 100.
  capacity = RoundUp(capacity, step);

  SIZE_T bytes = 0;
  void* items = nullptr;
  if (capacity <= INT_MAX && Bytes(l, capacity, &bytes)) items = AllocArray(bytes);
  if (!items) {
    // Caller-owned memory outlives the failure, and without this it would still pass for a list.
    l->signature = 0;
    if (!inPlace) std::free(l);
    return E_OUTOFMEMORY;
  }
  l->items = static_cast<BYTE*>(items);
  // Done after the array exists, so the failure path above has no critical section to delete.
  if (options & QKLIST_LOCKED) InitializeCriticalSection(&l->lock);
  l->ownerThread = GetCurrentThreadId();
  l->options = options | QKLIST_ANYTHREAD;
  l->capacity = INT(capacity);
  l->growBy = step;

  if (options & QKLIST_HEAPITEMS) {
    if (options & QKLIST_PRIVATEHEAP) {
      l->heap = HeapCreate(HEAP_NO_SERIALIZE, 4096, 0);
      if (!l->heap) {
        // Destroy relies on the options, the array and the critical section being set up, which is
        // why the heap is created last.
        QkList_Destroy(l);
        return E_OUTOFMEMORY;
      }
    }
    l->heapAllocFlags = kHeapAllocFlags;
    l->heapFreeFlags = kHeapFreeFlags;
  }
  *list = l;
  return S_OK;
}

QK_API HRESULT QkList_Destroy(tQKLIST* list) {
  if (!list) return S_OK;
  bool locked = (list->options & QKLIST_LOCKED) != 0;
  if (locked) {
    EnterCriticalSection(&list->lock);
  } else if (!(list->options & QKLIST_ANYTHREAD) && list->ownerThread != GetCurrentThreadId()) {
    return E_FAIL;
  }
  if (IsHeapList(list)) {
    if (list->heap) {
      // Releases the item blocks in one go, so the slots are just cleared instead of being freed
      // one by one.
      HeapDestroy(list->heap);
      list->heap = nullptr;
      list->pendingItem = nullptr;  // went with the heap
      for (INT i = 0; i < list->itemCount; ++i) Slot(list, i) = nullptr;
    } else {
      for (INT i = 0; i < list->itemCount; ++i) {
        FreeBlock(list, Slot(list, i));
        Slot(list, i) = nullptr;
      }
    }
  }
  FreeArray(list->items);
  list->items = nullptr;
  list->signature = 0;
  if (locked) {
    // The section lives inside the header, so it is left and deleted before the header itself is
    // freed.
    LeaveCriticalSection(&list->lock);
    DeleteCriticalSection(&list->lock);
  }
  if (!(list->options & QKLIST_INPLACE)) std::free(list);
  return S_OK;
}

// The array and item blocks are not copied; they pass to the new header with its fields. The old
// header is freed, so other copies of the old pointer become invalid.
QK_API HRESULT QkList_ConvertToInPlace(tQKLIST** list, tQKLIST* header) {
  if (!list || !header || !*list || (*list)->signature != QKLIST_SIGNATURE) return E_INVALIDARG;
  tQKLIST* old = *list;
  if (old->options & QKLIST_INPLACE) return E_FAIL;
  std::memcpy(header, old, sizeof *header);
  header->options |= QKLIST_INPLACE;
  std::free(old);
  *list = nullptr;
  return S_OK;
}

QK_API BOOL QkList_IsList(const void* p, SIZE_T size) {
  if (size != sizeof(tQKLIST) || IsBadReadPtr(p, size)) return FALSE;
  return static_cast<const tQKLIST*>(p)->signature == QKLIST_SIGNATURE;
}

// Reads the signature straight from memory, so a non-null pointer must be readable.
QK_API BOOL QkList_IsListFast(const tQKLIST* list) { return list && list->signature == QKLIST_SIGNATURE; }

QK_API DWORD QkList_GetThreadOwner(const tQKLIST* list) { return list ? list->ownerThread : 0; }

QK_API HRESULT QkList_SetThreadOwner(tQKLIST* list, DWORD threadId) {
  if (!list) return E_INVALIDARG;
  list->ownerThread = threadId ? threadId : GetCurrentThreadId();
  return S_OK;
}

QK_API DWORD QkList_GetCreateOptions(const tQKLIST* list) { return list ? list->options : 0; }

QK_API ULONG_PTR QkList_GetSortCriteria(const tQKLIST* list) { return list ? list->sortCriteria : 0; }

namespace {
// The same owner rule as a guarded ListGuard, but without entering the section; the user data is
// exchanged atomically instead.
bool OwnerRefuses(const tQKLIST* l) {
  return !(l->options & (QKLIST_ANYTHREAD | QKLIST_LOCKED)) && l->ownerThread != GetCurrentThreadId();
}
}  // namespace

QK_API ULONG_PTR QkList_SetUserData(tQKLIST* list, ULONG_PTR value) {
  // A stored value of -1 cannot be told apart from this refusal.
  if (!list || OwnerRefuses(list)) return ULONG_PTR(-1);
  return __atomic_exchange_n(&list->userData, value, __ATOMIC_SEQ_CST);
}

QK_API ULONG_PTR QkList_GetUserData(const tQKLIST* list) {
  if (!list || OwnerRefuses(list)) return ULONG_PTR(-1);
  return __atomic_load_n(&list->userData, __ATOMIC_SEQ_CST);
}

// No source location is recorded in the header, so the answer is an empty text and -1.
QK_API INT QkList_GetFileAndLine(const tQKLIST*, LPSTR buffer) {
  if (buffer) buffer[0] = '\0';
  return -1;
}

// ---- items and storage --------------------------------------------------------------------------
QK_API HRESULT QkList_InsertList(tQKLIST* list, INT index, const void* items, INT count) {
  ListGuard g(list, ListGuard::kGuarded);
  if (!g.ok()) return list ? E_FAIL : E_INVALIDARG;
  return Insert(list, index, items, count);
}

QK_API HRESULT QkList_DeleteList(tQKLIST* list, INT index, INT count, BOOL shrink) {
  ListGuard g(list, ListGuard::kGuarded);
  if (!g.ok()) return list ? E_FAIL : E_INVALIDARG;
  return Delete(list, index, count, shrink);
}

QK_API HRESULT QkList_GrowAllocated(tQKLIST* list, INT items) {
  ListGuard g(list, ListGuard::kGuarded);
  if (!g.ok()) return list ? E_FAIL : E_INVALIDARG;
  return Grow(list, items);
}

QK_API HRESULT QkList_ShrinkAllocated(tQKLIST* list, INT items) {
  ListGuard g(list, ListGuard::kGuarded);
  if (!g.ok()) return list ? E_FAIL : E_INVALIDARG;
  return Shrink(list, items);
}

// Sets the count directly without supplying records, which is why pointer and heap lists are
// refused. Going to 50 with capacity 48 and step 16 asks for 2 more and ends at 64.
QK_API HRESULT QkList_ArrayForceItemCount(tQKLIST* list, INT count, BOOL shrink) {
  ListGuard g(list, ListGuard::kGuarded);
  if (!g.ok()) return list ? E_FAIL : E_INVALIDARG;
  if (!IsItemList(list) || count < 0) return E_FAIL;
  if (count > list->itemCount) {
    if (count > list->capacity) {
      HRESULT hr = Grow(list, int64_t(count) - list->capacity);
      if (FAILED(hr)) return hr;
    }
    list->itemCount = count;
  } else if (count < list->itemCount) {
    list->itemCount = count;
    if (shrink && list->capacity - count > list->growBy) Shrink(list, list->capacity - count);
  }
  return S_OK;
}

QK_API BOOL QkList_IsValidIndexSlow(tQKLIST* list, INT index) {
  ListGuard g(list, ListGuard::kGuarded);
  if (!g.ok()) return FALSE;
  return index >= 0 && index < list->itemCount;
}

// to is where the range starts after the move. Moving 2 items from 0 to 2 in A B C D E gives C D A
// B E. A negative count takes as many as fit behind the higher of the two indexes.
QK_API HRESULT QkList_MoveRange(tQKLIST* list, INT from, INT to, INT count) {
  if (from < 0 || !list) return E_INVALIDARG;
  ListGuard g(list, ListGuard::kGuarded);
  if (!g.ok()) return E_FAIL;
  if (to < 0) to = 0;
  if (count < 0) count = list->itemCount - (from > to ? from : to);
  if (int64_t(from) + count > list->itemCount || int64_t(to) + count > list->itemCount) return E_FAIL;
  if (count < 1 || from == to) return S_OK;

  SIZE_T bytes, between;
  Bytes(list, count, &bytes);
  Bytes(list, from < to ? to - from : from - to, &between);
  BYTE local[kMoveBuffer];
  BYTE* temp = local;
  // Ranges up to 512 bytes, or 64 pointers, avoid an allocation; a larger one is allocated before
  // any item moves, so failure changes nothing.
  if (bytes > sizeof local) {
    temp = static_cast<BYTE*>(AllocArray(bytes));
    if (!temp) return E_OUTOFMEMORY;
  }
  std::memcpy(temp, At(list, from), bytes);
  if (from < to) std::memmove(At(list, from), At(list, from + count), between);
  else std::memmove(At(list, to + count), At(list, to), between);
  std::memcpy(At(list, to), temp, bytes);
  if (temp != local) FreeArray(temp);
  return S_OK;
}

// ---- heap-list items ----------------------------------------------------------------------------
QK_API HRESULT QkList_AllocItem(tQKLIST* list, SIZE_T size, void** item) {
  if (!item) return E_INVALIDARG;
  *item = nullptr;
  ListGuard g(list, ListGuard::kGuarded);
  if (!g.ok()) return list ? E_FAIL : E_INVALIDARG;
  return AllocPending(list, size, item);
}

QK_API HRESULT QkList_AllocAndInsertItem(tQKLIST* list, const void* data, SIZE_T size, INT index,
                                         INT* usedIndex) {
  if (usedIndex) *usedIndex = -1;
  ListGuard g(list, ListGuard::kGuarded);
  if (!g.ok()) return list ? E_FAIL : E_INVALIDARG;
  void* p;
  HRESULT hr = AllocPending(list, size, &p);
  if (FAILED(hr)) return hr;
  if (data) std::memcpy(p, data, size);
  // Worked out before the insertion, which raises itemCount and would make an append report the
  // wrong index.
  INT at = (index < 0 || index > list->itemCount) ? list->itemCount : index;
  hr = Insert(list, index, nullptr, -1);
  if (FAILED(hr)) {
    FreeBlock(list, p);
    list->pendingItem = nullptr;
    return hr;
  }
  if (usedIndex) *usedIndex = at;
  return S_OK;
}

// The block may move, so item pointers obtained earlier must be fetched again. On failure the slot
// still holds the old, valid block.
QK_API HRESULT QkList_ReAllocItem(tQKLIST* list, INT index, SIZE_T size) {
  ListGuard g(list, ListGuard::kGuarded);
  if (!g.ok()) return list ? E_FAIL : E_INVALIDARG;
  if (!IsHeapList(list) || index < 0 || index >= list->itemCount) return E_FAIL;
  void*& slot = Slot(list, index);
  // (A size of 0 keeps a block: realloc would free the old one and answer null.)
  void* p = list->heap ? HeapReAlloc(list->heap, list->heapAllocFlags, slot, size)
                       : std::realloc(slot, size ? size : 1);
  if (!p) return E_OUTOFMEMORY;
  slot = p;
  return S_OK;
}

QK_API SIZE_T QkList_AllocSize(tQKLIST* list, INT index) {
  ListGuard g(list, ListGuard::kGuarded);
  if (!g.ok()) return SIZE_T(-1);
  auto blockSize = [&](void* p) -> SIZE_T {
    if (!p) return 0;
    return list->heap ? HeapSize(list->heap, list->heapFreeFlags, p) : _msize(p);
  };
  if (index >= 0) {
    // An item list answers its item size for any index; past the count no heap block exists.
    if (!IsHeapList(list)) return list->itemSize;
    return index < list->itemCount ? blockSize(Slot(list, index)) : 0;
  }
  // A negative index asks for the whole list: the array with its unused capacity, the header and
  // the inserted blocks; a pending block is not counted.
  SIZE_T total = GlobalSize(GlobalHandle(list->items)) + sizeof(tQKLIST);
  if (IsHeapList(list))
    for (INT i = 0; i < list->itemCount; ++i) total += blockSize(Slot(list, i));
  return total;
}

QK_API HRESULT QkList_MoveItemsBetweenHeapLists(tQKLIST* destination, INT destinationIndex, tQKLIST* source,
                                                INT sourceIndex, INT count) {
  if (!destination || !source) return E_INVALIDARG;
  ListGuard gd(destination, ListGuard::kLockOnly);
  ListGuard gs(source, ListGuard::kLockOnly);
  if (!IsHeapList(destination) || !IsHeapList(source) || destination->pendingItem) return E_FAIL;
  // A block of a private heap belongs to that one list.
  if (destination->heap || source->heap) return E_FAIL;
  // A negative count stands for the whole source, so for a non-empty source just sourceIndex 0
  // passes the range check below.
  if (count < 0) count = source->itemCount;
  if (count == 0) return S_OK;
  if (sourceIndex < 0 || int64_t(sourceIndex) + count > source->itemCount) return E_FAIL;
  // Appending: every item goes to the same place, the end as it was, so the range keeps its order.
  INT at = (destinationIndex < 0 || destinationIndex > destination->itemCount) ? destination->itemCount
                                                                               : destinationIndex;
  source->options &= ~QKLIST_HEAPITEMS;  // deleting from the source must not free the blocks
  HRESULT hr = S_OK;
  // Going backwards keeps the order and the remaining source indexes valid. Moving B, C from A B C
  // behind X inserts C first, giving X C, then B in the same place, giving X B C.
  for (INT i = sourceIndex + count - 1; i >= sourceIndex; --i) {
    destination->pendingItem = Slot(source, i);
    hr = Insert(destination, at, nullptr, -1);
    // The item is still in the source at this point, so clearing the destination's pending field
    // below loses nothing; items moved earlier stay moved.
    if (FAILED(hr)) break;
    hr = Delete(source, i, 1, FALSE);
    if (FAILED(hr)) break;
  }
  source->options |= QKLIST_HEAPITEMS;
  destination->pendingItem = nullptr;
  return hr;
}

// ---- searching and sorting ----------------------------------------------------------------------
QK_API INT QkList_FindSpecificItemRange(tQKLIST* list, INT start, INT count, const void* item) {
  ListGuard g(list, ListGuard::kLockOnly);
  if (!g.ok()) return -1;
  Range r = Normalise(list, start, count);
  if (r.count <= 0) return -1;
  if (IsItemList(list) && !item) return -1;
  for (INT i = r.start; i < r.start + r.count; ++i) {
    // Records match on their full rounded size, padding included, so item must be readable for
    // itemSize bytes. Pointer and heap lists compare the pointer, not what it points to.
    if (IsItemList(list) ? std::memcmp(At(list, i), item, list->itemSize) == 0 : Slot(list, i) == item) return i;
  }
  return -1;
}

// The callback runs while the list's critical section, if it has one, is held.
QK_API INT QkList_FindItemRange(tQKLIST* list, INT start, INT count, ULONG_PTR context, QkListMatchFn callback) {
  ListGuard g(list, ListGuard::kLockOnly);
  if (!g.ok() || !callback) return -1;
  Range r = Normalise(list, start, count);
  for (INT i = r.start; i < r.start + r.count; ++i)
    if (callback(context, Value(list, i)) == 0) return i;
  return -1;
}

QK_API INT QkList_FindSortedItemRange(tQKLIST* list, const void* key, INT start, INT count,
                                      QkListCompareFn comparator) {
  ListGuard g(list, ListGuard::kLockOnly);
  if (!g.ok() || !comparator) return -1;
  return BinarySearch(list, key, start, count, comparator, false);
}

QK_API INT QkList_FindSortedInsertIndexRange(tQKLIST* list, const void* key, INT start, INT count,
                                             QkListCompareFn comparator) {
  ListGuard g(list, ListGuard::kLockOnly);
  if (!g.ok() || !comparator) return -1;
  return BinarySearch(list, key, start, count, comparator, true);
}

QK_API HRESULT QkList_Sort(tQKLIST* list, ULONG_PTR context, QkListCompareFn comparator) {
  ListGuard g(list, ListGuard::kLockOnly);
  if (!g.ok()) return E_INVALIDARG;
  // Stored even when nothing is sorted, so a call with a null comparator can be used to set the
  // context for later sorted searches.
  list->sortCriteria = context;
  if (comparator && list->itemCount >= 2) SelectionSort(list, context, comparator);
  return S_OK;
}

QK_API HRESULT QkList_HeapSort(tQKLIST* list, ULONG_PTR context, QkListCompareFn comparator) {
  ListGuard g(list, ListGuard::kLockOnly);
  if (!g.ok()) return E_INVALIDARG;
  list->sortCriteria = context;
  if (comparator && list->itemCount >= 2) HeapSort(list, context, comparator);
  return S_OK;
}

QK_API HRESULT QkList_SortTo(tQKLIST* destination, tQKLIST* source, ULONG_PTR context,
                             QkListCompareFn comparator) {
  if (!destination) return E_INVALIDARG;
  ListGuard g(source, ListGuard::kGuarded);
  if (!g.ok()) return source ? E_FAIL : E_INVALIDARG;
  // The insert searches below pass this context to the comparator, so it must be set first.
  destination->sortCriteria = context;
  // Items are copied by the destination's item size: a source with other items cannot supply them.
  if (!comparator || destination->itemSize != source->itemSize) return S_OK;
  const INT n = source->itemCount;
  // Items are merged into what the destination already holds, which must be sorted by the same
  // comparator. Fixing n beforehand keeps items added to the source meanwhile from being visited.
  for (INT i = 0; i < n && i < source->itemCount; ++i) {
    INT at = QkList_FindSortedInsertIndexRange(destination, Value(source, i), 0, -1, comparator);
    QkList_InsertList(destination, at, At(source, i), 1);
  }
  return S_OK;
}

// ---- slot hash table sizes ----------------------------------------------------------------------
QK_API INT QkSlotHash_GetAdjustedTableSize(INT count, INT added, INT currentSize) {
  if (added == 0) return currentSize;
  int64_t n = int64_t(count) + added;
  for (INT p : kPrimes) {
    // A new table gets at least twice n slots: 100 items give 313. An existing one of 313 keeps
    // its size up to 78 items, moves to 613 above that, and drops to 163 at 40 or fewer.
    if (currentSize == 0 ? n <= p / 2 : (p > currentSize || p >= 4 * n)) return p;
  }
  // No listed size qualifies, so callers must treat 0 as failure.
  return 0;
}
