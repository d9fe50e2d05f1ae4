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

// Adds taps t .. t + 3 of outputs 0 .. 7 to acc, from v[o] = taps t .. t + 3 of output o and of
// output o + 4 (o = 0 .. 3): a 4 x 4 turn in each half.
QK_AVX512 inline __m512d SumFourTapPairs(const __m512d* v, __m512d acc) {
  const __m512i even = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i odd = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  const __m512d a0 = _mm512_unpacklo_pd(v[0], v[1]), a1 = _mm512_unpackhi_pd(v[0], v[1]);
  const __m512d a2 = _mm512_unpacklo_pd(v[2], v[3]), a3 = _mm512_unpackhi_pd(v[2], v[3]);
  acc = _mm512_add_pd(acc, _mm512_permutex2var_pd(a0, even, a2));
  acc = _mm512_add_pd(acc, _mm512_permutex2var_pd(a1, even, a3));
  acc = _mm512_add_pd(acc, _mm512_permutex2var_pd(a0, odd, a2));
  return _mm512_add_pd(acc, _mm512_permutex2var_pd(a1, odd, a3));
}

// Adds taps t .. t + 7 of outputs 0 .. 7 to acc: outputs o and o + 4 loaded into the two halves
// of one vector (the high half by a masked load), then turned four taps at a time.
QK_AVX512 inline __m512d SumEightTaps(const double (*p)[24], int t, __m512d acc) {
  __m512d lo[4], hi[4];
  for (int o = 0; o < 4; ++o) {
    lo[o] = _mm512_mask_loadu_pd(_mm512_castpd256_pd512(_mm256_load_pd(p[o] + t)), 0xF0, p[o + 4] + t - 4);
    hi[o] = _mm512_mask_loadu_pd(_mm512_castpd256_pd512(_mm256_load_pd(p[o] + t + 4)), 0xF0, p[o + 4] + t);
  }
  return SumFourTapPairs(hi, SumFourTapPairs(lo, acc));
}

template <class Out>
QK_AVX512 void RunAvx512(const SincEntry* e, int n, const double* const* rows, int ch, Out* dst) {
  SincKept k;
  for (int i = 0; i < n; i += 8) {
    const int m = std::min(8, n - i);
    for (int o = 0; o < m; ++o) KeepAvx512(e[i + o], rows, ch, o, &k);
    if (m < 8) ClearUnused(&k, m, ch);
    // The channels' sums side by side: two chains of additions in flight.
    __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd();
    for (int t = 0; t < 24; t += 8) {
      a0 = SumEightTaps(k.products[0], t, a0);
      if (ch == 2) a1 = SumEightTaps(k.products[1], t, a1);
    }
    alignas(64) double lane[2][8];
    _mm512_store_pd(lane[0], _mm512_add_pd(a0, _mm512_load_pd(k.last[0])));
    _mm512_store_pd(lane[1], _mm512_add_pd(a1, _mm512_load_pd(k.last[1])));
    PutSums(lane, m, ch, dst + static_cast<size_t>(i) * ch);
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
