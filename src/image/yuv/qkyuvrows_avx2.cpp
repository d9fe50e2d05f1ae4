// AVX2 forms of the timed YUV rows (qkyuvrows.h): 16 pixels a step, the row's rest handed to the
// plain row, which gives the same bytes; the decodes run the blocks at a rounding edge by the plain
// row's float steps in vectors.
#include <immintrin.h>

#include "image/yuv/qkyuvrows.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace qk::yuvrows {

namespace {

inline __m256i Load256(const BYTE* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m128i Load128(const BYTE* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load64(const BYTE* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void Store256(BYTE* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline void Store128(BYTE* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void Store64(BYTE* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// Sixteen pixels from 16-bit B, G, R in store order (pixels 0-3 and 8-11 in the low 128-bit lane,
// 4-7 and 12-15 in the high one), saturated to bytes, alpha 255: the interleaves leave pixels 0-7
// and 8-15 whole, so no lane crossing is needed.
inline void StoreBGRA16Ordered(BYTE* d, __m256i b, __m256i g, __m256i r) {
  const __m256i p = _mm256_packus_epi16(b, r);
  const __m256i q = _mm256_packus_epi16(g, _mm256_set1_epi16(255));
  const __m256i bg = _mm256_unpacklo_epi8(p, q), ra = _mm256_unpackhi_epi8(p, q);
  Store256(d, _mm256_unpacklo_epi16(bg, ra));
  Store256(d + 32, _mm256_unpackhi_epi16(bg, ra));
}

// The decodes hold the terms of 8 chroma pairs in the lane order 0, 1, 4, 5 | 2, 3, 6, 7, so that
// each 128-bit lane carries the pairs of its pixels in store order. The low word of each 32-bit
// term, repeated for the pair's two pixels, in store order.
inline __m256i SpreadOrdered(__m256i t) {
  return _mm256_shuffle_epi8(t, _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13,  //
                                                 0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13));
}

// Sixteen 8-bit luma codes in store order as 16-bit lanes.
inline __m256i Luma8Ordered(const BYTE* y) {
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(Load128(y)),
                             _mm256_setr_epi8(0, -1, 1, -1, 2, -1, 3, -1, 8, -1, 9, -1, 10, -1, 11, -1,  //
                                              4, -1, 5, -1, 6, -1, 7, -1, 12, -1, 13, -1, 14, -1, 15, -1));
}

// The (cU, cV) pair of 16-bit coefficients in every 32-bit lane, for _mm256_madd_epi16.
inline __m256i CoefPair(int cu, int cv) { return _mm256_set1_epi32(int((uint32_t(cu) & 0xFFFF) | uint32_t(cv) << 16)); }

// The fixed-point rows hold their 8 pairs in the decodes' lane order too (see SpreadOrdered).
void I420RowAvx2(const BYTE* y, const BYTE* u, const BYTE* v, BYTE* dst, int width, const I420Consts& k) {
  const __m256i cb = CoefPair(k.cUB, 0), cg = CoefPair(k.cUG, k.cVG), cr = CoefPair(0, k.cVR);
  const __m256i ob = _mm256_set1_epi32(k.offB), og = _mm256_set1_epi32(k.offG), orr = _mm256_set1_epi32(k.offR);
  // U into the low and V into the high word of pairs 0, 1, 4, 5 | 2, 3, 6, 7.
  const __m256i uOrder = _mm256_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 4, -1, -1, -1, 5, -1, -1, -1,  //
                                          2, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 7, -1, -1, -1);
  const __m256i vOrder = _mm256_setr_epi8(-1, -1, 0, -1, -1, -1, 1, -1, -1, -1, 4, -1, -1, -1, 5, -1,  //
                                          -1, -1, 2, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 7, -1);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i uv = _mm256_or_si256(_mm256_shuffle_epi8(_mm256_broadcastq_epi64(Load64(u + x / 2)), uOrder),
                                       _mm256_shuffle_epi8(_mm256_broadcastq_epi64(Load64(v + x / 2)), vOrder));
    const __m256i tb = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(uv, cb), ob), 14);
    const __m256i tg = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(uv, cg), og), 14);
    const __m256i tr = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(uv, cr), orr), 14);
    const __m256i luma = Luma8Ordered(y + x);
    StoreBGRA16Ordered(dst + 4 * int64_t(x), _mm256_add_epi16(SpreadOrdered(tb), luma),
                       _mm256_add_epi16(SpreadOrdered(tg), luma), _mm256_add_epi16(SpreadOrdered(tr), luma));
  }
  if (x < width) I420RowPlain(y + x, u + x / 2, v + x / 2, dst + 4 * int64_t(x), width - x, k);
}

void UYVYToBGRARowAvx2(const BYTE* src, BYTE* dst, int pairs, const UYVYDecodeConsts& k) {
  // Green from both chroma words by a word dot product; blue and red from one each, which
  // _mm256_mulhrs_epi16 gives directly for both pixels of a pair: (8c * k + 2^14) >> 15 =
  // (c * k + 2048) >> 12, exactly, with k below 2^15.
  const __m256i kg = CoefPair(k.cbG, k.crG), half = _mm256_set1_epi32(2048), bias = _mm256_set1_epi16(128);
  const __m256i kb = _mm256_set1_epi16(short(k.cbB)), kr = _mm256_set1_epi16(short(k.crR));
  const __m256i cbTwice = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13,  //
                                           0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
  const __m256i crTwice = _mm256_add_epi8(cbTwice, _mm256_set1_epi8(2));
  int p = 0;
  for (; p + 8 <= pairs; p += 8) {
    // Pairs 0, 1, 4, 5 | 2, 3, 6, 7: their luma words are then in store order.
    const __m256i v = _mm256_permute4x64_epi64(Load256(src + 4 * int64_t(p)), 0xD8);
    const __m256i c = _mm256_sub_epi16(_mm256_and_si256(v, _mm256_set1_epi16(0x00FF)), bias);  // Cb, Cr words
    const __m256i c8 = _mm256_slli_epi16(c, 3);
    const __m256i luma = _mm256_srli_epi16(v, 8);
    const __m256i tg = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(c, kg), half), 12);
    const __m256i b = _mm256_mulhrs_epi16(_mm256_shuffle_epi8(c8, cbTwice), kb);
    const __m256i r = _mm256_mulhrs_epi16(_mm256_shuffle_epi8(c8, crTwice), kr);
    StoreBGRA16Ordered(dst + 8 * int64_t(p), _mm256_add_epi16(b, luma), _mm256_add_epi16(SpreadOrdered(tg), luma),
                       _mm256_add_epi16(r, luma));
  }
  if (p < pairs) UYVYToBGRARowPlain(src + 4 * int64_t(p), dst + 8 * int64_t(p), pairs - p, k);
}

