// AVX2 and AVX-512 forms of the first-generation windowed sinc (see SincOutputs): each output's
// products formed along the taps, then a group's sums formed with the outputs side by side, a turn
// of the products (AVX2: in registers, four taps at a time; AVX-512: kept) or of the weights giving
// each lane its output's products in tap order.
#include <algorithm>
#include <cstring>

#include "audio/dsp/qkiir_pipe.h"
#include "audio/dsp/qkresample_kernels.h"
#include "audio/formats/qkimmintrin.h"

namespace qkresample {

namespace {

constexpr int kSincVecTaps = QKRESAMPLE_SINC_TAPS;

// The products of a group's outputs: taps 0 .. 23 of each channel and output, and tap 24.
struct SincKept {
  alignas(64) double products[2][8][24];
  alignas(64) double last[2][8];
};

// Zero products in the lanes from output m on, which a short group leaves unused.
inline void ClearUnused(SincKept* k, int m, int ch) {
  for (int c = 0; c < ch; ++c)
    for (int o = m; o < 8; ++o) {
      std::fill(k->products[c][o], k->products[c][o] + 24, 0.0);
      k->last[c][o] = 0;
    }
}

template <class Out>
inline void PutSums(const double (*lane)[8], int m, int ch, Out* dst) {
  for (int o = 0; o < m; ++o)
    for (int c = 0; c < ch; ++c) dst[o * ch + c] = static_cast<Out>(lane[c][o]);
}

#define QK_AVX2 __attribute__((target("avx2")))
#define QK_AVX512 __attribute__((target("avx512f")))
#define QK_INLINE inline __attribute__((always_inline))

// acc + v with acc the first operand, as the plain kernel adds to its running sum: of two NaNs the
// sum keeps acc's (the compiler would pick either order).
QK_AVX2 QK_INLINE __m256d AddToSum(__m256d acc, __m256d v) {
  __m256d r;
  asm("vaddpd %2, %1, %0" : "=x"(r) : "x"(acc), "x"(v));
  return r;
}

// Adds the products of four outputs at four taps (v[o]: output o's, taps t .. t + 3) to the lanes
// of acc in tap order: a 4 x 4 turn.
QK_AVX2 QK_INLINE __m256d AddTurned(const __m256d* v, __m256d acc) {
  const __m256d a0 = _mm256_unpacklo_pd(v[0], v[1]), a1 = _mm256_unpackhi_pd(v[0], v[1]);
  const __m256d a2 = _mm256_unpacklo_pd(v[2], v[3]), a3 = _mm256_unpackhi_pd(v[2], v[3]);
  acc = AddToSum(acc, _mm256_permute2f128_pd(a0, a2, 0x20));
  acc = AddToSum(acc, _mm256_permute2f128_pd(a1, a3, 0x20));
  acc = AddToSum(acc, _mm256_permute2f128_pd(a0, a2, 0x31));
  return AddToSum(acc, _mm256_permute2f128_pd(a1, a3, 0x31));
}

// A group's four outputs (lanes of sum0, and of sum1 for a second channel) to dst, interleaved.
QK_AVX2 QK_INLINE void PutFour(__m256d sum0, __m256d sum1, int ch, float* dst) {
  const __m128 l = _mm256_cvtpd_ps(sum0);
  if (ch == 1) return _mm_storeu_ps(dst, l);
  const __m128 r = _mm256_cvtpd_ps(sum1);
  _mm_storeu_ps(dst, _mm_unpacklo_ps(l, r));
  _mm_storeu_ps(dst + 4, _mm_unpackhi_ps(l, r));
}
QK_AVX2 QK_INLINE void PutFour(__m256d sum0, __m256d sum1, int ch, double* dst) {
  if (ch == 1) return _mm256_storeu_pd(dst, sum0);
  const __m256d lo = _mm256_unpacklo_pd(sum0, sum1), hi = _mm256_unpackhi_pd(sum0, sum1);
  _mm256_storeu_pd(dst, _mm256_permute2f128_pd(lo, hi, 0x20));
  _mm256_storeu_pd(dst + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
}

// Outputs i .. i + 3 of s, side by side, the first m (1 .. 4) of them to dst. Each output's weights
// are formed four taps at a time, as its products need them, and the products turned in
// registers: nothing but the outputs goes through memory. Channel 1's frames lie apart from
// channel 0's by apart.
template <int kCh, class Out>
QK_AVX2 QK_INLINE void SumFour(const SincOutputs& s, int i, const double (*table)[24], const double* x0,
                               ptrdiff_t apart, int m, Out* dst) {
  const double* w[4];
  const double* x[4];
#pragma GCC unroll 4
  for (int o = 0; o < 4; ++o) {
    w[o] = table[s.row[i + o]];
    x[o] = x0 + s.slot[i + o];
  }
  __m256d sum0 = _mm256_setzero_pd(), sum1 = sum0;
#pragma GCC unroll 1
  for (int t = 0; t < 24; t += 4) {
    __m256d p0[4], p1[4];
#pragma GCC unroll 4
    for (int o = 0; o < 4; ++o) {
      const __m256d a = _mm256_load_pd(w[o] + t);
      const __m256d wt = _mm256_add_pd(a, _mm256_mul_pd(_mm256_sub_pd(_mm256_load_pd(w[o] + 24 + t), a),
                                                        _mm256_broadcast_sd(s.f + i + o)));
      p0[o] = _mm256_mul_pd(wt, _mm256_loadu_pd(x[o] + t));
      if (kCh == 2) p1[o] = _mm256_mul_pd(wt, _mm256_loadu_pd(x[o] + apart + t));
    }
    sum0 = AddTurned(p0, sum0);
    if (kCh == 2) sum1 = AddTurned(p1, sum1);
  }
  // Tap 24: the two weights of each output's rows side by side in the table's last run.
  const double* l = SincTap24(table);
  const __m256d l01 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(l + s.row[i])),
                                           _mm_loadu_pd(l + s.row[i + 2]), 1);
  const __m256d l23 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(l + s.row[i + 1])),
                                           _mm_loadu_pd(l + s.row[i + 3]), 1);
  const __m256d a = _mm256_unpacklo_pd(l01, l23), b = _mm256_unpackhi_pd(l01, l23);
  const __m256d last = _mm256_add_pd(a, _mm256_mul_pd(_mm256_sub_pd(b, a), _mm256_loadu_pd(s.f + i)));
  constexpr int k = kSincVecTaps - 1;
  sum0 = AddToSum(sum0, _mm256_mul_pd(last, _mm256_setr_pd(x[0][k], x[1][k], x[2][k], x[3][k])));
  if (kCh == 2)
    sum1 = AddToSum(sum1, _mm256_mul_pd(last, _mm256_setr_pd(x[0][apart + k], x[1][apart + k],
                                                                  x[2][apart + k], x[3][apart + k])));
  if (m == 4) return PutFour(sum0, sum1, kCh, dst);
  alignas(64) double lane[2][8];
  _mm256_store_pd(lane[0], sum0);
  _mm256_store_pd(lane[1], sum1);
  PutSums(lane, m, kCh, dst);
}

