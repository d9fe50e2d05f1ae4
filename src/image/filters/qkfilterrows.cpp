// Row kernels of the 8-bit filters: the plain forms, the SSE2 forms (the baseline) and the AVX2
// forms, each compiled for its own instruction set and chosen by the allowed mask.
#include "image/filters/qkfilterrows.h"

#include <immintrin.h>

#include "base/qkcpu.h"

#define QK_AVX2 __attribute__((target("avx2")))

namespace qk::filterrows {

void Blur3x3RowPlain(const BYTE* up, const BYTE* mid, const BYTE* down, BYTE* out, int width, uint16_t*) {
  for (int x = 0; x < width; ++x) {
    const int l = 4 * (x ? x - 1 : 0), m = 4 * x, r = 4 * (x + 1 < width ? x + 1 : x);
    for (int c = 0; c < 4; ++c) {
      const int left = up[l + c] + 2 * mid[l + c] + down[l + c];
      const int centre = up[m + c] + 2 * mid[m + c] + down[m + c];
      const int right = up[r + c] + 2 * mid[r + c] + down[r + c];
      out[m + c] = BYTE((left + 2 * centre + right) >> 4);
    }
  }
}

namespace {

// The column sums of the vector forms: channels [from, 4 x width) in plain arithmetic.
void ColumnSums(const BYTE* up, const BYTE* mid, const BYTE* down, uint16_t* v, int from, int channels) {
  for (int i = from; i < channels; ++i) v[i] = uint16_t(up[i] + 2 * mid[i] + down[i]);
}
// The outputs of pixels [from, to) from the column sums, edges clamped.
void RowSums(const uint16_t* v, BYTE* out, int from, int to, int width) {
  for (int x = from; x < to; ++x) {
    const int l = 4 * (x ? x - 1 : 0), m = 4 * x, r = 4 * (x + 1 < width ? x + 1 : x);
    for (int c = 0; c < 4; ++c) out[m + c] = BYTE((v[l + c] + 2 * v[m + c] + v[r + c]) >> 4);
  }
}

void Blur3x3RowSse2(const BYTE* up, const BYTE* mid, const BYTE* down, BYTE* out, int width, uint16_t* v) {
  const int channels = 4 * width;
  const __m128i zero = _mm_setzero_si128();
  int i = 0;
  for (; i + 16 <= channels; i += 16) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mid + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + i));
    const __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(u, zero), _mm_unpacklo_epi8(d, zero)),
                                     _mm_slli_epi16(_mm_unpacklo_epi8(m, zero), 1));
    const __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(u, zero), _mm_unpackhi_epi8(d, zero)),
                                     _mm_slli_epi16(_mm_unpackhi_epi8(m, zero), 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i + 8), hi);
  }
  ColumnSums(up, mid, down, v, i, channels);
  // Pixels 1 .. width - 2 read both neighbours' sums; 4 pixels at a time.
  int x = 1;
  for (; x + 4 <= width - 1; x += 4) {
    const uint16_t* c = v + 4 * x;
    __m128i h[2];
    for (int k = 0; k < 2; ++k) {
      const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8 * k - 4));
      const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8 * k));
      const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8 * k + 4));
      h[k] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(l, r), _mm_slli_epi16(m, 1)), 4);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_packus_epi16(h[0], h[1]));
  }
  RowSums(v, out, 0, 1, width);
  RowSums(v, out, x, width, width);
}

QK_AVX2 void Blur3x3RowAvx2(const BYTE* up, const BYTE* mid, const BYTE* down, BYTE* out, int width, uint16_t* v) {
  const int channels = 4 * width;
  int i = 0;
  for (; i + 16 <= channels; i += 16) {
    const __m256i u = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i)));
    const __m256i m = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mid + i)));
    const __m256i d = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(down + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + i),
                        _mm256_add_epi16(_mm256_add_epi16(u, d), _mm256_slli_epi16(m, 1)));
  }
  ColumnSums(up, mid, down, v, i, channels);
  int x = 1;
  for (; x + 8 <= width - 1; x += 8) {
    const uint16_t* c = v + 4 * x;
    __m256i h[2];
    for (int k = 0; k < 2; ++k) {
      const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 16 * k - 4));
      const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 16 * k));
      const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 16 * k + 4));
      h[k] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(l, r), _mm256_slli_epi16(m, 1)), 4);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(h[0], h[1]), 0xD8));
  }
  RowSums(v, out, 0, 1, width);
  RowSums(v, out, x, width, width);
}

}  // namespace

Blur3x3RowFn Blur3x3Row() {
  const int level = qkcpu::VectorLevel();
  return level >= 2 ? Blur3x3RowAvx2 : level == 1 ? Blur3x3RowSse2 : Blur3x3RowPlain;
}

}  // namespace qk::filterrows

#undef QK_AVX2
