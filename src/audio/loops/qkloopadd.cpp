// Adding loop clips to float mix buffers: the segment walk, the stretched spans, one-shots, the
// groove mapping and the interpolators that read the scratch buffer back.
#include "audio/loops/qkloopadd.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/formats/qkaudiofill.h"
#include "base/qkcpu.h"
#include "base/qkresult.h"

namespace qk::loops {
namespace {

// floor(pos) for a position at or above 0: the nearest integer to pos - 0.499999985, from the low
// 32 bits of the sum with 1.5 x 2^52.
inline INT FloorIndex(double pos) {
  const double t = (pos - 0.499999985) + 6755399441055744.0;
  uint64_t bits;
  std::memcpy(&bits, &t, sizeof bits);
  return INT(DWORD(bits));
}

template <bool kAdd>
void ResampleScalar(const float* src, double startPos, float* dst, INT srcCount, DWORD outCount, INT channels,
                    double step) {
  if (!src || !dst || srcCount <= 0 || outCount == 0) return;
  if (double(outCount) * step > srcCount) step = double(srcCount) / outCount;
  double pos = startPos;
  const int w = channels == 2 ? 2 : 1;
  for (DWORD k = 0; k < outCount; ++k, pos += step) {
    // The index stays inside the frames the caller provides, whatever the rounding.
    const INT i = std::clamp(FloorIndex(pos), 0, srcCount);
    const double f = pos - i;
    for (int c = 0; c < w; ++c) {
      const float s0 = src[size_t(i) * w + c];
      const float diff = src[size_t(i + 1) * w + c] - s0;  // the difference in single precision
      const float y = float(double(s0) + double(diff) * f);
      float& o = dst[size_t(k) * w + c];
      o = kAdd ? o + y : y;
    }
  }
}

}  // namespace

void ResampleStore(const float* src, double startPos, float* dst, INT srcCount, DWORD outCount, INT channels,
                   double step) {
  ResampleScalar<false>(src, startPos, dst, srcCount, outCount, channels, step);
}

void ResampleAdd(const float* src, double startPos, float* dst, INT srcCount, DWORD outCount, INT channels,
                 double step) {
  ResampleScalar<true>(src, startPos, dst, srcCount, outCount, channels, step);
}

// Four output samples at a time: the positions of each group come from the start position and
// the frame number in double precision (no drift from summing steps), the fraction and the
// interpolation are single precision.
void ResampleStoreVector(const float* src, double startPos, float* dst, INT srcCount, DWORD outCount, INT channels,
                         double step) {
  if (!src || !dst || srcCount <= 0 || outCount == 0) return;
  if (double(outCount) * step > srcCount) step = double(srcCount) / outCount;
  const bool stereo = channels == 2;
  const DWORD perGroup = stereo ? 2 : 4;
  DWORD k = 0;
  alignas(16) INT idx[4];
  alignas(16) float fr[4], a[4], b[4];
  for (; k + perGroup <= outCount; k += perGroup) {
    const __m128d k01 = _mm_set_pd(double(k + 1), double(k));
    const __m128d st = _mm_set1_pd(step), sp = _mm_set1_pd(startPos);
    __m128d p01 = _mm_add_pd(sp, _mm_mul_pd(k01, st));
    __m128d p23 = _mm_add_pd(p01, _mm_mul_pd(_mm_set1_pd(2.0), st));
    if (stereo) p23 = p01;  // two frames, both channels
    const __m128i i01 = _mm_cvttpd_epi32(p01), i23 = _mm_cvttpd_epi32(p23);
    const __m128 f01 = _mm_cvtpd_ps(_mm_sub_pd(p01, _mm_cvtepi32_pd(i01)));
    const __m128 f23 = _mm_cvtpd_ps(_mm_sub_pd(p23, _mm_cvtepi32_pd(i23)));
    _mm_store_si128(reinterpret_cast<__m128i*>(idx), _mm_unpacklo_epi64(i01, i23));
    _mm_store_ps(fr, _mm_movelh_ps(f01, f23));
    if (stereo) {
      for (int j = 0; j < 2; ++j) {
        const INT i = std::clamp(idx[j], 0, srcCount);
        a[2 * j] = src[size_t(i) * 2];
        a[2 * j + 1] = src[size_t(i) * 2 + 1];
        b[2 * j] = src[size_t(i + 1) * 2];
        b[2 * j + 1] = src[size_t(i + 1) * 2 + 1];
      }
      // Lane pairs share a frame's fraction.
      fr[3] = fr[1];
      fr[2] = fr[1];
      fr[1] = fr[0];
    } else {
      for (int j = 0; j < 4; ++j) {
        const INT i = std::clamp(idx[j], 0, srcCount);
        a[j] = src[i];
        b[j] = src[size_t(i) + 1];
      }
    }
    const __m128 va = _mm_load_ps(a);
    const __m128 y = _mm_add_ps(va, _mm_mul_ps(_mm_sub_ps(_mm_load_ps(b), va), _mm_load_ps(fr)));
    _mm_storeu_ps(dst + size_t(k) * (stereo ? 2 : 1), y);
  }
  const int w = stereo ? 2 : 1;
  for (; k < outCount; ++k) {
    const double p = startPos + double(k) * step;
    const INT i = std::clamp(INT(p), 0, srcCount);
    const float f = float(p - i);
    for (int c = 0; c < w; ++c) {
      const float s0 = src[size_t(i) * w + c];
      dst[size_t(k) * w + c] = s0 + (src[size_t(i + 1) * w + c] - s0) * f;
    }
  }
}

namespace {

// Saturating double -> 64-bit conversion, truncating toward zero (NaN gives 0).
inline int64_t Trunc64(double x) {
  if (!(x == x)) return 0;
  if (x >= 9.2e18) return INT64_C(9200000000000000000);
  if (x <= -9.2e18) return -INT64_C(9200000000000000000);
  return int64_t(x);
}
inline int64_t Mod(int64_t a, int64_t m) {
  const int64_t r = a % m;
  return r < 0 ? r + m : r;
}
// A source frame in output frames of a loop of L: trunc(x * L / F), with x read as signed.
inline int64_t ToOut(int64_t x, int64_t L, DWORD F) { return Trunc64(double(x) * double(L) / double(F)); }

inline tQKFADESEGMENT* SegmentAt(const tQKLOOP* loop, INT i) {
  return reinterpret_cast<tQKFADESEGMENT*>(loop->segments->items + SIZE_T(i) * loop->segments->itemSize);
}
inline INT FourBeatFrames(DWORD tempo, const WAVEFORMATEX* outWfx) {
  return MulDiv(INT(tempo), INT(outWfx->nSamplesPerSec), 250000);
}
// The loop length at the tempo without the 500-frame rule, or L when that gives nothing.
inline int64_t PlainLoopFrames(const tQKLOOP* loop, DWORD tempo, const WAVEFORMATEX* outWfx, INT L) {
  const DWORD lf = (DWORD(FourBeatFrames(tempo, outWfx)) * DWORD(loop->beats)) >> 2;
  return lf ? int64_t(lf) : int64_t(L);
}

// The start of segment i in output frames, and its start shifted when the flag asks for it.
inline DWORD ShiftedStart(const tQKFADESEGMENT* s, bool shift) { return s->sourceStart + (shift ? s->shift : 0); }

INT FindSegment(tQKLOOP* loop, DWORD tempo, INT L, int64_t pos, const WAVEFORMATEX* outWfx) {
  const int64_t Lf = PlainLoopFrames(loop, tempo, outWfx, L);
  const int64_t p = pos % Lf;
  const INT count = loop->segments ? loop->segments->itemCount : 0;
  const DWORD F = LoopFrames(loop);
  for (INT i = 0; i < count; ++i) {
    tQKFADESEGMENT* s = SegmentAt(loop, i);
    s->effectiveStart = s->sourceStart;
    SegmentAt(loop, (i + 1) % count)->effectiveStart = SegmentAt(loop, (i + 1) % count)->sourceStart;
    const int64_t a = Mod(ToOut(INT(s->effectiveStart), L, F), L);
    const int64_t e = Mod(ToOut(int64_t(INT(s->effectiveStart)) + INT(s->sourceLength), L, F), L);
    // A segment whose end meets its start (one segment for the whole loop) holds the rest of the
    // cycle from its start.
    if (a <= p && p < (a >= e ? L : e)) return i;
  }
  return -1;
}

INT FindSegmentAt(tQKLOOP* loop, int64_t t, INT L, DWORD tempo, const WAVEFORMATEX* outWfx) {
  const INT count = loop->segments ? loop->segments->itemCount : 0;
  if (count < 1) return -1;
  const bool shift = (loop->stretch2.flags & QKLOOP_STRETCH2_SHIFTSTART) != 0;
  if (count == 1) {
    SegmentAt(loop, 0)->effectiveStart = ShiftedStart(SegmentAt(loop, 0), shift);
    return 0;
  }
  const DWORD F = LoopFrames(loop);
  const int64_t Lf = PlainLoopFrames(loop, tempo, outWfx, L);
  const int64_t p = t % Lf;
  for (INT i = 0; i < count; ++i) SegmentAt(loop, i)->effectiveStart = ShiftedStart(SegmentAt(loop, i), shift);
  int64_t prev = ToOut(int64_t(INT(SegmentAt(loop, count - 1)->effectiveStart)) - F, L, F);
  for (INT i = 0; i < count; ++i) {
    const int64_t e = ToOut(INT(SegmentAt(loop, i)->effectiveStart), L, F);
    if (prev <= p && p < e) {
      const INT k = (count - 1 + i) % count;
      SegmentAt(loop, k)->planned = 0;
      return k;
    }
    prev = e;
  }
  if (p < prev || p >= ToOut(int64_t(INT(SegmentAt(loop, 0)->effectiveStart)) + F, L, F)) return -1;
  SegmentAt(loop, count - 1)->planned = 0;
  return count - 1;
}

// Looks a segment up in the loop cycle that starts at source frame `base`, through the groove.
// The segments' shifts always apply here.
INT FindSegmentInCycle(tQKLOOP* loop, int64_t base, int64_t t, INT L, DWORD F, const tQKLOOPGROOVE* groove) {
  const INT count = loop->segments->itemCount;
  auto place = [&](tQKFADESEGMENT* s, int64_t x, int64_t fallback) {
    LONGLONG m = x;
    if (FAILED(MapThroughGroove(groove, &m))) {
      s->effectiveStart = s->sourceStart;
      return fallback;
    }
    s->effectiveStart = DWORD(Mod(int64_t(F) - base + m, F));
    return int64_t(m);
  };
  tQKFADESEGMENT* last = SegmentAt(loop, count - 1);
  const int64_t prevPos = place(last, int64_t(last->shift) - F + base + last->sourceStart,
                                int64_t(last->sourceStart) - F + base);
  int64_t lo = Trunc64(double(prevPos) / F * L);
  for (INT i = 0; i < count; ++i) {
    tQKFADESEGMENT* s = SegmentAt(loop, i);
    const int64_t pos = place(s, int64_t(s->shift) + base + s->sourceStart, int64_t(s->sourceStart) + base);
    const int64_t hi = Trunc64(double(pos) / F * L);
    if (lo <= t && t < hi) {
      const INT k = (count - 1 + i) % count;
      SegmentAt(loop, k)->planned = 0;
      return k;
    }
    lo = hi;
  }
  return -1;
}

// Everything one call works with.
struct Call {
  tQKLOOP* loop;
  INT position;
  float* out;
  DWORD count;
  INT clipStart;
  INT startOffset;
  DWORD channels;
  float gain, arg9;
  double ratio;
  const tQKTEMPO* tempoRec;
  float* scratch;
  CRITICAL_SECTION* lock;
  DWORD arg14, flags;
  const WAVEFORMATEX* outWfx;
  // Derived.
  const void* src = nullptr;
  DWORD F = 0;
  INT fourBeat = 0;
  double loopOut = 0;
  int64_t offsetOut = 0;
  INT L = 0;
};

struct Locked {
  CRITICAL_SECTION* cs;
  explicit Locked(CRITICAL_SECTION* c) : cs(c) {
    if (cs) EnterCriticalSection(cs);
  }
  ~Locked() {
    if (cs) LeaveCriticalSection(cs);
  }
};

void Silence(const Call& c) {
  if (c.out && c.outWfx && c.count) QkAudio_FillSilence(c.outWfx, c.out, c.count);
}

bool RatioUsable(double r) { return r > 0 && r < 1e9; }

// The interpolator for the call's mode and output.
void ReadBack(const Call& c, const float* src, double startPos, float* dst, INT srcCount, DWORD outCount,
                 double step) {
  const INT ch = INT(c.channels);
  if (!(c.flags & 1))
    ResampleAdd(src, startPos, dst, srcCount, outCount, ch, step);
  else if ((QkGetCPUSupport(QKCPU_SSE2) & QKCPU_SSE2) && (reinterpret_cast<uintptr_t>(c.out) & 7) == 0)
    ResampleStoreVector(src, startPos, dst, srcCount, outCount, ch, step);
  else
    ResampleStore(src, startPos, dst, srcCount, outCount, ch, step);
}

// A one-shot: played once from its start, resampled by the ratio through the scratch buffer.
// capacity: scratch frames; *needed receives the scratch bytes the call needed.
HRESULT OneShot(const Call& c, DWORD capacity, uint64_t* needed) {
  if (!c.out && c.count) return E_POINTER;
  if (!c.outWfx) return E_POINTER;
  const DWORD F = KernelFrames(c.loop);
  if (!c.loop->data || !*c.loop->data) {
    Silence(c);
    return E_POINTER;
  }
  if (c.channels == 0 || F == 0 || !RatioUsable(c.ratio) || (c.ratio != 1.0 && !c.scratch)) {
    Silence(c);
    return E_INVALIDARG;
  }
  const void* src = *c.loop->data;
  const double p = double(c.position) * c.ratio;
  DWORD n = 0;
  INT s = 0;
  if (p >= 0 && p < F) {
    s = INT(p);
    n = DWORD(std::min(double(c.count), std::trunc((double(F) - s) / c.ratio)));
  }
  HRESULT hr = S_OK;
  if (n > 0) {
    const tQKGAINSEGMENT G{0, c.gain, 0, c.gain, 0};
    if (c.ratio == 1.0) {
      loop_MixPiecePlain(c.out, src, 0, c.channels, F, DWORD(s), 0, n, 0, n, &c.loop->wfx, 0, &G, nullptr,
                         c.flags & 1);
    } else {
      Locked held(c.lock);
      const uint64_t want = uint64_t(Trunc64(double(n) * c.ratio)) + 16;
      if (needed) *needed = want * c.channels * 4;
      const DWORD m = DWORD(std::min<uint64_t>(capacity, want));
      loop_MixPiecePlain(c.scratch, src, 0, c.channels, F, DWORD(s), 0, m, 0, m, &c.loop->wfx, 0, &G, nullptr, 1);
      ReadBack(c, c.scratch, p - s, c.out, INT(m) - 2, n, c.ratio);
      if (want > capacity) hr = QK_E_BUFFERTOOSMALL;
    }
  }
  if (n < c.count && (c.flags & 1))
    std::memset(reinterpret_cast<BYTE*>(c.out) + size_t(n) * c.outWfx->nBlockAlign, 0,
                size_t(c.count - n) * c.outWfx->nBlockAlign);
  return hr;
}

// Checks a looped call and works out its quantities; a failure silences out.
HRESULT Prepare(Call& c) {
  if (!c.loop->segments || c.loop->segments->itemCount < 1) {
    Silence(c);
    return E_FAIL;
  }
  if ((!c.out && c.count) || !c.outWfx || !c.tempoRec) {
    Silence(c);
    return E_POINTER;
  }
  if (!c.loop->data || !*c.loop->data) {
    Silence(c);
    return E_POINTER;
  }
  c.src = *c.loop->data;
  c.F = KernelFrames(c.loop);
  const DWORD tempo = c.tempoRec->tempo;
  const DWORD rate = c.outWfx->nSamplesPerSec;
  c.fourBeat = FourBeatFrames(tempo, c.outWfx);
  c.loopOut = double(tempo) * double(rate) * double(c.loop->beats) / 1000000.0;
  const DWORD L = c.F ? GetLoopFrames(c.loop, tempo, c.outWfx) : 0;
  if (c.channels == 0 || c.F == 0 || L < 1 || L > 0x7FFFFFFFu || c.count > 0x7FFFFFFFu || !RatioUsable(c.ratio)) {
    Silence(c);
    return E_INVALIDARG;
  }
  c.L = INT(L);
  c.offsetOut = Trunc64(double(c.startOffset) * c.loopOut / c.F + 0.5);
  return S_OK;
}

// One span of a segment: frames [from, from + n) of its target of segLen frames to output frames
// [done, done + n). A ratio other than 1 (unless the method is 3) renders into the scratch buffer
// at ratio times the length, capacity frames at most, and reads it back.
void Span(const Call& c, tQKFADESEGMENT* seg, INT from, INT n, INT segLen, DWORD done, DWORD method,
          DWORD capacity) {
  if (c.ratio == 1.0 || method == 3) {
    loop_RenderFadeSegment(c.out, seg, c.tempoRec, from, n, DWORD(segLen), DWORD(c.position), INT(done), c.channels,
                           DWORD(c.fourBeat), c.gain, c.arg9, c.ratio, c.arg14, method, c.flags);
    return;
  }
  Locked held(c.lock);
  const uint64_t need = uint64_t(std::max<int64_t>(Trunc64(double(segLen) * c.ratio), 0));
  const DWORD m = DWORD(std::min<uint64_t>(need, capacity));
  const double step = double(m) / segLen;
  const double first = double(from) * step;
  const INT start = INT(first);
  // The frames the interpolation reads, 16 to spare, never past the end of the scratch buffer.
  const DWORD rendered = DWORD(std::min<uint64_t>(uint64_t(Trunc64(double(n) * step)) + 16, capacity));
  loop_RenderFadeSegment(c.scratch, seg, c.tempoRec, start, INT(rendered), m, DWORD(c.position), 0, c.channels,
                         DWORD(c.fourBeat), c.gain, c.arg9, step, c.arg14, method, (c.flags & 6) | 1);
  float* o = c.out + size_t(done) * c.channels;
  if (c.flags & 1) std::memset(o, 0, c.channels * sizeof(float));
  ReadBack(c, c.scratch, first - start, o, std::min<INT>(INT(m), INT(rendered) - 2), DWORD(n), step);
}

// Where output frame `done` falls in segment idx: the first frame and the frame count of the span.
// With `early`, a position up to 200 frames before the first segment's start counts as its first
// frame (rounding at the cycle boundary, when the walk moves on into it). A segment that a lookup
// found holding the position takes no such allowance: for a loop of one segment it would play the
// cycle's start over the cycle's last 200 frames, and skip those.
struct SpanPos {
  INT from = 0, n = 0, segLen = 0;
};
SpanPos Locate(const Call& c, INT idx, DWORD p32, DWORD done, bool early) {
  SpanPos r;
  const INT p = INT(p32);
  const int64_t bias = idx == 0 && early ? 200 : 0;
  const int64_t q = (int64_t(p) + bias) / c.L;
  const int64_t within = int64_t(p) - q * c.L;
  r.segLen = GetSegmentFrames(c.loop, idx, c.L);
  if (r.segLen < 1) return r;
  r.from = INT(std::clamp<int64_t>(within, 0, r.segLen - 1));
  r.n = INT(std::max<int64_t>(0, std::min<int64_t>(int64_t(c.count) - done, r.segLen - r.from)));
  return r;
}

}  // namespace

DWORD GetLoopFrames(const tQKLOOP* loop, DWORD tempo, const WAVEFORMATEX* outWfx) {
  const INT f = FourBeatFrames(tempo, outWfx);
  const DWORD v = (DWORD(loop->beats) * DWORD(f)) >> 2;
  return v >= 500 ? v : DWORD(f);
}

INT GetSegmentFrames(const tQKLOOP* loop, INT i, INT L) {
  const INT count = loop->segments->itemCount;
  const DWORD F = LoopFrames(loop);
  if (L < 1 || F == 0 || count < 1) return 0;
  const tQKFADESEGMENT* si = SegmentAt(loop, i);
  const tQKFADESEGMENT* sj = SegmentAt(loop, (i + 1) % count);
  // The segment's end moves with its successor's shift.
  const int64_t end = int64_t(INT(sj->effectiveStart)) - INT(sj->sourceStart) + INT(si->sourceStart) +
                      INT(si->sourceLength);
  const int64_t e = Mod(ToOut(end, L, F), L);
  const int64_t s = Mod(ToOut(INT(si->effectiveStart), L, F), L);
  int64_t len = e - s;
  if (len < 1) len += L;
  return INT(len);
}

HRESULT MapThroughGroove(const tQKLOOPGROOVE* groove, LONGLONG* x) {
  if (!groove || !groove->markers || groove->markers->itemCount < 1 || !x) return E_FAIL;
  const tQKLIST* list = groove->markers;
  auto at = [list](INT i) {
    return reinterpret_cast<const tQKLOOPSTRETCHMARKER*>(list->items + SIZE_T(i) * list->itemSize);
  };
  const INT count = list->itemCount;
  if (*x < at(0)->frame || *x >= at(count - 1)->frame) return QK_E_NOTFOUND;
  INT lo = 0, hi = count - 1;  // at(lo)->frame <= x < at(hi)->frame
  while (hi - lo > 1) {
    const INT mid = lo + (hi - lo) / 2;
    if (at(mid)->frame <= *x)
      lo = mid;
    else
      hi = mid;
  }
  const tQKLOOPSTRETCHMARKER* a = at(lo);
  const tQKLOOPSTRETCHMARKER* b = at(lo + 1);
  const __int128 aT = __int128(a->frame) + a->frameShift;
  const __int128 bT = __int128(b->frame) + b->frameShift;
  if ((a->markerFlags & QKLOOP_MARKER_NOGROOVE) || a->frame >= b->frame || aT > bT) return QK_E_NOTFOUND;
  const __int128 r = aT + ((bT - aT + (aT == bT ? 1 : 0)) * (__int128(*x) - a->frame)) / (__int128(b->frame) - a->frame);
  *x = LONGLONG(r);
  return S_OK;
}

}  // namespace qk::loops

