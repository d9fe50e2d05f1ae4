// Stretch information (both generations), beat-map information and the groove of a loop.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/loops/qkloop.h"

using namespace qk::loops;

namespace {

// Gives the lists made in this file the same growth step and options; only item size and starting
// capacity differ.
HRESULT CreateItemList(tQKLIST** list, SIZE_T itemSize, INT capacity) {
  return QkList_CreateExZ(list, itemSize, capacity, QKLOOP_LIST_GROWBY, QKLOOP_LIST_OPTIONS);
}

// A list of its own for dst holding copies of every item of src (null when src is null).
HRESULT CopyItemList(tQKLIST** dst, const tQKLIST* src, SIZE_T itemSize) {
  *dst = nullptr;
  // A missing list is copied as a missing list and counts as success.
  if (!src) return S_OK;
  // The new list gets room for all items at once. If the insert then fails, *dst keeps the list,
  // and the owner's free function has to release it.
  HRESULT hr = CreateItemList(dst, itemSize, src->itemCount);
  if (FAILED(hr)) return hr;
  return QkList_InsertList(*dst, -1, src->items, src->itemCount);
}

// Steps by the list's own item size, not by sizeof(T), and checks neither the index nor the type.
template <class T>
T* ItemAt(const tQKLIST* list, INT i) {
  return reinterpret_cast<T*>(list->items + SIZE_T(i) * list->itemSize);
}

// The most grid points an export makes (at least 51 ms apart, this is days of audio).
constexpr LONGLONG kMaxGridPoints = 1 << 24;

// Takes the pointer by reference and clears it, so a second call on the same field does nothing.
void DestroyList(tQKLIST*& list) {
  if (!list) return;
  QkList_Destroy(list);
  list = nullptr;
}

}  // namespace

// ---- version 1 ---------------------------------------------------------------------------------
QK_API HRESULT loop_InitStretchParams(tQKLOOP* loop) {
  if (!loop) return E_INVALIDARG;
  loop->stretch.method = 1;
  loop->stretch.detectLevel = 10;
  loop->stretch.subdivision = 4;
  return S_OK;
}

// The lists dst held before are not released here, so a caller has to free them first;
// loop_CopyStretchInfo2 does that itself.
QK_API HRESULT loop_CopyStretchInfo(tQKLOOPSTRETCH* dst, const tQKLOOPSTRETCH* src) {
  if (!dst || !src) return E_INVALIDARG;
  // Copying onto itself would clear the very pointers the lists are then copied from.
  if (dst == src) return S_OK;
  *dst = *src;
  // The structure copy made dst point at src's lists. Both pointers are cleared before the first
  // copy can fail, so dst never ends up sharing a list with src.
  dst->transients = nullptr;
  dst->markers = nullptr;
  HRESULT hr = CopyItemList(&dst->transients, src->transients, sizeof(tQKLOOPCANDIDATE));
  if (FAILED(hr)) return hr;
  return CopyItemList(&dst->markers, src->markers, sizeof(tQKLOOPBOUNDARY));
}

QK_API void loop_FreeStretchInfo(tQKLOOPSTRETCH* info) {
  if (!info) return;
  EmptyAndDestroy(info->transients);
  EmptyAndDestroy(info->markers);
}

// Fits the information to a loop of `frames` frames. One transient past the end discards the whole
// transient list, while markers are dropped one by one.
QK_API HRESULT loop_ValidateStretchInfo(tQKLOOPSTRETCH* info, INT frames) {
  if (!info) return E_INVALIDARG;
  if (tQKLIST* t = info->transients) {
    for (INT i = 0; i < t->itemCount; ++i) {
      if (ItemAt<tQKLOOPCANDIDATE>(t, i)->frame >= frames) {
        EmptyAndDestroy(info->transients);
        // t points at the list just destroyed, so the loop must not test it again.
        break;
      }
    }
  }
  info->method = std::clamp(info->method, 1, 4);
  if (tQKLIST* m = info->markers) {
    // Runs backwards so that a deletion moves only items already checked.
    for (INT i = m->itemCount - 1; i >= 0; --i)
      if (ItemAt<tQKLOOPBOUNDARY>(m, i)->frame >= frames) QkList_DeleteList(m, i, 1, FALSE);
  }
  return S_OK;
}

