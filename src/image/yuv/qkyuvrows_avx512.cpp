// AVX-512 forms of the timed YUV rows (qkyuvrows.h): 32 pixels a step (16 chroma samples or 2 x 2
// blocks), the row's rest handed to the plain row, which gives the same bytes; the decodes run the
// blocks at a rounding edge by the plain row's float steps in vectors.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "image/yuv/qkyuvrows.h"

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

namespace qk::yuvrows {

namespace {

inline __m512i Load512(const BYTE* p) { return _mm512_loadu_si512(p); }
inline __m256i Load256(const BYTE* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m128i Load128(const BYTE* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store512(BYTE* p, __m512i v) { _mm512_storeu_si512(p, v); }
inline void Store256(BYTE* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline void Store128(BYTE* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// The order of 32 pixels in 16-bit lanes that the BGRA store takes: 128-bit lane l holds pixels
// 4l to 4l + 3 and then 16 + 4l to 16 + 4l + 3, so that its low and high halves interleave into
// pixels 0-15 and 16-31.
constexpr short StoreOrder(int w) { return short((w & 7) < 4 ? 4 * (w >> 3) + (w & 7) : 16 + 4 * (w >> 3) + (w & 7) - 4); }

struct OrderTables {
  alignas(64) short pixels[32];  // word w: the pixel of StoreOrder(w), from 32 words in pixel order
  alignas(64) short pairs[32];   // word w: the low word of the 32-bit term of that pixel's pair
};
constexpr OrderTables MakeOrderTables() {
  OrderTables t{};
  for (int w = 0; w < 32; ++w) {
    t.pixels[w] = StoreOrder(w);
    t.pairs[w] = short(2 * (StoreOrder(w) >> 1));
  }
  return t;
}
constexpr OrderTables kOrderTables = MakeOrderTables();

struct Orders {
  __m512i pixels, pairs;
  Orders() : pixels(_mm512_load_si512(kOrderTables.pixels)), pairs(_mm512_load_si512(kOrderTables.pairs)) {}
};

// 32 pixels from 16-bit B, G, R in store order, saturated to bytes, alpha 255.
inline void StoreBGRA32(BYTE* d, __m512i b, __m512i g, __m512i r) {
  const __m512i p = _mm512_packus_epi16(b, r);
  const __m512i q = _mm512_packus_epi16(g, _mm512_set1_epi16(255));
  const __m512i bg = _mm512_unpacklo_epi8(p, q), ra = _mm512_unpackhi_epi8(p, q);
  Store512(d, _mm512_unpacklo_epi16(bg, ra));
  Store512(d + 64, _mm512_unpackhi_epi16(bg, ra));
}

inline __m512i CoefPair(int cu, int cv) { return _mm512_set1_epi32(int((uint32_t(cu) & 0xFFFF) | uint32_t(cv) << 16)); }

void I420RowAvx512(const BYTE* y, const BYTE* u, const BYTE* v, BYTE* dst, int width, const I420Consts& k) {
  const Orders o;
  const __m512i cb = CoefPair(k.cUB, 0), cg = CoefPair(k.cUG, k.cVG), cr = CoefPair(0, k.cVR);
  const __m512i ob = _mm512_set1_epi32(k.offB), og = _mm512_set1_epi32(k.offG), orr = _mm512_set1_epi32(k.offR);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m512i uv = _mm512_or_si512(_mm512_cvtepu8_epi32(Load128(u + x / 2)),
                                       _mm512_slli_epi32(_mm512_cvtepu8_epi32(Load128(v + x / 2)), 16));
    const __m512i tb = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(uv, cb), ob), 14);
    const __m512i tg = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(uv, cg), og), 14);
    const __m512i tr = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(uv, cr), orr), 14);
    const __m512i luma = _mm512_permutexvar_epi16(o.pixels, _mm512_cvtepu8_epi16(Load256(y + x)));
    StoreBGRA32(dst + 4 * int64_t(x), _mm512_add_epi16(_mm512_permutexvar_epi16(o.pairs, tb), luma),
                _mm512_add_epi16(_mm512_permutexvar_epi16(o.pairs, tg), luma),
                _mm512_add_epi16(_mm512_permutexvar_epi16(o.pairs, tr), luma));
  }
  if (x < width) I420RowPlain(y + x, u + x / 2, v + x / 2, dst + 4 * int64_t(x), width - x, k);
}

void UYVYToBGRARowAvx512(const BYTE* src, BYTE* dst, int pairs, const UYVYDecodeConsts& k) {
  const Orders o;
  const __m512i kb = CoefPair(k.cbB, 0), kg = CoefPair(k.cbG, k.crG), kr = CoefPair(0, k.crR);
  const __m512i half = _mm512_set1_epi32(2048), bias = _mm512_set1_epi16(128), low = _mm512_set1_epi16(0x00FF);
  int p = 0;
  for (; p + 16 <= pairs; p += 16) {
    const __m512i v = Load512(src + 4 * int64_t(p));
    const __m512i c = _mm512_sub_epi16(_mm512_and_si512(v, low), bias);  // Cb, Cr words
    const __m512i luma = _mm512_permutexvar_epi16(o.pixels, _mm512_srli_epi16(v, 8));
    const __m512i tb = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(c, kb), half), 12);
    const __m512i tg = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(c, kg), half), 12);
    const __m512i tr = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(c, kr), half), 12);
    StoreBGRA32(dst + 8 * int64_t(p), _mm512_add_epi16(_mm512_permutexvar_epi16(o.pairs, tb), luma),
                _mm512_add_epi16(_mm512_permutexvar_epi16(o.pairs, tg), luma),
                _mm512_add_epi16(_mm512_permutexvar_epi16(o.pairs, tr), luma));
  }
  if (p < pairs) UYVYToBGRARowPlain(src + 4 * int64_t(p), dst + 8 * int64_t(p), pairs - p, k);
}

// 32 BGRA pixels (128 bytes) as 16-bit B, G, R lanes in pixel order.
inline void SplitBGRA32(const BYTE* s, __m512i* b, __m512i* g, __m512i* r) {
  const __m512i gather = _mm512_set4_epi32(0x0F0B0703, 0x0E0A0602, 0x0D090501, 0x0C080400);
  // Per 128-bit lane: B, G, R, A of its four pixels as four 32-bit lanes.
  const __m512i a = _mm512_shuffle_epi8(Load512(s), gather), c = _mm512_shuffle_epi8(Load512(s + 64), gather);
  auto channel = [&](int k) {
    const __m512i idx = _mm512_setr_epi32(k, 4 + k, 8 + k, 12 + k, 16 + k, 20 + k, 24 + k, 28 + k, 0, 0, 0, 0, 0, 0, 0, 0);
    return _mm512_cvtepu8_epi16(_mm512_castsi512_si256(_mm512_permutex2var_epi32(a, idx, c)));
  };
  *b = channel(0);
  *g = channel(1);
  *r = channel(2);
}

