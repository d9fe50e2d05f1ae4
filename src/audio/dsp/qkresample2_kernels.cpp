// Kernels of the second-generation converter: linear interpolation on integer, float and double
// frames, cubic B-spline and 25-tap windowed sinc on float and double frames (the weights of each
// phase of an exact ratio kept once made; an SSE2 form for double mono and stereo at the ratios
// whose phases the cache cannot hold), and the sinc table.
#include <emmintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "audio/dsp/qkiir.h"
#include "audio/dsp/qkresample2_kernels.h"
#include "audio/dsp/qkresample2_sinc.h"
#include "base/qkcpu.h"

namespace {

// Samples of the working types, read as doubles and written from doubles. Integers are written
// truncated toward zero.
struct U8W {
  using Raw = uint8_t;
  static constexpr bool kInt = true;
  static constexpr double kSilence = 128.0;  // a drain fades toward the silence level
  static double Get(Raw v) { return v; }
  static Raw Put(double v) { return static_cast<Raw>(static_cast<int32_t>(v)); }
};
struct S16W {
  using Raw = int16_t;
  static constexpr bool kInt = true;
  static constexpr double kSilence = 0.0;
  static double Get(Raw v) { return v; }
  static Raw Put(double v) { return static_cast<Raw>(static_cast<int32_t>(v)); }
};
struct S32W {
  using Raw = int32_t;
  static constexpr bool kInt = true;
  static constexpr double kSilence = 0.0;
  static double Get(Raw v) { return v; }
  static Raw Put(double v) { return static_cast<Raw>(static_cast<int64_t>(v)); }
};
// s_i + (s_i+1 - s_i) x f in each member's arithmetic.
template <class T>
inline typename T::Raw LerpMember(typename T::Raw a, typename T::Raw b, double f) {
  if constexpr (T::kInt) {
    return T::Put(static_cast<double>(a) + static_cast<double>(static_cast<int64_t>(b) - a) * f);
  } else if constexpr (sizeof(typename T::Raw) == 4) {
    const float d = b - a;
    return static_cast<float>(static_cast<double>(a) + static_cast<double>(d) * f);
  } else {
    return a + (b - a) * f;
  }
}

inline int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Linear interpolation. The history frame is the source frame before the block; a position in
// [-1, 0) lies between it and the block's first frame.
//
// In place (kInPlace: a reduction whose destination is its source) output p overwrites frame p
// while the next output may still read it: from a position of -1 at the block's start the k-th
// output lies at -1 + k x step, below frame k for a step below 2. No output reads a frame below
// the one the previous output overwrote (every position lies at or above p - 1), so each output
// keeps the original of the frame it overwrites (in the record's per-channel scratch, as doubles,
// which hold every working type exactly), and the next output reads that frame from there. A
// channel's sample is kept and written after its own output is formed, so one frame suffices.
template <class T, int kCh, bool kInPlace>
HRESULT LinearKernel(tQKRESAMPLE2INSTANCE* r, void* dstV, uint32_t D, uint32_t* P, const void* srcV, uint32_t S,
                     uint32_t* C) {
  using Raw = typename T::Raw;
  const int ch = kCh ? kCh : r->channels;
  const Raw* src = static_cast<const Raw*>(srcV);
  Raw* dst = static_cast<Raw*>(dstV);
  double* kept = r->sums;
  int64_t keptAt = -1;
  // Sample k of source frame j as the block held it.
  auto at = [&](int64_t j, int k) -> Raw {
    return kInPlace && j == keptAt ? static_cast<Raw>(kept[k]) : src[static_cast<size_t>(j) * ch + k];
  };
  // Writes sample k of output p, keeping the source sample it replaces first.
  auto put = [&](Raw* o, uint32_t p, int k, Raw v) {
    if (kInPlace && p < S) kept[k] = static_cast<double>(o[k]);
    o[k] = v;
  };
  double** hist = r->historyRows;
  const bool exact = r->exact != 0;
  const int64_t sc = r->srcCount, dc = r->dstCount;
  int64_t ep = r->exactPhase;
  qk::dsp::PositionTrack track = qkresample2::InexactTrackOf(r);
  uint32_t p = 0;
  int64_t c = 0;

  while (p < D) {
    // The frame under the output and the fraction towards the next one, from the exact phase or
    // from the position on the track (frame -1 being the history frame).
    int64_t i;
    double f;
    if (exact) {
      i = FloorDiv(ep, dc);
      f = static_cast<double>(ep - i * dc) / static_cast<double>(dc);
    } else {
      const double x = track.At(), bx = BiasedFloor(x);
      i = static_cast<int64_t>(bx - track.origin);
      f = x - bx;
    }
    int adv;
    Raw* o = dst + static_cast<size_t>(p) * ch;
    if (i < 0) {
      // Between the history frame and the block's first frame (a zero frame when draining), in the
      // member's arithmetic, as the same output in the middle of a block.
      for (int k = 0; k < ch; ++k) {
        const Raw h = static_cast<Raw>(hist[k][0]);
        const Raw s0 = S ? at(0, k) : static_cast<Raw>(T::kSilence);
        put(o, p, k, f == 0 ? h : LerpMember<T>(h, s0, f));
      }
      if (kInPlace && p < S) keptAt = p;
      if (exact && S) c = 1;
    } else {
      if (f == 0 && i < S) {
        for (int k = 0; k < ch; ++k) put(o, p, k, at(i, k));
        adv = 1;
      } else if (i + 1 >= S) {
        c = S;
        break;
      } else {
        for (int k = 0; k < ch; ++k) put(o, p, k, LerpMember<T>(at(i, k), at(i + 1, k), f));
        adv = 2;
      }
      if (kInPlace && p < S) keptAt = p;
      c = i + adv;
    }
    ++p;
    if (exact)
      ep += sc;
    else
      track.Next();
  }
  // Frames from the one under the next output on are not consumed: an increase whose destination
  // fills first presents them again, and the next output then lies within [-1, 0) of the next
  // block, between its history frame and its first frame.
  const int64_t next = exact ? FloorDiv(ep, dc) : static_cast<int64_t>(std::floor(track.At()) - track.origin);
  if (c > next + 1) c = next + 1 > 0 ? next + 1 : 0;
  if (exact)
    ep -= c * dc;
  else
    track.Rebase(static_cast<double>(c));
  const bool before = exact ? ep < 0 : track.Phase() < 0;
  if (S == 0 && D > 0) {
    // A drain ends on silence once its outputs before the zero frame are out (a destination that
    // fills first keeps the history for the next drain call).
    if (!before)
      for (int k = 0; k < ch; ++k) hist[k][0] = T::kSilence;
  } else if (c > 0) {
    for (int k = 0; k < ch; ++k) hist[k][0] = T::Get(at(c - 1, k));
  }
  r->exactPhase = static_cast<int32_t>(ep);
  if (!exact) qkresample2::StoreInexact(track, r);
  *P = p;
  *C = static_cast<uint32_t>(c);
  return S_OK;
}

// Cubic B-spline over a ring of the last 4 frames per channel.
template <class T, int kCh>
HRESULT BSplineKernel(tQKRESAMPLE2INSTANCE* r, void* dstV, uint32_t D, uint32_t* P, const void* srcV, uint32_t S,
                      uint32_t* C) {
  using Raw = typename T::Raw;
  const int ch = kCh ? kCh : r->channels;
  const Raw* src = static_cast<const Raw*>(srcV);
  Raw* dst = static_cast<Raw*>(dstV);
  double** ring = r->historyRows;
  if (r->firstBlock) {
    r->pendingLoads = 3;
    r->ringIndex = 0;
    r->phase = 0.0;
    r->exactPhase = 0;
    r->flushLeft = 3;
    r->firstBlock = 0;
  }
  if (DrainedOut(r, S, P, C)) return S_OK;
  const bool exact = r->exact != 0;
  const int64_t sc = r->srcCount, dc = r->dstCount;
  int64_t ep = r->exactPhase;
  qk::dsp::PositionTrack track = qkresample2::InexactTrackOf(r);
  int32_t pending = r->pendingLoads, idx = r->ringIndex, flush = r->flushLeft;
  bool draining = false;
  uint32_t p = 0, c = 0;
  while (p < D) {
    for (; pending > 0; --pending) {
      if (c < S) {
        idx = (idx + 1) & 3;
        const Raw* a = src + static_cast<size_t>(c) * ch;
        for (int k = 0; k < ch; ++k) ring[k][idx] = T::Get(a[k]);
        ++c;
      } else if (S > 0) {
        goto done;
      } else {
        idx = (idx + 1) & 3;
        for (int k = 0; k < ch; ++k) ring[k][idx] = 0.0;
        --flush;
        draining = true;
      }
    }
    if (draining && flush <= 0) break;
    {
      const double x = exact ? 0.0 : track.At(), bx = exact ? 0.0 : BiasedFloor(x);
      const double t = exact ? static_cast<double>(ep % dc) / static_cast<double>(dc) : x - bx;
      const int o0 = (idx + 1) & 3, o1 = (idx + 2) & 3, o2 = (idx + 3) & 3, o3 = idx;
      Raw* o = dst + static_cast<size_t>(p) * ch;
      if (t == 0) {
        for (int k = 0; k < ch; ++k) o[k] = T::Put(ring[k][o1]);
      } else {
        const double t2 = t * t, t3 = t2 * t, u = 1 - t;
        const double w0 = u * u * u, w1 = 4 - 6 * t2 + 3 * t3, w2 = 1 + 3 * t + 3 * t2 - 3 * t3, w3 = t3;
        for (int k = 0; k < ch; ++k) {
          const double* y = ring[k];
          o[k] = T::Put((w0 * y[o0] + w1 * y[o1] + w2 * y[o2] + w3 * y[o3]) * 0.16666666666667);
        }
      }
      ++p;
      if (exact) {
        pending = static_cast<int32_t>((sc + ep % dc) / dc);
        ep += sc;
      } else {
        // the frames between this output's and the next one's
        track.Next();
        pending = static_cast<int32_t>(BiasedFloor(track.At()) - bx);
      }
    }
  }
done:
  if (exact) {
    ep %= dc;
  } else {
    // The phase from the frame under the next output (the ring's second-oldest once it is loaded).
    track.Rebase(BiasedFloor(track.At()) - track.origin);
    qkresample2::StoreInexact(track, r);
  }
  r->exactPhase = static_cast<int32_t>(ep);
  r->pendingLoads = pending;
  r->ringIndex = idx;
  r->flushLeft = flush;
  *P = p;
  *C = c;
  return S_OK;
}

// The sinc kernel of one or two channels in the widest form the processor and the allowed mask
// give (the same bits at every level).
template <class T, int kCh>
HRESULT SincAnyLevel(tQKRESAMPLE2INSTANCE* r, void* dst, uint32_t D, uint32_t* P, const void* src, uint32_t S,
                     uint32_t* C) {
  if (!r->noSimd && qkcpu::VectorLevel() >= 2) return SincKernel<T, kCh, true>(r, dst, D, P, src, S, C);
  return SincKernel<T, kCh>(r, dst, D, P, src, S, C);
}

// The weights of taps k and k + 1, in two lanes: SincWeights' arithmetic step for step (each
// distance taken from d0 alone, the biased floor, the index held in the table), so that each lane
// gives the plain kernel's bits.
inline __m128d SincPairWeights(double d0, int k, __m128d scale, const double* tab) {
  const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m128d d = _mm_sub_pd(_mm_set1_pd(d0), _mm_set_pd(k + 1, k));
  const __m128d x = _mm_mul_pd(_mm_and_pd(d, absMask), scale);
  // BiasedFloor: x stays far below 2^51, where adding 1.5 x 2^52 rounds to an integer; beyond
  // the table the index is held at its last, zero entries (a NaN distance too).
  const __m128d kRound = _mm_set1_pd(6755399441055744.0);
  __m128d n = _mm_sub_pd(_mm_add_pd(_mm_sub_pd(x, _mm_set1_pd(0.499999985)), kRound), kRound);
  n = _mm_max_pd(_mm_min_pd(n, _mm_set1_pd(kLastIndex)), _mm_setzero_pd());
  const __m128i in = _mm_cvttpd_epi32(n);
  const __m128d fr = _mm_sub_pd(x, n);
  const int n0 = _mm_cvtsi128_si32(in), n1 = _mm_cvtsi128_si32(_mm_srli_si128(in, 4));
  const __m128d p0 = _mm_loadu_pd(tab + n0), p1 = _mm_loadu_pd(tab + n1);
  // entry + (next entry - entry) x fraction, the step taken here under the caller's rounding mode
  const __m128d entry = _mm_unpacklo_pd(p0, p1);
  return _mm_add_pd(entry, _mm_mul_pd(_mm_sub_pd(_mm_unpackhi_pd(p0, p1), entry), fr));
}

// Ring values of slots s and s + 1 (24 and 0 at the wrap).
inline __m128d RingPair(const double* row, int s) {
  return s < kTaps2 - 1 ? _mm_loadu_pd(row + s) : _mm_set_pd(row[0], row[kTaps2 - 1]);
}

// The plain double kernel's outputs bit for bit, two taps per instruction and two channels side
// by side.
template <int kCh>
void SincSse2Body(tQKRESAMPLE2INSTANCE* r, double* dst, uint32_t D, uint32_t* P, const double* src, uint32_t S,
                  uint32_t* C) {
  SincFirstBlock(r);
  if (DrainedOut(r, S, P, C)) return;
  const bool exact = r->exact != 0;
  const int64_t sc = r->srcCount, dc = r->dstCount;
  int64_t ep = r->exactPhase;
  if (exact)
    while (ep >= dc) ep -= dc;
  qk::dsp::PositionTrack track = qkresample2::InexactTrackOf(r);
  double loaded = r->loadedPos;
  const __m128d scale = _mm_set1_pd(r->tableScale);
  const double* tab = r->sincTable;
  const double* rowL = r->sincRows[0];
  const double* rowR = kCh == 2 ? r->sincRows[1] : nullptr;
  int32_t pending = r->pendingLoads, idx = r->ringIndex, flush = r->flushLeft;
  bool draining = false;
  uint32_t p = 0, c = 0;
  while (p < D) {
    if (!SincLoad(r, src, S, kCh, c, pending, idx, flush, loaded, draining)) break;
    if (draining && flush <= 0) break;
    const double f = exact ? static_cast<double>(ep) / static_cast<double>(dc) : track.At() - (loaded + track.origin);
    const double d0 = kHalf - f;
    // SincDot's sums: taps k = j mod 4 in four running sums, the pairs (0, 1) in acc01 and
    // (2, 3) in acc23, the 25th joining the first; then (a0 + a1) + (a2 + a3).
    __m128d acc01L = _mm_setzero_pd(), acc23L = _mm_setzero_pd(), acc01R = _mm_setzero_pd(),
            acc23R = _mm_setzero_pd();
    int slot = idx;
#pragma GCC unroll 6
    for (int k = 0; k < kTaps2 - 1; k += 4) {
      const int slot2 = slot + 2 < kTaps2 ? slot + 2 : slot + 2 - kTaps2;
      const __m128d w01 = SincPairWeights(d0, k, scale, tab), w23 = SincPairWeights(d0, k + 2, scale, tab);
      acc01L = _mm_add_pd(acc01L, _mm_mul_pd(w01, RingPair(rowL, slot)));
      acc23L = _mm_add_pd(acc23L, _mm_mul_pd(w23, RingPair(rowL, slot2)));
      if (kCh == 2) {
        acc01R = _mm_add_pd(acc01R, _mm_mul_pd(w01, RingPair(rowR, slot)));
        acc23R = _mm_add_pd(acc23R, _mm_mul_pd(w23, RingPair(rowR, slot2)));
      }
      slot = slot2 + 2 < kTaps2 ? slot2 + 2 : slot2 + 2 - kTaps2;
    }
    const __m128d w = SincPairWeights(d0, kTaps2 - 1, scale, tab);
    auto sum = [&](__m128d acc01, __m128d acc23, const double* row) {
      acc01 = _mm_add_sd(acc01, _mm_mul_sd(w, _mm_load_sd(row + slot)));
      return _mm_cvtsd_f64(_mm_add_sd(_mm_add_sd(acc01, _mm_unpackhi_pd(acc01, acc01)),
                                      _mm_add_sd(acc23, _mm_unpackhi_pd(acc23, acc23))));
    };
    double* o = dst + static_cast<size_t>(p) * kCh;
    o[0] = sum(acc01L, acc23L, rowL);
    if (kCh == 2) o[1] = sum(acc01R, acc23R, rowR);
    ++p;
    if (exact) {
      ep += sc;
      pending = 0;
      while (ep >= dc) {
        ep -= dc;
        ++pending;
      }
    } else {
      track.Next();
      pending = static_cast<int32_t>(BiasedFloor(track.At() - (loaded + track.origin)));
    }
  }
  if (!exact) {
    const double n = BiasedFloor(track.Phase());
    loaded -= n;
    track.Rebase(n);
    qkresample2::StoreInexact(track, r);
  }
  r->exactPhase = static_cast<int32_t>(ep);
  r->loadedPos = loaded;
  r->pendingLoads = pending;
  r->ringIndex = idx;
  r->flushLeft = flush;
  *P = p;
  *C = c;
}

// The SSE2 sinc kernel runs with flush-to-zero and denormals-are-zero on and gives the caller's
// control register back as it was.
HRESULT SincSse2(tQKRESAMPLE2INSTANCE* r, void* dst, uint32_t D, uint32_t* P, const void* src, uint32_t S,
                 uint32_t* C) {
  if (r->channels > 2) return SincKernel<F64W, 0>(r, dst, D, P, src, S, C);
  // With the weights of every phase kept, the plain kernel is the faster one.
  if (PhaseCacheStep(r) > 0)
    return r->channels == 2 ? SincAnyLevel<F64W, 2>(r, dst, D, P, src, S, C)
                            : SincAnyLevel<F64W, 1>(r, dst, D, P, src, S, C);
  const unsigned int saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040u);
  if (r->channels == 2)
    SincSse2Body<2>(r, static_cast<double*>(dst), D, P, static_cast<const double*>(src), S, C);
  else
    SincSse2Body<1>(r, static_cast<double*>(dst), D, P, static_cast<const double*>(src), S, C);
  _mm_setcsr(saved);
  return S_OK;
}