// ---- version 2 ---------------------------------------------------------------------------------
QK_API HRESULT loop_InitStretch2Params(tQKLOOP* loop, DWORD base) {
  if (!loop) return E_INVALIDARG;
  tQKLOOPSTRETCH2& s = loop->stretch2;
  s.method = 1;
  s.division1 = 4;
  s.division2 = 4;
  s.percentage = 100;
  s.base = base;
  s.flags = 0;
  return S_OK;
}

QK_API HRESULT loop_CopyStretchInfo2(tQKLOOPSTRETCH2* dst, const tQKLOOPSTRETCH2* src) {
  if (!dst || !src) return E_INVALIDARG;
  // Without this, the calls below would destroy the lists that are to be copied.
  if (dst == src) return S_OK;
  // The old lists have to go before the structure copy overwrites the only pointers to them.
  DestroyList(dst->hits);
  DestroyList(dst->stretchMarkers);
  *dst = *src;
  dst->hits = nullptr;
  dst->stretchMarkers = nullptr;
  HRESULT hr = CopyItemList(&dst->hits, src->hits, sizeof(tQKLOOPTRANSIENT));
  if (FAILED(hr)) return hr;
  return CopyItemList(&dst->stretchMarkers, src->stretchMarkers, sizeof(tQKLOOPSTRETCHMARKER));
}

QK_API void loop_FreeStretchInfo2(tQKLOOPSTRETCH2* info) {
  if (!info) return;
  DestroyList(info->hits);
  DestroyList(info->stretchMarkers);
}

// A nonzero keepLists leaves both lists untouched and only brings the settings into range.
QK_API HRESULT loop_ValidateStretchInfo2(tQKLOOPSTRETCH2* info, DWORD frames, INT keepLists) {
  if (!info) return E_INVALIDARG;
  if (!keepLists) {
    if (tQKLIST* h = info->hits) {
      for (INT i = h->itemCount - 1; i >= 0; --i) {
        LONGLONG f = ItemAt<tQKLOOPTRANSIENT>(h, i)->frame;
        if (f < 0 || f >= LONGLONG(frames)) {
          DestroyList(info->hits);
          // DestroyList has cleared info->hits, but h still holds the old address, so the loop has
          // to end here.
          break;
        }
      }
    }
    if (tQKLIST* m = info->stretchMarkers) {
      for (INT i = m->itemCount - 1; i >= 0; --i)
        if (ItemAt<tQKLOOPSTRETCHMARKER>(m, i)->frame >= LONGLONG(frames)) QkList_DeleteList(m, i, 1, FALSE);
    }
  }
  info->method = std::clamp(info->method, 1, 4);
  info->division1 = std::clamp(info->division1, 0, 11);
  info->division2 = std::clamp(info->division2, 0, 11);
  info->percentage = std::min<DWORD>(info->percentage, 100);
  return S_OK;
}

