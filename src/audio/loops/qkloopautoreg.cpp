// Automatic fade segments: the two entry points, the parameter tables, sample access and the
// segment writer the cuts share.
#include "audio/loops/qkloopautoreg.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qk::loops {

// Settings 0 to 7 come from the table and the rest from a straight line that goes on below it: 8
// gives 2.02 and 100 gives 1.1. The clamp also keeps the table index in range.
float SensitivityThreshold(INT s) {
  static const float kLow[8] = {kThresholdOff, 100.0f, 50.0f, 25.0f, 12.0f, 6.0f, 3.0f, 2.5f};
  s = std::clamp(s, 0, 100);
  return s < 8 ? kLow[s] : float(2.1 - s / 100.0);
}

// Starts from one division per four beats and doubles it with each step of g: 8 beats with g 2
// give 2 * 4 = 8. The result is at least 1, so callers can divide by it.
double GridDivisions1(INT beats, INT g) {
  return std::max(1.0, beats * 0.25 * std::ldexp(1.0, std::clamp(g, 0, 6)));
}

double GridDivisions2(INT beats, INT g) {
  const double base = beats * 0.25;
  double d = base;
  // Codes 7 to 11 use three times a power of two: 4 beats with g 7 give 1 * 3 * 2 = 6 divisions,
  // against 4 for g 2. Any other code keeps the base.
  if (g >= 0 && g <= 6) d = base * std::ldexp(1.0, g);
  else if (g >= 7 && g <= 11) d = base * 3 * std::ldexp(1.0, g - 6);
  return std::max(1.0, d);
}

LONGLONG TruncToI64(double v) {
  if (v != v) return 0;
  // The limits lie just inside the 64-bit range (2^63 is about 9.22e18), since converting a double
  // outside it is undefined.
  if (v >= 9.2e18) return 0x7FFFFFFFFFFFFFFFll;
  if (v <= -9.2e18) return -0x7FFFFFFFFFFFFFFFll - 1;
  return LONGLONG(v);
}

HRESULT CreateAnalysisList(tQKLIST** list, SIZE_T itemSize) {
  return QkList_CreateExZ(list, itemSize, 16, 16, QKLOOP_LIST_OPTIONS);
}

// Each early return leaves frames at 0, which Raw answers with silence; the fields are filled in
// only after the checks have passed. The division drops an incomplete last frame.
ClipSamples::ClipSamples(const tQKLOOP* loop) {
  const WAVEFORMATEX& w = loop->wfx;
  if (!loop->data || !*loop->data || w.nChannels == 0 || w.nBlockAlign == 0) return;
  if (w.wBitsPerSample != 8 && w.wBitsPerSample != 16 && w.wBitsPerSample != 32) return;
  const DWORD frameBytes = DWORD(w.nChannels) * (w.wBitsPerSample / 8);
  if (w.nBlockAlign < frameBytes) return;  // the frames would overlap: reading them over-reads
  const DWORD frames = loop->dataBytes / w.nBlockAlign;
  if (frames == 0 || frames > 0x7FFFFFFFu) return;
  data = static_cast<const BYTE*>(*loop->data);
  this->frames = INT(frames);
  channels = w.nChannels;
  bits = w.wBitsPerSample;
  stride = w.nBlockAlign;
}

double ClipSamples::Raw(LONGLONG frame, INT channel) const {
  if (frames <= 0) return 0;
  // Wraps in both directions, as % keeps the sign of the dividend: with 1000 frames, -1 becomes
  // 999.
  frame %= frames;
  if (frame < 0) frame += frames;
  const BYTE* p = data + SIZE_T(frame) * stride;
  if (bits == 32) {
    float f;
    std::memcpy(&f, p + 4 * channel, 4);
    return f;
  }
  if (bits == 16) {
    SHORT v;
    std::memcpy(&v, p + 2 * channel, 2);
    return v;
  }
  return double(static_cast<signed char>(p[channel])) * 256;
}

double ClipSamples::Scaled(LONGLONG frame, INT channel) const {
  const double v = Raw(frame, channel);
  return bits == 32 ? v * 32768 : v;
}

HRESULT AddSegment(tQKLOOP* loop, LONGLONG start, LONGLONG length, LONGLONG offset, LONGLONG sourceStart) {
  tQKFADESEGMENT seg{};
  seg.index = DWORD(loop->segments->itemCount);
  seg.owner = loop;
  seg.sourceStart = DWORD(start);
  seg.sourceLength = DWORD(length);
  seg.holdLength = DWORD(length) >> 2;
  seg.shift = INT(offset);
  seg.effectiveStart = DWORD(sourceStart);
  HRESULT hr = QkList_CreateExZ(&seg.plan, sizeof(tQKRENDERPIECE), 4, 4, QKLOOP_LIST_OPTIONS);
  if (FAILED(hr)) return hr;
  hr = QkList_InsertList(loop->segments, INT(seg.index), &seg, 1);
  // The plan list was made for this segment alone; when the insertion fails no segment in the clip
  // holds it, so it has to be destroyed here.
  if (FAILED(hr)) QkList_Destroy(seg.plan);
  return hr;
}

