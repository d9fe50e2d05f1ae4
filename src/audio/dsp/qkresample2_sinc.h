// The second-generation converter's windowed sinc kernel and its helpers, for the files that
// compile it: qkresample2_kernels.cpp (the plain and AVX2 forms) and qkresample2_avx512.cpp (the
// form that runs the anti-alias filter's steps between its outputs). Everything here has internal
// linkage on purpose: each including file compiles its own copy at its own target, and no copy
// built for a wider target can stand in for the plain one at link time.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <type_traits>

#include "audio/dsp/qkresample2_kernels.h"
#include "audio/formats/qkimmintrin.h"
#include "base/qkcpu.h"

namespace {  // internal linkage on purpose: see above

using qkresample2::BiasedFloor;

// Float and double samples, read as doubles and written from doubles (the sinc's working types;
// qkresample2_kernels.cpp has the integer ones).
struct F32W {
  using Raw = float;
  static constexpr bool kInt = false;
  static constexpr double kSilence = 0.0;
  static double Get(Raw v) { return v; }
  static Raw Put(double v) { return static_cast<Raw>(v); }
};
struct F64W {
  using Raw = double;
  static constexpr bool kInt = false;
  static constexpr double kSilence = 0.0;
  static double Get(Raw v) { return v; }
  static Raw Put(double v) { return v; }
};

// A drain that has fed all its zero frames gives nothing more until a flushing reset (the load
// that ended it is done, so without this a further drain call would make one more output from
// the ring as it stands).
inline bool DrainedOut(const tQKRESAMPLE2INSTANCE* r, uint32_t S, uint32_t* P, uint32_t* C) {
  if (S != 0 || r->flushLeft > 0) return false;
  *P = *C = 0;
  return true;
}

constexpr int kTaps2 = QKRESAMPLE2_TAPS;
constexpr int kHalf = kTaps2 / 2;     // 12
constexpr int kLastIndex = 4001;     // entries 4001 and 4002 are 0: an index held there weighs 0

inline double Store(double v) { return std::fabs(v) < 1e-25 ? 0.0 : v; }

// The sinc state at the first block: 13 loads put the first source frame 12 slots behind the
// newest, with 12 zero frames behind it.
inline void SincFirstBlock(tQKRESAMPLE2INSTANCE* r) {
  if (!r->firstBlock) return;
  r->phase = 0.0;
  r->exactPhase = 0;
  r->pendingLoads = r->ringIndex = r->flushLeft = kHalf + 1;
  r->loadedPos = -(kHalf + 1.0);
  r->firstBlock = 0;
}

// Loads the pending frames into the rings (moving the ring index down); false when the block
// runs out with loads still pending.
template <class Raw>
inline bool SincLoad(tQKRESAMPLE2INSTANCE* r, const Raw* src, uint32_t S, int ch, uint32_t& c, int32_t& pending,
                     int32_t& idx, int32_t& flush, double& loaded, bool& draining) {
  double** rows = r->sincRows;
  for (; pending > 0; --pending) {
    if (c < S) {
      idx = idx == 0 ? kTaps2 - 1 : idx - 1;
      const Raw* a = src + static_cast<size_t>(c) * ch;
      for (int k = 0; k < ch; ++k) rows[k][idx] = rows[k][idx + kTaps2] = Store(static_cast<double>(a[k]));
      ++c;
    } else if (S > 0) {
      return false;
    } else {
      idx = idx == 0 ? kTaps2 - 1 : idx - 1;
      for (int k = 0; k < ch; ++k) rows[k][idx] = rows[k][idx + kTaps2] = 0.0;
      --flush;
      draining = true;
    }
    loaded += 1.0;
  }
  return true;
}

// The 25 weights of an output f source frames past its centre frame: the table read at each
// tap's distance, interpolated linearly.
inline void SincWeights(double f, double scale, const double* tab, double* w) {
  const double d0 = kHalf - f;
  for (int k = 0; k < kTaps2; ++k) {
    const double x = std::fabs(d0 - k) * scale;
    double n = BiasedFloor(x);
    if (n > kLastIndex) n = kLastIndex;
    if (n < 0) n = 0;  // a caller's rounding mode toward -infinity takes the nearest tap's 0 to -1
    const int in = static_cast<int>(n);
    w[k] = tab[in] + (tab[in + 1] - tab[in]) * (x - n);
  }
}

// The phases an exact ratio visits from phase ep (0 <= ep < dc) are ep + k x sc mod dc: those of
// ep's residue modulo g = gcd(sc, dc), dc / g of them. The step g when their weights come from the
// phase cache (they fit it), else 0.
inline int64_t PhaseCacheStep(const tQKRESAMPLE2INSTANCE* r) {
  if (!r->exact || !r->phaseWeights || r->exactPhase < 0 || r->srcCount < 1 || r->dstCount < 1) return 0;
  const int64_t g = std::gcd(static_cast<int64_t>(r->srcCount), static_cast<int64_t>(r->dstCount));
  return r->dstCount / g <= QKRESAMPLE2_PHASES ? g : 0;
}

// Clears the cache's flags when it held another ratio or residue.
inline void PhaseCacheFor(tQKRESAMPLE2INSTANCE* r, int64_t ep, int64_t g) {
  const int32_t residue = static_cast<int32_t>(ep % g);
  if (r->phaseSrc != r->srcCount || r->phaseDst != r->dstCount || r->phaseResidue != residue) {
    std::memset(r->phaseReady, 0, QKRESAMPLE2_PHASES);
    r->phaseSrc = r->srcCount;
    r->phaseDst = r->dstCount;
    r->phaseResidue = residue;
  }
}

// The weights of phase ep of dc, in slot e = ep / g, made on first use.
inline const double* PhaseWeights(tQKRESAMPLE2INSTANCE* r, int64_t ep, int64_t dc, int64_t e) {
  double* w = r->phaseWeights + e * kTaps2;
  if (!r->phaseReady[e]) {
    SincWeights(static_cast<double>(ep) / static_cast<double>(dc), r->tableScale, r->sincTable, w);
    r->phaseReady[e] = 1;
  }
  return w;
}

// One channel's output: four running sums over the taps k = j mod 4 (the 25th joins the first),
// added in pairs. The ring's slots from start on lie in a row and its copy.
inline double SincDot(const double* w, const double* row, int start) {
  const double* x = row + start;
  double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  for (int k = 0; k < kTaps2 - 1; k += 4) {
    a0 += w[k] * x[k];
    a1 += w[k + 1] * x[k + 1];
    a2 += w[k + 2] * x[k + 2];
    a3 += w[k + 3] * x[k + 3];
  }
  a0 += w[kTaps2 - 1] * x[kTaps2 - 1];
  return (a0 + a1) + (a2 + a3);
}

// The frames the vector forms read: each output's 25 in a row, newest first, in a window filled
// ahead of the outputs (a frame stored just before a wide read of it makes the read wait on the
// store). Slots kAhead .. kAhead + 24 take the newest 25 frames at each refill, the next up to
// kAhead frames go below them; slot pos holds the newest frame loaded.
// The 25 frames from src on to dst, which they may overlap (all are read before any is written).
// Without a call: no library copy is made of it.
inline void MoveNewest(double* dst, const double* src) {
  using Pair = double __attribute__((vector_size(16)));
  Pair v[kTaps2 / 2];
  for (int i = 0; i < kTaps2 / 2; ++i) __builtin_memcpy(&v[i], src + 2 * i, sizeof(Pair));
  const double last = src[kTaps2 - 1];
  for (int i = 0; i < kTaps2 / 2; ++i) __builtin_memcpy(dst + 2 * i, &v[i], sizeof(Pair));
  dst[kTaps2 - 1] = last;
}

// Stereo frames f[0 .. n) into two rows of the window, frame i at l[-i] and r[-i], each value as
// Store gives it, two frames at a time; the frames done (n rounded down to even).
inline __m128d StorePair(__m128d v) {
  const __m128d small = _mm_cmplt_pd(_mm_and_pd(v, _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll))),
                                     _mm_set1_pd(1e-25));
  return _mm_andnot_pd(small, v);
}
inline __m128d LoadFrame(const float* f) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f))));
}
inline __m128d LoadFrame(const double* f) { return _mm_loadu_pd(f); }
template <class Raw>
inline int FillPairs(double* l, double* r, const Raw* f, int n) {
  int i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m128d a = StorePair(LoadFrame(f + 2 * i)), b = StorePair(LoadFrame(f + 2 * i + 2));
    _mm_storeu_pd(l - i - 1, _mm_unpacklo_pd(b, a));
    _mm_storeu_pd(r - i - 1, _mm_unpackhi_pd(b, a));
  }
  return i;
}