// Converts version 2 information to version 1. Lists already in dst are kept and appended to, and
// their markers take part in the grid merge below.
QK_API HRESULT loop_ExportStretchInfo2(const tQKLOOP* loop, tQKLOOPSTRETCH* dst, const tQKLOOPSTRETCH2* src) {
  if (!loop || !dst || !src) return E_INVALIDARG;
  // Method 4, which validation accepts in version 2, becomes 1 here.
  dst->method = src->method <= 3 ? src->method : 1;
  dst->detectLevel = 0;
  dst->subdivision = 0;
  HRESULT hr = S_OK;
  if (!dst->transients) {
    hr = CreateItemList(&dst->transients, sizeof(tQKLOOPCANDIDATE), 16);
    if (FAILED(hr)) return hr;
  }
  if (!dst->markers) {
    hr = CreateItemList(&dst->markers, sizeof(tQKLOOPBOUNDARY), 16);
    if (FAILED(hr)) return hr;
  }
  const tQKLOOPCANDIDATE origin{0, 0.0f};
  hr = QkList_InsertList(dst->transients, -1, &origin, 1);
  if (FAILED(hr)) return hr;
  // Without source markers the export ends with the origin transient, and no grid is made.
  if (!src->stretchMarkers) return hr;

  tQKLIST* markers = dst->markers;
  for (INT i = 0; i < src->stretchMarkers->itemCount; ++i) {
    LONGLONG frame = ItemAt<tQKLOOPSTRETCHMARKER>(src->stretchMarkers, i)->frame;
    const tQKLOOPBOUNDARY m{frame, 0, 2, DWORD(frame), 0};
    hr = QkList_InsertList(markers, -1, &m, 1);
    if (FAILED(hr)) break;
  }

  // A grid of markers wherever the loop has none near: cells of at least 51 ms, and a marker
  // within 4.5 ms of a grid point stands for it.
  const LONGLONG frames = LoopFrames(loop);
  const double rate = loop->wfx.nSamplesPerSec;
  const double k = std::ldexp(1.0, dst->subdivision);
  // At least one cell, so a loop with no beats does not divide by zero. With 176400 frames, 8
  // beats and subdivision 0 there are 2 cells of 88200 frames; at 44100 Hz the smallest cell is
  // 2249 frames and the tolerance 198.
  const double cells = std::max(1.0, loop->beats * 0.25 * k);
  LONGLONG step = LONGLONG(double(frames) / cells + 0.5);
  // A step of 0 would never grow in the doubling below.
  if (step <= 0) step = 2;
  const LONGLONG minStep = LONGLONG(rate * 0.051);
  while (step < minStep) step *= 2;
  // Doubling can pass the loop's end; a step equal to the length then means that no grid is made.
  step = std::min(step, frames);
  const LONGLONG tolerance = LONGLONG(rate * 0.0045);
  if (step > 0 && step < frames) {
    // One sweep over the markers in frame order (the list is kept in that order) finds the grid
    // points no marker stands for; the list is then rebuilt once with them merged in. Grid
    // point by grid point against the whole list, a rate near 0 (cells of a frame or two) took
    // time growing with the square of the loop's length.
    if ((frames - 1) / step > kMaxGridPoints) return E_INVALIDARG;  // not a loop's rate or beats
    const INT n = markers->itemCount;
    std::vector<tQKLOOPBOUNDARY> have(static_cast<size_t>(n)), merged;
    // The copy relies on the list's items being exactly tQKLOOPBOUNDARY in size.
    if (n) std::memcpy(have.data(), markers->items, size_t(n) * sizeof(tQKLOOPBOUNDARY));
    std::stable_sort(have.begin(), have.end(),
                     [](const tQKLOOPBOUNDARY& x, const tQKLOOPBOUNDARY& y) { return x.frame < y.frame; });
    // Room for every marker and every grid point below `frames`: (176400 - 1) / 88200 = 1 point.
    merged.reserve(have.size() + size_t((frames - 1) / step));
    // `near` is the first marker not yet too far below the grid point, `next` the first not yet
    // merged. Both only move forward, which needs the sorted order.
    size_t near = 0, next = 0;
    for (LONGLONG g = step; g < frames; g += step) {
      while (near < have.size() && have[near].frame <= g - tolerance) ++near;
      // With step 88200 and tolerance 198, a marker at 88100 covers the grid point, and one at
      // 88002 does not.
      if (near < have.size() && have[near].frame < g + tolerance) continue;  // a marker stands for it
      while (next < have.size() && have[next].frame < g) merged.push_back(have[next++]);
      // The last field is 1 for grid markers and 0 for those copied from the source.
      merged.push_back(tQKLOOPBOUNDARY{g, 0, 2, DWORD(g), 1});
    }
    // Each merged marker also advances `next`, so merged is larger only if a grid point was added;
    // otherwise the list stays as it is.
    if (merged.size() > next) {
      merged.insert(merged.end(), have.begin() + std::ptrdiff_t(next), have.end());
      hr = QkList_DeleteList(markers, 0, n, FALSE);
      if (SUCCEEDED(hr)) hr = QkList_InsertList(markers, 0, merged.data(), INT(merged.size()));
      if (FAILED(hr)) return hr;
    }
  }
  if (markers->itemCount > 0) {
    auto* first = ItemAt<tQKLOOPBOUNDARY>(markers, 0);
    // A first marker within a twentieth of a cell of the start is moved onto it: with step 88200,
    // any below 4410.
    if (first->frame < step / 20) first->frame = 0;
  }
  return hr;
}