void BGRAToUYVYRowAvx512(const BYTE* src, BYTE* dst, int pairs, const UYVYEncodeConsts& k) {
  const __m512i kyBR = CoefPair(k.yB, k.yR), kyG = CoefPair(k.yG, 2048);
  const __m512i kcbBR = CoefPair(k.cbB, k.cbR), kcbG = CoefPair(k.cbG, 0);
  const __m512i kcrBR = CoefPair(k.crB, k.crR), kcrG = CoefPair(k.crG, 0);
  const __m512i one16 = _mm512_set1_epi16(1), bias = _mm512_set1_epi32(526336);
  const __m512i lo = _mm512_set1_epi16(1), hi = _mm512_set1_epi16(254);
  int p = 0;
  for (; p + 16 <= pairs; p += 16) {
    __m512i b, g, r;
    SplitBGRA32(src + 8 * int64_t(p), &b, &g, &r);
    const __m512i yLo = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(_mm512_unpacklo_epi16(b, r), kyBR),
                                                           _mm512_madd_epi16(_mm512_unpacklo_epi16(g, one16), kyG)),
                                          12);
    const __m512i yHi = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(_mm512_unpackhi_epi16(b, r), kyBR),
                                                           _mm512_madd_epi16(_mm512_unpackhi_epi16(g, one16), kyG)),
                                          12);
    const __m512i luma = _mm512_packs_epi32(yLo, yHi);
    const __m512i sb = _mm512_madd_epi16(b, one16), sg = _mm512_madd_epi16(g, one16), sr = _mm512_madd_epi16(r, one16);
    const __m512i sBR = _mm512_or_si512(sb, _mm512_slli_epi32(sr, 16));
    const __m512i cb = _mm512_srai_epi32(
        _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(sBR, kcbBR), _mm512_madd_epi16(sg, kcbG)), bias), 12);
    const __m512i cr = _mm512_srai_epi32(
        _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(sBR, kcrBR), _mm512_madd_epi16(sg, kcrG)), bias), 12);
    const __m512i c = _mm512_mask_blend_epi16(0xAAAAAAAA, cb, _mm512_slli_epi32(cr, 16));
    const __m512i a = _mm512_min_epi16(_mm512_max_epi16(_mm512_unpacklo_epi16(c, luma), lo), hi);
    const __m512i z = _mm512_min_epi16(_mm512_max_epi16(_mm512_unpackhi_epi16(c, luma), lo), hi);
    Store512(dst + 4 * int64_t(p), _mm512_packus_epi16(a, z));
  }
  if (p < pairs) BGRAToUYVYRowPlain(src + 8 * int64_t(p), dst + 4 * int64_t(p), pairs - p, k);
}

// floor(t * scale + lift) of 16 chroma terms, and in *risky the lanes where that value lies within
// `margin` below a whole number or on one (the rounding of luma plus term may cross it there),
// but for a term of 0, whose value is lift exactly (neutral chroma). The scale is a power of two
// (1 or 4), so t * scale is exact and one fused multiply-add rounds as the product and sum do.
inline __m512i FloorTerm(__m512 t, __m512 scale, __m512 lift, __m512 margin, __mmask16* risky) {
  const __m512 u = _mm512_fmadd_ps(t, scale, lift);
  const __m512 frac = _mm512_reduce_ps(_mm512_add_ps(u, margin), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  *risky |= _mm512_mask_cmp_ps_mask(_mm512_cmp_ps_mask(t, _mm512_setzero_ps(), _CMP_NEQ_UQ), frac, margin, _CMP_LE_OQ);
  return _mm512_cvt_roundps_epi32(u, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}

// An 8-bit channel of 16 pixels as the plain row rounds it: v clamped to 0..255, then rounded to
// nearest with exact halves up.
inline __m512i Channel8x16(__m512 v) {
  v = _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(255.0f));
  const __m512 n = _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __mmask16 half = _mm512_cmp_ps_mask(_mm512_sub_ps(v, n), _mm512_set1_ps(0.5f), _CMP_EQ_OQ);
  return _mm512_cvtps_epi32(_mm512_mask_add_ps(n, half, n, _mm512_set1_ps(1.0f)));
}

// Pixels x to x + 31 of the rows by the plain row's float steps (luma + term, rounded), with the
// terms tb, tg, tr of their 16 pairs: the blocks whose integer form could round otherwise.
// lumaOf(p, h) gives the float luma of pixels 16h to 16h + 15 from p, the row's pixel x.
template <class LumaOf>
inline void FloatRows32(const LumaRows& rows, int x, int lumaBytes, __m512 tb, __m512 tg, __m512 tr, LumaOf lumaOf) {
  const __m512i lowPairs = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  const __m512i highPairs = _mm512_add_epi32(lowPairs, _mm512_set1_epi32(8));
  const __m512 t[2][3] = {{_mm512_permutexvar_ps(lowPairs, tb), _mm512_permutexvar_ps(lowPairs, tg),
                           _mm512_permutexvar_ps(lowPairs, tr)},
                          {_mm512_permutexvar_ps(highPairs, tb), _mm512_permutexvar_ps(highPairs, tg),
                           _mm512_permutexvar_ps(highPairs, tr)}};
  for (int k = 0; k < rows.count; ++k) {
    FetchAhead(rows.dst[k], rows.ahead, 4 * int64_t(x));
    FetchAhead(rows.dst[k], rows.ahead, 4 * int64_t(x) + 64);
    FetchAhead(rows.y[k], rows.lumaAhead, lumaBytes * int64_t(x));
    for (int h = 0; h < 2; ++h) {
      const __m512 luma = lumaOf(rows.y[k] + lumaBytes * int64_t(x), h);
      const __m512i b = Channel8x16(_mm512_add_ps(luma, t[h][0]));
      const __m512i g = Channel8x16(_mm512_add_ps(luma, t[h][1]));
      const __m512i r = Channel8x16(_mm512_add_ps(luma, t[h][2]));
      const __m512i px = _mm512_ternarylogic_epi32(b, _mm512_slli_epi32(g, 8), _mm512_slli_epi32(r, 16), 0xFE);
      Store512(rows.dst[k] + 4 * int64_t(x) + 64 * h, _mm512_or_si512(px, _mm512_set1_epi32(int(0xFF000000u))));
    }
  }
}

// The float luma of 16 pixels from 8-bit codes, and from 10-bit words (code / 4).
struct Luma8x16 {
  __m512 operator()(const BYTE* y, int h) const { return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(Load128(y + 16 * h))); }
};
struct Luma10x16 {
  bool low10;
  __m512 operator()(const BYTE* y, int h) const {
    const __m256i w = Load256(y + 32 * h);
    const __m256i codes = low10 ? _mm256_and_si256(w, _mm256_set1_epi16(0x3FF)) : _mm256_srli_epi16(w, 6);
    return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(codes)), _mm512_set1_ps(0.25f));
  }
};

__attribute__((noinline)) void Planar8FloatRows(const LumaRows& rows, int x, __m512 tb, __m512 tg, __m512 tr) {
  FloatRows32(rows, x, 1, tb, tg, tr, Luma8x16{});
}
__attribute__((noinline)) void Words10FloatRows(const LumaRows& rows, int x, bool low10, __m512 tb, __m512 tg,
                                                __m512 tr) {
  FloatRows32(rows, x, 2, tb, tg, tr, Luma10x16{low10});
}

