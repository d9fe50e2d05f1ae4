// AVX2 and AVX-512 forms of the first-generation windowed sinc (see SincEntry): each output's
// products formed along the taps and kept, then a group's sums formed with the outputs side by
// side, a turn of the kept products giving each lane its output's products in tap order.
#include <algorithm>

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

// The 25th product alone, in scalar arithmetic.
inline double LastProduct(const SincEntry& e, const double* x) {
  constexpr int k = kSincVecTaps - 1;
  const double w = e.b ? e.a[k] + (e.b[k] - e.a[k]) * e.f : e.a[k];
  return w * x[k];
}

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

QK_AVX2 inline void KeepAvx2(const SincEntry& e, const double* const* rows, int ch, int o, SincKept* k) {
  __m256d w[6];
  if (e.b) {
    const __m256d vf = _mm256_set1_pd(e.f);
#pragma GCC unroll 6
    for (int i = 0; i < 6; ++i) {
      const __m256d va = _mm256_loadu_pd(e.a + 4 * i);
      w[i] = _mm256_add_pd(va, _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(e.b + 4 * i), va), vf));
    }
  } else {
#pragma GCC unroll 6
    for (int i = 0; i < 6; ++i) w[i] = _mm256_loadu_pd(e.a + 4 * i);
  }
  for (int c = 0; c < ch; ++c) {
    const double* x = rows[c] + e.slot;
    double* p = k->products[c][o];
#pragma GCC unroll 6
    for (int i = 0; i < 6; ++i) _mm256_store_pd(p + 4 * i, _mm256_mul_pd(w[i], _mm256_loadu_pd(x + 4 * i)));
    k->last[c][o] = LastProduct(e, x);
  }
}

// Adds taps t .. t + 3 of outputs 0 .. 3 to acc: a 4 x 4 turn.
QK_AVX2 inline __m256d SumFourTaps(const double (*p)[24], int t, __m256d acc) {
  const __m256d r0 = _mm256_load_pd(p[0] + t), r1 = _mm256_load_pd(p[1] + t);
  const __m256d r2 = _mm256_load_pd(p[2] + t), r3 = _mm256_load_pd(p[3] + t);
  const __m256d a0 = _mm256_unpacklo_pd(r0, r1), a1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d a2 = _mm256_unpacklo_pd(r2, r3), a3 = _mm256_unpackhi_pd(r2, r3);
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(a0, a2, 0x20));
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(a1, a3, 0x20));
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(a0, a2, 0x31));
  return _mm256_add_pd(acc, _mm256_permute2f128_pd(a1, a3, 0x31));
}

template <class Out>
QK_AVX2 void RunAvx2(const SincEntry* e, int n, const double* const* rows, int ch, Out* dst) {
  SincKept k;
  for (int i = 0; i < n; i += 4) {
    const int m = std::min(4, n - i);
    for (int o = 0; o < m; ++o) KeepAvx2(e[i + o], rows, ch, o, &k);
    if (m < 4) ClearUnused(&k, m, ch);
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
    for (int t = 0; t < 24; t += 4) {
      a0 = SumFourTaps(k.products[0], t, a0);
      if (ch == 2) a1 = SumFourTaps(k.products[1], t, a1);
    }
    alignas(64) double lane[2][8];
    _mm256_store_pd(lane[0], _mm256_add_pd(a0, _mm256_load_pd(k.last[0])));
    _mm256_store_pd(lane[1], _mm256_add_pd(a1, _mm256_load_pd(k.last[1])));
    PutSums(lane, m, ch, dst + static_cast<size_t>(i) * ch);
  }
}

QK_AVX512 inline void KeepAvx512(const SincEntry& e, const double* const* rows, int ch, int o, SincKept* k) {
  __m512d w0, w1, w2;
  if (e.b) {
    const __m512d vf = _mm512_set1_pd(e.f);
    const __m512d a0 = _mm512_loadu_pd(e.a), a1 = _mm512_loadu_pd(e.a + 8), a2 = _mm512_loadu_pd(e.a + 16);
    w0 = _mm512_add_pd(a0, _mm512_mul_pd(_mm512_sub_pd(_mm512_loadu_pd(e.b), a0), vf));
    w1 = _mm512_add_pd(a1, _mm512_mul_pd(_mm512_sub_pd(_mm512_loadu_pd(e.b + 8), a1), vf));
    w2 = _mm512_add_pd(a2, _mm512_mul_pd(_mm512_sub_pd(_mm512_loadu_pd(e.b + 16), a2), vf));
  } else {
    w0 = _mm512_loadu_pd(e.a);
    w1 = _mm512_loadu_pd(e.a + 8);
    w2 = _mm512_loadu_pd(e.a + 16);
  }
  for (int c = 0; c < ch; ++c) {
    const double* x = rows[c] + e.slot;
    double* p = k->products[c][o];
    _mm512_store_pd(p, _mm512_mul_pd(w0, _mm512_loadu_pd(x)));
    _mm512_store_pd(p + 8, _mm512_mul_pd(w1, _mm512_loadu_pd(x + 8)));
    _mm512_store_pd(p + 16, _mm512_mul_pd(w2, _mm512_loadu_pd(x + 16)));
    k->last[c][o] = LastProduct(e, x);
  }
}

