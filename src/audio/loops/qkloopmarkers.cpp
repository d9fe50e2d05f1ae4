// Version-2 stretch markers: anchors from the strongest transients, quantisation to a musical
// grid, grid markers at zero crossings between the anchors, the cut into one segment per marker,
// and the conversion of version-1 candidates and boundaries into transients and markers.
#include <algorithm>
#include <cmath>

#include "audio/loops/qkloopautoreg.h"

namespace qk::loops {
namespace {

// The unsigned difference of the low 32 bits, read as signed, orders frames correctly while they
// lie less than 2^31 apart.
INT CompareMarkers(ULONG_PTR, const void* a, const void* b) {
  return INT(DWORD(static_cast<const tQKLOOPMARKER*>(a)->frame) - DWORD(static_cast<const tQKLOOPMARKER*>(b)->frame));
}
INT CompareHitsByStrength(ULONG_PTR, const void* a, const void* b) {
  const float x = static_cast<const tQKLOOPTRANSIENT*>(a)->value, y = static_cast<const tQKLOOPTRANSIENT*>(b)->value;
  return x > y ? -1 : x < y ? 1 : 0;
}
INT CompareHitsByFrame(ULONG_PTR, const void* a, const void* b) {
  return INT(DWORD(static_cast<const tQKLOOPTRANSIENT*>(a)->frame) -
             DWORD(static_cast<const tQKLOOPTRANSIENT*>(b)->frame));
}
// Flattens strengths below 2^-32 to 0, so that they tie when the hits are sorted by strength.
float Tiny(float v) { return std::fabs(v) < 0x1p-32f ? 0.0f : v; }

// Adds a marker unless one lies within the merge distance: S_OK inserted, S_FALSE refused.
HRESULT AddMarker(tQKLIST* list, INT merge, LONGLONG tick, LONGLONG shift, LONGLONG frame, LONGLONG offset,
                  bool anchor) {
  // The list has to be in frame order: index counts the markers before frame, so the insertion
  // keeps that order. At 44100 Hz the merge distance is 198, so a marker 197 frames away refuses
  // the new one and one 198 away does not. S_FALSE still passes the callers' FAILED tests.
  INT index = 0;
  for (INT i = 0; i < list->itemCount; ++i) {
    const LONGLONG f = Item<tQKLOOPMARKER>(list, i)->frame;
    const INT d = INT(DWORD(f) - DWORD(frame));
    if (d > -merge && d < merge) return S_FALSE;
    if (f < frame) ++index;
  }
  tQKLOOPMARKER m{};
  m.gridFrame = tick;
  m.gridShift = shift;
  m.value = 1.0f;
  m.frame = frame;
  m.frameShift = offset;
  m.firstFrame = frame;
  m.kind = anchor ? 1 : 0;
  return QkList_InsertList(list, index, &m, 1);
}

// Adds a transient unless p is not 0 and a transient (or, with a boundary list, a boundary) lies
// within the merge distance: S_OK inserted, S_FALSE refused.
HRESULT AddTransient(tQKLIST* hits, const tQKLIST* boundaries, LONGLONG p, float strength, INT merge) {
  bool hit = false;
  if (boundaries) {
    for (INT i = 0; i < boundaries->itemCount && !hit; ++i) {
      const auto* b = Item<tQKLOOPBOUNDARY>(boundaries, i);
      const INT d1 = INT(DWORD(b->frame) - DWORD(p)), d2 = INT(b->frame32 - DWORD(p));
      hit = (d1 > -merge && d1 < merge) || (d2 > -merge && d2 < merge);
    }
  }
  INT index = 0;
  for (INT i = 0; i < hits->itemCount; ++i) {
    const LONGLONG f = Item<tQKLOOPTRANSIENT>(hits, i)->frame;
    if (std::llabs(f - p) < merge) {
      hit = true;
      break;
    }
    if (f < p) ++index;
  }
  // A transient at 0 goes in even beside a close neighbour, and ahead of it, because
  // ConvertToVersion2 takes item 0 to be this one.
  if (hit && p != 0) return S_FALSE;
  const tQKLOOPTRANSIENT t{p, strength, 0};
  return QkList_InsertList(hits, index, &t, 1);
}

// Holds what the marker steps share during one run. The list pointer is taken once, so
// stretchMarkers has to exist before this is built, and n has to be above 0 before
// ZeroCrossingBefore takes a remainder by it.
struct MarkerContext {
  tQKLOOP* loop;
  tQKLIST* markers;
  ClipSamples clip;
  LONGLONG n;
  DWORD rate;
  INT merge;
  explicit MarkerContext(tQKLOOP* l)
      : loop(l), markers(l->stretch2.stretchMarkers), clip(l), n(LoopFrames(l)), rate(l->wfx.nSamplesPerSec),
        merge(MergeDistance(l->wfx.nSamplesPerSec)) {}