void Planar8RowAvx512(const LumaRows& rows, const BYTE* cb, const BYTE* cr, int step, int samples, int width,
                      const QkYUVDecodeLevels& l) {
  int x = 0;
  if (step == 1 || step == 2) {
    const Orders o;
    const __m512 crR = _mm512_set1_ps(l.crToR), crG = _mm512_set1_ps(l.crToG), cbG = _mm512_set1_ps(l.cbToG);
    const __m512 cbB = _mm512_set1_ps(l.cbToB);
    const __m512i bias = _mm512_set1_epi32(l.chromaBias);
    const __m512 one = _mm512_set1_ps(1.0f), half = _mm512_set1_ps(0.5f), margin = _mm512_set1_ps(0x1p-15f);
    for (; x + 32 <= width && x / 2 + 16 <= samples; x += 32) {
      __m512i cbi, cri;
      if (step == 2) {
        const __m512i w = _mm512_cvtepu16_epi32(Load256(cb + x));
        cbi = _mm512_and_si512(w, _mm512_set1_epi32(0xFF));
        cri = _mm512_srli_epi32(w, 8);
      } else {
        cbi = _mm512_cvtepu8_epi32(Load128(cb + x / 2));
        cri = _mm512_cvtepu8_epi32(Load128(cr + x / 2));
      }
      const __m512 cbf = _mm512_cvtepi32_ps(_mm512_sub_epi32(cbi, bias));
      const __m512 crf = _mm512_cvtepi32_ps(_mm512_sub_epi32(cri, bias));
      __mmask16 risky = 0;
      const __m512 tb = _mm512_mul_ps(cbB, cbf), tg = _mm512_add_ps(_mm512_mul_ps(crG, crf), _mm512_mul_ps(cbG, cbf));
      const __m512 tr = _mm512_mul_ps(crR, crf);
      const __m512i kb = FloorTerm(tb, one, half, margin, &risky);
      const __m512i kg = FloorTerm(tg, one, half, margin, &risky);
      const __m512i kr = FloorTerm(tr, one, half, margin, &risky);
      if (risky) {
        Planar8FloatRows(rows, x, tb, tg, tr);
        continue;
      }
      const __m512i b = _mm512_permutexvar_epi16(o.pairs, kb), g = _mm512_permutexvar_epi16(o.pairs, kg);
      const __m512i r = _mm512_permutexvar_epi16(o.pairs, kr);
      FetchAhead(cb, rows.cbAhead, int64_t(x / 2) * step);
      if (step == 1) FetchAhead(cr, rows.crAhead, x / 2);
      for (int k = 0; k < rows.count; ++k) {
        FetchAhead(rows.dst[k], rows.ahead, 4 * int64_t(x));
        FetchAhead(rows.dst[k], rows.ahead, 4 * int64_t(x) + 64);
        FetchAhead(rows.y[k], rows.lumaAhead, x);
        const __m512i luma = _mm512_permutexvar_epi16(o.pixels, _mm512_cvtepu8_epi16(Load256(rows.y[k] + x)));
        StoreBGRA32(rows.dst[k] + 4 * int64_t(x), _mm512_add_epi16(b, luma), _mm512_add_epi16(g, luma),
                    _mm512_add_epi16(r, luma));
      }
    }
  }
  if (x < width) {
    const int64_t at = int64_t(x / 2) * step;
    Planar8RowPlain(RowsFrom(rows, x, 1), cb + at, cr + at, step, samples - x / 2, width - x, l);
  }
}

void Words10RowAvx512(const LumaRows& rows, const BYTE* uv, int pairs, int width, bool low10,
                      const QkYUVDecodeLevels& l) {
  int x = 0;
  if (uv) {
    const Orders o;
    const __m512 crR = _mm512_set1_ps(l.crToR), crG = _mm512_set1_ps(l.crToG), cbG = _mm512_set1_ps(l.cbToG);
    const __m512 cbB = _mm512_set1_ps(l.cbToB);
    const __m512i bias = _mm512_set1_epi32(l.chromaBias), mask10 = _mm512_set1_epi32(0x3FF);
    const __m512 four = _mm512_set1_ps(4.0f), two = _mm512_set1_ps(2.0f), margin = _mm512_set1_ps(0x1p-13f);
    for (; x + 32 <= width && x / 2 + 16 <= pairs; x += 32) {
      const __m512i c = Load512(uv + 2 * int64_t(x));  // 16 pairs: Cb word, Cr word
      const __m512i cbi = low10 ? _mm512_and_si512(c, mask10) : _mm512_srli_epi32(_mm512_slli_epi32(c, 16), 22);
      const __m512i cri = low10 ? _mm512_and_si512(_mm512_srli_epi32(c, 16), mask10) : _mm512_srli_epi32(c, 22);
      const __m512 cbf = _mm512_cvtepi32_ps(_mm512_sub_epi32(cbi, bias));
      const __m512 crf = _mm512_cvtepi32_ps(_mm512_sub_epi32(cri, bias));
      __mmask16 risky = 0;
      const __m512 tb = _mm512_mul_ps(cbB, cbf), tg = _mm512_add_ps(_mm512_mul_ps(cbG, cbf), _mm512_mul_ps(crG, crf));
      const __m512 tr = _mm512_mul_ps(crR, crf);
      const __m512i kb = FloorTerm(tb, four, two, margin, &risky);
      const __m512i kg = FloorTerm(tg, four, two, margin, &risky);
      const __m512i kr = FloorTerm(tr, four, two, margin, &risky);
      if (risky) {
        Words10FloatRows(rows, x, low10, tb, tg, tr);
        continue;
      }
      const __m512i b = _mm512_permutexvar_epi16(o.pairs, kb), g = _mm512_permutexvar_epi16(o.pairs, kg);
      const __m512i r = _mm512_permutexvar_epi16(o.pairs, kr);
      FetchAhead(uv, rows.cbAhead, 2 * int64_t(x));
      for (int k = 0; k < rows.count; ++k) {
        FetchAhead(rows.dst[k], rows.ahead, 4 * int64_t(x));
        FetchAhead(rows.dst[k], rows.ahead, 4 * int64_t(x) + 64);
        FetchAhead(rows.y[k], rows.lumaAhead, 2 * int64_t(x));
        const __m512i w = Load512(rows.y[k] + 2 * int64_t(x));
        const __m512i luma = _mm512_permutexvar_epi16(
            o.pixels, low10 ? _mm512_and_si512(w, _mm512_set1_epi16(0x3FF)) : _mm512_srli_epi16(w, 6));
        StoreBGRA32(rows.dst[k] + 4 * int64_t(x), _mm512_srai_epi16(_mm512_add_epi16(b, luma), 2),
                    _mm512_srai_epi16(_mm512_add_epi16(g, luma), 2), _mm512_srai_epi16(_mm512_add_epi16(r, luma), 2));
      }
    }
  }
  if (x < width)
    Words10RowPlainFrom(rows, uv, pairs, x, width, low10, l);
}

// 32 BGRA pixels as float B, G, R of the even pixels (e) and of the odd ones (o), 16 each.
struct EvenOdd {
  __m512 be, ge, re, bo, go, ro;
};
inline EvenOdd SplitEvenOdd(const BYTE* s) {
  const __m512i a = Load512(s), b = Load512(s + 64);
  const __m512i even = _mm512_permutex2var_epi32(
      a, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), b);
  const __m512i odd = _mm512_permutex2var_epi32(
      a, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31), b);
  const __m512i m = _mm512_set1_epi32(0xFF);
  auto channel = [&](__m512i v, int shift) {
    return _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(v, shift), m));
  };
  return {channel(even, 0), channel(even, 8), channel(even, 16), channel(odd, 0), channel(odd, 8), channel(odd, 16)};
}

