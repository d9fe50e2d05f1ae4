// AVX2 forms of the Gaussian's two passes (qkfilterrows.h), built as the AVX-512 ones are but four
// doubles a register (the four channels of one pixel): each lane's chain in the plain form's order
// of terms, without fused multiply-adds (this instruction set has none), so that every output has
// the plain form's bits. Rows go one to a register, up to eight side by side; a strip of columns
// goes one pixel to a register, its registers side by side. Each chain keeps only its newest output
// in a register: the older three are read back from where the outputs are stored (four places
// ahead of the first), and the samples from where they were converted.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "image/filters/qkfilterrows.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace qk::filterrows {

namespace {

// Rows side by side (a block of rows is one set).
constexpr int kRowChains = kGaussRowBlock;

struct Taps256 {
  __m256d n[4], m[4], d[4];
};

inline Taps256 Taps256Of(const GaussCoef& k) {
  Taps256 t;
  for (int i = 0; i < 4; ++i) {
    t.n[i] = _mm256_set1_pd(k.n[i]);
    t.m[i] = _mm256_set1_pd(k.m[i]);
    t.d[i] = _mm256_set1_pd(k.d[i]);
  }
  return t;
}

// Outputs below 1e-17 in magnitude become 0 (NaN stays).
inline __m256d FlushLanes(__m256d y) {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), y);
  return _mm256_andnot_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(1e-17), _CMP_LT_OQ), y);
}

// c over the samples x0..x3 (the newest first), then d over the previous outputs y1..y4.
inline __m256d StepLanes(const __m256d* c, const __m256d* d, __m256d x0, __m256d x1, __m256d x2, __m256d x3,
                         __m256d y1, __m256d y2, __m256d y3, __m256d y4) {
  __m256d s = _mm256_mul_pd(c[0], x0);
  s = _mm256_add_pd(s, _mm256_mul_pd(c[1], x1));
  s = _mm256_add_pd(s, _mm256_mul_pd(c[2], x2));
  s = _mm256_add_pd(s, _mm256_mul_pd(c[3], x3));
  s = _mm256_sub_pd(s, _mm256_mul_pd(d[0], y1));
  s = _mm256_sub_pd(s, _mm256_mul_pd(d[1], y2));
  s = _mm256_sub_pd(s, _mm256_mul_pd(d[2], y3));
  s = _mm256_sub_pd(s, _mm256_mul_pd(d[3], y4));
  return FlushLanes(s);
}

// The BGRA pixel at p as four doubles.
inline __m256d PixelLanes(const BYTE* p) {
  int32_t word;
  std::memcpy(&word, p, 4);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)));
}

// The scratch as whole registers on a 32-byte boundary.
inline __m256d* Lanes(double* scratch) {
  return reinterpret_cast<__m256d*>((reinterpret_cast<uintptr_t>(scratch) + 31) & ~uintptr_t(31));
}