struct Sinc2Window {
  static constexpr int kAhead = 480;
  alignas(64) double rows[2][kAhead + kTaps2 + 7];
  int pos;
  int ahead;  // frames filled below pos, not yet loaded
};

// One channel's sums in AVX2: lane j sums the products of taps j, j + 4 .. j + 20 in that order
// from 0; the 25th tap joins lane 0, then the lanes add in pairs (SincDot's four sums).
__attribute__((target("avx2"), always_inline)) inline double SincDotYmm(const double* w, const double* x) {
  __m256d acc = _mm256_setzero_pd();
#pragma GCC unroll 6
  for (int k = 0; k < QKRESAMPLE2_TAPS - 1; k += 4)
    acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(w + k), _mm256_loadu_pd(x + k)));
  alignas(32) double lane[4];
  _mm256_store_pd(lane, acc);
  const double a0 = lane[0] + w[QKRESAMPLE2_TAPS - 1] * x[QKRESAMPLE2_TAPS - 1];
  return (a0 + lane[1]) + (lane[2] + lane[3]);
}

// Both channels in one vector: the first's four running sums in the low half, the second's in the
// high half, each lane as the AVX2 form's.
__attribute__((target("avx512f"), always_inline)) inline __m512d SincPairLanes(const double* w, const double* const* x) {
  const double *x0 = x[0], *x1 = x[1];
  __m512d acc = _mm512_setzero_pd();
#pragma GCC unroll 6
  for (int k = 0; k < QKRESAMPLE2_TAPS - 1; k += 4) {
    const __m512d wv = _mm512_broadcast_f64x4(_mm256_loadu_pd(w + k));
    const __m512d xv = _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(x0 + k)), _mm256_loadu_pd(x1 + k), 1);
    acc = _mm512_add_pd(acc, _mm512_mul_pd(wv, xv));
  }
  return acc;
}