void Encode420RowAvx512(const Encode420Rows& rows, int blocks, const QkYUVEncodeLevels& l) {
  const __m512 yR = _mm512_set1_ps(l.yR), yG = _mm512_set1_ps(l.yG), yB = _mm512_set1_ps(l.yB);
  const __m512 cbR = _mm512_set1_ps(l.cbR), cbG = _mm512_set1_ps(l.cbG), cbB = _mm512_set1_ps(l.cbB);
  const __m512 crR = _mm512_set1_ps(l.crR), crG = _mm512_set1_ps(l.crG), crB = _mm512_set1_ps(l.crB);
  const __m512 range = _mm512_set1_ps(l.chromaRange), offset = _mm512_set1_ps(l.chromaOffset);
  const float* d = QkYUV_OrderedDither4x4;
  auto ditherPair = [&](int row, int c) {
    const float* r = d + 4 * (row & 3);
    return _mm512_setr4_ps(r[c], r[c + 2], r[c], r[c + 2]);
  };
  const __m512 dAe = ditherPair(rows.ditherA, 0), dAo = ditherPair(rows.ditherA, 1);
  const __m512 dBe = ditherPair(rows.ditherB, 0), dBo = ditherPair(rows.ditherB, 1);
  const float* dc = d + 4 * (rows.ditherC & 3);
  const __m512 dC = _mm512_setr4_ps(dc[0], dc[1], dc[2], dc[3]);
  const __m512i lo = _mm512_set1_epi16(1), hi = _mm512_set1_epi16(254);
  auto lumaCodes = [&](__m512 r, __m512 g, __m512 b, __m512 dither) {
    const __m512 v =
        _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(yR, r), _mm512_mul_ps(yG, g)), _mm512_mul_ps(yB, b)), dither);
    return _mm512_cvttps_epi32(v);
  };
  auto addTerms = [&](__m512 sum, __m512 kr, __m512 kg, __m512 kb, const EvenOdd& p) {
    const __m512 e =
        _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(kr, p.re), _mm512_mul_ps(kg, p.ge)), _mm512_mul_ps(kb, p.be));
    const __m512 o =
        _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(kr, p.ro), _mm512_mul_ps(kg, p.go)), _mm512_mul_ps(kb, p.bo));
    return _mm512_add_ps(_mm512_add_ps(sum, e), o);
  };
  // Codes of the even and odd pixels (or Cb and Cr) interleaved as 32 words, clamped, as bytes.
  auto interleave = [&](__m512i even, __m512i odd) {
    const __m512i w = _mm512_mask_blend_epi16(0xAAAAAAAA, even, _mm512_slli_epi32(odd, 16));
    return _mm512_cvtepi16_epi8(_mm512_min_epi16(_mm512_max_epi16(w, lo), hi));
  };
  int i = 0;
  for (; i + 16 <= blocks; i += 16) {
    const int64_t x = 2 * int64_t(i);
    FetchAhead(rows.srcA, rows.srcAhead, 4 * x);
    FetchAhead(rows.srcA, rows.srcAhead, 4 * x + 64);
    FetchAhead(rows.srcB, rows.srcAhead, 4 * x);
    FetchAhead(rows.srcB, rows.srcAhead, 4 * x + 64);
    const EvenOdd a = SplitEvenOdd(rows.srcA + 4 * x), b = SplitEvenOdd(rows.srcB + 4 * x);
    Store256(rows.yA + x, interleave(lumaCodes(a.re, a.ge, a.be, dAe), lumaCodes(a.ro, a.go, a.bo, dAo)));
    Store256(rows.yB + x, interleave(lumaCodes(b.re, b.ge, b.be, dBe), lumaCodes(b.ro, b.go, b.bo, dBo)));
    const __m512 zero = _mm512_setzero_ps();
    const __m512 sumCb = addTerms(addTerms(zero, cbR, cbG, cbB, a), cbR, cbG, cbB, b);
    const __m512 sumCr = addTerms(addTerms(zero, crR, crG, crB, a), crR, crG, crB, b);
    const __m512i cb = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(sumCb, range), offset), dC));
    const __m512i cr = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(sumCr, range), offset), dC));
    if (rows.step == 2) {
      Store256(rows.cb + x, interleave(cb, cr));
    } else {
      const __m512i lo32 = _mm512_set1_epi32(1), hi32 = _mm512_set1_epi32(254);
      Store128(rows.cb + i, _mm512_cvtepi32_epi8(_mm512_min_epi32(_mm512_max_epi32(cb, lo32), hi32)));
      Store128(rows.cr + i, _mm512_cvtepi32_epi8(_mm512_min_epi32(_mm512_max_epi32(cr, lo32), hi32)));
    }
  }
  if (i < blocks) Encode420RowPlainFrom(rows, i, blocks, l);
}

// ---- the 4:2:0 encoder with byte permutes (VBMI) ----
//
// 64 pixels of each row a step (32 blocks). Each channel of 16 even or 16 odd pixels comes out of
// two 64-byte loads with one byte permute into zero-extended 32-bit lanes. The codes are packed by
// two saturating packs into 64 bytes in a fixed order, clamped as bytes and put in place by one
// byte permute, so a row's luma and the chroma row go out in 64-byte stores. The arithmetic is the
// plain row's, with two changes that give the same bits: the chroma sum of a block starts from its
// first term instead of 0 + that term (the two differ only in the sign of a zero sum, which the
// following * chromaRange + chromaOffset (128) cannot show), and a product whose coefficient is
// exact for every byte (the 0.5 of B in Cb and of R in Cr) is added by a fused multiply-add, which
// rounds once, as the sum of the exact product does.
#define QK_YUV_VBMI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi")))

// Position in the packed 64 bytes (two packus_epi32 of four vectors of 16 lanes, then packus_epi16)
// of lane j of vector v: v 0 and 1 go to the first 32-bit pack, 2 and 3 to the second.
constexpr int PackedPosition(int v, int j) {
  const int lane = j >> 2, m = (j & 3) + ((v & 1) ? 4 : 0);  // word m of the 128-bit lane
  return 16 * lane + m + ((v & 2) ? 8 : 0);
}

struct VbmiTables {
  alignas(64) uint8_t channel[2][3][64];  // even, odd pixels of 32; channel B, G, R: byte 4j = pixel's byte
  alignas(64) uint8_t luma[64];           // packed even/odd codes of pixels 0-31 and 32-63 into pixel order
  alignas(64) uint8_t nv12[64];           // packed Cb/Cr of blocks 0-15 and 16-31 into Cb, Cr pairs
  alignas(64) uint8_t i420[64];           // the same into 32 Cb then 32 Cr
};
constexpr VbmiTables MakeVbmiTables() {
  VbmiTables t{};
  for (int odd = 0; odd < 2; ++odd)
    for (int c = 0; c < 3; ++c)
      for (int j = 0; j < 16; ++j) t.channel[odd][c][4 * j] = uint8_t(8 * j + 4 * odd + c);
  for (int v = 0; v < 4; ++v)
    for (int j = 0; j < 16; ++j) {
      // Luma: vectors even 0-31, odd 0-31, even 32-63, odd 32-63.
      const int pixel = 32 * (v >> 1) + 2 * j + (v & 1);
      t.luma[pixel] = uint8_t(PackedPosition(v, j));
      // Chroma: vectors Cb 0-15, Cr 0-15, Cb 16-31, Cr 16-31.
      const int block = 16 * (v >> 1) + j, cr = v & 1;
      t.nv12[2 * block + cr] = uint8_t(PackedPosition(v, j));
      t.i420[32 * cr + block] = uint8_t(PackedPosition(v, j));
    }
  return t;
}
constexpr VbmiTables kVbmiTables = MakeVbmiTables();

// Float B, G, R of the even and odd pixels of 32 pixels at s.
struct VbmiPixels {
  __m512 be, ge, re, bo, go, ro;
};
QK_YUV_VBMI inline __m512 VbmiChannel(__m512i a, __m512i b, __m512i idx) {
  return _mm512_cvtepi32_ps(_mm512_maskz_permutex2var_epi8(0x1111111111111111ull, a, idx, b));
}
QK_YUV_VBMI inline VbmiPixels VbmiSplit(const BYTE* s, const __m512i (&idx)[2][3]) {
  const __m512i a = Load512(s), b = Load512(s + 64);
  return {VbmiChannel(a, b, idx[0][0]), VbmiChannel(a, b, idx[0][1]), VbmiChannel(a, b, idx[0][2]),
          VbmiChannel(a, b, idx[1][0]), VbmiChannel(a, b, idx[1][1]), VbmiChannel(a, b, idx[1][2])};
}
// Two packed pairs of code vectors (packus_epi32 of vectors 0 and 1, of 2 and 3 in PackedPosition's
// order) as 64 bytes clamped to 1..254, in the order of `order`.
QK_YUV_VBMI inline __m512i VbmiPack(__m512i w01, __m512i w23, __m512i order) {
  const __m512i b = _mm512_packus_epi16(w01, w23);
  return _mm512_permutexvar_epi8(order, _mm512_min_epu8(_mm512_max_epu8(b, _mm512_set1_epi8(1)), _mm512_set1_epi8(char(254))));
}