QK_API HRESULT loop_StretchToGroove(tQKLOOPGROOVE* groove, const tQKLOOP* loop, INT unitsPerQuarter) {
  if (!groove || !loop) return E_INVALIDARG;
  HRESULT hr;
  if (groove->markers) {
    // An existing list is emptied before the loop is checked, so an E_FAIL below leaves the groove
    // without markers.
    hr = QkList_DeleteList(groove->markers, 0, groove->markers->itemCount, FALSE);
  } else {
    hr = CreateItemList(&groove->markers, sizeof(tQKLOOPSTRETCHMARKER), 16);
    if (FAILED(hr)) return hr;
  }
  const DWORD frames = LoopFrames(loop);
  if (loop->wfx.nBlockAlign == 0 || frames == 0 || loop->beatsPerBar == 0) return E_FAIL;
  const double f = frames;
  // 8 beats at 960 units per quarter and 4 beats per bar give 8 * 3840 / 4 = 7680. A fraction of a
  // beat is dropped, and dividing and multiplying by f cancel out.
  groove->length =
      LONGLONG((double(DWORD(loop->beats)) * (unitsPerQuarter * 4.0)) / loop->beatsPerBar / f * f + 0.5);
  hr = S_OK;
  if (tQKLIST* src = loop->stretch2.stretchMarkers) {
    for (INT i = 0; i < src->itemCount; ++i) {
      const auto* s = ItemAt<tQKLOOPSTRETCHMARKER>(src, i);
      // Only markers of kind 1 enter the groove. Their shift changes sign, and the fields not set
      // below stay zero.
      if (s->kind != 1) continue;
      tQKLOOPSTRETCHMARKER m{};
      m.gridFrame = s->gridFrame;
      m.gridShift = -s->gridShift;
      m.value = s->value;
      hr = QkList_InsertList(groove->markers, -1, &m, 1);
    }
  }
  return hr;
}

// ---- beat map ----------------------------------------------------------------------------------
QK_API HRESULT loop_InitBeatmapParams(tQKLOOP* loop, DWORD base) {
  if (!loop) return E_INVALIDARG;
  tQKLOOPBEATMAP& b = loop->beatmap;
  // This clears the entries pointer too, so a list held there has to be freed beforehand.
  std::memset(&b, 0, sizeof b);
  b.base = base;
  b.tempo = 500000;
  b.value3 = 127;
  b.meter = 0x00040004;
  return S_OK;
}

QK_API HRESULT loop_CopyBeatmapInfo(tQKLOOPBEATMAP* dst, const tQKLOOPBEATMAP* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (dst == src) return S_OK;
  DestroyList(dst->entries);
  *dst = *src;
  dst->entries = nullptr;
  if (!src->entries) return S_OK;
  // Entries are copied by a fixed size, so the source list has to have been made with that item
  // size.
  return CopyItemList(&dst->entries, src->entries, QKLOOP_BEATMAP_ENTRY_SIZE);
}

QK_API void loop_FreeBeatmapInfo(tQKLOOPBEATMAP* info) {
  if (info) DestroyList(info->entries);
}

// Checks nothing and succeeds even for a null pointer, unlike the other validators.
QK_API HRESULT loop_ValidateBeatmapInfo(tQKLOOPBEATMAP*) { return S_OK; }