// Sixteen BGRA pixels (64 bytes) as 16-bit B, G, R lanes in pixel order.
inline void SplitBGRA16(const BYTE* s, __m256i* b, __m256i* g, __m256i* r) {
  const __m256i gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                          0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // Each: B 0-7, G 0-7, R 0-7, A 0-7 as four 64-bit lanes.
  const __m256i x0 = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(Load256(s), gather), order);
  const __m256i x1 = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(Load256(s + 32), gather), order);
  const __m128i x0lo = _mm256_castsi256_si128(x0), x0hi = _mm256_extracti128_si256(x0, 1);
  const __m128i x1lo = _mm256_castsi256_si128(x1), x1hi = _mm256_extracti128_si256(x1, 1);
  *b = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(x0lo, x1lo));
  *g = _mm256_cvtepu8_epi16(_mm_unpackhi_epi64(x0lo, x1lo));
  *r = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(x0hi, x1hi));
}

void BGRAToUYVYRowAvx2(const BYTE* src, BYTE* dst, int pairs, const UYVYEncodeConsts& k) {
  const __m256i kyBR = CoefPair(k.yB, k.yR), kyG = CoefPair(k.yG, 2048);
  const __m256i kcbBR = CoefPair(k.cbB, k.cbR), kcbG = CoefPair(k.cbG, 0);
  const __m256i kcrBR = CoefPair(k.crB, k.crR), kcrG = CoefPair(k.crG, 0);
  const __m256i one16 = _mm256_set1_epi16(1), bias = _mm256_set1_epi32(526336);
  const __m256i lo = _mm256_set1_epi16(1), hi = _mm256_set1_epi16(254);
  int p = 0;
  for (; p + 8 <= pairs; p += 8) {
    __m256i b, g, r;
    SplitBGRA16(src + 8 * int64_t(p), &b, &g, &r);
    // Luma of each pixel: (yB b + yR r) + (yG g + 2048), shifted; the unpack halves and the pack
    // that follows keep the pixel order.
    const __m256i gOne = _mm256_unpacklo_epi16(g, one16), gOneHi = _mm256_unpackhi_epi16(g, one16);
    const __m256i yLo = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(b, r), kyBR), _mm256_madd_epi16(gOne, kyG)), 12);
    const __m256i yHi = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(b, r), kyBR), _mm256_madd_epi16(gOneHi, kyG)), 12);
    const __m256i luma = _mm256_packs_epi32(yLo, yHi);
    // Pair sums of each channel, then the chroma of each pair.
    const __m256i sb = _mm256_madd_epi16(b, one16), sg = _mm256_madd_epi16(g, one16), sr = _mm256_madd_epi16(r, one16);
    const __m256i sBR = _mm256_or_si256(sb, _mm256_slli_epi32(sr, 16));
    const __m256i cb = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(sBR, kcbBR), _mm256_madd_epi16(sg, kcbG)), bias), 12);
    const __m256i cr = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(sBR, kcrBR), _mm256_madd_epi16(sg, kcrG)), bias), 12);
    // Words Cb, Cr of each pair, then Cb, Y0, Cr, Y1.
    const __m256i c = _mm256_blend_epi16(cb, _mm256_slli_epi32(cr, 16), 0xAA);
    const __m256i a = _mm256_min_epi16(_mm256_max_epi16(_mm256_unpacklo_epi16(c, luma), lo), hi);
    const __m256i z = _mm256_min_epi16(_mm256_max_epi16(_mm256_unpackhi_epi16(c, luma), lo), hi);
    Store256(dst + 4 * int64_t(p), _mm256_packus_epi16(a, z));
  }
  if (p < pairs) BGRAToUYVYRowPlain(src + 8 * int64_t(p), dst + 4 * int64_t(p), pairs - p, k);
}

// An 8-bit channel of 8 pixels as the plain row rounds it: v clamped to 0..255, then rounded to
// nearest with exact halves up.
inline __m256i Channel8x8(__m256 v) {
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  const __m256 n = _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 half = _mm256_cmp_ps(_mm256_sub_ps(v, n), _mm256_set1_ps(0.5f), _CMP_EQ_OQ);
  return _mm256_cvtps_epi32(_mm256_add_ps(n, _mm256_and_ps(half, _mm256_set1_ps(1.0f))));
}

// Pixels x to x + 15 of the rows by the plain row's float steps (luma + term, rounded), with the
// terms tb, tg, tr of their 8 pairs (in the decodes' lane order): the blocks whose integer form
// could round otherwise.
// lumaOf(p, h) gives the float luma of pixels 8h to 8h + 7 from p, the row's pixel x.
template <class LumaOf>
inline void FloatRows16(const LumaRows& rows, int x, int lumaBytes, __m256 tb, __m256 tg, __m256 tr, LumaOf lumaOf) {
  const __m256i lowPairs = _mm256_setr_epi32(0, 0, 1, 1, 4, 4, 5, 5);  // pairs 0-3 in the decodes' lane order
  const __m256i highPairs = _mm256_setr_epi32(2, 2, 3, 3, 6, 6, 7, 7);
  const __m256 t[2][3] = {{_mm256_permutevar8x32_ps(tb, lowPairs), _mm256_permutevar8x32_ps(tg, lowPairs),
                           _mm256_permutevar8x32_ps(tr, lowPairs)},
                          {_mm256_permutevar8x32_ps(tb, highPairs), _mm256_permutevar8x32_ps(tg, highPairs),
                           _mm256_permutevar8x32_ps(tr, highPairs)}};
  for (int k = 0; k < rows.count; ++k) {
    FetchAhead(rows.dst[k], rows.ahead, 4 * int64_t(x));
    FetchAhead(rows.y[k], rows.lumaAhead, lumaBytes * int64_t(x));
    for (int h = 0; h < 2; ++h) {
      const __m256 luma = lumaOf(rows.y[k] + lumaBytes * int64_t(x), h);
      const __m256i b = Channel8x8(_mm256_add_ps(luma, t[h][0]));
      const __m256i g = _mm256_slli_epi32(Channel8x8(_mm256_add_ps(luma, t[h][1])), 8);
      const __m256i r = _mm256_slli_epi32(Channel8x8(_mm256_add_ps(luma, t[h][2])), 16);
      const __m256i px = _mm256_or_si256(_mm256_or_si256(b, g), _mm256_or_si256(r, _mm256_set1_epi32(int(0xFF000000u))));
      Store256(rows.dst[k] + 4 * int64_t(x) + 32 * h, px);
    }
  }
}

// The float luma of 8 pixels from 8-bit codes, and from 10-bit words (code / 4).
struct Luma8x8 {
  __m256 operator()(const BYTE* y, int h) const { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(Load64(y + 8 * h))); }
};
struct Luma10x8 {
  bool low10;
  __m256 operator()(const BYTE* y, int h) const {
    const __m128i w = Load128(y + 16 * h);
    const __m128i codes = low10 ? _mm_and_si128(w, _mm_set1_epi16(0x3FF)) : _mm_srli_epi16(w, 6);
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(codes)), _mm256_set1_ps(0.25f));
  }
};