template <int kCh, class Out>
QK_AVX2 void RunAvx2(SincOutputs* s, int n, const double (*table)[24], const double* const* rows, Out* dst) {
  // Only a run's last entry may have weights of its own: it is summed alone, in tap order.
  const int groups = s->row[n - 1] < 0 ? n - 1 : n, ownSlot = s->slot[n - 1];
  // A short last group: its unused lanes repeat the last output.
  for (int o = groups; o < ((groups + 3) & ~3) && groups > 0; ++o) {
    s->row[o] = s->row[groups - 1];
    s->f[o] = s->f[groups - 1];
    s->slot[o] = s->slot[groups - 1];
  }
  const ptrdiff_t apart = kCh == 2 ? rows[1] - rows[0] : 0;
  for (int i = 0; i < groups; i += 4)
    SumFour<kCh>(*s, i, table, rows[0], apart, std::min(4, groups - i), dst + static_cast<size_t>(i) * kCh);
  if (groups < n) {
#pragma GCC unroll 2
    for (int c = 0; c < kCh; ++c) {
      const double* x = rows[c] + ownSlot;
      double sum = 0;
      for (int j = 0; j < kSincVecTaps; ++j) sum += s->own[j] * x[j];
      dst[static_cast<size_t>(groups) * kCh + c] = static_cast<Out>(sum);
    }
  }
}

// The products of output o of a group from its weights (taps 0 .. 23 in w, tap 24 in last).
QK_AVX512 inline void KeepAvx512(const double* w, double last, int slot, const double* const* rows, int ch, int o,
                                 SincKept* k) {
  const __m512d w0 = _mm512_load_pd(w), w1 = _mm512_load_pd(w + 8), w2 = _mm512_load_pd(w + 16);
  for (int c = 0; c < ch; ++c) {
    const double* x = rows[c] + slot;
    double* p = k->products[c][o];
    _mm512_store_pd(p, _mm512_mul_pd(w0, _mm512_loadu_pd(x)));
    _mm512_store_pd(p + 8, _mm512_mul_pd(w1, _mm512_loadu_pd(x + 8)));
    _mm512_store_pd(p + 16, _mm512_mul_pd(w2, _mm512_loadu_pd(x + 16)));
    k->last[c][o] = last * x[kSincVecTaps - 1];
  }
}

// Hands use the vectors of taps t .. t + 3 of outputs 0 .. 7 in tap order, from v[o] = taps
// t .. t + 3 of output o and of output o + 4 (o = 0 .. 3): a 4 x 4 turn in each half.
template <class Use>
QK_AVX512 QK_INLINE void TurnFour(const __m512d* v, Use& use) {
  const __m512i even = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i odd = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  const __m512d a0 = _mm512_unpacklo_pd(v[0], v[1]), a1 = _mm512_unpackhi_pd(v[0], v[1]);
  const __m512d a2 = _mm512_unpacklo_pd(v[2], v[3]), a3 = _mm512_unpackhi_pd(v[2], v[3]);
  use(_mm512_permutex2var_pd(a0, even, a2));
  use(_mm512_permutex2var_pd(a1, even, a3));
  use(_mm512_permutex2var_pd(a0, odd, a2));
  use(_mm512_permutex2var_pd(a1, odd, a3));
}