// The weights, range, offset and dither of the levels and rows as vectors.
struct VbmiConsts {
  __m512 yR, yG, yB, cbR, cbG, cbB, crR, crG, crB, range, offset;
  __m512 dAe, dAo, dBe, dBo, dC;  // luma dither of the even and odd pixels of rows A and B; chroma
};
// Codes of 32 pixels of each row, the even and odd pixels' (Cb and Cr) packed into 16-bit lanes:
// luma of rows A and B, and the chroma of their 16 blocks.
struct VbmiHalf {
  __m512i a, b, c;
};
__attribute__((always_inline)) inline __m512i VbmiLuma(const VbmiConsts& k, __m512 r, __m512 g, __m512 b, __m512 dither) {
  return _mm512_cvttps_epi32(_mm512_add_ps(
      _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(k.yR, r), _mm512_mul_ps(k.yG, g)), _mm512_mul_ps(k.yB, b)), dither));
}
// The Cb and Cr terms of pixels: cbR r + cbG g + cbB b and crR r + crG g + crB b, in that order.
__attribute__((always_inline)) inline __m512 VbmiCb(const VbmiConsts& k, __m512 r, __m512 g, __m512 b) {
  return _mm512_fmadd_ps(k.cbB, b, _mm512_add_ps(_mm512_mul_ps(k.cbR, r), _mm512_mul_ps(k.cbG, g)));
}
__attribute__((always_inline)) inline __m512 VbmiCr(const VbmiConsts& k, __m512 r, __m512 g, __m512 b) {
  return _mm512_add_ps(_mm512_fmadd_ps(k.crR, r, _mm512_mul_ps(k.crG, g)), _mm512_mul_ps(k.crB, b));
}
__attribute__((always_inline)) inline __m512i VbmiChroma(const VbmiConsts& k, __m512 sum) {
  return _mm512_cvttps_epi32(_mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(sum, k.range), k.offset), k.dC));
}
__attribute__((always_inline)) inline VbmiHalf VbmiCodes(const VbmiConsts& k, const VbmiPixels& a, const VbmiPixels& b) {
  const __m512 sumCb = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(VbmiCb(k, a.re, a.ge, a.be), VbmiCb(k, a.ro, a.go, a.bo)),
                                                   VbmiCb(k, b.re, b.ge, b.be)),
                                     VbmiCb(k, b.ro, b.go, b.bo));
  const __m512 sumCr = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(VbmiCr(k, a.re, a.ge, a.be), VbmiCr(k, a.ro, a.go, a.bo)),
                                                   VbmiCr(k, b.re, b.ge, b.be)),
                                     VbmiCr(k, b.ro, b.go, b.bo));
  return {_mm512_packus_epi32(VbmiLuma(k, a.re, a.ge, a.be, k.dAe), VbmiLuma(k, a.ro, a.go, a.bo, k.dAo)),
          _mm512_packus_epi32(VbmiLuma(k, b.re, b.ge, b.be, k.dBe), VbmiLuma(k, b.ro, b.go, b.bo, k.dBo)),
          _mm512_packus_epi32(VbmiChroma(k, sumCb), VbmiChroma(k, sumCr))};
}

// The constants of the VBMI encoder for a pair of rows.
struct VbmiSetUp {
  VbmiConsts k;
  __m512i idx[2][3];
  __m512i lumaOrder, chromaOrder;
};
QK_YUV_VBMI inline VbmiSetUp VbmiSetUpOf(const Encode420Rows& rows, const QkYUVEncodeLevels& l) {
  const float* d = QkYUV_OrderedDither4x4;
  auto ditherPair = [&](int row, int c) {
    const float* r = d + 4 * (row & 3);
    return _mm512_setr4_ps(r[c], r[c + 2], r[c], r[c + 2]);
  };
  const float* dc = d + 4 * (rows.ditherC & 3);
  VbmiSetUp s = {{_mm512_set1_ps(l.yR),          _mm512_set1_ps(l.yG),          _mm512_set1_ps(l.yB),
                  _mm512_set1_ps(l.cbR),         _mm512_set1_ps(l.cbG),         _mm512_set1_ps(l.cbB),
                  _mm512_set1_ps(l.crR),         _mm512_set1_ps(l.crG),         _mm512_set1_ps(l.crB),
                  _mm512_set1_ps(l.chromaRange), _mm512_set1_ps(l.chromaOffset), ditherPair(rows.ditherA, 0),
                  ditherPair(rows.ditherA, 1),   ditherPair(rows.ditherB, 0),   ditherPair(rows.ditherB, 1),
                  _mm512_setr4_ps(dc[0], dc[1], dc[2], dc[3])},
                 {},
                 _mm512_load_si512(kVbmiTables.luma),
                 _mm512_load_si512(rows.step == 2 ? kVbmiTables.nv12 : kVbmiTables.i420)};
  for (int odd = 0; odd < 2; ++odd)
    for (int c = 0; c < 3; ++c) s.idx[odd][c] = _mm512_load_si512(kVbmiTables.channel[odd][c]);
  return s;
}

// Fetches the source bytes of the 64 pixels from x of the rows the next call reads.
__attribute__((always_inline)) inline void FetchSources(const Encode420Rows& rows, int64_t x) {
  FetchAhead(rows.srcA, rows.srcAhead, 4 * x);
  FetchAhead(rows.srcA, rows.srcAhead, 4 * x + 64);
  FetchAhead(rows.srcA, rows.srcAhead, 4 * x + 128);
  FetchAhead(rows.srcA, rows.srcAhead, 4 * x + 192);
  FetchAhead(rows.srcB, rows.srcAhead, 4 * x);
  FetchAhead(rows.srcB, rows.srcAhead, 4 * x + 64);
  FetchAhead(rows.srcB, rows.srcAhead, 4 * x + 128);
  FetchAhead(rows.srcB, rows.srcAhead, 4 * x + 192);
}

// Blocks i to i + 31 of the rows.
QK_YUV_VBMI inline void VbmiStep(const Encode420Rows& rows, int i, const VbmiSetUp& s) {
  const int64_t x = 2 * int64_t(i);
  const VbmiHalf p = VbmiCodes(s.k, VbmiSplit(rows.srcA + 4 * x, s.idx), VbmiSplit(rows.srcB + 4 * x, s.idx));
  const VbmiHalf q =
      VbmiCodes(s.k, VbmiSplit(rows.srcA + 4 * x + 128, s.idx), VbmiSplit(rows.srcB + 4 * x + 128, s.idx));
  Store512(rows.yA + x, VbmiPack(p.a, q.a, s.lumaOrder));
  Store512(rows.yB + x, VbmiPack(p.b, q.b, s.lumaOrder));
  const __m512i c = VbmiPack(p.c, q.c, s.chromaOrder);
  if (rows.step == 2) {
    Store512(rows.cb + x, c);
  } else {
    Store256(rows.cb + i, _mm512_castsi512_si256(c));
    Store256(rows.cr + i, _mm512_extracti64x4_epi64(c, 1));
  }
}

// Blocks i (a multiple of 4: the dither columns stay in phase) to blocks - 1 by the level-3 row.
void Encode420RowRest(const Encode420Rows& rows, int i, int blocks, const QkYUVEncodeLevels& l) {
  Encode420Rows rest = rows;
  rest.srcA += 8 * int64_t(i);
  rest.srcB += 8 * int64_t(i);
  rest.yA += 2 * int64_t(i);
  rest.yB += 2 * int64_t(i);
  rest.cb += int64_t(i) * rows.step;
  rest.cr += int64_t(i) * rows.step;
  Encode420RowAvx512(rest, blocks - i, l);
}

QK_YUV_VBMI void Encode420RowAvx512Vbmi(const Encode420Rows& rows, int blocks, const QkYUVEncodeLevels& l) {
  if (!ExactForBytes(l.cbB) || !ExactForBytes(l.crR)) return Encode420RowAvx512(rows, blocks, l);
  const VbmiSetUp s = VbmiSetUpOf(rows, l);
  int i = 0;
  for (; i + 32 <= blocks; i += 32) {
    FetchSources(rows, 2 * int64_t(i));
    VbmiStep(rows, i, s);
  }
  if (i < blocks) Encode420RowRest(rows, i, blocks, l);
}

