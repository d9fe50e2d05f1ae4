// The AVX2 forms of the FFT stages and the real transform's split steps: four complex floats or
// two complex doubles per vector, any alignment. Stages whose inner run s holds whole vectors go
// along q with each twiddle broadcast; the first stage (s = 1) goes along p and transposes its
// four results into place; what fits neither goes to the plain form. Each element sees the plain
// form's operations in its order (no fused multiply-add), so the results are the same bits.
#include <cstdint>

#include "audio/dsp/qkfft_kernel.h"
#include "audio/formats/qkimmintrin.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace qkfft {

namespace {

struct F32 {
  using T = float;
  using V = __m256;
  static constexpr size_t kLanes = 4;  // complex terms per vector
  static V Load(const T* p) { return _mm256_loadu_ps(p); }
  static void Store(T* p, V v) { _mm256_storeu_ps(p, v); }
  static V Add(V a, V b) { return _mm256_add_ps(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V AddSub(V a, V b) { return _mm256_addsub_ps(a, b); }
  static V Swap(V a) { return _mm256_permute_ps(a, 0xB1); }
  static V NegIm(V a) { return _mm256_xor_ps(a, _mm256_castsi256_ps(_mm256_set1_epi64x(int64_t(0x8000000000000000ull)))); }
  static V NegRe(V a) { return _mm256_xor_ps(a, _mm256_castsi256_ps(_mm256_set1_epi64x(0x80000000ll))); }
  static V Splat(T v) { return _mm256_set1_ps(v); }
  static V LanesRe(const T* w) { return _mm256_moveldup_ps(Load(w)); }
  static V LanesIm(const T* w) { return _mm256_movehdup_ps(Load(w)); }
  // Four vectors of results k = 0..3 for terms l = 0..3 into the order (l, k).
  static void Transpose(V& y0, V& y1, V& y2, V& y3) {
    const __m256d a = _mm256_castps_pd(y0), b = _mm256_castps_pd(y1), c = _mm256_castps_pd(y2), d = _mm256_castps_pd(y3);
    const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
    const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
    y0 = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20));
    y1 = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20));
    y2 = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31));
    y3 = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31));
  }
};