// A reduction in place reads the frames its outputs overwrite from a copy kept aside.
template <class T, int kCh>
HRESULT LinearAnywhere(tQKRESAMPLE2INSTANCE* r, void* dst, uint32_t D, uint32_t* P, const void* src, uint32_t S,
                       uint32_t* C) {
  if (dst == src) return LinearKernel<T, kCh, true>(r, dst, D, P, src, S, C);
  return LinearKernel<T, kCh, false>(r, dst, D, P, src, S, C);
}

template <class T>
qkresample2::Kernel LinearFor(int ch) {
  return ch == 1 ? LinearAnywhere<T, 1> : ch == 2 ? LinearAnywhere<T, 2> : LinearAnywhere<T, 0>;
}
template <class T>
qkresample2::Kernel BSplineFor(int ch) {
  return ch == 1 ? BSplineKernel<T, 1> : ch == 2 ? BSplineKernel<T, 2> : BSplineKernel<T, 0>;
}
template <class T>
qkresample2::Kernel SincFor(int ch) {
  return ch == 1 ? SincAnyLevel<T, 1> : ch == 2 ? SincAnyLevel<T, 2> : SincKernel<T, 0>;
}

}  // namespace

namespace qkresample2 {

Kernel PickFilteredSinc(const tQKRESAMPLE2INSTANCE* r, uint32_t method) {
  if (method != QKRESAMPLE2_SINC || r->channels != 2 || r->noSimd || !r->filter) return nullptr;
  const int level = qkcpu::VectorLevel();
  if (level < 2 || r->filter->PipeLevel() < 2) return nullptr;
  // Double stereo takes the vector forms' sinc only with the phase cache (else its SSE2 form).
  if (r->workType != QKSAMPLETYPE_F32 && (r->workType != QKSAMPLETYPE_F64 || PhaseCacheStep(r) == 0)) return nullptr;
  const uint32_t sections = r->filter->getNumBiquads();
  return level >= 3 ? FilteredSincAvx512(r->workType, sections) : FilteredSincAvx2(r->workType, sections);
}

Kernel PickKernel(uint32_t method, uint32_t workType, int channels, bool simd) {
  if (method == QKRESAMPLE2_LINEAR) {
    switch (workType) {
      case QKSAMPLETYPE_U8:
        return LinearFor<U8W>(channels);
      case QKSAMPLETYPE_S16:
        return LinearFor<S16W>(channels);
      case QKSAMPLETYPE_S32:
      case QKSAMPLETYPE_S24IN32:
        return LinearFor<S32W>(channels);
      case QKSAMPLETYPE_F32:
        return LinearFor<F32W>(channels);
      case QKSAMPLETYPE_F64:
        return LinearFor<F64W>(channels);
      default:
        return nullptr;
    }
  }
  if (method == QKRESAMPLE2_BSPLINE) {
    if (workType == QKSAMPLETYPE_F32) return BSplineFor<F32W>(channels);
    if (workType == QKSAMPLETYPE_F64) return BSplineFor<F64W>(channels);
    return nullptr;
  }
  if (method == QKRESAMPLE2_SINC) {
    if (workType == QKSAMPLETYPE_F32) return SincFor<F32W>(channels);
    if (workType == QKSAMPLETYPE_F64) return simd ? SincSse2 : SincFor<F64W>(channels);
    return nullptr;
  }
  return nullptr;
}

HRESULT BuildSincTable(tQKRESAMPLE2INSTANCE* r) {
  std::free(r->sincTable);
  r->sincTable = static_cast<double*>(std::calloc(QKRESAMPLE2_TABLE, sizeof(double)));
  if (!r->sincTable) return E_OUTOFMEMORY;
  const double pi = 3.14159265358979323846;
  const double h = kHalf + 1;
  double* t = r->sincTable;
  t[0] = 1.0;
  for (int i = 1; i < 4000; ++i) {
    const double x = (h * i / 4000) * pi;
    const double u = x / h + pi;
    t[i] = (0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2 * u) - 0.01168 * std::cos(3 * u)) * std::sin(x) / x;
  }
  t[4000] = t[3999];
  r->tableScale = 4000 / h;
  std::free(r->phaseWeights);
  std::free(r->phaseReady);
  r->phaseWeights = static_cast<double*>(std::malloc(QKRESAMPLE2_PHASES * kTaps2 * sizeof(double)));
  r->phaseReady = static_cast<uint8_t*>(std::calloc(QKRESAMPLE2_PHASES, 1));
  r->phaseDst = 0;
  if (!r->phaseWeights || !r->phaseReady) {
    std::free(r->phaseWeights);
    std::free(r->phaseReady);
    r->phaseWeights = nullptr;
    r->phaseReady = nullptr;
  }
  return S_OK;
}

}  // namespace qkresample2