// ---- the 4:2:0 encoder in integers (VBMI and the byte and word dot products, VNNI) ----
//
// Each code of the plain row is floor(F) clamped to 1..254 (yuvframe::Code: F - 0.499999985 in
// double, rounded to nearest, is floor(F) for every float F >= 1), where F is a single-precision
// value whose exact counterpart E is the bytes times the weights (binary fractions) plus constants:
// luma yR r + yG g + yB b + dither; chroma chromaRange (cbR R + cbG G + cbB B) + chromaOffset +
// dither, R, G, B the sums of the block's four pixels. This encoder works out Q, E in units of
// 2^-23 with the weights rounded to those units, in 32-bit integers: luma by three byte dot
// products a pixel (the weights' three bytes, highest first, each sum shifted by 8 before the
// next), chroma from the block sums by word dot products of the weights' high and low words (the
// dither's start rides in the word beside G's sum, which is 1). The float steps' roundings bound
// |F - E| and the weights' rounding bounds |Q - E| (both from the levels: Encode420WeightsOf); where Q
// lies farther than their sum, rounded up to a power of two (the margin), from every whole number,
// floor(F) = floor(Q 2^-23), the code. A lane nearer than that, unless the codes on both sides of
// the whole number clamp alike or the block is black (whose float value is exact), takes the float
// form: its 16 pixels for luma, its 16 blocks for chroma (one pixel's terms where the blocks are
// flat), remembered for the same pixels later in the row. Luma's values lie in 0..2^31, so its
// codes are their bits 23 to 30, gathered as bytes by bit-field picks (VBMI); chroma's are shifted
// and packed with saturation. Checked exhaustively for the three matrices: the float and integer
// values of every colour and dither lie at most 400 units apart for luma (margins 512 to 1024),
// and at most 640 for chroma in every flat block and 2 x 10^8 random and near-grey blocks
// (margins 2048).
#define QK_YUV_VNNI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx512vnni")))

constexpr int kVnniShift = kEncode420Shift;
constexpr int32_t kVnniFraction = kEncode420Fraction;

// Position in the 64 code bytes that VnniLumaBytes gathers from four vectors of 16 lanes of lane j
// of vector v: byte 2v + (j & 1) of quadword j / 2.
constexpr int GatheredPosition(int v, int j) { return 8 * (j >> 1) + 2 * v + (j & 1); }

struct VnniTables {
  alignas(64) uint8_t luma[64];     // gathered codes of pixels 0-15, 16-31, 32-47, 48-63 into pixel order
  alignas(64) uint8_t sumsBR[64];   // dword j: B of pixels 2j, 2j + 1, then their R (of two 64-byte loads)
  alignas(64) uint8_t sumsG[64];    // dword j: G of pixels 2j, 2j + 1, then bytes 1 and 0 (kept, not indices)
};
constexpr VnniTables MakeVnniTables() {
  VnniTables t{};
  for (int v = 0; v < 4; ++v)
    for (int j = 0; j < 16; ++j) t.luma[16 * v + j] = uint8_t(GatheredPosition(v, j));
  for (int j = 0; j < 16; ++j) {
    for (int odd = 0; odd < 2; ++odd) {
      t.sumsBR[4 * j + odd] = uint8_t(4 * (2 * j + odd));
      t.sumsBR[4 * j + 2 + odd] = uint8_t(4 * (2 * j + odd) + 2);
      t.sumsG[4 * j + odd] = uint8_t(4 * (2 * j + odd) + 1);
    }
    t.sumsG[4 * j + 2] = 1;
  }
  return t;
}
constexpr VnniTables kVnniTables = MakeVnniTables();

struct VnniConsts {
  __m512i luma[3], lumaTest, initA, initB;  // initA, B: the rows' dither plus the margin, in units
  __m512i cbHigh[2], cbLow[2], crHigh[2], crLow[2], chromaTest;
  __m512i sumsBR, sumsG;
};

// Of the lanes `near` (whose value t lies within the margin of a whole number n, n - bias = t >> 23),
// those that need the float form: all but those whose two neighbouring codes clamp alike (n <= 1,
// n >= 255).
QK_YUV_VNNI inline __mmask16 VnniStillNear(__mmask16 near, __m512i t, int32_t bias) {
  const __m512i n = _mm512_add_epi32(_mm512_srai_epi32(t, kVnniShift), _mm512_set1_epi32(bias - 2));
  return _mm512_mask_cmple_epu32_mask(near, n, _mm512_set1_epi32(252));
}

// Codes of the float form as values whose floor / 2^23 they are less the bias, the codes less the
// bias clamped to lowest..255 first (luma 0, chroma -256: the clamp to 1..254 cannot tell them apart).
QK_YUV_VNNI inline __m512i VnniCodesAsValues(__m512i codes, int32_t bias, int32_t lowest) {
  const __m512i c = _mm512_sub_epi32(codes, _mm512_set1_epi32(bias));
  return _mm512_slli_epi32(_mm512_min_epi32(_mm512_max_epi32(c, _mm512_set1_epi32(lowest)), _mm512_set1_epi32(255)),
                           kVnniShift);
}

// A zero of its own for each dot product that starts from zero: the zeroing idiom costs no vector
// slot, while a copy of one zero register (what the compiler makes of a shared zero) does.
QK_YUV_VNNI inline __m512i VnniZero() {
  __m512i z;
  asm volatile("vpxord %0, %0, %0" : "=v"(z));
  return z;
}

// The float form of 16 pixels of a row (the plain row's luma), as codes.
QK_YUV_VNNI __attribute__((always_inline)) inline __m512i VnniFloatLuma(__m512i px, int ditherRow,
                                                                    const QkYUVEncodeLevels& l) {
  const float* d = QkYUV_OrderedDither4x4 + 4 * (ditherRow & 3);
  const __m512i m = _mm512_set1_epi32(0xFF);
  const __m512 b = _mm512_cvtepi32_ps(_mm512_and_si512(px, m));
  const __m512 g = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(px, 8), m));
  const __m512 r = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(px, 16), m));
  const __m512 y = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(l.yR), r), _mm512_mul_ps(_mm512_set1_ps(l.yG), g)),
                                 _mm512_mul_ps(_mm512_set1_ps(l.yB), b));
  return _mm512_cvttps_epi32(_mm512_add_ps(y, _mm512_set4_ps(d[3], d[2], d[1], d[0])));
}

// The last 16 pixels (or 16 blocks: their 32 pixels of each row) of a row that took the float form
// and their values: a flat area takes it at the same places of every fourth row, with the same
// pixels, whose codes (at the same dither columns) are then these.
struct VnniMemo {
  __m512i px[4];
  __m512i values[2];
  bool valid = false;
};

// Values of 16 pixels of a row: the code in bits 23 to 30 (not yet clamped).
QK_YUV_VNNI inline __m512i VnniLuma(__m512i px, __m512i init, int ditherRow, const VnniConsts& k,
                                    const QkYUVEncodeLevels& l, VnniMemo* memo) {
  __m512i t = _mm512_dpbusd_epi32(VnniZero(), px, k.luma[0]);
  t = _mm512_dpbusd_epi32(_mm512_slli_epi32(t, 8), px, k.luma[1]);
  t = _mm512_add_epi32(_mm512_dpbusd_epi32(_mm512_slli_epi32(t, 8), px, k.luma[2]), init);
  const __mmask16 near = _mm512_testn_epi32_mask(t, k.lumaTest);
  if (__builtin_expect(near != 0, 0) && VnniStillNear(near, t, 0)) {
    if (memo->valid && _mm512_cmpneq_epi32_mask(px, memo->px[0]) == 0) return memo->values[0];
    t = VnniCodesAsValues(VnniFloatLuma(px, ditherRow, l), 0, 0);
    memo->px[0] = px;
    memo->values[0] = t;
    memo->valid = true;
  }
  return t;
}

