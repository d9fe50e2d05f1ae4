/*
 * Keeps one process-wide list of heap buffers, at most one per thread, found by thread id. The
 * list must be created before a thread can get a buffer; each lookup, insertion and removal then
 * runs under the list's own lock. A thread can give its buffer back, and shut-down detaches the
 * list before it frees what is left.
 */
#include "base/qkneighbours.h"

namespace {

// Stored with release and read with acquire order, so a thread that sees the pointer also sees the
// finished list.
tQKLIST* g_peakScratch = nullptr;

void FreeBuffer(void* p) {
  if (!p) return;
  HGLOBAL h = GlobalHandle(p);
  GlobalUnlock(h);
  GlobalFree(h);
}

QkPeakScratchItem* ItemAt(tQKLIST* list, INT i) {
  return reinterpret_cast<QkPeakScratchItem*>(list->items + SIZE_T(i) * list->itemSize);
}

}  // namespace

tQKLIST* qk::PeakScratchList() { return __atomic_load_n(&g_peakScratch, __ATOMIC_ACQUIRE); }

QK_API void QkAudioPeak_InitThreadScratch() {
  if (qk::PeakScratchList()) return;
  tQKLIST* list = nullptr;
  if (SUCCEEDED(QkList_CreateExZ(&list, sizeof(QkPeakScratchItem), 0, 0, QKLIST_LOCKED | QKLIST_ITEMS)))
    __atomic_store_n(&g_peakScratch, list, __ATOMIC_RELEASE);
}

QK_API void* QkAudioPeak_GetThreadScratch(DWORD* size) {
  if (size) *size = 0;
  tQKLIST* list = qk::PeakScratchList();
  if (!list) return nullptr;
  const DWORD me = GetCurrentThreadId();
  void* buffer = nullptr;
  DWORD bytes = 0;
  EnterCriticalSection(&list->lock);
  bool found = false;
  for (INT i = 0; i < list->itemCount; ++i) {
    const QkPeakScratchItem* item = ItemAt(list, i);
    if (item->threadId != me) continue;
    buffer = item->buffer;
    bytes = item->size;
    found = true;
    break;
  }
  if (!found) {
    // A thread whose buffer could not be allocated keeps no item and tries again next time.
    buffer = GlobalLock(GlobalAlloc(GPTR, QKPEAK_SCRATCH_BYTES));
    if (buffer) {
      const QkPeakScratchItem item{me, QKPEAK_SCRATCH_BYTES, buffer};
      if (SUCCEEDED(QkList_InsertList(list, -1, &item, 1))) {
        bytes = QKPEAK_SCRATCH_BYTES;
      } else {
        // No item refers to this buffer, so nothing could find it later to free it.
        FreeBuffer(buffer);
        buffer = nullptr;
      }
    }
  }
  LeaveCriticalSection(&list->lock);
  if (size) *size = buffer ? bytes : 0;
  return buffer;
}

QK_API void QkAudioPeak_FreeThreadScratch() {
  tQKLIST* list = qk::PeakScratchList();
  if (!list) return;
  DWORD me = GetCurrentThreadId();
  EnterCriticalSection(&list->lock);
  for (INT i = 0; i < list->itemCount; ++i) {
    QkPeakScratchItem* item = ItemAt(list, i);
    if (item->threadId != me) continue;
    FreeBuffer(item->buffer);
    QkList_DeleteList(list, i, 1, FALSE);
    // One match is enough: a buffer is added only when the thread has no item.
    break;
  }
  LeaveCriticalSection(&list->lock);
}

QK_API void QkAudioPeak_FreeAllThreadScratch() {
  // Taking the pointer out first makes later calls find no list. Buffers go whoever owns them, so
  // their threads must be done with them.
  tQKLIST* list = __atomic_exchange_n(&g_peakScratch, nullptr, __ATOMIC_ACQ_REL);
  if (!list) return;
  EnterCriticalSection(&list->lock);
  // Going backwards, a deletion leaves the lower indexes unchanged.
  for (INT i = list->itemCount - 1; i >= 0; --i) {
    FreeBuffer(ItemAt(list, i)->buffer);
    QkList_DeleteList(list, i, 1, FALSE);
  }
  // The lock lives inside the list, so it is left before the list is destroyed.
  LeaveCriticalSection(&list->lock);
  QkList_Destroy(list);
}

// The primitives' success code (0x4E600 | 0x40000: status 0 mapped as the signal primitives map it).
QK_API HRESULT QkPerf_Initialize() { return HRESULT(0x0004E600); }