__attribute__((noinline)) void Planar8FloatRows(const LumaRows& rows, int x, __m256 tb, __m256 tg, __m256 tr) {
  FloatRows16(rows, x, 1, tb, tg, tr, Luma8x8{});
}
__attribute__((noinline)) void Words10FloatRows(const LumaRows& rows, int x, bool low10, __m256 tb, __m256 tg,
                                                __m256 tr) {
  FloatRows16(rows, x, 2, tb, tg, tr, Luma10x8{low10});
}

// An 8-bit channel is luma + floor(t + 0.5) (see qkyuvrows.h): the term's nearest whole number r
// (ties to even), which is floor(t + 0.5) unless t - r, exact, is 0.5 (a tie taken down). That and
// the values below it within the margin (t + 0.5 just under a whole number, where luma plus term
// may round up to it) leave the block to the float steps; a whole t + 0.5 taken up is right.
// *d gets t - r.
inline __m256i NearestTerm(__m256 t, __m256* d) {
  const __m256 r = _mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  *d = _mm256_sub_ps(t, r);
  return _mm256_cvtps_epi32(r);
}

// A 10-bit channel is (code + floor(4t + 2)) >> 2: t4 = 4t (exact, from coefficients times 4) and
// its floor r. The block goes to the float steps where t4 - r lies within the margin below 1 (4t + 2
// just under a whole number); a whole t4 is exact and right. floor(4t + 2) = r + 2 comes out as the
// low word of r + 1.5 * 2^23 + 2, whose low bits hold it in two's complement. *f gets t4 - r.
inline __m256i FloorTerm4(__m256 t4, __m256 lift, __m256* f) {
  const __m256 r = _mm256_round_ps(t4, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  *f = _mm256_sub_ps(t4, r);
  return _mm256_castps_si256(_mm256_add_ps(r, lift));
}

// Whether no code's blue or red term (each from one chroma sample) lies at a rounding edge by the
// tests above, for 8-bit or 10-bit codes under these levels: then the decodes test only the green
// terms, which depend on both samples of a pair. The matrices in use all have such levels. Worked
// out once a thread for the levels it last saw.
bool BlueRedClear(const QkYUVDecodeLevels& l, bool tenBit) {
  struct Seen {
    float cbToB, crToR;
    INT32 bias;
    int tenBit;  // -1: none yet
    bool clear;
  };
  thread_local Seen seen = {0.0f, 0.0f, 0, -1, false};
  if (seen.tenBit == int(tenBit) && seen.cbToB == l.cbToB && seen.crToR == l.crToR && seen.bias == l.chromaBias)
    return seen.clear;
  bool clear = true;
  const int codes = tenBit ? 1024 : 256;
  const __m256 scale = _mm256_set1_ps(tenBit ? 4.0f : 1.0f);
  const __m256 edge = _mm256_set1_ps(tenBit ? 1.0f - 0x1p-13f : 0.5f - 0x1p-15f);
  for (int c = 0; c < codes; c += 8) {
    const __m256 d = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_add_epi32(_mm256_set1_epi32(c),
                                                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)),
                                                         _mm256_set1_epi32(l.chromaBias)));
    for (float k : {l.cbToB, l.crToR}) {
      const __m256 t = _mm256_mul_ps(_mm256_mul_ps(scale, _mm256_set1_ps(k)), d);
      const __m256 r = tenBit ? _mm256_round_ps(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)
                              : _mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      // Not below the edge (or not a number): not clear.
      clear &= _mm256_movemask_ps(_mm256_cmp_ps(_mm256_sub_ps(t, r), edge, _CMP_LT_OQ)) == 0xFF;
    }
  }
  seen = {l.cbToB, l.crToR, l.chromaBias, int(tenBit), clear};
  return clear;
}

// The 8 pairs from pair x / 2 of a chroma row as 32-bit Cb and Cr codes in the decodes' lane order.
template <int kStep>
inline void Planar8Pairs(const BYTE* cb, const BYTE* cr, int x, __m256i* cbi, __m256i* cri) {
  if (kStep == 2) {
    // Cb | Cr << 16 of pairs 0, 1, 4, 5 | 2, 3, 6, 7.
    const __m256i w = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(Load128(cb + x)),
                                          _mm256_setr_epi8(0, -1, 1, -1, 2, -1, 3, -1, 8, -1, 9, -1, 10, -1, 11, -1,  //
                                                           4, -1, 5, -1, 6, -1, 7, -1, 12, -1, 13, -1, 14, -1, 15, -1));
    *cbi = _mm256_blend_epi16(w, _mm256_setzero_si256(), 0xAA);
    *cri = _mm256_srli_epi32(w, 16);
  } else {
    const __m256i order = _mm256_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 4, -1, -1, -1, 5, -1, -1, -1,  //
                                           2, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 7, -1, -1, -1);
    *cbi = _mm256_shuffle_epi8(_mm256_broadcastq_epi64(Load64(cb + x / 2)), order);
    *cri = _mm256_shuffle_epi8(_mm256_broadcastq_epi64(Load64(cr + x / 2)), order);
  }
}

// The rows of one chroma row (count 1 or 2, a template argument so that the rows' addresses stay
// in registers); kAll: every term tested for an edge, else green only (BlueRedClear).
template <int kCount, int kStep, bool kAll>
void Planar8RowsAvx2(const LumaRows& rows, const BYTE* cb, const BYTE* cr, int samples, int width,
                     const QkYUVDecodeLevels& l, int* done) {
  const __m256 crR = _mm256_set1_ps(l.crToR), crG = _mm256_set1_ps(l.crToG), cbG = _mm256_set1_ps(l.cbToG);
  const __m256 cbB = _mm256_set1_ps(l.cbToB);
  const __m256i bias = _mm256_set1_epi32(l.chromaBias);
  const __m256 edge = _mm256_set1_ps(0.5f - 0x1p-15f);
  const BYTE *const y0 = rows.y[0], *const y1 = rows.y[kCount - 1];
  BYTE *const d0 = rows.dst[0], *const d1 = rows.dst[kCount - 1];
  const int64_t ahead = rows.ahead, lumaAhead = rows.lumaAhead, cbAhead = rows.cbAhead, crAhead = rows.crAhead;
  int x = 0;
  for (; x + 16 <= width && x / 2 + 8 <= samples; x += 16) {
    __m256i cbi, cri;
    Planar8Pairs<kStep>(cb, cr, x, &cbi, &cri);
    const __m256 cbf = _mm256_cvtepi32_ps(_mm256_sub_epi32(cbi, bias));
    const __m256 crf = _mm256_cvtepi32_ps(_mm256_sub_epi32(cri, bias));
    const __m256 tb = _mm256_mul_ps(cbB, cbf), tg = _mm256_add_ps(_mm256_mul_ps(crG, crf), _mm256_mul_ps(cbG, cbf));
    const __m256 tr = _mm256_mul_ps(crR, crf);
    __m256 db, dg, dr;
    const __m256i kb = NearestTerm(tb, &db), kg = NearestTerm(tg, &dg), kr = NearestTerm(tr, &dr);
    if (_mm256_movemask_ps(_mm256_cmp_ps(kAll ? _mm256_max_ps(_mm256_max_ps(db, dg), dr) : dg, edge, _CMP_GE_OQ))) {
      Planar8FloatRows(rows, x, tb, tg, tr);
      continue;
    }
    const __m256i b = SpreadOrdered(kb), g = SpreadOrdered(kg), r = SpreadOrdered(kr);
    FetchAhead(cb, cbAhead, int64_t(x / 2) * kStep);
    if (kStep == 1) FetchAhead(cr, crAhead, x / 2);
    auto row = [&](const BYTE* y, BYTE* dst) {
      FetchAhead(dst, ahead, 4 * int64_t(x));
      FetchAhead(y, lumaAhead, x);
      const __m256i luma = Luma8Ordered(y + x);
      StoreBGRA16Ordered(dst + 4 * int64_t(x), _mm256_add_epi16(b, luma), _mm256_add_epi16(g, luma),
                         _mm256_add_epi16(r, luma));
    };
    row(y0, d0);
    if (kCount == 2) row(y1, d1);
  }
  *done = x;
}