// Q plus the start of 16 blocks from their channel sums, words (B, R) and (G, 1): the high words
// of the weights and of the start, shifted by 16, then the low words.
QK_YUV_VNNI inline __m512i VnniWeigh(__m512i br, __m512i g, const __m512i (&high)[2], const __m512i (&low)[2]) {
  const __m512i t = _mm512_dpwssd_epi32(_mm512_madd_epi16(br, high[0]), g, high[1]);
  return _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(_mm512_slli_epi32(t, 16), br, low[0]), g, low[1]);
}

// Values of Cb and Cr of 16 blocks: the code less the bias is their floor / 2^23 (not yet clamped).
struct VnniChromaValues {
  __m512i cb, cr;
};

// Cb and Cr values of the 16 blocks of 32 pixels of rows A (a0, a1) and B; returns the lanes that
// need the float form.
QK_YUV_VNNI inline __mmask16 VnniChroma(__m512i a0, __m512i a1, __m512i b0, __m512i b1, const VnniConsts& k,
                                        int32_t bias, VnniChromaValues* v) {
  const __m512i ones = _mm512_set1_epi8(1);
  constexpr __mmask64 kLowPairs = 0x3333333333333333ull;
  const __m512i br = _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_permutex2var_epi8(a0, k.sumsBR, a1), ones),
                                      _mm512_maddubs_epi16(_mm512_permutex2var_epi8(b0, k.sumsBR, b1), ones));
  // G and 1: row A's permute keeps the table's bytes 1 and 0 above the sum, row B's zeros.
  const __m512i g =
      _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_mask2_permutex2var_epi8(a0, k.sumsG, kLowPairs, a1), ones),
                       _mm512_maddubs_epi16(_mm512_maskz_permutex2var_epi8(kLowPairs, b0, k.sumsG, b1), ones));
  v->cb = VnniWeigh(br, g, k.cbHigh, k.cbLow);
  v->cr = VnniWeigh(br, g, k.crHigh, k.crLow);
  const __mmask16 nearB = _mm512_testn_epi32_mask(v->cb, k.chromaTest);
  const __mmask16 nearR = _mm512_testn_epi32_mask(v->cr, k.chromaTest);
  if (__builtin_expect((nearB | nearR) == 0, 1)) return 0;
  // Black blocks (sums of 0) have exact float codes: offset + dither.
  const __mmask16 black =
      _mm512_testn_epi32_mask(br, _mm512_set1_epi32(-1)) & _mm512_testn_epi32_mask(g, _mm512_set1_epi32(0xFFFF));
  return (VnniStillNear(nearB, v->cb, bias) | VnniStillNear(nearR, v->cr, bias)) & ~black;
}

// Lanes `near` of the Cb and Cr values of the 16 blocks of 32 pixels of rows A (a0, a1, from pixel
// x) and B by the float form. Where those blocks are flat (four pixels of one colour, as in flat
// areas, which sit at the same place on every fourth row), their float sums are one pixel's term
// added up four times; otherwise every block's four terms.
QK_YUV_VNNI __attribute__((noinline)) VnniChromaValues VnniFloatChroma(const Encode420Rows& rows, int64_t x,
                                                                      const QkYUVEncodeLevels& l, int32_t bias, __mmask16 near,
                                                                      __m512i a0, __m512i a1, __m512i b0, __m512i b1,
                                                                      VnniChromaValues v, VnniMemo* memo) {
  if (memo->valid && (_mm512_cmpneq_epi32_mask(a0, memo->px[0]) | _mm512_cmpneq_epi32_mask(a1, memo->px[1]) |
                      _mm512_cmpneq_epi32_mask(b0, memo->px[2]) | _mm512_cmpneq_epi32_mask(b1, memo->px[3])) == 0)
    return {memo->values[0], memo->values[1]};
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i ae = _mm512_permutex2var_epi32(a0, even, a1), ao = _mm512_permutex2var_epi32(a0, _mm512_add_epi32(even, one), a1);
  const __m512i be = _mm512_permutex2var_epi32(b0, even, b1), bo = _mm512_permutex2var_epi32(b0, _mm512_add_epi32(even, one), b1);
  const __m512i differ = _mm512_ternarylogic_epi32(_mm512_xor_si512(ae, ao), _mm512_xor_si512(ae, be), _mm512_xor_si512(ae, bo), 0xFE);
  const __mmask16 flat = _mm512_testn_epi32_mask(differ, _mm512_set1_epi32(0xFFFFFF));
  const float* dc = QkYUV_OrderedDither4x4 + 4 * (rows.ditherC & 3);
  const __m512 dither = _mm512_set4_ps(dc[3], dc[2], dc[1], dc[0]);
  auto values = [&](__m512 sum) {
    const __m512 c = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(sum, _mm512_set1_ps(l.chromaRange)), _mm512_set1_ps(l.chromaOffset)), dither);
    return VnniCodesAsValues(_mm512_cvttps_epi32(c), bias, -256);
  };
  auto term = [&](float wr, float wg, float wb, __m512 r, __m512 g, __m512 bl) {
    return _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(wr), r), _mm512_mul_ps(_mm512_set1_ps(wg), g)),
                         _mm512_mul_ps(_mm512_set1_ps(wb), bl));
  };
  __m512 sumB, sumR;
  if ((near & ~flat) == 0) {
    const __m512i m = _mm512_set1_epi32(0xFF);
    const __m512 bl = _mm512_cvtepi32_ps(_mm512_and_si512(ae, m));
    const __m512 g = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(ae, 8), m));
    const __m512 r = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(ae, 16), m));
    const __m512 tb = term(l.cbR, l.cbG, l.cbB, r, g, bl), tr = term(l.crR, l.crG, l.crB, r, g, bl);
    sumB = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(tb, tb), tb), tb);
    sumR = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(tr, tr), tr), tr);
  } else {
    __m512i idx[2][3];
    for (int odd = 0; odd < 2; ++odd)
      for (int c = 0; c < 3; ++c) idx[odd][c] = _mm512_load_si512(kVbmiTables.channel[odd][c]);
    const VbmiPixels a = VbmiSplit(rows.srcA + 4 * x, idx), b = VbmiSplit(rows.srcB + 4 * x, idx);
    auto sum = [&](float wr, float wg, float wb) {
      return _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(term(wr, wg, wb, a.re, a.ge, a.be), term(wr, wg, wb, a.ro, a.go, a.bo)),
                                         term(wr, wg, wb, b.re, b.ge, b.be)),
                           term(wr, wg, wb, b.ro, b.go, b.bo));
    };
    sumB = sum(l.cbR, l.cbG, l.cbB);
    sumR = sum(l.crR, l.crG, l.crB);
  }
  v.cb = _mm512_mask_blend_epi32(near, v.cb, values(sumB));
  v.cr = _mm512_mask_blend_epi32(near, v.cr, values(sumR));
  *memo = {{a0, a1, b0, b1}, {v.cb, v.cr}, true};
  return v;
}

// A dither row (four columns) in whole units of 2^-23 / scale, plus add.
QK_YUV_VNNI inline __m512i VnniDither(const float* r, float scale, int32_t add) {
  return _mm512_set4_epi32(int32_t(r[3] * scale) + add, int32_t(r[2] * scale) + add, int32_t(r[1] * scale) + add,
                           int32_t(r[0] * scale) + add);
}