// The two outputs from SincPairLanes, the 25th tap joining each half's first lane and the lanes
// adding in pairs (SincDot's sums), in scalars.
__attribute__((target("avx512f"), always_inline)) inline void SincPairSums(const double* w, const double* const* x,
                                                                          double* out) {
  alignas(64) double lane[8];
  _mm512_store_pd(lane, SincPairLanes(w, x));
  constexpr int kLast = QKRESAMPLE2_TAPS - 1;
  const double a0 = lane[0] + w[kLast] * x[0][kLast], b0 = lane[4] + w[kLast] * x[1][kLast];
  out[0] = (a0 + lane[1]) + (lane[2] + lane[3]);
  out[1] = (b0 + lane[5]) + (lane[6] + lane[7]);
}

// The same in vectors, the outputs side by side (first, second), each lane doing the same
// additions in the same order. Fewer instructions, but more registers: for loops that have them.
__attribute__((target("avx512f"), always_inline)) inline __m128d SincPairSumsWide(const double* w,
                                                                                const double* const* x) {
  const __m512d acc = SincPairLanes(w, x);
  constexpr int kLast = QKRESAMPLE2_TAPS - 1;
  // lane j of each channel beside the other's: (a0 b0 a2 b2) and (a1 b1 a3 b3)
  const __m256d first = _mm512_castpd512_pd256(acc), second = _mm512_extractf64x4_pd(acc, 1);
  const __m256d even = _mm256_unpacklo_pd(first, second), odd = _mm256_unpackhi_pd(first, second);
  const __m128d last = _mm_mul_pd(_mm_set1_pd(w[kLast]), _mm_loadh_pd(_mm_load_sd(x[0] + kLast), x[1] + kLast));
  const __m256d lo = _mm256_insertf128_pd(even, _mm_add_pd(_mm256_castpd256_pd128(even), last), 0);
  const __m256d pairs = _mm256_add_pd(lo, odd);  // (a0 + a1, b0 + b1, a2 + a3, b2 + b3)
  return _mm_add_pd(_mm256_castpd256_pd128(pairs), _mm256_extractf128_pd(pairs, 1));
}