using namespace qk::loops;

QK_API HRESULT loop_AddLoopToBuffer(tQKLOOP* loop, INT position, float* out, DWORD count, INT clipStart,
                                    INT startOffset, DWORD channels, float gain, float arg9, double ratio,
                                    const tQKTEMPO* tempoRec, float* scratch, CRITICAL_SECTION* lock, DWORD arg14,
                                    DWORD flags, const WAVEFORMATEX* outWfx) {
  if (!loop) return E_POINTER;
  Call c{loop, position, out, count, clipStart, startOffset, channels, gain, arg9, ratio, tempoRec, scratch, lock,
         arg14, flags, outWfx};
  if (loop->flags & QKLOOP_FLAG_ONESHOT) {
    const HRESULT hr = OneShot(c, channels ? QKLOOP_SCRATCH_FLOATS / channels : 0, nullptr);
    return hr == QK_E_BUFFERTOOSMALL ? S_OK : hr;
  }
  HRESULT hr = Prepare(c);
  if (FAILED(hr)) return hr;
  const DWORD method = DWORD(loop->stretch.method);
  if (ratio != 1.0 && method != 3 && !scratch) {
    Silence(c);
    return E_POINTER;
  }
  INT idx = FindSegment(loop, tempoRec->tempo, c.L, int64_t(position) - clipStart + c.offsetOut, outWfx);
  const bool found = idx >= 0;
  if (idx < 0) idx = 0;
  if (count < 1) return S_OK;
  const INT segments = loop->segments->itemCount;
  const DWORD capacity = QKLOOP_SCRATCH_FLOATS / channels;
  INT idle = 0;
  for (DWORD done = 0; done < count;) {
    tQKFADESEGMENT* seg = SegmentAt(loop, idx);
    const DWORD p = DWORD(c.offsetOut) - DWORD(ToOut(INT(seg->effectiveStart), c.L, c.F)) - DWORD(clipStart) +
                    done + DWORD(c.L) + DWORD(position);
    const SpanPos s = Locate(c, idx, p, done, done > 0 || !found);
    if (s.n > 0) Span(c, seg, s.from, s.n, s.segLen, done, method, capacity);
    done += DWORD(s.n);
    idx = (idx + 1) % segments;
    // Segments without frames are skipped; a loop of nothing but those ends the walk.
    idle = s.n > 0 ? 0 : idle + 1;
    if (idle > segments) break;
  }
  return S_OK;
}

