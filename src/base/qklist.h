// tQKLIST: the general growable array of the library, for lists of pointers, of fixed-size
// records, and of blocks that the list itself allocates; optionally with a critical section of
// its own. Also the prime-size rule of the slot hash tables.
#pragma once
#include <cstddef>

#include "base/qkapi.h"

// Creation options. Bits not listed are kept and mean nothing to the list.
#define QKLIST_HEAPITEMS 0x00000002u    // heap list: the list allocates, frees and owns item blocks
#define QKLIST_ITEMS 0x00000004u        // item list: records of the item size stored by value
#define QKLIST_INPLACE 0x00000008u      // the header lives in memory the caller owns
#define QKLIST_PRIVATEHEAP 0x10000000u  // heap lists: item blocks come from a heap of the list's own
#define QKLIST_ANYTHREAD 0x40000000u    // no owner-thread check (always added at creation)
#define QKLIST_LOCKED 0x80000000u       // the list has a critical section

#define QKLIST_SIGNATURE 0x54534C4Bu  // the bytes "KLST"

struct tQKLIST {
  INT itemCount;          // items in use
  ULONG_PTR itemSize;     // bytes per item: 8 for pointer and heap lists
  BYTE* items;            // fixed, zero-filled block of the global heap: capacity x item size
  CRITICAL_SECTION lock;  // initialised with QKLIST_LOCKED only
  DWORD signature;        // QKLIST_SIGNATURE while the list is alive
  DWORD options;          // creation options plus QKLIST_ANYTHREAD
  ULONG_PTR userData;     // the owner's value, exchanged atomically
  ULONG_PTR sortCriteria; // comparator context of the last sort
  DWORD ownerThread;
  INT capacity;           // a multiple of the growth step after creation and growth
  INT growBy;             // 4 to 66560
  HANDLE heap;            // private heap of a heap list with QKLIST_PRIVATEHEAP
  DWORD heapAllocFlags;   // HEAP_NO_SERIALIZE | HEAP_ZERO_MEMORY for heap lists
  DWORD heapFreeFlags;    // HEAP_NO_SERIALIZE for heap lists
  void* pendingItem;      // heap lists: a block allocated but not inserted yet
};
static_assert(sizeof(tQKLIST) == 128);
static_assert(offsetof(tQKLIST, itemSize) == 8 && offsetof(tQKLIST, items) == 16 && offsetof(tQKLIST, lock) == 24 &&
              offsetof(tQKLIST, signature) == 64 && offsetof(tQKLIST, userData) == 72 &&
              offsetof(tQKLIST, ownerThread) == 88 && offsetof(tQKLIST, heap) == 104 &&
              offsetof(tQKLIST, pendingItem) == 120);

// Comparators and match callbacks receive item addresses for item lists and the item values for
// pointer and heap lists. A comparator answers > 0 when a belongs after b; a match callback
// answers 0 for a match.
typedef INT (*QkListCompareFn)(ULONG_PTR context, const void* a, const void* b);
typedef INT (*QkListMatchFn)(ULONG_PTR context, const void* item);

// ---- creation and identity ------------------------------------------------------------------
// With QKLIST_INPLACE, *list must point to the caller's header memory. The three trailing
// arguments are accepted and ignored.
QK_API HRESULT QkList_CreateExZ(tQKLIST** list, SIZE_T itemSize, INT initialCapacity, INT growBy, DWORD options,
                                ULONG_PTR reserved1 = 0, ULONG_PTR reserved2 = 0, ULONG_PTR reserved3 = 0);
QK_API HRESULT QkList_Destroy(tQKLIST* list);
QK_API HRESULT QkList_ConvertToInPlace(tQKLIST** list, tQKLIST* header);
QK_API BOOL QkList_IsList(const void* p, SIZE_T size);
QK_API BOOL QkList_IsListFast(const tQKLIST* list);
QK_API DWORD QkList_GetThreadOwner(const tQKLIST* list);
QK_API HRESULT QkList_SetThreadOwner(tQKLIST* list, DWORD threadId);
QK_API DWORD QkList_GetCreateOptions(const tQKLIST* list);
QK_API ULONG_PTR QkList_GetSortCriteria(const tQKLIST* list);
QK_API ULONG_PTR QkList_SetUserData(tQKLIST* list, ULONG_PTR value);
QK_API ULONG_PTR QkList_GetUserData(const tQKLIST* list);
QK_API INT QkList_GetFileAndLine(const tQKLIST* list, LPSTR buffer);

// ---- items and storage ----------------------------------------------------------------------
QK_API HRESULT QkList_InsertList(tQKLIST* list, INT index, const void* items, INT count);
QK_API HRESULT QkList_DeleteList(tQKLIST* list, INT index, INT count, BOOL shrink);
QK_API HRESULT QkList_GrowAllocated(tQKLIST* list, INT items);
QK_API HRESULT QkList_ShrinkAllocated(tQKLIST* list, INT items);
QK_API HRESULT QkList_ArrayForceItemCount(tQKLIST* list, INT count, BOOL shrink);
QK_API BOOL QkList_IsValidIndexSlow(tQKLIST* list, INT index);
QK_API HRESULT QkList_MoveRange(tQKLIST* list, INT from, INT to, INT count);

// ---- heap-list items ------------------------------------------------------------------------
QK_API HRESULT QkList_AllocItem(tQKLIST* list, SIZE_T size, void** item);
QK_API HRESULT QkList_AllocAndInsertItem(tQKLIST* list, const void* data, SIZE_T size, INT index, INT* usedIndex);
QK_API HRESULT QkList_ReAllocItem(tQKLIST* list, INT index, SIZE_T size);
QK_API SIZE_T QkList_AllocSize(tQKLIST* list, INT index);
QK_API HRESULT QkList_MoveItemsBetweenHeapLists(tQKLIST* destination, INT destinationIndex, tQKLIST* source,
                                                INT sourceIndex, INT count);

// ---- searching and sorting ------------------------------------------------------------------
QK_API INT QkList_FindSpecificItemRange(tQKLIST* list, INT start, INT count, const void* item);
QK_API INT QkList_FindItemRange(tQKLIST* list, INT start, INT count, ULONG_PTR context, QkListMatchFn callback);
QK_API INT QkList_FindSortedItemRange(tQKLIST* list, const void* key, INT start, INT count,
                                      QkListCompareFn comparator);
QK_API INT QkList_FindSortedInsertIndexRange(tQKLIST* list, const void* key, INT start, INT count,
                                             QkListCompareFn comparator);
QK_API HRESULT QkList_Sort(tQKLIST* list, ULONG_PTR context, QkListCompareFn comparator);
QK_API HRESULT QkList_HeapSort(tQKLIST* list, ULONG_PTR context, QkListCompareFn comparator);
QK_API HRESULT QkList_SortTo(tQKLIST* destination, tQKLIST* source, ULONG_PTR context,
                             QkListCompareFn comparator);

// ---- slot hash table sizes ------------------------------------------------------------------
QK_API INT QkSlotHash_GetAdjustedTableSize(INT count, INT added, INT currentSize);