// Work the sinc kernel does beside its own, in the same loop: none. A side of work (as in
// qkresample2_avx512.cpp) is made from (record, destination, source, S) once the call is not a
// finished drain; the window's refills read at most Ready(filled) source frames from frame filled
// on, Load(c) follows each source frame taken (c of them so far), Dots writes an output's sums,
// Output(p) follows each output written (p so far), and Finish(p) ends the call.
struct SincNoSide {
  static constexpr bool kOn = false;
  template <class Raw>
  SincNoSide(tQKRESAMPLE2INSTANCE*, Raw*, const Raw*, uint32_t) {}
  static uint32_t Ready(uint32_t) { return UINT32_MAX; }
};

template <class T, int kCh, bool kAvx2 = false, class Side = SincNoSide>
HRESULT SincKernel(tQKRESAMPLE2INSTANCE* r, void* dstV, uint32_t D, uint32_t* P, const void* srcV, uint32_t S,
                   uint32_t* C) {
  using Raw = typename T::Raw;
  constexpr bool kWindow = kAvx2 && kCh >= 1;
  const int ch = kCh ? kCh : r->channels;
  const Raw* src = static_cast<const Raw*>(srcV);
  Raw* dst = static_cast<Raw*>(dstV);
  SincFirstBlock(r);
  if (DrainedOut(r, S, P, C)) return S_OK;
  const bool exact = r->exact != 0;
  const int64_t sc = r->srcCount, dc = r->dstCount;
  int64_t ep = r->exactPhase;
  qk::dsp::PositionTrack track = qkresample2::InexactTrackOf(r);
  double loaded = r->loadedPos;
  const double scale = r->tableScale;
  const double* tab = r->sincTable;
  double** rows = r->sincRows;
  double* sums = r->sums;
  int32_t pending = r->pendingLoads, idx = r->ringIndex, flush = r->flushLeft;
  bool draining = false;
  [[maybe_unused]] Side side(r, dst, src, S);
  // With the phase cache the phase is kept as ep mod dc, and its slot ep / g beside it, stepped
  // without divisions (g divides sc and dc, so ep stays in its residue modulo g).
  const int64_t g = exact ? PhaseCacheStep(r) : 0;
  const bool cached = g > 0;
  const int64_t whole = cached ? sc / dc : 0, part = cached ? sc % dc : 0;
  const int64_t slotStep = cached ? part / g : 0, slots = cached ? dc / g : 0;
  int64_t slot = 0;
  if (cached) {
    ep %= dc;
    slot = ep / g;
    PhaseCacheFor(r, ep, g);
  }
  uint32_t p = 0, c = 0;
  using Dots = void (*)(const double*, const double* const*, int, Raw*);
  Dots dots = nullptr;
  if constexpr (kWindow)
    dots = qkcpu::VectorLevel() >= 3 ? static_cast<Dots>(qkresample2::SincDotsAvx512)
                                     : static_cast<Dots>(qkresample2::SincDotsAvx2);
  Sinc2Window win;
  uint32_t filled = 0;  // source frames read into the window
  if constexpr (kWindow) {
    win.pos = Sinc2Window::kAhead;
    win.ahead = 0;
    for (int k = 0; k < kCh; ++k)
      for (int j = 0; j < kTaps2; ++j) win.rows[k][win.pos + j] = rows[k][idx + j];
  }
  // The next frames into the window, up to kAhead of them (zero frames when draining). Out of the
  // outputs' loop, except where a side of work keeps its state in registers through that loop: a
  // call there would send it to memory at every output.
  auto fill = [&]() __attribute__((always_inline)) {
    constexpr int top = Sinc2Window::kAhead;
    for (int k = 0; k < kCh; ++k) MoveNewest(win.rows[k] + top, win.rows[k] + win.pos);
    const uint32_t ready = S > 0 ? side.Ready(filled) : top;  // frames from filled on that may be read
    const int n = S > 0 ? static_cast<int>(std::min<uint32_t>(std::min<uint32_t>(top, ready), S - filled)) : top;
    int from = 0;  // frames already in the window
    if constexpr (kCh == 2 && (std::is_same_v<Raw, float> || std::is_same_v<Raw, double>))
      if (S > 0) from = FillPairs(win.rows[0] + top - 1, win.rows[1] + top - 1, src + static_cast<size_t>(filled) * 2, n);
    for (int k = 0; k < kCh; ++k) {
      double* w = win.rows[k] + top - 1;
      if (S > 0) {
        const Raw* a = src + static_cast<size_t>(filled) * kCh + k;
        for (int i = from; i < n; ++i) w[-i] = Store(static_cast<double>(a[static_cast<size_t>(i) * kCh]));
      } else {
        for (int i = 0; i < n; ++i) w[-i] = 0.0;
      }
    }
    if (S > 0) filled += static_cast<uint32_t>(n);
    win.pos = top;
    win.ahead = n;
  };
  auto refill = [&]() __attribute__((always_inline)) {
    if constexpr (Side::kOn)
      fill();
    else
      [&]() __attribute__((noinline)) { fill(); }();
  };
  // SincLoad's loads, from the window.
  auto load = [&]() __attribute__((always_inline)) {
    for (; pending > 0; --pending) {
      if (c < S) {
        ++c;
        if constexpr (Side::kOn) side.Load(c);
      } else if (S > 0) {
        return false;
      } else {
        --flush;
        draining = true;
      }
      idx = idx == 0 ? kTaps2 - 1 : idx - 1;
      if (win.ahead == 0) refill();
      --win.pos;
      --win.ahead;
      loaded += 1.0;
    }
    return true;
  };
  double own[kTaps2];
  while (p < D) {
    if constexpr (kWindow) {
      if (!load()) break;
    } else {
      if (!SincLoad(r, src, S, ch, c, pending, idx, flush, loaded, draining)) break;
    }
    if (draining && flush <= 0) break;
    const double* w = own;
    if (cached) {
      w = PhaseWeights(r, ep, dc, slot);
    } else {
      const double f =
          exact ? static_cast<double>(ep % dc) / static_cast<double>(dc) : track.At() - (loaded + track.origin);
      SincWeights(f, scale, tab, own);
    }
    Raw* o = dst + static_cast<size_t>(p) * ch;
    if constexpr (kWindow) {
      const double* x[2] = {win.rows[0] + win.pos, win.rows[1] + win.pos};
      if constexpr (Side::kOn)
        Side::Dots(w, x, o);
      else
        dots(w, x, kCh, o);
    } else {
      if (kCh >= 1) o[0] = T::Put(SincDot(w, rows[0], idx));
      if (kCh == 2) o[1] = T::Put(SincDot(w, rows[1], idx));
    }
    if (kCh == 0) {
      for (int j = 0; j < ch; ++j) sums[j] = 0;
      int slot = idx;
      for (int k = 0; k < kTaps2; ++k) {
        for (int j = 0; j < ch; ++j) sums[j] += w[k] * rows[j][slot];
        slot = slot == kTaps2 - 1 ? 0 : slot + 1;
      }
      for (int j = 0; j < ch; ++j) o[j] = T::Put(sums[j]);
    }
    ++p;
    if constexpr (Side::kOn) side.Output(p);
    if (cached) {
      ep += part;
      slot += slotStep;
      int64_t loads = whole;
      if (ep >= dc) {
        ep -= dc;
        slot -= slots;
        ++loads;
      }
      pending = static_cast<int32_t>(loads);
    } else if (exact) {
      pending = static_cast<int32_t>((sc + ep % dc) / dc);
      ep += sc;
    } else {
      track.Next();
      pending = static_cast<int32_t>(BiasedFloor(track.At() - (loaded + track.origin)));
    }
  }
  // The window's newest 25 frames back into the rings, each in the slot SincLoad gives it.
  if constexpr (kWindow)
    for (int k = 0; k < kCh; ++k)
      for (int j = 0; j < kTaps2; ++j) {
        const int slot = idx + j < kTaps2 ? idx + j : idx + j - kTaps2;
        rows[k][slot] = rows[k][slot + kTaps2] = win.rows[k][win.pos + j];
      }
  if (exact) {
    ep %= dc;
  } else {
    const double n = BiasedFloor(track.Phase());
    loaded -= n;
    track.Rebase(n);
    qkresample2::StoreInexact(track, r);
  }
  if constexpr (Side::kOn) side.Finish(p);
  r->exactPhase = static_cast<int32_t>(ep);
  r->loadedPos = loaded;
  r->pendingLoads = pending;
  r->ringIndex = idx;
  r->flushLeft = flush;
  *P = p;
  *C = c;
  return S_OK;
}


}  // namespace