// The same for taps t .. t + 7 of rows p[0 .. 7] (one output each): outputs o and o + 4 loaded into
// the two halves of one vector (the high half by a masked broadcast), then turned four taps at a time.
struct NoTick {
  QK_INLINE void Tick() {}
};
template <class Use, class Ticks = NoTick>
QK_AVX512 QK_INLINE void TurnEight(const double (*p)[24], int t, Use& use, Ticks&& ticks = NoTick{}) {
  __m512d lo[4], hi[4];
#pragma GCC unroll 4
  for (int o = 0; o < 4; ++o) {
    lo[o] = _mm512_mask_broadcast_f64x4(_mm512_castpd256_pd512(_mm256_load_pd(p[o] + t)), 0xF0, _mm256_load_pd(p[o + 4] + t));
    hi[o] = _mm512_mask_broadcast_f64x4(_mm512_castpd256_pd512(_mm256_load_pd(p[o] + t + 4)), 0xF0,
                                        _mm256_load_pd(p[o + 4] + t + 4));
  }
  ticks.Tick();
  TurnFour(lo, use);
  ticks.Tick();
  TurnFour(hi, use);
}

// Kept products: each tap's vector added to the running sums.
struct AddProducts {
  __m512d acc;
  QK_AVX512 void operator()(__m512d v) { acc = _mm512_add_pd(acc, v); }
};

// Kept weights: each tap's weights times the frames of the outputs' lanes, added to each channel's
// running sums. Lane o reads frame pick[o] + tap from x; the frames of a group lie within 8 x kSrc
// of x, read as kSrc vectors (lanes from 16 on picked from the third).
template <int kCh, int kSrc>
struct AddPicked {
  const double* x[kCh];
  __m512i pick;
  __mmask8 third;
  int tap;
  __m512d acc[kCh];
  QK_AVX512 QK_INLINE void operator()(__m512d w) {
    for (int c = 0; c < kCh; ++c) {
      const double* p = x[c] + tap;
      __m512d v;
      if constexpr (kSrc == 1)
        v = _mm512_permutexvar_pd(pick, _mm512_loadu_pd(p));
      else
        v = _mm512_permutex2var_pd(_mm512_loadu_pd(p), pick, _mm512_loadu_pd(p + 8));
      if constexpr (kSrc == 3) v = _mm512_mask_permutexvar_pd(v, third, pick, _mm512_loadu_pd(p + 16));
      acc[c] = _mm512_add_pd(acc[c], _mm512_mul_pd(w, v));
    }
    ++tap;
  }
};

// The weights of entry e, taps 0 .. 23 into w, tap 24 into *last.
QK_AVX512 QK_INLINE void WeightsAvx512(const SincOutputs& s, int e, const double (*table)[24], double* w,
                                       double* last) {
  const int q = s.row[e];
  if (q >= 0) {
    const double* a = table[q];
    const double* l = SincTap24(table) + q;
    *last = l[0] + (l[1] - l[0]) * s.f[e];
    const __m512d vf = _mm512_set1_pd(s.f[e]);
#pragma GCC unroll 3
    for (int i = 0; i < 24; i += 8) {
      const __m512d va = _mm512_load_pd(a + i);
      _mm512_store_pd(w + i, _mm512_add_pd(va, _mm512_mul_pd(_mm512_sub_pd(_mm512_load_pd(a + 24 + i), va), vf)));
    }
  } else {
    for (int i = 0; i < 24; i += 8) _mm512_store_pd(w + i, _mm512_loadu_pd(s.own + i));
    *last = s.own[kSincVecTaps - 1];
  }
}

