// AVX-512 forms of the Gaussian's two passes (qkfilterrows.h): eight doubles a register, each lane's
// chain in the plain form's order of terms (no fused multiply-adds: the library builds without
// contraction), so that every output has the plain form's bits. Rows go two to a register (the
// four channels of one pixel of each) and four registers side by side; a strip of columns goes two
// pixels to a register, its four registers side by side. Four chains side by side keep the
// multipliers and adders busy while each chain waits for its previous output.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "image/filters/qkfilterrows.h"

// GCC 12's AVX-512 intrinsics pass an operand that they initialise from itself (their "undefined"
// vector) to the unmasked instructions, which -Wmaybe-uninitialized takes for a read of garbage
// wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl")
#endif

namespace qk::filterrows {

namespace {

// Registers of the chains side by side.
constexpr int kChains = 4;

struct Taps512 {
  __m512d n[4], m[4], d[4];
};

inline Taps512 TapsOf(const GaussCoef& k) {
  Taps512 t;
  for (int i = 0; i < 4; ++i) {
    t.n[i] = _mm512_set1_pd(k.n[i]);
    t.m[i] = _mm512_set1_pd(k.m[i]);
    t.d[i] = _mm512_set1_pd(k.d[i]);
  }
  return t;
}

// Outputs below 1e-17 in magnitude become 0 (NaN stays).
inline __m512d Flush8(__m512d y) {
  const __mmask8 keep = _mm512_cmp_pd_mask(_mm512_abs_pd(y), _mm512_set1_pd(1e-17), _CMP_NLT_UQ);
  return _mm512_maskz_mov_pd(keep, y);
}

// c over the samples x0..x3 (the newest first), then d over the previous outputs y1..y4.
inline __m512d Step8(const __m512d* c, const __m512d* d, __m512d x0, __m512d x1, __m512d x2, __m512d x3, __m512d y1,
                     __m512d y2, __m512d y3, __m512d y4) {
  __m512d s = _mm512_mul_pd(c[0], x0);
  s = _mm512_add_pd(s, _mm512_mul_pd(c[1], x1));
  s = _mm512_add_pd(s, _mm512_mul_pd(c[2], x2));
  s = _mm512_add_pd(s, _mm512_mul_pd(c[3], x3));
  s = _mm512_sub_pd(s, _mm512_mul_pd(d[0], y1));
  s = _mm512_sub_pd(s, _mm512_mul_pd(d[1], y2));
  s = _mm512_sub_pd(s, _mm512_mul_pd(d[2], y3));
  s = _mm512_sub_pd(s, _mm512_mul_pd(d[3], y4));
  return Flush8(s);
}

// The pixel at a of one row and at b of another as eight doubles.
inline __m512d PairPixel(const BYTE* a, const BYTE* b) {
  int32_t wa, wb;
  std::memcpy(&wa, a, 4);
  std::memcpy(&wb, b, 4);
  return _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_unpacklo_epi32(_mm_cvtsi32_si128(wa), _mm_cvtsi32_si128(wb))));
}

// The chains keep only their newest output in a register: the older three are read back from
// where the outputs are stored (four places ahead of the first), and the samples from where they
// were converted, so that the registers hold the taps and one value a chain.