void Planar8RowAvx2(const LumaRows& rows, const BYTE* cb, const BYTE* cr, int step, int samples, int width,
                    const QkYUVDecodeLevels& l) {
  using Rows = void (*)(const LumaRows&, const BYTE*, const BYTE*, int, int, const QkYUVDecodeLevels&, int*);
  static constexpr Rows kRows[2][2][2] = {  // [all][step 2][two rows]
      {{Planar8RowsAvx2<1, 1, false>, Planar8RowsAvx2<2, 1, false>},
       {Planar8RowsAvx2<1, 2, false>, Planar8RowsAvx2<2, 2, false>}},
      {{Planar8RowsAvx2<1, 1, true>, Planar8RowsAvx2<2, 1, true>},
       {Planar8RowsAvx2<1, 2, true>, Planar8RowsAvx2<2, 2, true>}}};
  int x = 0;
  if (step == 1 || step == 2)
    kRows[!BlueRedClear(l, false)][step == 2][rows.count == 2](rows, cb, cr, samples, width, l, &x);
  if (x < width) {
    const int64_t at = int64_t(x / 2) * step;
    Planar8RowPlain(RowsFrom(rows, x, 1), cb + at, cr + at, step, samples - x / 2, width - x, l);
  }
}

template <int kCount, bool kLow10, bool kAll>
void Words10RowsAvx2(const LumaRows& rows, const BYTE* uv, int pairs, int width, const QkYUVDecodeLevels& l,
                     int* done) {
  constexpr bool low10 = kLow10;
  // The terms times 4: scaling by a power of two commutes with every rounding of the products.
  const __m256 crR = _mm256_set1_ps(4.0f * l.crToR), crG = _mm256_set1_ps(4.0f * l.crToG);
  const __m256 cbG = _mm256_set1_ps(4.0f * l.cbToG), cbB = _mm256_set1_ps(4.0f * l.cbToB);
  const __m256i bias = _mm256_set1_epi32(l.chromaBias), mask10 = _mm256_set1_epi32(0x3FF);
  const __m256 lift = _mm256_set1_ps(0x1.8p23f + 2.0f), edge = _mm256_set1_ps(1.0f - 0x1p-13f);
  const BYTE *const y0 = rows.y[0], *const y1 = rows.y[kCount - 1];
  BYTE *const d0 = rows.dst[0], *const d1 = rows.dst[kCount - 1];
  const int64_t ahead = rows.ahead, lumaAhead = rows.lumaAhead, cbAhead = rows.cbAhead;
  int x = 0;
  for (; x + 16 <= width && x / 2 + 8 <= pairs; x += 16) {
    // Eight pairs (Cb word, Cr word) in the lane order 0, 1, 4, 5 | 2, 3, 6, 7.
    const __m256i c = _mm256_permute4x64_epi64(Load256(uv + 2 * int64_t(x)), 0xD8);
    const __m256i cbi = low10 ? _mm256_and_si256(c, mask10) : _mm256_srli_epi32(_mm256_slli_epi32(c, 16), 22);
    const __m256i cri = low10 ? _mm256_and_si256(_mm256_srli_epi32(c, 16), mask10) : _mm256_srli_epi32(c, 22);
    const __m256 cbf = _mm256_cvtepi32_ps(_mm256_sub_epi32(cbi, bias));
    const __m256 crf = _mm256_cvtepi32_ps(_mm256_sub_epi32(cri, bias));
    const __m256 tb = _mm256_mul_ps(cbB, cbf), tg = _mm256_add_ps(_mm256_mul_ps(cbG, cbf), _mm256_mul_ps(crG, crf));
    const __m256 tr = _mm256_mul_ps(crR, crf);
    __m256 fb, fg, fr;
    const __m256i kb = FloorTerm4(tb, lift, &fb), kg = FloorTerm4(tg, lift, &fg), kr = FloorTerm4(tr, lift, &fr);
    if (_mm256_movemask_ps(_mm256_cmp_ps(kAll ? _mm256_max_ps(_mm256_max_ps(fb, fg), fr) : fg, edge, _CMP_GE_OQ))) {
      const __m256 quarter = _mm256_set1_ps(0.25f);
      Words10FloatRows(rows, x, low10, _mm256_mul_ps(tb, quarter), _mm256_mul_ps(tg, quarter),
                       _mm256_mul_ps(tr, quarter));
      continue;
    }
    const __m256i b = SpreadOrdered(kb), g = SpreadOrdered(kg), r = SpreadOrdered(kr);
    FetchAhead(uv, cbAhead, 2 * int64_t(x));
    auto row = [&](const BYTE* y, BYTE* dst) {
      FetchAhead(dst, ahead, 4 * int64_t(x));
      FetchAhead(y, lumaAhead, 2 * int64_t(x));
      // Sixteen luma words in store order.
      const __m256i w = _mm256_permute4x64_epi64(Load256(y + 2 * int64_t(x)), 0xD8);
      const __m256i luma = low10 ? _mm256_and_si256(w, _mm256_set1_epi16(0x3FF)) : _mm256_srli_epi16(w, 6);
      StoreBGRA16Ordered(dst + 4 * int64_t(x), _mm256_srai_epi16(_mm256_add_epi16(b, luma), 2),
                         _mm256_srai_epi16(_mm256_add_epi16(g, luma), 2),
                         _mm256_srai_epi16(_mm256_add_epi16(r, luma), 2));
    };
    row(y0, d0);
    if (kCount == 2) row(y1, d1);
  }
  *done = x;
}