struct F64 {
  using T = double;
  using V = __m256d;
  static constexpr size_t kLanes = 2;
  static V Load(const T* p) { return _mm256_loadu_pd(p); }
  static void Store(T* p, V v) { _mm256_storeu_pd(p, v); }
  static V Add(V a, V b) { return _mm256_add_pd(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V Mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V AddSub(V a, V b) { return _mm256_addsub_pd(a, b); }
  static V Swap(V a) { return _mm256_permute_pd(a, 0x5); }
  static V NegIm(V a) { return _mm256_xor_pd(a, _mm256_setr_pd(0.0, -0.0, 0.0, -0.0)); }
  static V NegRe(V a) { return _mm256_xor_pd(a, _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0)); }
  static V Splat(T v) { return _mm256_set1_pd(v); }
  static V LanesRe(const T* w) { return _mm256_movedup_pd(Load(w)); }
  static V LanesIm(const T* w) { return _mm256_permute_pd(Load(w), 0xF); }
  static V Reverse(V a) { return _mm256_permute2f128_pd(a, a, 0x01); }
  static void Transpose(V& y0, V& y1, V& y2, V& y3) {
    const V a = _mm256_permute2f128_pd(y0, y1, 0x20), b = _mm256_permute2f128_pd(y2, y3, 0x20);
    const V c = _mm256_permute2f128_pd(y0, y1, 0x31), d = _mm256_permute2f128_pd(y2, y3, 0x31);
    y0 = a, y1 = b, y2 = c, y3 = d;
  }
};

// t * w, w given as its real and imaginary parts in every pair: (tr wr - ti wi, ti wr + tr wi).
template <typename K>
inline typename K::V CMul(typename K::V t, typename K::V wr, typename K::V wi) {
  return K::AddSub(K::Mul(t, wr), K::Mul(K::Swap(t), wi));
}

// The butterfly of four vectors of terms: y0 and the three terms before their twiddles.
template <typename K>
inline void Butterfly(typename K::V a, typename K::V b, typename K::V c, typename K::V d, bool inverse,
                      typename K::V& y0, typename K::V& t1, typename K::V& t2, typename K::V& t3) {
  const auto apc = K::Add(a, c), amc = K::Sub(a, c), bpd = K::Add(b, d), bmd = K::Sub(b, d);
  const auto r = inverse ? K::NegRe(K::Swap(bmd)) : K::NegIm(K::Swap(bmd));
  y0 = K::Add(apc, bpd);
  t1 = K::Add(amc, r);
  t2 = K::Sub(apc, bpd);
  t3 = K::Sub(amc, r);
}

template <typename K>
void Stage4(const typename K::T* x, typename K::T* y, size_t m, size_t s, const typename K::T* w, bool inverse) {
  using V = typename K::V;
  constexpr size_t L = K::kLanes;
  if (s >= L) {  // along q; s is a power of two
    for (size_t p = 0; p < m; ++p) {
      const bool turn = m > 1;
      V w1r{}, w1i{}, w2r{}, w2i{}, w3r{}, w3i{};
      if (turn) {
        w1r = K::Splat(w[2 * p]), w1i = K::Splat(w[2 * p + 1]);
        w2r = K::Splat(w[2 * (m + p)]), w2i = K::Splat(w[2 * (m + p) + 1]);
        w3r = K::Splat(w[2 * (2 * m + p)]), w3i = K::Splat(w[2 * (2 * m + p) + 1]);
      }
      const auto* a = x + 2 * s * p;
      auto* o = y + 2 * s * 4 * p;
      const size_t step = 2 * s * m;
      for (size_t q = 0; q < 2 * s; q += 2 * L) {
        V y0, t1, t2, t3;
        Butterfly<K>(K::Load(a + q), K::Load(a + step + q), K::Load(a + 2 * step + q), K::Load(a + 3 * step + q), inverse, y0, t1,
                     t2, t3);
        if (turn) {
          t1 = CMul<K>(t1, w1r, w1i);
          t2 = CMul<K>(t2, w2r, w2i);
          t3 = CMul<K>(t3, w3r, w3i);
        }
        K::Store(o + q, y0);
        K::Store(o + 2 * s + q, t1);
        K::Store(o + 4 * s + q, t2);
        K::Store(o + 6 * s + q, t3);
      }
    }
    return;
  }
  if (s == 1 && m >= L) {  // along p, m a power of two
    for (size_t p = 0; p < m; p += L) {
      V y0, t1, t2, t3;
      Butterfly<K>(K::Load(x + 2 * p), K::Load(x + 2 * (m + p)), K::Load(x + 2 * (2 * m + p)), K::Load(x + 2 * (3 * m + p)),
                   inverse, y0, t1, t2, t3);
      t1 = CMul<K>(t1, K::LanesRe(w + 2 * p), K::LanesIm(w + 2 * p));
      t2 = CMul<K>(t2, K::LanesRe(w + 2 * (m + p)), K::LanesIm(w + 2 * (m + p)));
      t3 = CMul<K>(t3, K::LanesRe(w + 2 * (2 * m + p)), K::LanesIm(w + 2 * (2 * m + p)));
      K::Transpose(y0, t1, t2, t3);
      auto* o = y + 8 * p;
      K::Store(o, y0);
      K::Store(o + 2 * L, t1);
      K::Store(o + 4 * L, t2);
      K::Store(o + 6 * L, t3);
    }
    return;
  }
  PlainStage4(x, y, m, s, w, inverse);
}

template <typename K>
void Stage2(const typename K::T* x, typename K::T* y, size_t s) {
  if (s < K::kLanes) return PlainStage2(x, y, s);
  for (size_t i = 0; i < 2 * s; i += 2 * K::kLanes) {
    const auto a = K::Load(x + i), b = K::Load(x + 2 * s + i);
    K::Store(y + i, K::Add(a, b));
    K::Store(y + 2 * s + i, K::Sub(a, b));
  }
}

}  // namespace