  tQKLOOPMARKER* At(INT i) const { return Item<tQKLOOPMARKER>(markers, i); }

  // The second zero crossing of channel 0 found going back from p within 25 ms (the first when
  // there is only one, p when there is none).
  LONGLONG ZeroCrossingBefore(LONGLONG p) const {
    // 25 ms in frames, 1200 at 48000 Hz, but at most one lap of the loop.
    const LONGLONG z = std::min<LONGLONG>(MulDiv(int(std::min<DWORD>(rate, 0x7FFFFFFF)), 25, 1000), n);
    auto mod = [&](LONGLONG f) { return ((f % n) + n) % n; };
    double prev = clip.Raw(mod(p), 0);
    LONGLONG found[2] = {p, p};
    int count = 0;
    for (LONGLONG k = p - 1; k >= p - z && count < 2; --k) {
      const double cur = clip.Raw(mod(k), 0);
      // A sample of exactly 0 counts as a crossing with either neighbour, so in silence the answer
      // is two frames before p, wrapped into the loop.
      if ((cur >= 0 && prev <= 0) || (cur <= 0 && prev >= 0)) found[count++] = mod(k);
      prev = cur;
    }
    return count == 2 ? found[1] : found[0];
  }

  // A grid marker near p: at the zero crossing before it, or at 0 within half a step of the end.
  HRESULT AddGridMarker(LONGLONG p, LONGLONG half) {
    // A search from 0 wraps to the end of the loop, in silence to n - 2; the half-step test then
    // brings that marker back to 0 instead of leaving it just before the loop point.
    const LONGLONG z = ZeroCrossingBefore(p);
    return AddMarker(markers, merge, -1, 0, z + half > n ? 0 : z, 0, false);
  }