// P pairs of rows (rows a[p] and b[p]; b[p] == a[p] when only row a is wanted, outB[p] then outA[p]:
// both halves hold the same values, row a's stored last).
// x holds (width + 7) x P registers: the samples of each pair with three copies of the first pixel
// before and four of the last after, the pairs side by side; pos (width + 8) x P registers: the
// outputs, after four copies of the causal pass's start and before four of the anticausal pass's.
template <int P>
void GaussRowPairs(const BYTE* const* a, const BYTE* const* b, int width, const GaussCoef& k, __m512d* x,
                   __m512d* pos, BYTE* const* outA, BYTE* const* outB, ptrdiff_t stripStride, bool stream) {
  const Taps512 t = TapsOf(k);
  const ptrdiff_t last = 4 * ptrdiff_t(width - 1);
  const BYTE *ra[P], *rb[P];
  __m512d y1[P];
  const __m512d gc = _mm512_set1_pd(k.gc), ga = _mm512_set1_pd(k.ga);
  for (int p = 0; p < P; ++p) {
    ra[p] = a[p];
    rb[p] = b[p];
    const __m512d first = PairPixel(ra[p], rb[p]), end = PairPixel(ra[p] + last, rb[p] + last);
    const __m512d g = _mm512_mul_pd(gc, first), h = _mm512_mul_pd(ga, end);
    for (int j = 0; j < 3; ++j) x[j * P + p] = first;
    for (int j = 0; j < 4; ++j) {
      x[(width + 3 + j) * P + p] = end;
      pos[j * P + p] = g;
      pos[(width + 4 + j) * P + p] = h;
    }
    y1[p] = g;
  }
  for (int i = 0; i < width; ++i) {
    __m512d* const s = x + ptrdiff_t(i) * P;    // pixels i - 3 .. i
    __m512d* const o = pos + ptrdiff_t(i) * P;  // outputs i - 4 .. i - 1, then i
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      const __m512d xi = PairPixel(ra[p] + 4 * i, rb[p] + 4 * i);
      s[3 * P + p] = xi;
      const __m512d v = Step8(t.n, t.d, xi, s[2 * P + p], s[P + p], s[p], y1[p], o[2 * P + p], o[P + p], o[p]);
      o[4 * P + p] = v;
      y1[p] = v;
    }
  }
  for (int p = 0; p < P; ++p) y1[p] = pos[(width + 4) * P + p];
  // Each row's piece of a strip is gathered here and goes out whole once its first pixel is done:
  // past the caches when asked (the intermediate is read back long after) and the pieces lie on
  // 64-byte boundaries, else as it is.
  static_assert(kGaussStrip == 8, "a row's piece of a strip is two 64-byte lines");
  alignas(64) float stage[2 * P][4 * kGaussStrip];
  stream = stream && (stripStride & 63) == 0;
  for (int p = 0; p < P; ++p)
    stream = stream && ((reinterpret_cast<uintptr_t>(outA[p]) | reinterpret_cast<uintptr_t>(outB[p])) & 63) == 0;
  for (int i = width; i-- > 0;) {
    const __m512d* const s = x + ptrdiff_t(i + 4) * P;  // pixels i + 1 .. i + 4
    __m512d* const o = pos + ptrdiff_t(i + 4) * P;      // the causal output of i, then i + 1 .. i + 4 anticausal
    const int slot = i % kGaussStrip;
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      const __m512d v =
          Step8(t.m, t.d, s[p], s[P + p], s[2 * P + p], s[3 * P + p], y1[p], o[2 * P + p], o[3 * P + p], o[4 * P + p]);
      const __m256 f = _mm512_cvtpd_ps(_mm512_add_pd(o[p], v));
      o[p] = v;
      y1[p] = v;
      _mm_store_ps(stage[2 * p] + 4 * slot, _mm256_castps256_ps128(f));
      _mm_store_ps(stage[2 * p + 1] + 4 * slot, _mm256_extractf128_ps(f, 1));
    }
    if (slot) continue;
    const int count = width - i < kGaussStrip ? width - i : kGaussStrip;
    const ptrdiff_t strip = (i / kGaussStrip) * stripStride;
    for (int p = 0; p < P; ++p)
      for (int h = 1; h >= 0; --h) {
        BYTE* out = (h ? outB[p] : outA[p]) + strip;
        const float* piece = stage[2 * p + h];
        if (count < kGaussStrip) {
          std::memcpy(out, piece, 16 * size_t(count));
        } else if (stream) {
          _mm512_stream_ps(reinterpret_cast<float*>(out), _mm512_load_ps(piece));
          _mm512_stream_ps(reinterpret_cast<float*>(out + 64), _mm512_load_ps(piece + 16));
        } else {
          _mm512_storeu_ps(out, _mm512_load_ps(piece));
          _mm512_storeu_ps(out + 64, _mm512_load_ps(piece + 16));
        }
      }
  }
  if (stream) _mm_sfence();
}

template <int P>
void GaussRowGroup(const BYTE* src, ptrdiff_t srcStride, int rows, int width, const GaussCoef& k, __m512d* x,
                   __m512d* pos, BYTE* mid, ptrdiff_t midStride, ptrdiff_t stripStride, bool stream) {
  const BYTE *a[P], *b[P];
  BYTE *outA[P], *outB[P];
  for (int p = 0; p < P; ++p) {
    const int ra = 2 * p, rb = 2 * p + 1 < rows ? 2 * p + 1 : ra;
    a[p] = src + ra * srcStride;
    b[p] = src + rb * srcStride;
    outA[p] = mid + ra * midStride;
    outB[p] = mid + rb * midStride;
  }
  GaussRowPairs<P>(a, b, width, k, x, pos, outA, outB, stripStride, stream);
}

// The scratch as whole registers on a 64-byte boundary.
inline __m512d* Registers(double* scratch) {
  return reinterpret_cast<__m512d*>((reinterpret_cast<uintptr_t>(scratch) + 63) & ~uintptr_t(63));
}

// GaussByte of four registers (eight pixels) into 32 bytes. The conversion rounds as the plain
// form's addition of 1.5 x 2^52 does (both in the current rounding mode); values at or above 255
// (and NaN, which the minimum passes on) leave it saturated, the rest are clamped to 0 .. 255.
inline __m256i Bytes32(__m512d s0, __m512d s1, __m512d s2, __m512d s3) {
  const __m512d top = _mm512_set1_pd(255.0);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i lo = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtpd_epi32(_mm512_min_pd(top, s0))),
                                        _mm512_cvtpd_epi32(_mm512_min_pd(top, s1)), 1);
  const __m512i hi = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtpd_epi32(_mm512_min_pd(top, s2))),
                                        _mm512_cvtpd_epi32(_mm512_min_pd(top, s3)), 1);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm512_cvtusepi32_epi8(_mm512_max_epi32(lo, zero))),
                                 _mm512_cvtusepi32_epi8(_mm512_max_epi32(hi, zero)), 1);
}

}  // namespace