// Hands use the vectors of taps t .. t + 3 of outputs 0 .. 7 in tap order, from v[o] = taps
// t .. t + 3 of output o and of output o + 4 (o = 0 .. 3): a 4 x 4 turn in each half.
template <class Use>
QK_AVX512 inline void TurnFour(const __m512d* v, Use& use) {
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
// the two halves of one vector (the high half by a masked load), then turned four taps at a time.
template <class Use>
QK_AVX512 inline void TurnEight(const double (*p)[24], int t, Use& use) {
  __m512d lo[4], hi[4];
  for (int o = 0; o < 4; ++o) {
    lo[o] = _mm512_mask_loadu_pd(_mm512_castpd256_pd512(_mm256_load_pd(p[o] + t)), 0xF0, p[o + 4] + t - 4);
    hi[o] = _mm512_mask_loadu_pd(_mm512_castpd256_pd512(_mm256_load_pd(p[o] + t + 4)), 0xF0, p[o + 4] + t);
  }
  TurnFour(lo, use);
  TurnFour(hi, use);
}

// Kept products: each tap's vector added to the running sums.
struct AddProducts {
  __m512d acc;
  QK_AVX512 void operator()(__m512d v) { acc = _mm512_add_pd(acc, v); }
};

// Kept weights: each tap's weights times the frames of the outputs' lanes (frame slot + lane[o] +
// tap of each row, all within 8 frames from slot), added to each channel's running sums.
struct AddWeighted {
  const double* const* rows;
  int ch, slot, tap;
  __m512i lane;
  __m512d acc[2];
  QK_AVX512 void operator()(__m512d w) {
    for (int c = 0; c < ch; ++c) {
      const __m512d x = _mm512_permutexvar_pd(lane, _mm512_loadu_pd(rows[c] + slot + tap));
      acc[c] = _mm512_add_pd(acc[c], _mm512_mul_pd(w, x));
    }
    ++tap;
  }
};

// The weights of an output, taps 0 .. 23 into w, tap 24 into *last.
QK_AVX512 inline void WeightsAvx512(const SincEntry& e, double* w, double* last) {
  constexpr int k = kSincVecTaps - 1;
  if (e.b) {
    const __m512d vf = _mm512_set1_pd(e.f);
    for (int i = 0; i < 24; i += 8) {
      const __m512d a = _mm512_loadu_pd(e.a + i);
      _mm512_store_pd(w + i, _mm512_add_pd(a, _mm512_mul_pd(_mm512_sub_pd(_mm512_loadu_pd(e.b + i), a), vf)));
    }
    *last = e.a[k] + (e.b[k] - e.a[k]) * e.f;
  } else {
    for (int i = 0; i < 24; i += 8) _mm512_store_pd(w + i, _mm512_loadu_pd(e.a + i));
    *last = e.a[k];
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

template <class Out>
QK_AVX512 void RunAvx512(const SincEntry* e, int n, const double* const* rows, int ch, Out* dst) {
  SincKept k;
  for (int i = 0; i < n; i += 8) {
    const int m = std::min(8, n - i);
    __m512d sum0, sum1;
    // Slots fall from output to output; when the group's frames lie within 8 of each other (a rise
    // in rate) its weights are turned once for both channels and the frames picked per lane.
    const int low = e[i + m - 1].slot;
    if (e[i].slot - low < 8) {
      alignas(64) int64_t pick[8] = {};
      for (int o = 0; o < m; ++o) {
        WeightsAvx512(e[i + o], k.products[0][o], &k.last[0][o]);
        pick[o] = e[i + o].slot - low;
      }
      if (m < 8) ClearUnused(&k, m, 1);
      AddWeighted add{rows, ch, low, 0, _mm512_load_si512(pick), {_mm512_setzero_pd(), _mm512_setzero_pd()}};
      for (int t = 0; t < 24; t += 8) TurnEight(k.products[0], t, add);
      add(_mm512_load_pd(k.last[0]));
      sum0 = add.acc[0];
      sum1 = add.acc[1];
    } else {
      for (int o = 0; o < m; ++o) KeepAvx512(e[i + o], rows, ch, o, &k);
      if (m < 8) ClearUnused(&k, m, ch);
      // The channels' sums side by side: two chains of additions in flight.
      AddProducts a0{_mm512_setzero_pd()}, a1{_mm512_setzero_pd()};
      for (int t = 0; t < 24; t += 8) {
        TurnEight(k.products[0], t, a0);
        if (ch == 2) TurnEight(k.products[1], t, a1);
      }
      sum0 = _mm512_add_pd(a0.acc, _mm512_load_pd(k.last[0]));
      sum1 = _mm512_add_pd(a1.acc, _mm512_load_pd(k.last[1]));
    }
    PutSums512(sum0, sum1, m, ch, dst + static_cast<size_t>(i) * ch);
  }
}

}  // namespace

QK_AVX2 void SincRunAvx2(const SincEntry* e, int n, const double* const* rows, int ch, float* dst) {
  RunAvx2(e, n, rows, ch, dst);
}
QK_AVX2 void SincRunAvx2(const SincEntry* e, int n, const double* const* rows, int ch, double* dst) {
  RunAvx2(e, n, rows, ch, dst);
}
QK_AVX512 void SincRunAvx512(const SincEntry* e, int n, const double* const* rows, int ch, float* dst) {
  RunAvx512(e, n, rows, ch, dst);
}
QK_AVX512 void SincRunAvx512(const SincEntry* e, int n, const double* const* rows, int ch, double* dst) {
  RunAvx512(e, n, rows, ch, dst);
}

#undef QK_AVX2
#undef QK_AVX512

}  // namespace qkresample