// A group's outputs (lanes of sum0, and of sum1 for a second channel) to dst, interleaved.
QK_AVX512 inline void PutSums512(__m512d sum0, __m512d sum1, int m, int ch, float* dst) {
  const __m256 l = _mm512_cvtpd_ps(sum0);
  if (m == 8 && ch == 1) return _mm256_storeu_ps(dst, l);
  if (m == 8 && ch == 2) {
    const __m256 r = _mm512_cvtpd_ps(sum1);
    const __m256 lo = _mm256_unpacklo_ps(l, r), hi = _mm256_unpackhi_ps(l, r);
    _mm256_storeu_ps(dst, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    return;
  }
  alignas(64) double lane[2][8];
  _mm512_store_pd(lane[0], sum0);
  _mm512_store_pd(lane[1], sum1);
  PutSums(lane, m, ch, dst);
}
QK_AVX512 inline void PutSums512(__m512d sum0, __m512d sum1, int m, int ch, double* dst) {
  if (m == 8 && ch == 1) return _mm512_storeu_pd(dst, sum0);
  if (m == 8 && ch == 2) {
    const __m512i first = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
    const __m512i second = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
    _mm512_storeu_pd(dst, _mm512_permutex2var_pd(sum0, first, sum1));
    _mm512_storeu_pd(dst + 8, _mm512_permutex2var_pd(sum0, second, sum1));
    return;
  }
  alignas(64) double lane[2][8];
  _mm512_store_pd(lane[0], sum0);
  _mm512_store_pd(lane[1], sum1);
  PutSums(lane, m, ch, dst);
}

// The sums of a group whose frames lie within 8 x kSrc of the lowest slot: the weights (rows of w,
// tap 24 in last) turned once for all channels, each lane's frames picked from the window.
template <int kCh, int kSrc, class Steps>
QK_AVX512 QK_INLINE void SumPicked(const double (*w)[24], const double* last, const double* const* rows, int low,
                                __m512i pick, __m512d* sum, Steps& steps) {
  AddPicked<kCh, kSrc> add;
  for (int c = 0; c < kCh; ++c) {
    add.x[c] = rows[c] + low;
    add.acc[c] = _mm512_setzero_pd();
  }
  add.pick = pick;
  add.third = _mm512_cmpge_epi64_mask(pick, _mm512_set1_epi64(16));
  add.tap = 0;
  for (int t = 0; t < 24; t += 8) TurnEight(w, t, add, steps);
  add(_mm512_load_pd(last));
  for (int c = 0; c < kCh; ++c) sum[c] = add.acc[c];
}

// A run's outputs are formed in two passes: first every output's weights, then the sums group by
// group, so that the turns read weights stored well before (a wide read of bytes just stored waits
// on the store).
constexpr int kSincChunk = 64;
static_assert(kSincChunk == SincOutputs::kMost);
struct SincChunk {
  alignas(64) double w[kSincChunk][24];
  alignas(64) double last[kSincChunk];
  SincKept kept;
};

// Work done beside the sums before each group of eight outputs: none.
struct NoSteps {
  explicit NoSteps(SincFilterRun*) {}
  QK_INLINE void Written(int) {}
  QK_INLINE void Tick() {}
  QK_INLINE void Done() {}
};

// The filter's wavefront as SincFilterRun keeps it (its state copied in and out once a run, so that
// it stays in registers through the groups). Three steps between neighbouring sections: the
// hand-over from one section to the next (flush, three products and their sums, the move between
// lanes, the next section's adds) then has three steps' time and does not set the pace.
using SincPipe = qkiir::PipeAvx512Skew<1, 3>;
static_assert(sizeof(SincPipe) <= sizeof(SincFilterRun::pipe) && alignof(SincPipe) <= 64);
inline SincPipe* PipeOf(SincFilterRun* f) { return reinterpret_cast<SincPipe*>(f->pipe); }

// The steps in the sums go two at a time (StepTwo), from an even step past the lag on; the steps
// before (a call's first ones, where the sections start one after another) and one that brings t
// back to an even step after a refill's go one at a time, out of the sums' way.
inline bool InPairs(uint32_t t, uint32_t lag) { return t > lag && (t - lag) % 2 == 0; }

// Single steps from f->t up to end (not beyond), until the steps can go in pairs.
template <class T>
__attribute__((noinline)) QK_AVX512 void SincFilterSingles(SincFilterRun* f, uint32_t end) {
  SincPipe pipe = *PipeOf(f);
  const uint32_t lag = f->lag;
  uint32_t t = f->t;
  for (; t < end && !InPairs(t, lag); ++t) {
    if (f->source) {
      const __m128d y = pipe.StepValue(static_cast<const T*>(f->in), t, f->frames);
      if (t >= lag) _mm_store_pd(f->ring + 2 * ((t - lag) % kSincFilterRing), y);
    } else {
      pipe.Step(static_cast<T*>(f->out), static_cast<T*>(f->out), t, UINT32_MAX);
    }
  }
  *PipeOf(f) = pipe;
  f->t = t;
}

// Source side: the steps over the call's source, each frame into the ring, as far as it has room
// and no further than the call's last frame (the wavefront's last steps come at the end): up to
// quota pairs at each chance.
template <class T>
struct SourceSteps {
  SincPipe pipe;
  SincFilterRun* f;
  const T* in;
  double* ring;
  uint32_t t, stop, quota, lag;
  QK_AVX512 QK_INLINE explicit SourceSteps(SincFilterRun* run)
      : pipe(*PipeOf(run)), f(run), in(static_cast<const T*>(run->in)), ring(run->ring), t(run->t),
        stop(std::min(run->limit, run->frames)), quota(run->quota), lag(run->lag) {}
  QK_AVX512 QK_INLINE void Written(int) {}
  QK_AVX512 QK_INLINE void Tick() {
    for (uint32_t q = 0; q < quota && t + 2 <= stop; ++q) {
      if (__builtin_expect(!InPairs(t, lag), 0)) {
        *PipeOf(f) = pipe;
        f->t = t;
        SincFilterSingles<T>(f, stop);
        pipe = *PipeOf(f);
        t = f->t;
        continue;
      }
      pipe.StepTwo(ring + 2 * ((t - lag) % kSincFilterRing), in + 2 * size_t(t), in + 2 * size_t(t - lag));
      t += 2;
    }
  }
  QK_AVX512 QK_INLINE void Done() {
    *PipeOf(f) = pipe;
    f->t = t;
  }
};

// The same with the test for single steps made once a chance: after them t stays an even step
// past the lag, so the pairs go on without it (downsampling 5-8 % faster). For runs whose groups
// all read their frames from the window (spans below 24, see RunAvx512): the kept products' turn,
// which only wider spans take, stays in SourceSteps' copy of the run, where GCC's order for its
// additions' operands (which of two NaNs a sum keeps) is the one it always had.
template <class T>
struct SourceStepsNear : SourceSteps<T> {
  using Base = SourceSteps<T>;
  QK_AVX512 QK_INLINE explicit SourceStepsNear(SincFilterRun* run) : Base(run) {}
  QK_AVX512 QK_INLINE void Tick() {
    if (Base::t + 2 > Base::stop) return;
    uint32_t q = Base::quota;
    if (__builtin_expect(!InPairs(Base::t, Base::lag), 0)) {  // the singles take one of the pairs
      if (q == 0) return;
      *PipeOf(Base::f) = Base::pipe;
      Base::f->t = Base::t;
      SincFilterSingles<T>(Base::f, Base::stop);
      Base::pipe = *PipeOf(Base::f);
      Base::t = Base::f->t;
      --q;
    }
    for (; q > 0 && Base::t + 2 <= Base::stop; --q) {
      Base::pipe.StepTwo(Base::ring + 2 * ((Base::t - Base::lag) % kSincFilterRing), Base::in + 2 * size_t(Base::t),
                         Base::in + 2 * size_t(Base::t - Base::lag));
      Base::t += 2;
    }
  }
};

// Output side: the steps over the outputs written, in place, kSincFilterBehind behind the newest: a
// pair at each chance.
template <class T>
struct OutputSteps {
  SincPipe pipe;
  SincFilterRun* f;
  T* out;
  uint32_t t, written, upTo, lag;
  QK_AVX512 QK_INLINE explicit OutputSteps(SincFilterRun* run)
      : pipe(*PipeOf(run)), f(run), out(static_cast<T*>(run->out)), t(run->t), written(run->written),
        upTo(run->written), lag(run->lag) {}
  // Outputs 0 .. i - 1 of the run are written.
  QK_AVX512 QK_INLINE void Written(int i) { upTo = written + uint32_t(i); }
  QK_AVX512 QK_INLINE void Tick() {
    if (t + 2 + kSincFilterBehind > upTo) return;
    if (__builtin_expect(!InPairs(t, lag), 0)) {
      *PipeOf(f) = pipe;
      f->t = t;
      SincFilterSingles<T>(f, upTo - kSincFilterBehind);
      pipe = *PipeOf(f);
      t = f->t;
      return;
    }
    T* at = out + 2 * size_t(t - lag);
    pipe.StepTwo(at, out + 2 * size_t(t), at);
    t += 2;
  }
  QK_AVX512 QK_INLINE void Done() {
    *PipeOf(f) = pipe;
    f->t = t;
  }
};

template <int kCh, class Out, class Steps = NoSteps>
QK_AVX512 void RunAvx512(SincOutputs* s, int n, const double (*table)[24], const double* const* rows, Out* dst,
                         SincFilterRun* f = nullptr) {
  Steps steps(f);
  SincChunk k;
  steps.Written(0);
  for (int o = 0; o < n; ++o) WeightsAvx512(*s, o, table, k.w[o], &k.last[o]);
  // A short last group: its unused lanes read the last output's frames with weights 0.
  for (int o = n; o < ((n + 7) & ~7); ++o) {
    std::fill(k.w[o], k.w[o] + 24, 0.0);
    k.last[o] = 0;
    s->slot[o] = s->slot[n - 1];
  }
  for (int i = 0; i < n; i += 8) {
    const int m = std::min(8, n - i);
    steps.Written(i);
    __m512d sum[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
    // Slots fall from output to output: the group's frames lie from its last output's slot on.
    const int low = s->slot[i + m - 1], span = s->slot[i] - low;
    const __m256i slots = _mm256_load_si256(reinterpret_cast<const __m256i*>(s->slot + i));
    const __m512i pick = _mm512_sub_epi64(_mm512_cvtepi32_epi64(slots), _mm512_set1_epi64(low));
    if (span < 8) {
      SumPicked<kCh, 1>(k.w + i, k.last + i, rows, low, pick, sum, steps);
    } else if (span < 16) {
      SumPicked<kCh, 2>(k.w + i, k.last + i, rows, low, pick, sum, steps);
    } else if (span < 24) {
      SumPicked<kCh, 3>(k.w + i, k.last + i, rows, low, pick, sum, steps);
    } else {
      // Frames far apart: each output's products kept and turned per channel.
      for (int o = 0; o < m; ++o) KeepAvx512(k.w[i + o], k.last[i + o], s->slot[i + o], rows, kCh, o, &k.kept);
      if (m < 8) ClearUnused(&k.kept, m, kCh);
      AddProducts a[kCh];
      for (int c = 0; c < kCh; ++c) a[c].acc = _mm512_setzero_pd();
      for (int t = 0; t < 24; t += 8) {
        TurnEight(k.kept.products[0], t, a[0], steps);
        if (kCh == 2) TurnEight(k.kept.products[1], t, a[1]);
      }
      for (int c = 0; c < kCh; ++c) sum[c] = _mm512_add_pd(a[c].acc, _mm512_load_pd(k.kept.last[c]));
    }
    PutSums512(sum[0], sum[1], m, kCh, dst + static_cast<size_t>(i) * kCh);
  }
  steps.Done();
}

}  // namespace

// Eight outputs a step: their positions, the frames each takes counted from the stretch's start
// (the positions rise, so that an output takes what the ones before it took and more), checked
// against the plain loop's test on both sides of the count.
QK_AVX512 int SincPlanAvx512(const SincStretch& s, SincOutputs* o, int first, int max, int* taken) {
  const __m512d base = _mm512_set1_pd(s.base), step = _mm512_set1_pd(s.step), origin = _mm512_set1_pd(s.origin);
  const __m512d one = _mm512_set1_pd(1.0), zero = _mm512_setzero_pd();
  const __m512d room = _mm512_set1_pd(s.room), lowest = _mm512_set1_pd(11.0), twelve = _mm512_set1_pd(12.0);
  const __m512d phases = _mm512_set1_pd(1000.0), top = _mm512_set1_pd(2000.0);
  const __m512i none = _mm512_setzero_si512();
  // Lane 0 from the previous step's lane 7, the others from their left neighbours.
  const __m512i before = _mm512_set_epi64(6, 5, 4, 3, 2, 1, 0, 15);
  const __m256i pos = _mm256_set1_epi32(s.pos);
  // Whether the plain loop takes a frame at position at once i frames are taken.
  auto wants = [&](__m512d at, __m512d i) QK_AVX512 {
    const __m512d x = _mm512_sub_pd(_mm512_sub_pd(at, _mm512_add_pd(origin, i)), one);
    return static_cast<__mmask8>(~_mm512_cmplt_epi64_mask(_mm512_castpd_si512(x), none));
  };
  max = std::min(max, SincOutputs::kMost);
  int done = 0, took = 0;
  __m512d prev = zero;  // the frames taken before the step's outputs, in lane 7
  while (done < max) {
    const int lanes = std::min(8, max - done);
    const __m256i n = _mm256_add_epi32(_mm256_set1_epi32(s.n + done), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m512d at = _mm512_add_pd(base, _mm512_mul_pd(_mm512_cvtepi32_pd(n), step));
    const __m512d whole = _mm512_roundscale_pd(_mm512_sub_pd(at, origin), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    // One fewer where a phase of exactly 1 stays (rounding down), none below 0.
    __m512d t = _mm512_mask_sub_pd(whole, static_cast<__mmask8>(~wants(at, _mm512_sub_pd(whole, one))), whole, one);
    t = _mm512_max_pd(t, zero);
    __mmask8 ok = static_cast<__mmask8>(~wants(at, t));
    ok &= wants(at, _mm512_sub_pd(t, one)) | _mm512_cmp_pd_mask(t, zero, _CMP_EQ_OQ);
    ok &= _mm512_cmp_pd_mask(t, room, _CMP_LE_OQ);
    // Positions that do not rise end the stretch.
    ok &= _mm512_cmp_pd_mask(t, _mm512_permutex2var_pd(t, before, prev), _CMP_GE_OQ);
    // The phase in the rows, as the plain loop finds it.
    const __m512d v = _mm512_sub_pd(twelve, _mm512_sub_pd(at, _mm512_add_pd(origin, t)));
    const __m512d p = _mm512_mul_pd(_mm512_sub_pd(v, lowest), phases);
    ok &= _mm512_cmp_pd_mask(p, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(p, top, _CMP_LT_OQ);
    const __m256i k = _mm512_cvttpd_epi32(p);
    const __m512d f = _mm512_sub_pd(p, _mm512_cvtepi32_pd(k));
    const __m256i frames = _mm512_cvttpd_epi32(t);
    _mm512_storeu_pd(o->f + first + done, f);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o->row + first + done), k);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o->slot + first + done), _mm256_sub_epi32(pos, frames));
    const int valid = std::min(lanes, static_cast<int>(__builtin_ctz(~static_cast<unsigned>(ok))));
    if (valid > 0)
      took = static_cast<int>(_mm512_cvtsd_f64(_mm512_permutexvar_pd(_mm512_set1_epi64(valid - 1), t)));
    done += valid;
    if (valid < lanes) break;
    prev = t;
  }
  *taken = took;
  return done;
}