// R rows from src (out at mid). x holds (width + 7) x R registers: the samples of each row with
// three copies of the first pixel before and four of the last after, the rows side by side; pos
// (width + 8) x R registers: the outputs, after four copies of the causal pass's start and before
// four of the anticausal pass's.
template <int R>
void GaussRowSet(const BYTE* src, ptrdiff_t srcStride, int width, const GaussCoef& k, __m256d* x, __m256d* pos,
                 BYTE* mid, ptrdiff_t midStride, ptrdiff_t stripStride, bool stream) {
  const Taps256 t = Taps256Of(k);
  const ptrdiff_t last = 4 * ptrdiff_t(width - 1);
  const BYTE* row[R];
  __m256d y1[R];
  const __m256d gc = _mm256_set1_pd(k.gc), ga = _mm256_set1_pd(k.ga);
  for (int r = 0; r < R; ++r) {
    row[r] = src + r * srcStride;
    const __m256d first = PixelLanes(row[r]), end = PixelLanes(row[r] + last);
    const __m256d g = _mm256_mul_pd(gc, first), h = _mm256_mul_pd(ga, end);
    for (int j = 0; j < 3; ++j) x[j * R + r] = first;
    for (int j = 0; j < 4; ++j) {
      x[(width + 3 + j) * R + r] = end;
      pos[j * R + r] = g;
      pos[(width + 4 + j) * R + r] = h;
    }
    y1[r] = g;
  }
  for (int i = 0; i < width; ++i) {
    __m256d* const s = x + ptrdiff_t(i) * R;    // pixels i - 3 .. i
    __m256d* const o = pos + ptrdiff_t(i) * R;  // outputs i - 4 .. i - 1, then i
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256d xi = PixelLanes(row[r] + 4 * i);
      s[3 * R + r] = xi;
      const __m256d v = StepLanes(t.n, t.d, xi, s[2 * R + r], s[R + r], s[r], y1[r], o[2 * R + r], o[R + r], o[r]);
      o[4 * R + r] = v;
      y1[r] = v;
    }
  }
  for (int r = 0; r < R; ++r) y1[r] = pos[(width + 4) * R + r];
  // Each row's piece of a strip is gathered here and goes out whole once its first pixel is done:
  // past the caches when asked and the pieces lie on 64-byte boundaries, else as it is.
  static_assert(kGaussStrip == 8, "a row's piece of a strip is four registers of floats");
  alignas(32) float stage[R][4 * kGaussStrip];
  stream = stream && (stripStride & 63) == 0;
  for (int r = 0; r < R; ++r) stream = stream && (reinterpret_cast<uintptr_t>(mid + r * midStride) & 63) == 0;
  for (int i = width; i-- > 0;) {
    const __m256d* const s = x + ptrdiff_t(i + 4) * R;  // pixels i + 1 .. i + 4
    __m256d* const o = pos + ptrdiff_t(i + 4) * R;      // the causal output of i, then i + 1 .. i + 4 anticausal
    const int slot = i % kGaussStrip;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256d v = StepLanes(t.m, t.d, s[r], s[R + r], s[2 * R + r], s[3 * R + r], y1[r], o[2 * R + r],
                                  o[3 * R + r], o[4 * R + r]);
      _mm_store_ps(stage[r] + 4 * slot, _mm256_cvtpd_ps(_mm256_add_pd(o[r], v)));
      o[r] = v;
      y1[r] = v;
    }
    if (slot) continue;
    const int count = width - i < kGaussStrip ? width - i : kGaussStrip;
    const ptrdiff_t strip = (i / kGaussStrip) * stripStride;
    for (int r = 0; r < R; ++r) {
      float* out = reinterpret_cast<float*>(mid + r * midStride + strip);
      const float* piece = stage[r];
      if (count < kGaussStrip) {
        std::memcpy(out, piece, 16 * size_t(count));
      } else if (stream) {
        for (int q = 0; q < 4; ++q) _mm256_stream_ps(out + 8 * q, _mm256_load_ps(piece + 8 * q));
      } else {
        for (int q = 0; q < 4; ++q) _mm256_storeu_ps(out + 8 * q, _mm256_load_ps(piece + 8 * q));
      }
    }
  }
  if (stream) _mm_sfence();
}

// GaussByte of V pixels' sums into 4 V bytes at out. The conversion rounds as the plain form's
// addition of 1.5 x 2^52 does (both in the current rounding mode); values at or above 255 (and NaN,
// which the minimum passes on) leave it saturated, and the signed narrowing sends what is below 0
// (and the saturated NaN) to 0.
template <int V>
inline void BytesOf(const __m256d* sum, BYTE* out) {
  const __m256d top = _mm256_set1_pd(255.0);
  __m128i w[8];
  for (int v = 0; v < 8; ++v) w[v] = v < V ? _mm256_cvtpd_epi32(_mm256_min_pd(top, sum[v])) : _mm_setzero_si128();
  const __m128i lo = _mm_packus_epi16(_mm_packs_epi32(w[0], w[1]), _mm_packs_epi32(w[2], w[3]));
  const __m128i hi = _mm_packus_epi16(_mm_packs_epi32(w[4], w[5]), _mm_packs_epi32(w[6], w[7]));
  if (V == 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), hi);
    return;
  }
  alignas(16) BYTE stage[32];
  _mm_store_si128(reinterpret_cast<__m128i*>(stage), lo);
  _mm_store_si128(reinterpret_cast<__m128i*>(stage + 16), hi);
  std::memcpy(out, stage, 4 * size_t(V));
}