void Words10RowAvx2(const LumaRows& rows, const BYTE* uv, int pairs, int width, bool low10,
                    const QkYUVDecodeLevels& l) {
  int x = 0;
  using Rows = void (*)(const LumaRows&, const BYTE*, int, int, const QkYUVDecodeLevels&, int*);
  static constexpr Rows kRows[2][2][2] = {  // [all][low10][two rows]
      {{Words10RowsAvx2<1, false, false>, Words10RowsAvx2<2, false, false>},
       {Words10RowsAvx2<1, true, false>, Words10RowsAvx2<2, true, false>}},
      {{Words10RowsAvx2<1, false, true>, Words10RowsAvx2<2, false, true>},
       {Words10RowsAvx2<1, true, true>, Words10RowsAvx2<2, true, true>}}};
  if (uv) kRows[!BlueRedClear(l, true)][low10][rows.count == 2](rows, uv, pairs, width, l, &x);
  if (x < width)
    Words10RowPlainFrom(rows, uv, pairs, x, width, low10, l);
}

// Sixteen BGRA pixels as float B, G, R of the even pixels (e) and of the odd ones (o).
struct EvenOdd {
  __m256 be, ge, re, bo, go, ro;
};
inline EvenOdd SplitEvenOdd(const BYTE* s) {
  const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i a = _mm256_permutevar8x32_epi32(Load256(s), order);       // 0 2 4 6 | 1 3 5 7
  const __m256i b = _mm256_permutevar8x32_epi32(Load256(s + 32), order);  // 8 10 12 14 | 9 11 13 15
  const __m256i even = _mm256_permute2x128_si256(a, b, 0x20), odd = _mm256_permute2x128_si256(a, b, 0x31);
  const __m256i m = _mm256_set1_epi32(0xFF);
  auto channel = [&](__m256i v, int shift) {
    return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, shift), m));
  };
  return {channel(even, 0), channel(even, 8), channel(even, 16), channel(odd, 0), channel(odd, 8), channel(odd, 16)};
}

// One chroma channel's terms (kr r + kg g) + kb b of the even and of the odd pixels, added to a
// block sum in the plain row's order.
inline __m256 AddTerms(__m256 sum, __m256 kr, __m256 kg, __m256 kb, const EvenOdd& p) {
  const __m256 e = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(kr, p.re), _mm256_mul_ps(kg, p.ge)), _mm256_mul_ps(kb, p.be));
  const __m256 o = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(kr, p.ro), _mm256_mul_ps(kg, p.go)), _mm256_mul_ps(kb, p.bo));
  return _mm256_add_ps(_mm256_add_ps(sum, e), o);
}

void Encode420RowAvx2(const Encode420Rows& rows, int blocks, const QkYUVEncodeLevels& l) {
  const __m256 yR = _mm256_set1_ps(l.yR), yG = _mm256_set1_ps(l.yG), yB = _mm256_set1_ps(l.yB);
  const __m256 cbR = _mm256_set1_ps(l.cbR), cbG = _mm256_set1_ps(l.cbG), cbB = _mm256_set1_ps(l.cbB);
  const __m256 crR = _mm256_set1_ps(l.crR), crG = _mm256_set1_ps(l.crG), crB = _mm256_set1_ps(l.crB);
  const __m256 range = _mm256_set1_ps(l.chromaRange), offset = _mm256_set1_ps(l.chromaOffset);
  const float* d = QkYUV_OrderedDither4x4;
  auto ditherPair = [&](int row, int c) {
    const float* r = d + 4 * (row & 3);
    return _mm256_setr_ps(r[c], r[c + 2], r[c], r[c + 2], r[c], r[c + 2], r[c], r[c + 2]);
  };
  const __m256 dAe = ditherPair(rows.ditherA, 0), dAo = ditherPair(rows.ditherA, 1);
  const __m256 dBe = ditherPair(rows.ditherB, 0), dBo = ditherPair(rows.ditherB, 1);
  const float* dc = d + 4 * (rows.ditherC & 3);
  const __m256 dC = _mm256_setr_ps(dc[0], dc[1], dc[2], dc[3], dc[0], dc[1], dc[2], dc[3]);
  const __m256i lo = _mm256_set1_epi16(1), hi = _mm256_set1_epi16(254);
  auto lumaCodes = [&](__m256 r, __m256 g, __m256 b, __m256 dither) {
    const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(yR, r), _mm256_mul_ps(yG, g)), _mm256_mul_ps(yB, b)), dither);
    return _mm256_cvttps_epi32(v);
  };
  // Luma codes of the even and odd pixels back in pixel order, clamped to 1..254, as 16 bytes.
  auto storeLuma = [&](BYTE* out, __m256i even, __m256i odd) {
    const __m256i w = _mm256_min_epi16(_mm256_max_epi16(_mm256_blend_epi16(even, _mm256_slli_epi32(odd, 16), 0xAA), lo), hi);
    Store128(out, _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), 0x08)));
  };
  int i = 0;
  for (; i + 8 <= blocks; i += 8) {
    const int64_t x = 2 * int64_t(i);
    FetchAhead(rows.srcA, rows.srcAhead, 4 * x);
    FetchAhead(rows.srcB, rows.srcAhead, 4 * x);
    const EvenOdd a = SplitEvenOdd(rows.srcA + 4 * x), b = SplitEvenOdd(rows.srcB + 4 * x);
    storeLuma(rows.yA + x, lumaCodes(a.re, a.ge, a.be, dAe), lumaCodes(a.ro, a.go, a.bo, dAo));
    storeLuma(rows.yB + x, lumaCodes(b.re, b.ge, b.be, dBe), lumaCodes(b.ro, b.go, b.bo, dBo));
    // The block's sum in the plain row's order: 0, then A even, A odd, B even, B odd.
    const __m256 zero = _mm256_setzero_ps();
    const __m256 sumCb = AddTerms(AddTerms(zero, cbR, cbG, cbB, a), cbR, cbG, cbB, b);
    const __m256 sumCr = AddTerms(AddTerms(zero, crR, crG, crB, a), crR, crG, crB, b);
    const __m256i cb = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(sumCb, range), offset), dC));
    const __m256i cr = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(sumCr, range), offset), dC));
    if (rows.step == 2) {
      const __m256i w = _mm256_min_epi16(_mm256_max_epi16(_mm256_blend_epi16(cb, _mm256_slli_epi32(cr, 16), 0xAA), lo), hi);
      Store128(rows.cb + x, _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), 0x08)));
    } else {
      const __m256i w = _mm256_min_epi16(_mm256_max_epi16(_mm256_packs_epi32(cb, cr), lo), hi);  // Cb 0-3 Cr 0-3 | Cb 4-7 Cr 4-7
      const __m256i v = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w, w), _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5));
      Store64(rows.cb + i, _mm256_castsi256_si128(v));
      Store64(rows.cr + i, _mm_srli_si128(_mm256_castsi256_si128(v), 8));
    }
  }
  if (i < blocks) Encode420RowPlainFrom(rows, i, blocks, l);
}