// The same four outputs a step.
QK_AVX2 int SincPlanAvx2(const SincStretch& s, SincOutputs* o, int first, int max, int* taken) {
  const __m256d base = _mm256_set1_pd(s.base), step = _mm256_set1_pd(s.step), origin = _mm256_set1_pd(s.origin);
  const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
  const __m256d room = _mm256_set1_pd(s.room), lowest = _mm256_set1_pd(11.0), twelve = _mm256_set1_pd(12.0);
  const __m256d phases = _mm256_set1_pd(1000.0), top = _mm256_set1_pd(2000.0);
  const __m128i pos = _mm_set1_epi32(s.pos);
  // The plain loop's test at position at once i frames are taken: a sign bit where it takes none.
  auto stays = [&](__m256d at, __m256d i) QK_AVX2 { return _mm256_sub_pd(_mm256_sub_pd(at, _mm256_add_pd(origin, i)), one); };
  auto bits = [](__m256d m) QK_AVX2 { return static_cast<unsigned>(_mm256_movemask_pd(m)); };
  max = std::min(max, SincOutputs::kMost);
  int done = 0, took = 0;
  __m256d prev = zero;  // the frames taken before the step's outputs, in lane 3
  while (done < max) {
    const int lanes = std::min(4, max - done);
    const __m128i n = _mm_add_epi32(_mm_set1_epi32(s.n + done), _mm_setr_epi32(0, 1, 2, 3));
    const __m256d at = _mm256_add_pd(base, _mm256_mul_pd(_mm256_cvtepi32_pd(n), step));
    const __m256d whole = _mm256_round_pd(_mm256_sub_pd(at, origin), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    // One fewer where a phase of exactly 1 stays (rounding down), none below 0.
    __m256d t = _mm256_blendv_pd(whole, _mm256_sub_pd(whole, one), stays(at, _mm256_sub_pd(whole, one)));
    t = _mm256_max_pd(t, zero);
    unsigned ok = bits(stays(at, t));
    ok &= ~bits(stays(at, _mm256_sub_pd(t, one))) | bits(_mm256_cmp_pd(t, zero, _CMP_EQ_OQ));
    ok &= bits(_mm256_cmp_pd(t, room, _CMP_LE_OQ));
    // Positions that do not rise end the stretch.
    const __m256d before = _mm256_blend_pd(_mm256_permute4x64_pd(t, 0x90), _mm256_permute4x64_pd(prev, 0xFF), 1);
    ok &= bits(_mm256_cmp_pd(t, before, _CMP_GE_OQ));
    // The phase in the rows, as the plain loop finds it.
    const __m256d v = _mm256_sub_pd(twelve, _mm256_sub_pd(at, _mm256_add_pd(origin, t)));
    const __m256d p = _mm256_mul_pd(_mm256_sub_pd(v, lowest), phases);
    ok &= bits(_mm256_cmp_pd(p, zero, _CMP_GE_OQ)) & bits(_mm256_cmp_pd(p, top, _CMP_LT_OQ));
    const __m128i k = _mm256_cvttpd_epi32(p);
    alignas(16) int32_t frames[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(frames), _mm256_cvttpd_epi32(t));
    _mm256_storeu_pd(o->f + first + done, _mm256_sub_pd(p, _mm256_cvtepi32_pd(k)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o->row + first + done), k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o->slot + first + done),
                     _mm_sub_epi32(pos, _mm_load_si128(reinterpret_cast<const __m128i*>(frames))));
    const int valid = std::min(lanes, static_cast<int>(__builtin_ctz(~ok)));
    if (valid > 0) took = frames[valid - 1];
    done += valid;
    if (valid < lanes) break;
    prev = t;
  }
  *taken = took;
  return done;
}

