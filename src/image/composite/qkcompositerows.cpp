// Row kernels of the 8-bit compositing paths: the plain forms, the SSE2 forms (the baseline) and
// the AVX2 forms, each compiled for its own instruction set and chosen by the allowed mask. The
// divisions by 255 of values up to 65535 are (x x 0x8081) >> 23, exact over that range.
#include "image/composite/qkcompositerows.h"

#include <immintrin.h>

#include "base/qkcpu.h"

// Blends premultiplied BGRA rows over a destination at a given opacity and samples pixels
// bilinearly between two source rows, in plain and vector forms that give equal bytes.
// OverOpacity() and BilinearSamples() ask for the vector level and return a function pointer,
// which the caller then runs on its rows. A vector form works through whole groups of pixels and
// hands the remainder to a narrower form, so the plain code also finishes the rows of the others.
// The kernels keep no state between calls, and a change to a formula has to be made in each of its
// forms.
#define QK_AVX2 __attribute__((target("avx2")))

namespace qk::composite::rows {

// Holding each colour to its alpha keeps the sum within a byte without a clamp: the source part is
// at most A, the destination part at most 255 - A. With source 200, alpha 128, o8 128 and
// destination 100, A is 16511 / 255 = 64; the colour is cut to 128 and gives 64, the destination
// gives 19227 / 255 = 75, and 139 is stored.
void OverOpacityPlain(BYTE* dst, const BYTE* src, int n, int o8) {
  for (int x = 0; x < n; ++x, dst += 4, src += 4) {
    const uint32_t sa = src[3], A = (sa * uint32_t(o8) + 127) / 255, i = 255 - A;
    for (int c = 0; c < 3; ++c) {
      const uint32_t s = src[c] < sa ? src[c] : sa;
      dst[c] = BYTE((s * uint32_t(o8) + 127) / 255 + (dst[c] * i + 127) / 255);
    }
    dst[3] = BYTE((dst[3] * i + 127) / 255 + A);
  }
}

// Each weight is truncated by itself, so the four can add up to less than 16384: with fx = fy = 1
// they are 16382, 0, 0 and 0, and 255 comes out as 254. A vector form has to truncate at the same
// places. The columns are not checked here.
void BilinearSamplesPlain(const BYTE* top, const BYTE* bottom, const int32_t* c, const int32_t* c2, const int32_t* fx,
                          int fy, BYTE* out, int n) {
  const uint32_t iy = uint32_t(16384 - fy), fyu = uint32_t(fy);
  for (int i = 0; i < n; ++i, out += 4) {
    const uint32_t f = uint32_t(fx[i]), ix = 16384 - f;
    const uint32_t wTL = ix * iy >> 14, wTR = f * iy >> 14, wBL = ix * fyu >> 14, wBR = f * fyu >> 14;
    const BYTE *L = top + 4 * ptrdiff_t(c[i]), *R = top + 4 * ptrdiff_t(c2[i]);
    const BYTE *BL = bottom + 4 * ptrdiff_t(c[i]), *BR = bottom + 4 * ptrdiff_t(c2[i]);
    for (int k = 0; k < 4; ++k) out[k] = BYTE((L[k] * wTL + R[k] * wTR + BL[k] * wBL + BR[k] * wBR) >> 14);
  }
}

namespace {

void OverOpacitySse2(BYTE* dst, const BYTE* src, int n, int o8) {
  const __m128i zero = _mm_setzero_si128(), k127 = _mm_set1_epi16(127), k255 = _mm_set1_epi16(255);
  const __m128i o = _mm_set1_epi16(short(o8)), div = _mm_set1_epi16(short(0x8081));
  // The products fit unsigned 16-bit lanes, at most 255 x 255 + 127 = 65152. Taking the high half
  // drops 16 bits and the shift 7 more, together the 23 of the division.
  const auto half = [&](__m128i s, __m128i d) {
    // s: min(channel, alpha) as 16-bit lanes, two pixels; d: the destination's.
    const __m128i first = _mm_srli_epi16(_mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(s, o), k127), div), 7);
    // Lane 3 of each pixel holds A, because the minimum of alpha with itself is alpha; 0xFF copies
    // it over that pixel's four lanes.
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(first, 0xFF), 0xFF);
    const __m128i inv = _mm_sub_epi16(k255, alpha);
    const __m128i second = _mm_srli_epi16(_mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(d, inv), k127), div), 7);
    return _mm_add_epi16(first, second);
  };
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + 4 * x));
    // The shifts spread alpha over its pixel's four bytes (0x80 becomes 0x80808080), so that one
    // byte minimum limits the colours and leaves alpha alone.
    __m128i a = _mm_srli_epi32(s, 24);
    a = _mm_or_si128(a, _mm_slli_epi32(a, 8));
    a = _mm_or_si128(a, _mm_slli_epi32(a, 16));
    const __m128i c = _mm_min_epu8(s, a);
    const __m128i lo = half(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(d, zero));
    const __m128i hi = half(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(d, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_packus_epi16(lo, hi));
  }
  OverOpacityPlain(dst + 4 * x, src + 4 * x, n - x, o8);
}