QK_API HRESULT loop_AddLoopToBuffer2(tQKLOOP* loop, INT position, float* out, DWORD count, INT clipStart,
                                     INT startOffset, DWORD channels, float gain, float arg9, double ratio,
                                     const tQKTEMPO* tempoRec, float* scratch, DWORD* scratchBytes,
                                     CRITICAL_SECTION* lock, DWORD arg14, DWORD flags, const WAVEFORMATEX* outWfx,
                                     const tQKLOOPGROOVE* groove) {
  if (!loop) return E_POINTER;
  const DWORD size = scratchBytes ? *scratchBytes : QKLOOP_SCRATCH_BYTES;
  const DWORD capacity = channels ? (size / 4) / channels : 0;
  uint64_t largest = size;
  Call c{loop, position, out, count, clipStart, startOffset, channels, gain, arg9, ratio, tempoRec, scratch, lock,
         arg14, flags, outWfx};
  auto report = [&](HRESULT hr) {
    if (scratchBytes) *scratchBytes = DWORD(std::min<uint64_t>(largest, 0xFFFFFFFFu));
    return hr;
  };
  if (loop->flags & QKLOOP_FLAG_ONESHOT) {
    uint64_t needed = 0;
    const HRESULT hr = OneShot(c, capacity, &needed);
    if (hr == QK_E_BUFFERTOOSMALL) largest = std::max(largest, needed);
    return report(hr);
  }
  HRESULT hr = Prepare(c);
  if (FAILED(hr)) return hr;
  const DWORD method = DWORD(loop->stretch2.method);
  if (ratio != 1.0 && method != 3 && !scratch) {
    Silence(c);
    return E_POINTER;
  }
  const bool grooveInUse = groove && groove->length > 0;
  if (!grooveInUse && c.position < 0) {
    const int64_t lp = Trunc64(c.loopOut + 0.5);
    if (lp >= 1) c.position = INT(lp + int64_t(c.position) % lp);
  }
  if (count < 1) return report(S_OK);
  const INT segments = loop->segments->itemCount;
  const bool shift = (loop->stretch2.flags & QKLOOP_STRETCH2_SHIFTSTART) != 0;
  HRESULT result = S_OK;
  INT idle = 0;
  for (DWORD done = 0; done < count;) {
    const int64_t t = int64_t(done) - clipStart + c.position + c.offsetOut;
    INT idx = -1;
    if (grooveInUse) {
      if (segments == 1) {
        SegmentAt(loop, 0)->effectiveStart = ShiftedStart(SegmentAt(loop, 0), shift);
        idx = 0;
      } else {
        const int64_t s = Trunc64(double(t) / c.L * c.F + 0.5);
        const int64_t base = s - s % c.F;
        idx = FindSegmentInCycle(loop, base, t, c.L, c.F, groove);
        if (idx < 0) idx = FindSegmentInCycle(loop, base + c.F, t, c.L, c.F, groove);
        if (idx < 0 && s == base) idx = FindSegmentInCycle(loop, base - c.F, t, c.L, c.F, groove);
      }
    }
    if (idx < 0) idx = FindSegmentAt(loop, t, c.L, tempoRec->tempo, outWfx);
    const bool found = idx >= 0;
    if (idx < 0) idx = 0;
    tQKFADESEGMENT* seg = SegmentAt(loop, idx);
    const DWORD p = DWORD(t) - DWORD(ToOut(INT(seg->effectiveStart), c.L, c.F)) + DWORD(c.L);
    const SpanPos sp = Locate(c, idx, p, done, !found);
    if (sp.n > 0) {
      if (ratio != 1.0 && method != 3) {
        const uint64_t need = uint64_t(std::max<int64_t>(Trunc64(double(sp.segLen) * ratio), 0));
        const uint64_t bytes = need * channels * 4;
        if (bytes > largest) {
          largest = bytes;
          result = QK_E_BUFFERTOOSMALL;
        }
      }
      Span(c, seg, sp.from, sp.n, sp.segLen, done, method, capacity);
    }
    done += DWORD(sp.n);
    // A lookup that finds no frames would find the same again: the walk stops.
    idle = sp.n > 0 ? 0 : idle + 1;
    if (idle > 0) break;
  }
  return report(result);
}