// The frames after the last whole step of a fill, one sample at a time.
inline void FillRest(const uint8_t* src, int i, int n, int ch, int bytes, double* const* last) {
  for (; i < n; ++i)
    for (int c = 0; c < ch; ++c) {
      const uint8_t* p = src + (static_cast<size_t>(i) * ch + c) * bytes;
      if (bytes == 4) {
        float v;
        std::memcpy(&v, p, 4);
        last[c][-i] = v;
      } else {
        std::memcpy(last[c] - i, p, 8);
      }
    }
}

QK_AVX2 void SincFillAvx2(const uint8_t* src, int n, int ch, int bytes, double* const* last) {
  // Four frames a step, each channel's reversed: frame i + 3 lowest.
  const __m256i pairs = _mm256_setr_epi32(6, 4, 2, 0, 7, 5, 3, 1);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint8_t* p = src + static_cast<size_t>(i) * ch * bytes;
    double* l = last[0] - i - 3;
    if (bytes == 4 && ch == 2) {
      const __m256 v = _mm256_permutevar8x32_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(p)), pairs);
      _mm256_storeu_pd(l, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
      _mm256_storeu_pd(last[1] - i - 3, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    } else if (bytes == 4) {
      _mm256_storeu_pd(l, _mm256_permute4x64_pd(_mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(p))), 0x1B));
    } else if (ch == 2) {
      const __m256d a = _mm256_loadu_pd(reinterpret_cast<const double*>(p));
      const __m256d b = _mm256_loadu_pd(reinterpret_cast<const double*>(p) + 4);
      _mm256_storeu_pd(l, _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0x27));
      _mm256_storeu_pd(last[1] - i - 3, _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0x27));
    } else {
      _mm256_storeu_pd(l, _mm256_permute4x64_pd(_mm256_loadu_pd(reinterpret_cast<const double*>(p)), 0x1B));
    }
  }
  FillRest(src, i, n, ch, bytes, last);
}