// ---- the 4:2:0 encoder in integers ----
//
// The VNNI level's integer form (qkyuvrows_avx512.cpp) in 8 blocks a step: the same Q, each code's
// exact value with the weights rounded to units of 2^-23, the same margins, and the float form
// wherever Q lies within the margin of a whole number, so the proof of the margins holds here as
// there. Luma takes the weights' high words (below 128, those of B and G adding up to 128 at most,
// so that the byte dot product's word sums cannot saturate) times the bytes, summed by a word dot
// product with -2^15 (Q less that twice), and their low words times the channels as words (B, R)
// and (G, alpha), alpha weighted 0. Chroma adds those words of the two rows, then each block's
// even and odd pixels, giving the sums (B, R) and (G, 1) (the 1 carries the dither's start), and
// weighs them by the word dot products of the VNNI form. The blocks' Cb and Cr lie in the order 0,
// 1, 4, 5, 2, 3, 6, 7 of the 32-bit lanes; the packing puts them in place. One test a step finds
// a lane near a whole number; the step then takes the float form for those lanes, as above.

struct Int420Consts {
  __m256i lumaHigh, lumaLowBR, lumaLowG, initA, initB, lumaTest;
  __m256i cbHigh[2], cbLow[2], crHigh[2], crLow[2], chromaTest;
};

// A row's 8 pixels as words (B, R) and (G, alpha).
struct Int420Words {
  __m256i br, ga;
};
inline Int420Words Int420WordsOf(__m256i px) {
  return {_mm256_and_si256(px, _mm256_set1_epi32(0x00FF00FF)), _mm256_srli_epi16(px, 8)};
}

// Values of 8 pixels of a row: the code in bits 23 to 30 (not yet clamped).
inline __m256i Int420Luma(__m256i px, Int420Words w, __m256i init, const Int420Consts& k) {
  // -2^15 times the high words' sum: Q is the low words' sum less it twice.
  const __m256i high = _mm256_madd_epi16(_mm256_maddubs_epi16(px, k.lumaHigh), _mm256_set1_epi16(-32768));
  const __m256i low = _mm256_add_epi32(_mm256_madd_epi16(w.br, k.lumaLowBR), _mm256_madd_epi16(w.ga, k.lumaLowG));
  return _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(low, init), high), high);
}

// The block sums of two rows' 16 pixels (words of rows A and B, pixels 0-7 and 8-15) in one pair
// of words a block: the even pixels' words plus the odd ones', the blocks in the lanes' order.
inline __m256i Int420Sums(__m256i a0, __m256i b0, __m256i a1, __m256i b1) {
  const __m256 v0 = _mm256_castsi256_ps(_mm256_add_epi16(a0, b0)), v1 = _mm256_castsi256_ps(_mm256_add_epi16(a1, b1));
  return _mm256_add_epi16(_mm256_castps_si256(_mm256_shuffle_ps(v0, v1, 0x88)),
                          _mm256_castps_si256(_mm256_shuffle_ps(v0, v1, 0xDD)));
}

// Q plus the start of 8 blocks from their sums (B, R) and (G, 1), as the VNNI form weighs them.
inline __m256i Int420Weigh(__m256i br, __m256i g, const __m256i (&high)[2], const __m256i (&low)[2]) {
  const __m256i h = _mm256_add_epi32(_mm256_madd_epi16(br, high[0]), _mm256_madd_epi16(g, high[1]));
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(h, 16), _mm256_madd_epi16(br, low[0])),
                          _mm256_madd_epi16(g, low[1]));
}

// Lanes of `near` whose two neighbouring codes (value t less the bias: t >> 23) do not clamp alike.
inline __m256i Int420StillNear(__m256i near, __m256i t, int32_t bias) {
  const __m256i n = _mm256_add_epi32(_mm256_srai_epi32(t, kEncode420Shift), _mm256_set1_epi32(bias - 2));
  return _mm256_and_si256(near, _mm256_cmpeq_epi32(_mm256_min_epu32(n, _mm256_set1_epi32(252)), n));
}

// Float codes as values whose floor / 2^23 they are less the bias, clamped to lowest..255 first.
inline __m256i Int420CodesAsValues(__m256i codes, int32_t bias, int32_t lowest) {
  const __m256i c = _mm256_sub_epi32(codes, _mm256_set1_epi32(bias));
  return _mm256_slli_epi32(_mm256_min_epi32(_mm256_max_epi32(c, _mm256_set1_epi32(lowest)), _mm256_set1_epi32(255)),
                           kEncode420Shift);
}

// A step's pixels (rows A and B, 16 each) and values: luma of A's two vectors, then B's, and the
// blocks' Cb and Cr.
struct Int420Step {
  __m256i px[4];
  __m256i y[4];
  __m256i br, g;  // the blocks' sums (B, R) and (G, 1)
  __m256i cb, cr;
};

// The values of the 8 blocks of rows A and B from pixel x.
__attribute__((always_inline)) inline void Int420Values(const Encode420Rows& rows, int64_t x, const Int420Consts& k,
                                                        Int420Step* s) {
  s->px[0] = Load256(rows.srcA + 4 * x);
  s->px[1] = Load256(rows.srcA + 4 * x + 32);
  s->px[2] = Load256(rows.srcB + 4 * x);
  s->px[3] = Load256(rows.srcB + 4 * x + 32);
  const Int420Words w[4] = {Int420WordsOf(s->px[0]), Int420WordsOf(s->px[1]), Int420WordsOf(s->px[2]),
                            Int420WordsOf(s->px[3])};
  s->y[0] = Int420Luma(s->px[0], w[0], k.initA, k);
  s->y[1] = Int420Luma(s->px[1], w[1], k.initA, k);
  s->y[2] = Int420Luma(s->px[2], w[2], k.initB, k);
  s->y[3] = Int420Luma(s->px[3], w[3], k.initB, k);
  s->br = Int420Sums(w[0].br, w[2].br, w[1].br, w[3].br);
  s->g = _mm256_blend_epi16(Int420Sums(w[0].ga, w[2].ga, w[1].ga, w[3].ga), _mm256_set1_epi32(0x10000), 0xAA);
  s->cb = Int420Weigh(s->br, s->g, k.cbHigh, k.cbLow);
  s->cr = Int420Weigh(s->br, s->g, k.crHigh, k.crLow);
}