  HRESULT PlaceGridMarkers(LONGLONG s) {
    const LONGLONG half = s / 2;
    HRESULT hr = S_OK;
    if (markers->itemCount == 0) {
      for (LONGLONG p = 0; p < n; p += s) hr = AddGridMarker(p, half);
      return hr;
    }
    for (INT i = 0; i < markers->itemCount; ++i) {
      const INT count = markers->itemCount;
      // Searches around the loop for the next anchor but leaves out marker i itself, so a lone
      // anchor finds none.
      INT anchor = -1;
      for (INT k = 1; k < count && anchor < 0; ++k)
        if (At((i + k) % count)->kind == 1) anchor = (i + k) % count;
      // Kept markers of a record may lie anywhere: never more than a loop away from it.
      const LONGLONG from = std::clamp<LONGLONG>(At(i)->frame, -n, 2 * n);
      if (anchor < 0) {
        // With no other anchor to aim for, the grid is laid once around the loop from this marker,
        // which covers everything, so the walk ends here.
        for (LONGLONG p = from; p < from + n; p += s) {
          hr = AddGridMarker(p, half);
          if (FAILED(hr)) break;
        }
        return hr;
      }
      LONGLONG d = std::clamp<LONGLONG>(At(anchor)->frame, -n, 2 * n) - from;
      // An anchor with a lower index belongs to the next lap: with n 96000, from 84000 and the
      // anchor at 12000, d is -72000 + 96000 = 24000.
      if (anchor < i) d += n;
      // The gap is divided evenly rather than in steps of s. With s 12000, d 24000 leaves no
      // remainder, so fill is 1 and inc 12000; d 29000 leaves 5000, which is at least s / 3 =
      // 4000, so fill is 2 and inc about 9667. A smaller remainder only widens the steps.
      const LONGLONG k = d / s, r = d % s;
      const LONGLONG fill = r >= s / 3 ? k : k - 1;
      if (fill <= 0) continue;
      const float inc = float(d) / float(fill + 1);
      float x = float(from);
      INT inserted = 0;
      for (LONGLONG m = 0; m < fill; ++m) {
        x += inc;
        hr = AddGridMarker(TruncToI64(std::trunc(double(x) + 0.5)), half);
        if (FAILED(hr)) return hr;
        if (hr == S_OK) ++inserted;
      }
      i += inserted;  // go on after the markers just added
    }
    return hr;
  }
};

}  // namespace

// Works in a fixed order: the marker list is emptied, thinned or sorted as the flags ask,
// version-1 data is converted, anchors get their ticks, grid lines pull in their nearest markers,
// and grid markers fill the gaps. Anchors precede the fill because AddMarker refuses whatever
// comes too close to a marker already there.
HRESULT PlaceMarkers(tQKLOOP* loop, DWORD flags, double divisionsA, double divisionsB, float fraction,
                     bool converting) {
  const WORD unit = loop->beatsPerBar;
  if (unit == 0) return E_FAIL;
  if (flags & QKAUTOREG_ALSO_RETICK) flags |= QKAUTOREG_RETICK;
  if (flags & QKAUTOREG_ALSO_REBUILD) flags |= QKAUTOREG_REBUILD;
  tQKLOOPSTRETCH2& s2 = loop->stretch2;
  HRESULT hr = S_OK;
  if (!s2.stretchMarkers) {
    hr = CreateAnalysisList(&s2.stretchMarkers, sizeof(tQKLOOPMARKER));
    if (FAILED(hr)) return hr;
    flags |= QKAUTOREG_REBUILD;
  } else if (flags & QKAUTOREG_REBUILD) {
    hr = QkList_DeleteList(s2.stretchMarkers, 0, s2.stretchMarkers->itemCount, FALSE);
  } else {
    tQKLIST* m = s2.stretchMarkers;
    if (flags & QKAUTOREG_GRID)
      for (INT i = m->itemCount - 1; i >= 0; --i)
        if (Item<tQKLOOPMARKER>(m, i)->kind != 1) QkList_DeleteList(m, i, 1, FALSE);
    // Markers kept from before need frame order: AddMarker derives its insertion index from it and
    // PlaceGridMarkers measures gaps along it.
    if (m->itemCount > 1) hr = QkList_Sort(m, 0, CompareMarkers);
  }
  const HRESULT listResult = hr;
  if (converting) {
    // Needs the marker list created above, and has to come before the anchors are picked from the
    // hits it adds.
    ConvertToVersion2(loop);
    fraction = 1.0f;  // the conversion makes every transient an anchor
  }
  MarkerContext ctx(loop);
  const LONGLONG n = ctx.n;
  if (n <= 0) return E_FAIL;

  const double ticks = double(uint64_t(s2.base) * uint64_t(DWORD(loop->beats)) * 4 / unit);
  // Ticks per frame. With base 960, 8 beats and unit 4 the loop has 960 * 8 * 4 / 4 = 7680 ticks;
  // over 96000 frames that makes 0.08, so frame 24000 lies at tick 1920.
  const double tpf = ticks / double(n);
  tQKLIST* hits = s2.hits;
  if (flags & QKAUTOREG_REBUILD) {
    const INT count = hits ? hits->itemCount : 0;
    // The share is rounded to the nearest count: 0.5 of 7 transients gives 4 anchors.
    const INT anchors = INT(std::clamp(std::trunc(fraction * count + 0.5), 0.0, double(count)));
    for (INT i = 0; i < count; ++i) Item<tQKLOOPTRANSIENT>(hits, i)->value = Tiny(Item<tQKLOOPTRANSIENT>(hits, i)->value);
    if (count > 1) QkList_Sort(hits, 0, CompareHitsByStrength);
    for (INT i = 0; i < anchors; ++i) {
      const LONGLONG f = Item<tQKLOOPTRANSIENT>(hits, i)->frame;
      // The strongest come first, so of two transients within the merge distance the stronger
      // becomes the anchor. A refused one is not replaced by the next in line.
      hr = AddMarker(ctx.markers, ctx.merge, TruncToI64(std::trunc(double(f) * tpf + 0.5)), 0, f, 0, true);
      if (FAILED(hr)) return hr;
    }
    // Puts the hits back in frame order, on which AddTransient bases its insertion index.
    if (count > 1) QkList_Sort(hits, 0, CompareHitsByFrame);
  } else if (flags & QKAUTOREG_RETICK) {
    for (INT i = 0; i < ctx.markers->itemCount; ++i) {
      tQKLOOPMARKER* m = ctx.At(i);
      m->gridFrame = TruncToI64(std::trunc(double(m->frame) * tpf + 0.5));
      // Shifts of an earlier quantisation are dropped, as the tick has just been computed from the
      // unmoved frame.
      m->gridShift = 0;
      m->frameShift = 0;
    }
  }

  if (flags & (QKAUTOREG_REBUILD | QKAUTOREG_RETICK)) {
    // Only the marker nearest each grid line moves onto it.
    double q = ticks / divisionsA;
    if (q <= 0) q = 2 * (double(n) / ticks);
    // The spacing is doubled until it covers 51 ms. At 48000 Hz and 0.08 ticks per frame that is
    // 195.84 ticks, so 7680 / 64 = 120 becomes 240.
    const double least = ctx.rate * 0.051 * tpf;
    while (q < least) q *= 2;
    q = std::min(ticks, std::max(q, tpf));  // never finer than a frame
    // A spacing of 0 would never advance t, and NaN or infinity gives no grid, so quantising is
    // left out.
    if (q > 0 && std::isfinite(q)) {
      for (double t = 0; t < ticks; t += q) {
        // Half a spacing to each side: with q 240, the line at 240 takes ticks 120 to 360.
        const LONGLONG lo = TruncToI64(std::trunc(t - q / 2 + 0.5)), hi = TruncToI64(std::trunc(q / 2 + 0.5 + t));
        const LONGLONG target = TruncToI64(std::trunc(t + 0.5));
        tQKLOOPMARKER* best = nullptr;
        for (INT i = 0; i < ctx.markers->itemCount; ++i) {
          tQKLOOPMARKER* m = ctx.At(i);
          if (m->gridFrame < lo || m->gridFrame > hi) continue;
          if (!best || std::llabs(m->gridFrame - target) < std::llabs(best->gridFrame - target)) best = m;
        }
        if (!best) continue;
        const LONGLONG shift = target - best->gridFrame;
        best->gridShift = shift;
        best->gridFrame = target;
        // The audio frame stays where it is and only the warp offset records the move: frame 2500
        // at tick 200, pulled to 240, gets 40 / 0.08 = 500 frames.
        best->frameShift = TruncToI64(std::trunc(double(shift) / tpf + 0.5));
      }
    }
  }

  if (flags & (QKAUTOREG_GRID | QKAUTOREG_REBUILD)) {
    if (converting) {
      // In a conversion the version-1 boundaries take the place of a computed grid; those close to
      // an existing marker are refused by AddMarker.
      const tQKLIST* b = loop->stretch.markers;
      for (INT i = 0; b && i < b->itemCount; ++i) {
        const auto* boundary = Item<tQKLOOPBOUNDARY>(b, i);
        if (boundary->origin == QKLOOP_BOUNDARY_SKIPPED) continue;
        hr = AddMarker(ctx.markers, ctx.merge, -1, 0, boundary->frame, 0, false);
        if (FAILED(hr)) return hr;
      }
      return hr;
    }
    LONGLONG s = TruncToI64(std::trunc(double(n) / divisionsB + 0.5));
    // A step of 0 would stay 0 however often it is doubled.
    if (s <= 0) s = 2;
    while (s < LONGLONG(ctx.rate * 0.051)) s *= 2;
    s = std::min(s, n);
    return ctx.PlaceGridMarkers(s);
  }
  // Reached when neither the grid nor a rebuild was asked for; the answer is then that of sorting
  // the list.
  return listResult;
}

HRESULT CutAtMarkers(tQKLOOP* loop) {
  const tQKLIST* markers = loop->stretch2.stretchMarkers;
  const LONGLONG n = LoopFrames(loop);
  const bool anchorsOnly = loop->stretch2.method == 4;
  const INT count = markers ? markers->itemCount : 0;
  // Indices past the last marker wrap to the first, which lets the searches below run on into the
  // next lap.
  auto at = [&](INT i) { return Item<tQKLOOPMARKER>(markers, i % count); };
  HRESULT hr = S_OK;
  INT written = 0;
  for (INT j = 0; j < count;) {
    const tQKLOOPMARKER* m = at(j);
    const LONGLONG start = m->frame;
    LONGLONG offset = 0;
    if (m->kind == 1) {
      offset = m->frameShift;
    } else if (anchorsOnly) {
      ++j;
      continue;
    } else {
      // Between two anchors the offset follows the straight line through their moved frames.
      const tQKLOOPMARKER *p = nullptr, *q = nullptr;
      for (INT k = 1; k < count && !p; ++k)
        if (at(j - k + count)->kind == 1) p = at(j - k + count);
      for (INT k = 1; k < count && !q; ++k)
        if (at(j + k)->kind == 1) q = at(j + k);
      if (!p || !q) {
        offset = 0;
      } else if (p == q || p->frame == q->frame) {
        // With a single anchor both searches find the same one, and a line through it has no
        // slope, so its shift applies unchanged.
        offset = p->frameShift;
      } else {
        // With p at 0 unshifted, q at 10000 shifted by 500 and m at 4000, the moved position is
        // 10500 * 0.4 = 4200, so the offset is 200.
        const double a = double(p->frame + p->frameShift), b = double(q->frame + q->frameShift);
        offset = TruncToI64(std::trunc((b - a) * double(m->frame - p->frame) / double(q->frame - p->frame)) + a -
                            double(m->frame));
      }
    }
    INT end = j + 1;
    if (anchorsOnly) {
      // Starts as this same marker one lap later, so that a lone anchor gets a segment of the
      // whole loop.
      end = j + count;
      for (INT k = 1; k < count; ++k)
        if (at(j + k)->kind == 1) {
          end = j + k;
          break;
        }
    }
    // The last segment runs to the first marker of the next lap: from 84000 to 0 with n 96000
    // makes 12000.
    const LONGLONG length = at(end)->frame - start + (end >= count ? n : 0);
    // Markers out of frame order give a negative length; the cut stops there, keeping the segments
    // already written.
    if (length < 0) {
      hr = E_FAIL;
      break;
    }
    if (length == 0) {
      ++j;
      continue;
    }
    hr = AddSegment(loop, start, length, offset, 0);
    if (FAILED(hr)) return hr;
    ++written;
    j = end;
  }
  // Without any segment the whole loop becomes one, and its result replaces an E_FAIL from the
  // loop above.
  if (written == 0) return AddSegment(loop, 0, n, 0, 0);
  return hr;
}

HRESULT ConvertToVersion2(tQKLOOP* loop) {
  tQKLOOPSTRETCH& s1 = loop->stretch;
  tQKLOOPSTRETCH2& s2 = loop->stretch2;
  s2.method = s1.method;
  s2.division2 = s1.subdivision;
  s2.percentage = 100;
  if (!s2.hits || !s2.stretchMarkers || !s1.markers) return E_POINTER;
  const float threshold = SensitivityThreshold(s1.detectLevel);
  const LONGLONG n = LoopFrames(loop);
  const INT step = SatInt(std::trunc(double(n) / GridDivisions1(loop->beats, s1.subdivision) + 0.5));

  struct ConvertSink : GridWalkSink {
    tQKLIST* hits;
    tQKLIST* markers;
    const tQKLIST* boundaries;
    INT merge;
    HRESULT Start() override { return AddTransient(hits, boundaries, 0, kThresholdOff, merge); }
    HRESULT Grid(LONGLONG g) override { return AddMarker(markers, merge, -1, 0, g, 0, false); }
    // Passes the boundary list, so a candidate beside a version-1 boundary is refused; boundaries
    // the user kept are added separately below.
    HRESULT Candidate(LONGLONG c, float strength) override { return AddTransient(hits, boundaries, c, strength, merge); }
  } sink;
  sink.stopOnFailure = true;
  sink.hits = s2.hits;
  sink.markers = s2.stretchMarkers;
  sink.boundaries = s1.markers;
  sink.merge = MergeDistance(loop->wfx.nSamplesPerSec);
  HRESULT hr = n > 0 ? WalkGrid(loop, threshold, step, sink) : sink.Start();
  if (FAILED(hr)) return hr;

  // The transient at 0 becomes the strongest.
  tQKLIST* hits = s2.hits;
  float top = kThresholdOff;
  if (hits->itemCount > 0) {
    float most = 0;
    for (INT i = 1; i < hits->itemCount; ++i) most = std::max(most, Tiny(Item<tQKLOOPTRANSIENT>(hits, i)->value));
    // Replaces the placeholder strength given by Start with one just above the rest: if the
    // strongest other transient has 7.5, this one gets 8.5.
    top = most + 1.0f;
    Item<tQKLOOPTRANSIENT>(hits, 0)->value = top;
  }

  // Boundaries the user kept become transients; one passed over removes the grid marker it hid.
  const tQKLIST* boundaries = s1.markers;
  const tQKLIST* cands = s1.transients;
  tQKLIST* markers = s2.stretchMarkers;
  auto deleteMarkerAt = [&](INT first) {
    for (INT i = 0; i < markers->itemCount; ++i)
      if (INT(DWORD(Item<tQKLOOPMARKER>(markers, i)->frame)) == first) {
        QkList_DeleteList(markers, i, 1, FALSE);
        break;
      }
  };
  for (INT i = 0; i < boundaries->itemCount; ++i) {
    const auto* b = Item<tQKLOOPBOUNDARY>(boundaries, i);
    const INT first = INT(b->frame32);
    if (b->origin == QKLOOP_BOUNDARY_KEPT) {
      // Stays in force when no candidate sits exactly at frame32, so such a boundary ranks level
      // with the transient at 0.
      float strength = top;
      if (first >= 0) {
        for (INT k = 0; cands && k < cands->itemCount; ++k)
          if (Item<tQKLOOPCANDIDATE>(cands, k)->frame == first) {
            strength = Tiny(Item<tQKLOOPCANDIDATE>(cands, k)->value);
            break;
          }
        deleteMarkerAt(first);
      }
      // Goes in at the boundary's present frame, while the lookups above used frame32. The
      // boundary list is left out because the boundary would find itself there and be refused.
      hr = AddTransient(hits, nullptr, LONGLONG(INT(DWORD(b->frame))), strength, sink.merge);
      if (FAILED(hr)) return hr;
    } else if (b->origin == QKLOOP_BOUNDARY_SKIPPED && first >= 0) {
      deleteMarkerAt(first);
    }
  }
  return hr;
}

}  // namespace qk::loops
