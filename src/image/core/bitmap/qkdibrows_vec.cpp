// Vector forms of the row bodies, each function compiled for its own instruction set (SSE2 is the
// baseline; SSSE3 and AVX2 are chosen at run time). Float to 8 bits: each channel is limited to 2
// first (min keeps a NaN, which then converts to the integer indefinite value), widened to double
// and multiplied by 255 exactly as the plain rule, truncated, and narrowed with signed then
// unsigned saturation, so negatives and NaN give 0 and values above 1 give 255. 8 bits to float:
// the integer times the single-precision 1/255, which is how the shared table's entries are made.
#include "image/core/bitmap/qkdibrows_vec.h"

#include <immintrin.h>

#define QK_SSSE3 __attribute__((target("ssse3")))
#define QK_AVX2 __attribute__((target("avx2")))

namespace qk::dibrows::vec {

namespace {
inline __m128i PixelSse2(const BYTE* p) {
  const __m128 x = _mm_min_ps(_mm_set1_ps(2.0f), _mm_loadu_ps(reinterpret_cast<const float*>(p)));
  const __m128d k = _mm_set1_pd(255.0);
  const __m128i lo = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(x), k));
  const __m128i hi = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), k));
  return _mm_unpacklo_epi64(lo, hi);
}
QK_AVX2 inline __m128i PixelAvx2(const BYTE* p) {
  const __m128 x = _mm_min_ps(_mm_set1_ps(2.0f), _mm_loadu_ps(reinterpret_cast<const float*>(p)));
  return _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(x), _mm256_set1_pd(255.0)));
}
}  // namespace

void FloatToBgra8Sse2(const BYTE* src, BYTE* dst, int width, int row, const RowContext& ctx) {
  int i = 0;
  for (; i + 4 <= width; i += 4, src += 64, dst += 16) {
    const __m128i a = _mm_packs_epi32(PixelSse2(src), PixelSse2(src + 16));
    const __m128i b = _mm_packs_epi32(PixelSse2(src + 32), PixelSse2(src + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(a, b));
  }
  if (i < width) FloatToBgra8Plain(src, dst, width - i, row, ctx);
}

QK_AVX2 void FloatToBgra8Avx2(const BYTE* src, BYTE* dst, int width, int row, const RowContext& ctx) {
  int i = 0;
  for (; i + 4 <= width; i += 4, src += 64, dst += 16) {
    const __m128i a = _mm_packs_epi32(PixelAvx2(src), PixelAvx2(src + 16));
    const __m128i b = _mm_packs_epi32(PixelAvx2(src + 32), PixelAvx2(src + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(a, b));
  }
  if (i < width) FloatToBgra8Plain(src, dst, width - i, row, ctx);
}

void Bgra8ToFloatSse2(const BYTE* src, BYTE* dst, int width, int row, const RowContext& ctx) {
  const __m128 k = _mm_set1_ps(1.0f / 255.0f);
  const __m128i z = _mm_setzero_si128();
  int i = 0;
  for (; i + 4 <= width; i += 4, src += 16, dst += 64) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
    float* out = reinterpret_cast<float*>(dst);
    _mm_storeu_ps(out, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, z)), k));
    _mm_storeu_ps(out + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, z)), k));
    _mm_storeu_ps(out + 8, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, z)), k));
    _mm_storeu_ps(out + 12, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, z)), k));
  }
  if (i < width) Bgra8ToFloatPlain(src, dst, width - i, row, ctx);
}

QK_AVX2 void Bgra8ToFloatAvx2(const BYTE* src, BYTE* dst, int width, int row, const RowContext& ctx) {
  const __m256 k = _mm256_set1_ps(1.0f / 255.0f);
  int i = 0;
  for (; i + 4 <= width; i += 4, src += 16, dst += 64) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    float* out = reinterpret_cast<float*>(dst);
    _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)), k));
    _mm256_storeu_ps(out + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(v, 8))), k));
  }
  if (i < width) Bgra8ToFloatPlain(src, dst, width - i, row, ctx);
}

// Three bytes to four: each 16-byte load holds four whole pixels; a load reads 16 bytes from the
// pixel, so the loops stop six pixels (ten, eighteen for more loads) before the row's end.
QK_SSSE3 void Rgb24ToBgra8Ssse3(const BYTE* src, BYTE* dst, int width, int row, const RowContext& ctx) {
  const __m128i shuffle = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
  int i = 0;
  for (; i + 6 <= width; i += 4, src += 12, dst += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_or_si128(_mm_shuffle_epi8(v, shuffle), alpha));
  }
  if (i < width) Rgb24ToBgra8Plain(src, dst, width - i, row, ctx);
}

// Eight BGR pixels, four in each 128-bit lane (reads 28 bytes).
QK_AVX2 inline __m256i EightBgr(const BYTE* p) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
}

QK_AVX2 void Rgb24ToBgra8Avx2(const BYTE* src, BYTE* dst, int width, int row, const RowContext& ctx) {
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                           0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i alpha = _mm256_set1_epi32(int(0xFF000000u));
  int i = 0;
  for (; i + 18 <= width; i += 16, src += 48, dst += 64) {
    const __m256i a = EightBgr(src), b = EightBgr(src + 24);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_or_si256(_mm256_shuffle_epi8(a, shuffle), alpha));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_or_si256(_mm256_shuffle_epi8(b, shuffle), alpha));
  }
  for (; i + 10 <= width; i += 8, src += 24, dst += 32) {
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 12)), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_or_si256(_mm256_shuffle_epi8(v, shuffle), alpha));
  }
  if (i < width) Rgb24ToBgra8Ssse3(src, dst, width - i, row, ctx);
}

// Four bytes to three: each store writes 16 (32) bytes of which 12 (24) are the pixels; the rest
// lies on the next pixels, written afterwards, so the loops stop six (eleven, nineteen) pixels
// before the end.
QK_SSSE3 void Bgra8ToRgb24Ssse3(const BYTE* src, BYTE* dst, int width, int row, const RowContext& ctx) {
  const __m128i shuffle = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int i = 0;
  for (; i + 6 <= width; i += 4, src += 16, dst += 12) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(v, shuffle));
  }
  if (i < width) Bgra8ToRgb24Plain(src, dst, width - i, row, ctx);
}

QK_AVX2 void Bgra8ToRgb24Avx2(const BYTE* src, BYTE* dst, int width, int row, const RowContext& ctx) {
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i compact = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  int i = 0;
  for (; i + 19 <= width; i += 16, src += 64, dst += 48) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(a, shuffle), compact));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 24),
                        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(b, shuffle), compact));
  }
  for (; i + 11 <= width; i += 8, src += 32, dst += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, shuffle), compact));
  }
  if (i < width) Bgra8ToRgb24Ssse3(src, dst, width - i, row, ctx);
}

}  // namespace qk::dibrows::vec