// 64 luma code bytes, clamped to 1..254 and put in the order of `order`, from the values of four
// vectors of 16 lanes (0 to 2^31: the codes are their bits 23 to 30, quadword bits 23 and 55):
// bytes 2v and 2v + 1 of each quadword from vector v.
QK_YUV_VNNI inline __m512i VnniLumaBytes(__m512i t0, __m512i t1, __m512i t2, __m512i t3, __m512i order) {
  const __m512i at = _mm512_set1_epi16(short(55 << 8 | kVnniShift));
  __m512i b = _mm512_multishift_epi64_epi8(at, t0);
  b = _mm512_mask_multishift_epi64_epi8(b, 0x0C0C0C0C0C0C0C0Cull, at, t1);
  b = _mm512_mask_multishift_epi64_epi8(b, 0x3030303030303030ull, at, t2);
  b = _mm512_mask_multishift_epi64_epi8(b, 0xC0C0C0C0C0C0C0C0ull, at, t3);
  return _mm512_permutexvar_epi8(order, _mm512_min_epu8(_mm512_max_epu8(b, _mm512_set1_epi8(1)), _mm512_set1_epi8(char(254))));
}

// A weight pair (G, 0) with the 0 replaced by the words of the start of the four dither columns.
QK_YUV_VNNI inline __m512i VnniWithStart(int32_t weight, const int32_t (&start)[4]) {
  int32_t lane[4];
  for (int c = 0; c < 4; ++c) lane[c] = int32_t((uint32_t(weight) & 0xFFFF) | uint32_t(start[c]) << 16);
  return _mm512_set4_epi32(lane[3], lane[2], lane[1], lane[0]);
}

QK_YUV_VNNI void Encode420RowAvx512Vnni(const Encode420Rows& rows, int blocks, const QkYUVEncodeLevels& l) {
  if (!ExactForBytes(l.cbB) || !ExactForBytes(l.crR)) return Encode420RowAvx512(rows, blocks, l);
  const Encode420Weights w = Encode420WeightsOf(l);
  if (!w.ok) return Encode420RowAvx512Vbmi(rows, blocks, l);
  const float* d = QkYUV_OrderedDither4x4;
  VnniConsts k;
  for (int c = 0; c < 3; ++c) k.luma[c] = _mm512_set1_epi32(w.luma[c]);
  k.lumaTest = _mm512_set1_epi32(kVnniFraction & ~(2 * w.lumaMargin - 1));
  k.initA = VnniDither(d + 4 * (rows.ditherA & 3), 0x1p23f, w.lumaMargin);
  k.initB = VnniDither(d + 4 * (rows.ditherB & 3), 0x1p23f, w.lumaMargin);
  // Chroma's start, dither + margin, goes into the weights of G as the word beside G's:
  // its high word into the high words, its low word (signed) into the low ones.
  const float* dc = d + 4 * (rows.ditherC & 3);
  int32_t startHigh[4], startLow[4];
  for (int c = 0; c < 4; ++c) {
    const int32_t start = int32_t(dc[c] * 0x1p23f) + w.chromaMargin;
    startLow[c] = int16_t(uint16_t(start & 0xFFFF));
    startHigh[c] = (start - startLow[c]) >> 16;
  }
  k.cbHigh[0] = _mm512_set1_epi32(w.cbHigh[0]);
  k.cbLow[0] = _mm512_set1_epi32(w.cbLow[0]);
  k.crHigh[0] = _mm512_set1_epi32(w.crHigh[0]);
  k.crLow[0] = _mm512_set1_epi32(w.crLow[0]);
  k.cbHigh[1] = VnniWithStart(w.cbHigh[1], startHigh);
  k.cbLow[1] = VnniWithStart(w.cbLow[1], startLow);
  k.crHigh[1] = VnniWithStart(w.crHigh[1], startHigh);
  k.crLow[1] = VnniWithStart(w.crLow[1], startLow);
  k.chromaTest = _mm512_set1_epi32(kVnniFraction & ~(2 * w.chromaMargin - 1));
  k.sumsBR = _mm512_load_si512(kVnniTables.sumsBR);
  k.sumsG = _mm512_load_si512(kVnniTables.sumsG);
  const __m512i lumaOrder = _mm512_load_si512(kVnniTables.luma);
  const __m512i chromaOrder = _mm512_load_si512(rows.step == 2 ? kVbmiTables.nv12 : kVbmiTables.i420);
  const __m512i bias16 = _mm512_set1_epi16(short(w.chromaBias));
  VnniMemo memoA, memoB, memoC;
  int i = 0;
  for (; i + 32 <= blocks; i += 32) {
    const int64_t x = 2 * int64_t(i);
    FetchSources(rows, x);
    const BYTE* sa = rows.srcA + 4 * x;
    const BYTE* sb = rows.srcB + 4 * x;
    const __m512i a0 = Load512(sa), a1 = Load512(sa + 64), a2 = Load512(sa + 128), a3 = Load512(sa + 192);
    const __m512i b0 = Load512(sb), b1 = Load512(sb + 64), b2 = Load512(sb + 128), b3 = Load512(sb + 192);
    VnniChromaValues c0, c1;
    if (const __mmask16 near = VnniChroma(a0, a1, b0, b1, k, w.chromaBias, &c0))
      c0 = VnniFloatChroma(rows, x, l, w.chromaBias, near, a0, a1, b0, b1, c0, &memoC);
    if (const __mmask16 near = VnniChroma(a2, a3, b2, b3, k, w.chromaBias, &c1))
      c1 = VnniFloatChroma(rows, x + 32, l, w.chromaBias, near, a2, a3, b2, b3, c1, &memoC);
    const int rA = rows.ditherA, rB = rows.ditherB;
    const __m512i ya0 = VnniLuma(a0, k.initA, rA, k, l, &memoA), ya1 = VnniLuma(a1, k.initA, rA, k, l, &memoA);
    const __m512i ya2 = VnniLuma(a2, k.initA, rA, k, l, &memoA), ya3 = VnniLuma(a3, k.initA, rA, k, l, &memoA);
    Store512(rows.yA + x, VnniLumaBytes(ya0, ya1, ya2, ya3, lumaOrder));
    const __m512i yb0 = VnniLuma(b0, k.initB, rB, k, l, &memoB), yb1 = VnniLuma(b1, k.initB, rB, k, l, &memoB);
    const __m512i yb2 = VnniLuma(b2, k.initB, rB, k, l, &memoB), yb3 = VnniLuma(b3, k.initB, rB, k, l, &memoB);
    Store512(rows.yB + x, VnniLumaBytes(yb0, yb1, yb2, yb3, lumaOrder));
    const __m512i c = VbmiPack(
        _mm512_add_epi16(_mm512_packs_epi32(_mm512_srai_epi32(c0.cb, kVnniShift), _mm512_srai_epi32(c0.cr, kVnniShift)), bias16),
        _mm512_add_epi16(_mm512_packs_epi32(_mm512_srai_epi32(c1.cb, kVnniShift), _mm512_srai_epi32(c1.cr, kVnniShift)), bias16),
        chromaOrder);
    if (rows.step == 2) {
      Store512(rows.cb + x, c);
    } else {
      Store256(rows.cb + i, _mm512_castsi512_si256(c));
      Store256(rows.cr + i, _mm512_extracti64x4_epi64(c, 1));
    }
  }
  if (i < blocks) Encode420RowRest(rows, i, blocks, l);
}

}  // namespace

const Kernels kAvx512Kernels = {I420RowAvx512,    UYVYToBGRARowAvx512, BGRAToUYVYRowAvx512,
                                Planar8RowAvx512, Words10RowAvx512,    Encode420RowAvx512};
const Kernels kAvx512VbmiKernels = {I420RowAvx512,    UYVYToBGRARowAvx512, BGRAToUYVYRowAvx512,
                                    Planar8RowAvx512, Words10RowAvx512,    Encode420RowAvx512Vbmi};
const Kernels kAvx512VnniKernels = {I420RowAvx512,    UYVYToBGRARowAvx512, BGRAToUYVYRowAvx512,
                                    Planar8RowAvx512, Words10RowAvx512,    Encode420RowAvx512Vnni};

}  // namespace qk::yuvrows

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