QK_AVX512 void SincFillAvx512(const uint8_t* src, int n, int ch, int bytes, double* const* last) {
  // Eight frames a step, each channel's reversed: frame i + 7 lowest.
  const __m512i down = _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  const __m512i left = _mm512_set_epi64(0, 2, 4, 6, 8, 10, 12, 14), right = _mm512_set_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  const __m512i pairs = _mm512_set_epi32(1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 14);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint8_t* p = src + static_cast<size_t>(i) * ch * bytes;
    double* l = last[0] - i - 7;
    if (bytes == 4 && ch == 2) {
      const __m512 v = _mm512_permutexvar_ps(pairs, _mm512_loadu_ps(p));
      _mm512_storeu_pd(l, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
      _mm512_storeu_pd(last[1] - i - 7, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
    } else if (bytes == 4) {
      _mm512_storeu_pd(l, _mm512_permutexvar_pd(down, _mm512_cvtps_pd(_mm256_loadu_ps(reinterpret_cast<const float*>(p)))));
    } else if (ch == 2) {
      const __m512d a = _mm512_loadu_pd(p), b = _mm512_loadu_pd(p + 64);
      _mm512_storeu_pd(l, _mm512_permutex2var_pd(a, left, b));
      _mm512_storeu_pd(last[1] - i - 7, _mm512_permutex2var_pd(a, right, b));
    } else {
      _mm512_storeu_pd(l, _mm512_permutexvar_pd(down, _mm512_loadu_pd(p)));
    }
  }
  FillRest(src, i, n, ch, bytes, last);
}

QK_AVX512 bool SincFilterStartAvx512(SincFilterRun* f, CQkIIR* filter) {
  if (!filter || filter->PipeLevel() < 2 || filter->getNumBiquads() > 4) return false;
  tQKIIR_BIQUAD* sec = nullptr;
  uint32_t count = 0;
  double gain = 0, dry = 0;
  filter->StartPipe(&sec, &count, &gain, &dry);
  SincPipe pipe;
  pipe.Start(sec, count, gain, dry);
  *PipeOf(f) = pipe;
  f->t = 0;
  f->lag = pipe.Lag();
  return true;
}

template <class T>
QK_AVX512 void FilterSteps(SincFilterRun* f, uint32_t step, uint32_t frames) {
  SincPipe pipe = *PipeOf(f);
  const uint32_t lag = f->lag;
  uint32_t t = f->t;
  const T* in = static_cast<const T*>(f->source ? f->in : f->out);
  T* out = static_cast<T*>(f->out);
  while (t < step) {
    if (InPairs(t, lag) && t + 2 <= step && t + 2 <= frames) {
      if (f->source)
        pipe.StepTwo(f->ring + 2 * ((t - lag) % kSincFilterRing), in + 2 * size_t(t), in + 2 * size_t(t - lag));
      else
        pipe.StepTwo(out + 2 * size_t(t - lag), in + 2 * size_t(t), in + 2 * size_t(t - lag));
      t += 2;
    } else if (f->source) {
      const __m128d y = pipe.StepValue(in, t, frames);
      if (t >= lag) _mm_store_pd(f->ring + 2 * ((t - lag) % kSincFilterRing), y);
      ++t;
    } else {
      pipe.Step(out, out, t, frames);
      ++t;
    }
  }
  *PipeOf(f) = pipe;
  f->t = t;
}

QK_AVX512 void SincFilterStepAvx512(SincFilterRun* f, uint32_t step) {
  f->f64 ? FilterSteps<double>(f, step, f->frames) : FilterSteps<float>(f, step, f->frames);
}

QK_AVX512 void SincFilterFinishAvx512(SincFilterRun* f, uint32_t frames) {
  f->frames = frames;
  f->f64 ? FilterSteps<double>(f, frames + f->lag, frames) : FilterSteps<float>(f, frames + f->lag, frames);
  PipeOf(f)->Finish();
}

template <class Out>
QK_AVX512 void RunFiltered(SincOutputs* o, int n, const double (*table)[24], const double* const* rows, Out* dst,
                           SincFilterRun* f) {
  if (f->source) {
    bool near = true;  // every group's frames within 24 of its last output's slot
    for (int i = 0; i < n && near; i += 8) near = o->slot[i] - o->slot[std::min(i + 8, n) - 1] < 24;
    if (near)
      RunAvx512<2, Out, SourceStepsNear<Out>>(o, n, table, rows, dst, f);
    else
      RunAvx512<2, Out, SourceSteps<Out>>(o, n, table, rows, dst, f);
  } else
    RunAvx512<2, Out, OutputSteps<Out>>(o, n, table, rows, dst, f);
}

QK_AVX512 void SincRunFilteredAvx512(SincOutputs* o, int n, const double (*table)[24], const double* const* rows,
                                     float* dst, SincFilterRun* f) {
  RunFiltered(o, n, table, rows, dst, f);
}
QK_AVX512 void SincRunFilteredAvx512(SincOutputs* o, int n, const double (*table)[24], const double* const* rows,
                                     double* dst, SincFilterRun* f) {
  RunFiltered(o, n, table, rows, dst, f);
}

QK_AVX2 void SincRunAvx2(SincOutputs* o, int n, const double (*table)[24], const double* const* rows, int ch,
                         float* dst) {
  ch == 1 ? RunAvx2<1>(o, n, table, rows, dst) : RunAvx2<2>(o, n, table, rows, dst);
}
QK_AVX2 void SincRunAvx2(SincOutputs* o, int n, const double (*table)[24], const double* const* rows, int ch,
                         double* dst) {
  ch == 1 ? RunAvx2<1>(o, n, table, rows, dst) : RunAvx2<2>(o, n, table, rows, dst);
}
QK_AVX512 void SincRunAvx512(SincOutputs* o, int n, const double (*table)[24], const double* const* rows, int ch,
                             float* dst) {
  ch == 1 ? RunAvx512<1>(o, n, table, rows, dst) : RunAvx512<2>(o, n, table, rows, dst);
}
QK_AVX512 void SincRunAvx512(SincOutputs* o, int n, const double (*table)[24], const double* const* rows, int ch,
                             double* dst) {
  ch == 1 ? RunAvx512<1>(o, n, table, rows, dst) : RunAvx512<2>(o, n, table, rows, dst);
}

#undef QK_AVX2
#undef QK_AVX512
#undef QK_INLINE

}  // namespace qkresample