namespace {

// Gives the clip a new id and an empty fade-segment list.
HRESULT RenewSegments(tQKLOOP* loop) {
  loop_SetNewID(loop);
  if (loop->segments) loop_DestroyFadeSegments(loop);
  return QkList_CreateExZ(&loop->segments, sizeof(tQKFADESEGMENT), 16, 16, QKLOOP_LIST_OPTIONS);
}

INT CompareBoundaries(ULONG_PTR, const void* a, const void* b) {
  return INT(DWORD(static_cast<const tQKLOOPBOUNDARY*>(a)->frame) -
             DWORD(static_cast<const tQKLOOPBOUNDARY*>(b)->frame));
}

}  // namespace
}  // namespace qk::loops

using namespace qk::loops;

QK_API HRESULT autoreg_CreateFadeSegments(tQKLOOP* loop, DWORD rebuildAll, QkLoopProgressFn progress,
                                          void* context) {
  if (!loop) return E_POINTER;
  HRESULT hr = RenewSegments(loop);
  if (FAILED(hr)) return hr;
  const DWORD frames = LoopFrames(loop);
  // A clip of no frames has no regions (its grid step would be 0).
  if (frames == 0 || frames > 0x7FFFFFFFu) return S_OK;
  tQKLOOPSTRETCH& s = loop->stretch;
  // Onsets are detected only when there is no candidate list; an empty one from an earlier run
  // counts as done.
  if (!s.transients) {
    hr = CreateAnalysisList(&s.transients, sizeof(tQKLOOPCANDIDATE));
    if (FAILED(hr)) return hr;
    DetectOnsets(loop, 0, INT(frames), progress, context);  // a cancelled run keeps what it found
  }
  if (!s.markers) {
    hr = CreateAnalysisList(&s.markers, sizeof(tQKLOOPBOUNDARY));
    if (FAILED(hr)) return hr;
  } else {
    tQKLIST* m = s.markers;
    // Runs backwards so that a deletion does not move items still to be visited.
    for (INT i = m->itemCount - 1; i >= 0; --i)
      if (rebuildAll || Item<tQKLOOPBOUNDARY>(m, i)->origin == QKLOOP_BOUNDARY_AUTO) QkList_DeleteList(m, i, 1, FALSE);
    if (m->itemCount > 1) QkList_Sort(m, 0, CompareBoundaries);
  }
  // The first region has to begin at frame 0. Item 0 can stand for the earliest boundary because
  // the list was sorted above.
  if (s.markers->itemCount == 0 || Item<tQKLOOPBOUNDARY>(s.markers, 0)->frame != 0) {
    const tQKLOOPBOUNDARY zero{0, 0, 2, 0, QKLOOP_BOUNDARY_AUTO};
    hr = QkList_InsertList(s.markers, 0, &zero, 1);
    if (FAILED(hr)) return hr;
  }
  s.detectLevel = std::clamp(s.detectLevel, 0, 100);
  s.subdivision = std::clamp(s.subdivision, 0, 6);
  const float threshold = SensitivityThreshold(s.detectLevel);
  // Rounded to the nearest frame: 88200 frames, 8 beats and subdivision 2 give 8 divisions and a
  // step of 11025.
  const INT step = SatInt(std::trunc(frames / GridDivisions1(loop->beats, s.subdivision) + 0.5));
  return PlaceBoundaries(loop, threshold, step);
}

QK_API HRESULT autoreg_CreateFadeSegments2(tQKLOOP* loop, DWORD flags, QkLoopProgressFn progress, void* context) {
  if (!loop) return E_POINTER;
  HRESULT hr = RenewSegments(loop);
  if (FAILED(hr)) return hr;
  const DWORD frames = LoopFrames(loop);
  const INT count = frames > 0x7FFFFFFFu ? 0x7FFFFFFF : INT(frames);
  tQKLOOPSTRETCH2& s2 = loop->stretch2;
  tQKLOOPSTRETCH& s1 = loop->stretch;
  // Has to be settled before the hit list is created below, which would make the test false.
  const bool converting = !s2.hits && !s2.stretchMarkers && (s1.transients || s1.markers);
  if (converting) {
    hr = s1.transients ? S_OK : CreateAnalysisList(&s1.transients, sizeof(tQKLOOPCANDIDATE));
    if (SUCCEEDED(hr) && !s1.markers) hr = CreateAnalysisList(&s1.markers, sizeof(tQKLOOPBOUNDARY));
    if (FAILED(hr)) return hr;
  }
  if (!s2.hits) {
    hr = CreateAnalysisList(&s2.hits, sizeof(tQKLOOPTRANSIENT));
    if (FAILED(hr)) return hr;
    // When converting, the hit list stays empty here; PlaceMarkers has ConvertToVersion2 fill it
    // from the version-1 lists.
    if (!converting) DetectTransients(loop, 0, count, progress, context);
  } else if (flags & QKAUTOREG_REDETECT) {
    QkList_DeleteList(s2.hits, 0, s2.hits->itemCount, FALSE);
    // Markers made from the old transients would no longer match the new ones, so the marker list
    // has to be rebuilt too.
    flags |= QKAUTOREG_REBUILD;
    DetectTransients(loop, 0, count, progress, context);
  }
  loop_ValidateStretchInfo2(&s2, frames, 1);
  hr = PlaceMarkers(loop, flags, GridDivisions2(loop->beats, s2.division1), GridDivisions2(loop->beats, s2.division2),
                    float(s2.percentage) / 100.0f, converting);
  if (FAILED(hr)) return hr;
  return CutAtMarkers(loop);
}