void Avx2Stage4(const float* x, float* y, size_t m, size_t s, const float* w, bool inverse) {
  Stage4<F32>(x, y, m, s, w, inverse);
}
void Avx2Stage4(const double* x, double* y, size_t m, size_t s, const double* w, bool inverse) {
  Stage4<F64>(x, y, m, s, w, inverse);
}
void Avx2Stage2(const float* x, float* y, size_t s) { Stage2<F32>(x, y, s); }
void Avx2Stage2(const double* x, double* y, size_t s) { Stage2<F64>(x, y, s); }

// Pairs (k, k + 1) against (M - k, M - k - 1), two at a time while they stay apart; the rest and
// the ends as the plain form does them.
void Avx2SplitForward(double* z, size_t m, const double* w, double scale) {
  using K = F64;
  const double r0 = z[0], i0 = z[1];
  z[0] = (r0 + i0) * scale;
  z[1] = (r0 - i0) * scale;
  const __m256d half = K::Splat(0.5), sc = K::Splat(scale);
  size_t k = 1;
  for (; 2 * (k + 1) < m; k += 2) {
    double* pk = z + 2 * k;
    double* pj = z + 2 * (m - k - 1);
    const __m256d zk = K::Load(pk), zj = K::NegIm(K::Reverse(K::Load(pj)));
    const __m256d e = K::Mul(half, K::Add(zk, zj));
    const __m256d d = K::Sub(zk, zj);
    const __m256d o = K::Mul(half, K::NegIm(K::Swap(d)));
    const __m256d t = CMul<K>(o, K::LanesRe(w + 2 * k), K::LanesIm(w + 2 * k));
    K::Store(pk, K::Mul(K::Add(e, t), sc));
    K::Store(pj, K::Reverse(K::Mul(K::NegIm(K::Sub(e, t)), sc)));
  }
  for (; 2 * k < m; ++k) SplitForwardPair(z, k, m - k, w, scale);
  if (m >= 2) {
    z[m] = z[m] * scale;
    z[m + 1] = -z[m + 1] * scale;
  }
}

void Avx2SplitInverse(double* z, size_t m, const double* w, double scale) {
  using K = F64;
  const double r0 = z[0], rm = z[1];
  z[0] = (r0 + rm) * scale;
  z[1] = (r0 - rm) * scale;
  const __m256d sc = K::Splat(scale);
  size_t k = 1;
  for (; 2 * (k + 1) < m; k += 2) {
    double* pk = z + 2 * k;
    double* pj = z + 2 * (m - k - 1);
    const __m256d xk = K::Load(pk), xj = K::NegIm(K::Reverse(K::Load(pj)));
    const __m256d e = K::Add(xk, xj);
    const __m256d d = K::Sub(xk, xj);
    const __m256d o = CMul<K>(d, K::LanesRe(w + 2 * k), K::LanesIm(w + 2 * k));
    const __m256d zk = K::Add(e, K::NegRe(K::Swap(o)));
    const __m256d zj = K::Add(K::NegIm(e), K::Swap(o));
    K::Store(pk, K::Mul(zk, sc));
    K::Store(pj, K::Reverse(K::Mul(zj, sc)));
  }
  for (; 2 * k < m; ++k) SplitInversePair(z, k, m - k, w, scale);
  if (m >= 2) {
    z[m] = (z[m] + z[m]) * scale;
    z[m + 1] = -(z[m + 1] + z[m + 1]) * scale;
  }
}

}  // namespace qkfft

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