// A strip of V columns, one pixel a register, its registers side by side as V chains. The samples
// are converted as the causal pass reaches them (the rows a little further down are fetched
// meanwhile), and the anticausal pass puts its outputs in the place of the causal ones it has used.
template <int V>
void GaussColumnSet(const BYTE* mid, ptrdiff_t midStride, int height, const GaussCoef& k, double* scratch, BYTE* dst,
                    ptrdiff_t dstStride) {
  __m256d* const x = Lanes(scratch);
  __m256d* const pos = x + (ptrdiff_t(height) + 7) * V;
  const auto sample = [&](int y, int v) {
    return _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(mid + y * midStride) + 4 * v));
  };
  const Taps256 t = Taps256Of(k);
  const __m256d gc = _mm256_set1_pd(k.gc), ga = _mm256_set1_pd(k.ga);
  __m256d y1[V];
  for (int v = 0; v < V; ++v) {
    const __m256d first = sample(0, v), end = sample(height - 1, v);
    const __m256d g = _mm256_mul_pd(gc, first), h = _mm256_mul_pd(ga, end);
    for (int j = 0; j < 3; ++j) x[j * V + v] = first;
    for (int j = 0; j < 4; ++j) {
      x[ptrdiff_t(height + 3 + j) * V + v] = end;
      pos[j * V + v] = g;
      pos[ptrdiff_t(height + 4 + j) * V + v] = h;
    }
    y1[v] = g;
  }
  constexpr int kAhead = 32;  // rows fetched ahead of the causal pass (4 KB)
  for (int y = 0; y < height; ++y) {
    __m256d* const s = x + ptrdiff_t(y) * V;    // rows y - 3 .. y
    __m256d* const o = pos + ptrdiff_t(y) * V;  // outputs y - 4 .. y - 1, then y
    const BYTE* ahead = mid + ptrdiff_t(y + kAhead < height ? y + kAhead : y) * midStride;
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
    if (V > 4) _mm_prefetch(reinterpret_cast<const char*>(ahead) + 64, _MM_HINT_T0);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      const __m256d xi = sample(y, v);
      s[3 * V + v] = xi;
      const __m256d r = StepLanes(t.n, t.d, xi, s[2 * V + v], s[V + v], s[v], y1[v], o[2 * V + v], o[V + v], o[v]);
      o[4 * V + v] = r;
      y1[v] = r;
    }
  }
  for (int v = 0; v < V; ++v) y1[v] = pos[ptrdiff_t(height + 4) * V + v];
  for (int y = height; y-- > 0;) {
    const __m256d* const s = x + ptrdiff_t(y + 4) * V;  // rows y + 1 .. y + 4
    __m256d* const o = pos + ptrdiff_t(y + 4) * V;      // the causal output of y, then y + 1 .. y + 4 anticausal
    __m256d sum[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      const __m256d r = StepLanes(t.m, t.d, s[v], s[V + v], s[2 * V + v], s[3 * V + v], y1[v], o[2 * V + v],
                                  o[3 * V + v], o[4 * V + v]);
      sum[v] = _mm256_add_pd(o[v], r);
      o[v] = r;
      y1[v] = r;
    }
    BytesOf<V>(sum, dst + y * dstStride);
  }
}

}  // namespace

void GaussRowsAvx2(const BYTE* src, ptrdiff_t srcStride, int rows, int width, const GaussCoef& k, double* scratch,
                   BYTE* mid, ptrdiff_t midStride, ptrdiff_t stripStride, bool stream) {
  __m256d* const x = Lanes(scratch);
  __m256d* const pos = x + (ptrdiff_t(width) + 7) * kRowChains;
  for (int r = 0; r < rows; r += kRowChains) {
    const int n = rows - r < kRowChains ? rows - r : kRowChains;
    const BYTE* s = src + r * srcStride;
    BYTE* m = mid + r * midStride;
    switch (n) {
      case 1: GaussRowSet<1>(s, srcStride, width, k, x, pos, m, midStride, stripStride, stream); break;
      case 2: GaussRowSet<2>(s, srcStride, width, k, x, pos, m, midStride, stripStride, stream); break;
      case 3: GaussRowSet<3>(s, srcStride, width, k, x, pos, m, midStride, stripStride, stream); break;
      case 4: GaussRowSet<4>(s, srcStride, width, k, x, pos, m, midStride, stripStride, stream); break;
      case 5: GaussRowSet<5>(s, srcStride, width, k, x, pos, m, midStride, stripStride, stream); break;
      case 6: GaussRowSet<6>(s, srcStride, width, k, x, pos, m, midStride, stripStride, stream); break;
      case 7: GaussRowSet<7>(s, srcStride, width, k, x, pos, m, midStride, stripStride, stream); break;
      default: GaussRowSet<8>(s, srcStride, width, k, x, pos, m, midStride, stripStride, stream); break;
    }
  }
}

void GaussColumnsAvx2(const BYTE* mid, ptrdiff_t midStride, int height, int pixels, const GaussCoef& k,
                      double* scratch, BYTE* dst, ptrdiff_t dstStride) {
  static_assert(kGaussStrip == 8, "a strip is at most eight chains");
  switch (pixels) {
    case 1: GaussColumnSet<1>(mid, midStride, height, k, scratch, dst, dstStride); break;
    case 2: GaussColumnSet<2>(mid, midStride, height, k, scratch, dst, dstStride); break;
    case 3: GaussColumnSet<3>(mid, midStride, height, k, scratch, dst, dstStride); break;
    case 4: GaussColumnSet<4>(mid, midStride, height, k, scratch, dst, dstStride); break;
    case 5: GaussColumnSet<5>(mid, midStride, height, k, scratch, dst, dstStride); break;
    case 6: GaussColumnSet<6>(mid, midStride, height, k, scratch, dst, dstStride); break;
    case 7: GaussColumnSet<7>(mid, midStride, height, k, scratch, dst, dstStride); break;
    default: GaussColumnSet<8>(mid, midStride, height, k, scratch, dst, dstStride); break;
  }
}

}  // namespace qk::filterrows

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