void GaussRowsAvx512(const BYTE* src, ptrdiff_t srcStride, int rows, int width, const GaussCoef& k, double* scratch,
                     BYTE* mid, ptrdiff_t midStride, ptrdiff_t stripStride, bool stream) {
  static_assert(2 * kChains == kGaussRowBlock, "a block of rows is one group of pairs");
  __m512d* const x = Registers(scratch);
  __m512d* const pos = x + (ptrdiff_t(width) + 7) * kChains;
  for (int r = 0; r < rows; r += 2 * kChains) {
    const int n = rows - r < 2 * kChains ? rows - r : 2 * kChains;
    const BYTE* s = src + r * srcStride;
    BYTE* m = mid + r * midStride;
    switch ((n + 1) / 2) {
      case 1: GaussRowGroup<1>(s, srcStride, n, width, k, x, pos, m, midStride, stripStride, stream); break;
      case 2: GaussRowGroup<2>(s, srcStride, n, width, k, x, pos, m, midStride, stripStride, stream); break;
      case 3: GaussRowGroup<3>(s, srcStride, n, width, k, x, pos, m, midStride, stripStride, stream); break;
      default: GaussRowGroup<4>(s, srcStride, n, width, k, x, pos, m, midStride, stripStride, stream); break;
    }
  }
}

// A strip of columns, two pixels a register, its four registers side by side as four chains. The
// samples are converted as the causal pass reaches them (the rows a little further down are
// fetched meanwhile), and the anticausal pass puts its outputs in the place of the causal ones it
// has used.
void GaussColumnsAvx512(const BYTE* mid, ptrdiff_t midStride, int height, int pixels, const GaussCoef& k,
                        double* scratch, BYTE* dst, ptrdiff_t dstStride) {
  constexpr int V = kGaussStrip / 2;
  static_assert(V == kChains, "a strip is one group of chains");
  __m512d* const x = Registers(scratch);
  __m512d* const pos = x + (ptrdiff_t(height) + 7) * V;
  // Lanes of pixels past the strip's width are read as zeros and never stored.
  __mmask8 load[V];
  for (int v = 0; v < V; ++v) {
    const int have = pixels - 2 * v;
    load[v] = have >= 2 ? 0xFF : have == 1 ? 0x0F : 0;
  }
  const __mmask32 store = pixels >= kGaussStrip ? ~__mmask32(0) : (__mmask32(1) << (4 * pixels)) - 1;
  const auto sample = [&](int y, int v) {
    return _mm512_cvtps_pd(_mm256_maskz_loadu_ps(load[v], reinterpret_cast<const float*>(mid + y * midStride) + 8 * v));
  };
  const Taps512 t = TapsOf(k);
  const __m512d gc = _mm512_set1_pd(k.gc), ga = _mm512_set1_pd(k.ga);
  __m512d y1[V];
  for (int v = 0; v < V; ++v) {
    const __m512d first = sample(0, v), end = sample(height - 1, v);
    const __m512d g = _mm512_mul_pd(gc, first), h = _mm512_mul_pd(ga, end);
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
    __m512d* const s = x + ptrdiff_t(y) * V;    // rows y - 3 .. y
    __m512d* const o = pos + ptrdiff_t(y) * V;  // outputs y - 4 .. y - 1, then y
    const BYTE* ahead = mid + ptrdiff_t(y + kAhead < height ? y + kAhead : y) * midStride;
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(ahead) + 64, _MM_HINT_T0);
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      const __m512d xi = sample(y, v);
      s[3 * V + v] = xi;
      const __m512d r = Step8(t.n, t.d, xi, s[2 * V + v], s[V + v], s[v], y1[v], o[2 * V + v], o[V + v], o[v]);
      o[4 * V + v] = r;
      y1[v] = r;
    }
  }
  for (int v = 0; v < V; ++v) y1[v] = pos[ptrdiff_t(height + 4) * V + v];
  for (int y = height; y-- > 0;) {
    const __m512d* const s = x + ptrdiff_t(y + 4) * V;  // rows y + 1 .. y + 4
    __m512d* const o = pos + ptrdiff_t(y + 4) * V;      // the causal output of y, then y + 1 .. y + 4 anticausal
    __m512d sum[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      const __m512d r =
          Step8(t.m, t.d, s[v], s[V + v], s[2 * V + v], s[3 * V + v], y1[v], o[2 * V + v], o[3 * V + v], o[4 * V + v]);
      sum[v] = _mm512_add_pd(o[v], r);
      o[v] = r;
      y1[v] = r;
    }
    _mm256_mask_storeu_epi8(dst + y * dstStride, store, Bytes32(sum[0], sum[1], sum[2], sum[3]));
  }
}

bool GaussHasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return has;
}

}  // namespace qk::filterrows

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