QK_AVX2 void OverOpacityAvx2(BYTE* dst, const BYTE* src, int n, int o8) {
  const __m256i zero = _mm256_setzero_si256(), k127 = _mm256_set1_epi16(127), k255 = _mm256_set1_epi16(255);
  const __m256i o = _mm256_set1_epi16(short(o8)), div = _mm256_set1_epi16(short(0x8081));
  // The byte shuffle stays within each 128-bit half, hence the same indices twice.
  const __m256i alphas = _mm256_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15, 3, 3, 3, 3, 7, 7, 7,
                                          7, 11, 11, 11, 11, 15, 15, 15, 15);
  // A lambda is a function of its own and needs the target attribute itself to use AVX2
  // intrinsics.
  const auto half = [&](__m256i s, __m256i d) QK_AVX2 {
    const __m256i first =
        _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(s, o), k127), div), 7);
    const __m256i alpha = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(first, 0xFF), 0xFF);
    const __m256i inv = _mm256_sub_epi16(k255, alpha);
    const __m256i second =
        _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(d, inv), k127), div), 7);
    return _mm256_add_epi16(first, second);
  };
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + 4 * x));
    const __m256i c = _mm256_min_epu8(s, _mm256_shuffle_epi8(s, alphas));
    // Unpacking works by 128-bit halves: lo gets pixels 0, 1, 4, 5 and hi 2, 3, 6, 7. Packing
    // works by halves too, which restores the order.
    const __m256i lo = half(_mm256_unpacklo_epi8(c, zero), _mm256_unpacklo_epi8(d, zero));
    const __m256i hi = half(_mm256_unpackhi_epi8(c, zero), _mm256_unpackhi_epi8(d, zero));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x), _mm256_packus_epi16(lo, hi));
  }
  // Up to seven pixels remain; seven go as four in SSE2 and three in the plain form.
  OverOpacitySse2(dst + 4 * x, src + 4 * x, n - x, o8);
}

// Four pixels at a time where each reads two neighbouring columns (one 8-byte load a row): the
// left and right pixels' channels interleaved, each pair multiplied and added with its two weights.
// The sums stay below 2^22, so the order of the additions does not matter.
QK_AVX2 void BilinearSamplesAvx2(const BYTE* top, const BYTE* bottom, const int32_t* c, const int32_t* c2,
                                 const int32_t* fx, int fy, BYTE* out, int n) {
  const __m128i interleave = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i first = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), second = _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3);
  // After both packs the pixels lie in words 0, 4, 1 and 5, since the halves hold 0, 2 and 1, 3;
  // this order brings them back to 0, 1, 2, 3.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
  const __m128i one = _mm_set1_epi32(16384), iy = _mm_set1_epi32(16384 - fy), fyv = _mm_set1_epi32(fy);
  // Two pixels' neighbouring columns, channels of left and right interleaved, as 16-bit lanes.
  const auto pairs = [&](const BYTE* row, int32_t a, int32_t b) QK_AVX2 {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + ptrdiff_t(a) * 4));
    const __m128i v = _mm_castpd_si128(
        _mm_loadh_pd(_mm_castsi128_pd(lo), reinterpret_cast<const double*>(row + ptrdiff_t(b) * 4)));
    return _mm256_cvtepu8_epi16(_mm_shuffle_epi8(v, interleave));
  };
  int i = 0;
  for (; i + 4 <= n; i += 4, out += 16) {
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c2 + i));
    // The 8-byte load takes column c and the one after it. If one of the four pixels has another
    // c2, such as c2 == c at a border, it would read the wrong pixel, so the whole group goes to
    // the plain form.
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_add_epi32(left, _mm_set1_epi32(1)), right)) != 0xFFFF) {
      BilinearSamplesPlain(top, bottom, c + i, c2 + i, fx + i, fy, out, 4);
      continue;
    }
    // A weight is at most 16384, so it is still positive as a signed 16-bit half of the word, as
    // the signed multiply-add requires.
    const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fx + i)), ix = _mm_sub_epi32(one, f);
    // Each pixel's two weights of a row in one 32-bit word, the left one low.
    const __m256i wt = _mm256_castsi128_si256(_mm_or_si128(_mm_srli_epi32(_mm_mullo_epi32(ix, iy), 14),
                                                           _mm_slli_epi32(_mm_srli_epi32(_mm_mullo_epi32(f, iy), 14), 16)));
    const __m256i wb = _mm256_castsi128_si256(_mm_or_si128(_mm_srli_epi32(_mm_mullo_epi32(ix, fyv), 14),
                                                           _mm_slli_epi32(_mm_srli_epi32(_mm_mullo_epi32(f, fyv), 14), 16)));
    const __m256i a = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(pairs(top, c[i], c[i + 1]), _mm256_permutevar8x32_epi32(wt, first)),
                         _mm256_madd_epi16(pairs(bottom, c[i], c[i + 1]), _mm256_permutevar8x32_epi32(wb, first))),
        14);
    const __m256i b = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(pairs(top, c[i + 2], c[i + 3]), _mm256_permutevar8x32_epi32(wt, second)),
                         _mm256_madd_epi16(pairs(bottom, c[i + 2], c[i + 3]), _mm256_permutevar8x32_epi32(wb, second))),
        14);
    // The shifted sums are at most 255, so neither pack saturates.
    const __m256i words = _mm256_packs_epi32(a, b);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  }
  BilinearSamplesPlain(top, bottom, c + i, c2 + i, fx + i, fy, out, n - i);
}

}  // namespace

// The level is read at each call; a pointer kept by the caller does not follow a later change.
OverOpacityFn OverOpacity() {
  const int level = qkcpu::VectorLevel();
  return level >= 2 ? OverOpacityAvx2 : level == 1 ? OverOpacitySse2 : OverOpacityPlain;
}

// There is no SSE2 form here, so level 1 gets the plain one.
BilinearSamplesFn BilinearSamples() { return qkcpu::VectorLevel() >= 2 ? BilinearSamplesAvx2 : BilinearSamplesPlain; }

}  // namespace qk::composite::rows

#undef QK_AVX2