// The codes of a step: luma of rows A and B (16 bytes each), clamped to 1..254.
inline __m256i Int420LumaBytes(const Int420Step& s) {
  // Dwords of A 0-3, 8-11, B 0-3, 8-11 | A 4-7, 12-15, B 4-7, 12-15 into rows A and B.
  const __m256i wa = _mm256_packs_epi32(_mm256_srai_epi32(s.y[0], kEncode420Shift), _mm256_srai_epi32(s.y[1], kEncode420Shift));
  const __m256i wb = _mm256_packs_epi32(_mm256_srai_epi32(s.y[2], kEncode420Shift), _mm256_srai_epi32(s.y[3], kEncode420Shift));
  const __m256i b = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(wa, wb), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  return _mm256_min_epu8(_mm256_max_epu8(b, _mm256_set1_epi8(1)), _mm256_set1_epi8(char(254)));
}
// Chroma: Cb, Cr pairs (step 2), or 8 Cb then 8 Cr, clamped to 1..254. The bytes of blocks (0, 1)
// and (4, 5) come in the low lane, (2, 3) and (6, 7) in the high one.
inline __m128i Int420ChromaBytes(const Int420Step& s, int step, __m256i bias16) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
  const __m256i lo = _mm256_set1_epi8(1), hi = _mm256_set1_epi8(char(254));
  if (step == 2) {
    const __m256i c = _mm256_add_epi16(
        _mm256_blend_epi16(_mm256_srai_epi32(s.cb, kEncode420Shift), _mm256_srai_epi32(s.cr, 7), 0xAA), bias16);
    const __m256i v = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(c, c), order);
    return _mm256_castsi256_si128(_mm256_min_epu8(_mm256_max_epu8(v, lo), hi));
  }
  const __m256i c = _mm256_add_epi16(
      _mm256_packs_epi32(_mm256_srai_epi32(s.cb, kEncode420Shift), _mm256_srai_epi32(s.cr, kEncode420Shift)), bias16);
  const __m256i v = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(c, c), order);
  return _mm_shuffle_epi8(_mm256_castsi256_si128(_mm256_min_epu8(_mm256_max_epu8(v, lo), hi)),
                          _mm_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15));
}
// The last pixels that took the float form and their values (luma of a row, or a step's chroma): a
// flat area takes it at the same places of every fourth row, with the same pixels.
struct Int420Memo {
  __m256i px[4]{};
  __m256i values[2]{};
  bool valid = false;
};

// The float form of a row's 8 pixels (the plain row's luma), as values.
__attribute__((noinline)) __m256i Int420FloatLuma(__m256i px, int ditherRow, const QkYUVEncodeLevels& l) {
  const float* d = QkYUV_OrderedDither4x4 + 4 * (ditherRow & 3);
  const __m256i mask = _mm256_set1_epi32(0xFF);
  const __m256 b = _mm256_cvtepi32_ps(_mm256_and_si256(px, mask));
  const __m256 g = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 8), mask));
  const __m256 r = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 16), mask));
  const __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(l.yR), r), _mm256_mul_ps(_mm256_set1_ps(l.yG), g)),
                                 _mm256_mul_ps(_mm256_set1_ps(l.yB), b));
  const __m256 dither = _mm256_setr_ps(d[0], d[1], d[2], d[3], d[0], d[1], d[2], d[3]);
  return Int420CodesAsValues(_mm256_cvttps_epi32(_mm256_add_ps(y, dither)), 0, 0);
}

// The float form of the Cb and Cr of the 8 blocks of rows A and B from pixel x, as values in the
// lanes' order.
struct Int420Chroma {
  __m256i cb, cr;
};
__attribute__((noinline)) Int420Chroma Int420FloatChroma(const Encode420Rows& rows, int64_t x, const QkYUVEncodeLevels& l,
                                                        int32_t bias) {
  const EvenOdd a = SplitEvenOdd(rows.srcA + 4 * x), b = SplitEvenOdd(rows.srcB + 4 * x);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 sumCb = AddTerms(AddTerms(zero, _mm256_set1_ps(l.cbR), _mm256_set1_ps(l.cbG), _mm256_set1_ps(l.cbB), a),
                                _mm256_set1_ps(l.cbR), _mm256_set1_ps(l.cbG), _mm256_set1_ps(l.cbB), b);
  const __m256 sumCr = AddTerms(AddTerms(zero, _mm256_set1_ps(l.crR), _mm256_set1_ps(l.crG), _mm256_set1_ps(l.crB), a),
                                _mm256_set1_ps(l.crR), _mm256_set1_ps(l.crG), _mm256_set1_ps(l.crB), b);
  const float* dc = QkYUV_OrderedDither4x4 + 4 * (rows.ditherC & 3);
  const __m256 dither = _mm256_setr_ps(dc[0], dc[1], dc[2], dc[3], dc[0], dc[1], dc[2], dc[3]);
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);  // blocks into the lanes' order
  auto values = [&](__m256 sum) {
    const __m256 c = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(sum, _mm256_set1_ps(l.chromaRange)), _mm256_set1_ps(l.chromaOffset)), dither);
    return _mm256_permutevar8x32_epi32(Int420CodesAsValues(_mm256_cvttps_epi32(c), bias, -256), order);
  };
  return {values(sumCb), values(sumCr)};
}

// Luma vector v of a step with a lane near a whole number by the float form, unless the codes on
// both sides of every such lane clamp alike.
__attribute__((always_inline)) inline void Int420AdjustLuma(int v, const Encode420Rows& rows, const QkYUVEncodeLevels& l,
                                                            const Int420Consts& k, Int420Step* s, Int420Memo* memo) {
  const __m256i near = _mm256_cmpeq_epi32(_mm256_and_si256(s->y[v], k.lumaTest), _mm256_setzero_si256());
  if (!_mm256_movemask_epi8(Int420StillNear(near, s->y[v], 0))) return;
  Int420Memo& m = memo[v >> 1];
  if (m.valid && _mm256_movemask_epi8(_mm256_cmpeq_epi32(s->px[v], m.px[0])) == -1) {
    s->y[v] = m.values[0];
    return;
  }
  s->y[v] = Int420FloatLuma(s->px[v], v < 2 ? rows.ditherA : rows.ditherB, l);
  m.px[0] = s->px[v];
  m.values[0] = s->y[v];
  m.valid = true;
}

// The lanes of a step near a whole number by the float form: each luma vector with such a lane
// (pixels of one row), and the 8 blocks where a Cb or Cr lane is (but for black blocks, whose float
// value is exact), remembered in the memos (A, B, chroma).
__attribute__((always_inline)) inline void Int420Adjust(const Encode420Rows& rows, int64_t x, const QkYUVEncodeLevels& l,
                                                        const Int420Consts& k, int32_t bias, Int420Step* s,
                                                        Int420Memo* memo) {
  Int420AdjustLuma(0, rows, l, k, s, memo);
  Int420AdjustLuma(1, rows, l, k, s, memo);
  Int420AdjustLuma(2, rows, l, k, s, memo);
  Int420AdjustLuma(3, rows, l, k, s, memo);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i nearB = _mm256_cmpeq_epi32(_mm256_and_si256(s->cb, k.chromaTest), zero);
  const __m256i nearR = _mm256_cmpeq_epi32(_mm256_and_si256(s->cr, k.chromaTest), zero);
  const __m256i near = _mm256_or_si256(Int420StillNear(nearB, s->cb, bias), Int420StillNear(nearR, s->cr, bias));
  if (!_mm256_movemask_epi8(near)) return;
  const __m256i black =
      _mm256_and_si256(_mm256_cmpeq_epi32(s->br, zero), _mm256_cmpeq_epi32(s->g, _mm256_set1_epi32(0x10000)));
  if (!_mm256_movemask_epi8(_mm256_andnot_si256(black, near))) return;
  Int420Memo& m = memo[2];
  const __m256i differ = _mm256_or_si256(_mm256_or_si256(_mm256_xor_si256(s->px[0], m.px[0]), _mm256_xor_si256(s->px[1], m.px[1])),
                                         _mm256_or_si256(_mm256_xor_si256(s->px[2], m.px[2]), _mm256_xor_si256(s->px[3], m.px[3])));
  if (m.valid && _mm256_testz_si256(differ, differ)) {
    s->cb = m.values[0];
    s->cr = m.values[1];
    return;
  }
  const Int420Chroma c = Int420FloatChroma(rows, x, l, bias);
  s->cb = c.cb;
  s->cr = c.cr;
  for (int v = 0; v < 4; ++v) m.px[v] = s->px[v];
  m.values[0] = c.cb;
  m.values[1] = c.cr;
  m.valid = true;
}

