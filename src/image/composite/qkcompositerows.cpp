// Row kernels of the 8-bit compositing paths: the plain forms, the SSE2 forms (the baseline) and
// the AVX2 forms, each compiled for its own instruction set and chosen by the allowed mask. The
// divisions by 255 of values up to 65535 are (x x 0x8081) >> 23, exact over that range.
#include "image/composite/qkcompositerows.h"

#include <immintrin.h>

#include "base/qkcpu.h"

#define QK_AVX2 __attribute__((target("avx2")))

namespace qk::composite::rows {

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

namespace {

void OverOpacitySse2(BYTE* dst, const BYTE* src, int n, int o8) {
  const __m128i zero = _mm_setzero_si128(), k127 = _mm_set1_epi16(127), k255 = _mm_set1_epi16(255);
  const __m128i o = _mm_set1_epi16(short(o8)), div = _mm_set1_epi16(short(0x8081));
  const auto half = [&](__m128i s, __m128i d) {
    // s: min(channel, alpha) as 16-bit lanes, two pixels; d: the destination's.
    const __m128i first = _mm_srli_epi16(_mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(s, o), k127), div), 7);
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(first, 0xFF), 0xFF);
    const __m128i inv = _mm_sub_epi16(k255, alpha);
    const __m128i second = _mm_srli_epi16(_mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(d, inv), k127), div), 7);
    return _mm_add_epi16(first, second);
  };
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + 4 * x));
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
  const __m256i alphas = _mm256_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15, 3, 3, 3, 3, 7, 7, 7,
                                          7, 11, 11, 11, 11, 15, 15, 15, 15);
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
    const __m256i lo = half(_mm256_unpacklo_epi8(c, zero), _mm256_unpacklo_epi8(d, zero));
    const __m256i hi = half(_mm256_unpackhi_epi8(c, zero), _mm256_unpackhi_epi8(d, zero));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x), _mm256_packus_epi16(lo, hi));
  }
  OverOpacitySse2(dst + 4 * x, src + 4 * x, n - x, o8);
}

}  // namespace

OverOpacityFn OverOpacity() {
  const int level = qkcpu::VectorLevel();
  return level >= 2 ? OverOpacityAvx2 : level == 1 ? OverOpacitySse2 : OverOpacityPlain;
}

}  // namespace qk::composite::rows

#undef QK_AVX2
