// The loop clip record: creation, identifiers, copies, the fade-segment list and release.
#include "audio/loops/qkloop.h"

#include "audio/loops/qkloopautoreg.h"

#include <atomic>
#include <cstring>

namespace qk::loops {
namespace {

// Process-wide identifier counter. Atomic, so that two threads that create records at the same
// moment still get distinct identifiers; the sequence is the same as a plain counter's.
std::atomic<DWORD> g_nextId{0x80000000u};

// The record stores only the locked address, so GlobalHandle recovers the handle needed for
// unlocking and freeing. The caller's pointer is cleared through the reference, so a second call
// does nothing.
void ReleaseBlock(void*& block) {
  if (!block) return;
  HGLOBAL h = GlobalHandle(block);
  if (h) {
    GlobalUnlock(h);
    GlobalFree(h);
  }
  block = nullptr;
}

}  // namespace

}  // namespace qk::loops

using namespace qk::loops;

QK_API HRESULT loop_Create(tQKLOOP** out, DWORD base) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // Zero-filled memory gives the list pointers a null start. The block stays locked for as long as
  // the record is used by address.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(tQKLOOP));
  if (!h) return E_OUTOFMEMORY;
  auto* loop = static_cast<tQKLOOP*>(GlobalLock(h));
  if (!loop) {
    GlobalFree(h);
    return E_OUTOFMEMORY;
  }
  loop_InitStretchParams(loop);
  loop_InitStretch2Params(loop, base);
  loop_InitBeatmapParams(loop, base);
  loop_SetNewID(loop);
  *out = loop;
  return S_OK;
}

QK_API void loop_SetNewID(tQKLOOP* loop) {
  if (!loop) return;
  // fetch_add returns the value before the increment, so the first record gets 0x80000000. Relaxed
  // order is enough because no other data depends on the counter.
  loop->id = g_nextId.fetch_add(1, std::memory_order_relaxed);
}

QK_API void loop_Replace(tQKLOOP* dst, const tQKLOOP* src) {
  if (!dst || !src) return;
  // A shallow copy: both records then refer to the same lists and carry the same id, so only one
  // of them may release the lists. With dst equal to src only the owner pointers are rewritten.
  if (dst != src) std::memmove(dst, src, sizeof(tQKLOOP));
  tQKLIST* segments = dst->segments;
  if (!segments) return;
  for (INT i = 0; i < segments->itemCount; ++i) {
    // Items are stepped by the list's own itemSize, with the product in SIZE_T so that it is not
    // computed in 32-bit INT.
    auto* seg = reinterpret_cast<tQKFADESEGMENT*>(segments->items + SIZE_T(i) * segments->itemSize);
    seg->owner = dst;
    tQKLIST* plan = seg->plan;
    if (!plan) continue;
    for (INT j = 0; j < plan->itemCount; ++j)
      reinterpret_cast<tQKRENDERPIECE*>(plan->items + SIZE_T(j) * plan->itemSize)->owner = dst;
  }
}

// Releases what the record refers to; the memory of the record itself is not freed here.
QK_API void loop_Free(tQKLOOP* loop) {
  if (!loop) return;
  if (loop->segments) loop_DestroyFadeSegments(loop);
  EmptyAndDestroy(loop->stretch.transients);
  EmptyAndDestroy(loop->stretch.markers);
  loop_FreeStretchInfo2(&loop->stretch2);
  loop_FreeBeatmapInfo(&loop->beatmap);
}

QK_API void loop_ResetDataPointers(tQKLOOP* loop) {
  if (!loop || !loop->segments) return;
  tQKLIST* segments = loop->segments;
  for (INT i = 0; i < segments->itemCount; ++i) {
    auto* seg = reinterpret_cast<tQKFADESEGMENT*>(segments->items + SIZE_T(i) * segments->itemSize);
    // Removes the plan's pieces from index 0 on but keeps the plan list and the segment.
    if (seg->plan) QkList_DeleteList(seg->plan, 0, seg->plan->itemCount, FALSE);
  }
}

QK_API HRESULT loop_CreateFadeSegments(tQKLOOP* loop, QkLoopProgressFn callback, void* context) {
  if (!loop) return E_INVALIDARG;
  HRESULT hr = S_FALSE;
  if (loop->stretch.transients) {
    hr = autoreg_CreateFadeSegments(loop, 0, callback, context);
    if (FAILED(hr)) EmptyAndDestroy(loop->stretch.transients);
  }
  // The pointer decides, not hr: if transients are still there, the first result stands.
  // Otherwise, whether they were missing or dropped after a failure, the segments are built with
  // mode 1.
  if (loop->stretch.transients) return hr;
  return autoreg_CreateFadeSegments(loop, 1, callback, context);
}

QK_API HRESULT loop_CreateFadeSegments2(tQKLOOP* loop, QkLoopProgressFn callback, void* context) {
  if (!loop) return E_INVALIDARG;
  HRESULT hr = S_FALSE;
  if (loop->stretch2.hits) {
    hr = autoreg_CreateFadeSegments2(loop, 0, callback, context);
    if (FAILED(hr)) {
      QkList_Destroy(loop->stretch2.hits);
      // Clearing the pointer is what sends control past the check below to the second attempt.
      loop->stretch2.hits = nullptr;
    }
  }
  if (loop->stretch2.hits) return hr;
  return autoreg_CreateFadeSegments2(loop, 0x1000, callback, context);
}

QK_API HRESULT loop_DestroyFadeSegments(tQKLOOP* loop) {
  if (!loop || !loop->segments) return S_OK;
  tQKLIST* segments = loop->segments;
  for (INT i = 0; i < segments->itemCount; ++i) {
    auto* seg = reinterpret_cast<tQKFADESEGMENT*>(segments->items + SIZE_T(i) * segments->itemSize);
    // The block and plan are reachable only through the segment, so they must go before the list
    // that holds it.
    ReleaseBlock(seg->block);
    EmptyAndDestroy(seg->plan);
  }
  EmptyAndDestroy(loop->segments);
  return S_OK;
}