// A weight pair with its second word replaced by the start of the dither column of each lane
// (blocks 0, 1, 4, 5, 2, 3, 6, 7: columns 0, 1, 0, 1, 2, 3, 2, 3).
inline __m256i Int420WithStart(int32_t weight, const int32_t (&start)[4]) {
  int32_t lane[4];
  for (int c = 0; c < 4; ++c) lane[c] = int32_t((uint32_t(weight) & 0xFFFF) | uint32_t(start[c]) << 16);
  return _mm256_setr_epi32(lane[0], lane[1], lane[0], lane[1], lane[2], lane[3], lane[2], lane[3]);
}

// A dither row (four columns, twice) in whole units of 2^-23, plus add.
inline __m256i Int420Dither(const float* r, int32_t add) {
  int32_t c[4];
  for (int j = 0; j < 4; ++j) c[j] = int32_t(r[j] * 0x1p23f) + add;
  return _mm256_setr_epi32(c[0], c[1], c[2], c[3], c[0], c[1], c[2], c[3]);
}

void Encode420RowAvx2Int(const Encode420Rows& rows, int blocks, const QkYUVEncodeLevels& l) {
  const Encode420Weights w = Encode420WeightsOf(l);
  // The luma weights' high words, as bytes of the byte dot product, and low words.
  int32_t high[3], low[3];
  for (int c = 0; c < 3; ++c) {
    high[c] = (w.units[c] + 0x8000) >> 16;
    low[c] = w.units[c] - high[c] * 65536;
  }
  if (!w.ok || high[0] + high[1] > 128 || high[2] > 128) return Encode420RowAvx2(rows, blocks, l);
  const float* d = QkYUV_OrderedDither4x4;
  Int420Consts k;
  k.lumaHigh = _mm256_set1_epi32(high[0] | high[1] << 8 | high[2] << 16);
  k.lumaLowBR = _mm256_set1_epi32(int32_t((uint32_t(low[0]) & 0xFFFF) | uint32_t(low[2]) << 16));
  k.lumaLowG = _mm256_set1_epi32(int32_t(uint32_t(low[1]) & 0xFFFF));
  k.initA = Int420Dither(d + 4 * (rows.ditherA & 3), w.lumaMargin);
  k.initB = Int420Dither(d + 4 * (rows.ditherB & 3), w.lumaMargin);
  k.lumaTest = _mm256_set1_epi32(kEncode420Fraction & ~(2 * w.lumaMargin - 1));
  const float* dc = d + 4 * (rows.ditherC & 3);
  int32_t startHigh[4], startLow[4];
  for (int c = 0; c < 4; ++c) {
    const int32_t start = int32_t(dc[c] * 0x1p23f) + w.chromaMargin;
    startLow[c] = int16_t(uint16_t(start & 0xFFFF));
    startHigh[c] = (start - startLow[c]) >> 16;
  }
  k.cbHigh[0] = _mm256_set1_epi32(w.cbHigh[0]);
  k.cbLow[0] = _mm256_set1_epi32(w.cbLow[0]);
  k.crHigh[0] = _mm256_set1_epi32(w.crHigh[0]);
  k.crLow[0] = _mm256_set1_epi32(w.crLow[0]);
  k.cbHigh[1] = Int420WithStart(w.cbHigh[1], startHigh);
  k.cbLow[1] = Int420WithStart(w.cbLow[1], startLow);
  k.crHigh[1] = Int420WithStart(w.crHigh[1], startHigh);
  k.crLow[1] = Int420WithStart(w.crLow[1], startLow);
  k.chromaTest = _mm256_set1_epi32(kEncode420Fraction & ~(2 * w.chromaMargin - 1));
  const __m256i bias16 = _mm256_set1_epi16(short(w.chromaBias));
  Int420Memo memo[3];
  int i = 0;
  for (; i + 8 <= blocks; i += 8) {
    const int64_t x = 2 * int64_t(i);
    FetchAhead(rows.srcA, rows.srcAhead, 4 * x);
    FetchAhead(rows.srcB, rows.srcAhead, 4 * x);
    Int420Step s;
    Int420Values(rows, x, k, &s);
    // One test for the step: the least fraction above the margin of every lane, 0 where one is near.
    const __m256i lt = k.lumaTest, ct = k.chromaTest;
    const __m256i least = _mm256_min_epu32(
        _mm256_min_epu32(_mm256_min_epu32(_mm256_and_si256(s.y[0], lt), _mm256_and_si256(s.y[1], lt)),
                         _mm256_min_epu32(_mm256_and_si256(s.y[2], lt), _mm256_and_si256(s.y[3], lt))),
        _mm256_min_epu32(_mm256_and_si256(s.cb, ct), _mm256_and_si256(s.cr, ct)));
    if (__builtin_expect(_mm256_movemask_epi8(_mm256_cmpeq_epi32(least, _mm256_setzero_si256())) != 0, 0))
      Int420Adjust(rows, x, l, k, w.chromaBias, &s, memo);
    const __m256i luma = Int420LumaBytes(s);
    const __m128i chroma = Int420ChromaBytes(s, rows.step, bias16);
    Store128(rows.yA + x, _mm256_castsi256_si128(luma));
    Store128(rows.yB + x, _mm256_extracti128_si256(luma, 1));
    if (rows.step == 2) {
      Store128(rows.cb + x, chroma);
    } else {
      Store64(rows.cb + i, chroma);
      _mm_storeh_pd(reinterpret_cast<double*>(rows.cr + i), _mm_castsi128_pd(chroma));
    }
  }
  if (i < blocks) Encode420RowPlainFrom(rows, i, blocks, l);
}

}  // namespace

const Kernels kAvx2Kernels = {I420RowAvx2,    UYVYToBGRARowAvx2, BGRAToUYVYRowAvx2,
                              Planar8RowAvx2, Words10RowAvx2,    Encode420RowAvx2Int};

}  // namespace qk::yuvrows

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
