// AVX2 kernels of the conversion family. They leave the control word alone and, like the plain
// kernels, round under the caller's (default: to nearest) rounding; each gives exactly the plain
// kernel's result.
#include "audio/formats/qkaudiocopy_kernel.h"
#include "audio/formats/qkimmintrin.h"

#define QK_AVX2 __attribute__((target("avx2")))

namespace qkac {

namespace {

// Only the upper bound needs a clamp: a product at or below -2^31 converts to the integer
// 0x80000000, which the signed pack saturates to -32768 like every other negative overflow.
QK_AVX2 inline __m256i ToS16x8(__m256 v, __m256 factor) {
  return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_mul_ps(v, factor), _mm256_set1_ps(32767.0f)));
}

QK_AVX2 inline __m256i F32ToS24Unity(__m256 v) {
  const __m256 lo = _mm256_set1_ps(-8388608.0f), hi = _mm256_set1_ps(8388607.0f);
  return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(v, _mm256_set1_ps(8388608.0f)), lo), hi));
}

QK_AVX2 inline __m128i F32ToS24Gain(__m128 v, __m256d g) {
  const __m256d scale = _mm256_set1_pd(8388608.0), lo = _mm256_set1_pd(-8388608.0), hi = _mm256_set1_pd(8388607.0);
  const __m256d x = _mm256_mul_pd(_mm256_mul_pd(_mm256_cvtps_pd(v), g), scale);
  return _mm256_cvtpd_epi32(_mm256_min_pd(_mm256_max_pd(x, lo), hi));
}

// Sixteen 32-bit integers (two vectors) to sixteen packed 24-bit samples: 48 bytes in one 32-byte
// and one 16-byte store.
QK_AVX2 inline void Store16x24(BYTE* d, __m256i a, __m256i b) {
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  // Per lane the 12 packed bytes sit in 32-bit words 0-2 and 4-6.
  a = _mm256_shuffle_epi8(a, shuffle);
  b = _mm256_shuffle_epi8(b, shuffle);
  const __m256i lowA = _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0));
  const __m256i headB = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1));
  const __m256i tailB = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(2, 4, 5, 6, 0, 0, 0, 0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_blend_epi32(lowA, headB, 0xC0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm256_castsi256_si128(tailB));
}

// Eight 32-bit integers to eight packed 24-bit samples in the low 24 bytes of one 32-byte store;
// the store writes 8 bytes past them, which the caller covers by the next store.
QK_AVX2 inline void Store8x24Over(BYTE* d, __m256i v) {
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, shuffle), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
}

}  // namespace

void QK_AVX2 Avx2_S16_F32(void* dst, const void* src, LONG count, float gain) {
  if (count <= 0) return;
  if (!PackedToS16Gain(gain)) return Scalar<QKSAMPLETYPE_S16, QKSAMPLETYPE_F32>(dst, src, count, gain);
  auto* d = static_cast<SHORT*>(dst);
  auto* s = static_cast<const float*>(src);
  // gain x 2^15 is exact; (sample x factor) rounds exactly as the single-precision product does.
  const __m256 f = _mm256_set1_ps(gain * 32768.0f);
  LONG i = 0;
  for (; count - i >= 32; i += 32) {
    const __m256i a = ToS16x8(_mm256_loadu_ps(s + i), f), b = ToS16x8(_mm256_loadu_ps(s + i + 8), f);
    const __m256i c = ToS16x8(_mm256_loadu_ps(s + i + 16), f), e = ToS16x8(_mm256_loadu_ps(s + i + 24), f);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 16),
                        _mm256_permute4x64_epi64(_mm256_packs_epi32(c, e), 0xD8));
  }
  for (; count - i >= 8; i += 8) {
    const __m256i a = ToS16x8(_mm256_loadu_ps(s + i), f);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                     _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
  }
  Scalar<QKSAMPLETYPE_S16, QKSAMPLETYPE_F32>(d + i, s + i, count - i, gain);
}

void QK_AVX2 Avx2_F32_S16(void* dst, const void* src, LONG count, float gain) {
  if (count <= 0) return;
  if (dst == src || !PackedFromS16Gain(gain)) return Scalar<QKSAMPLETYPE_F32, QKSAMPLETYPE_S16>(dst, src, count, gain);
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const SHORT*>(src);
  const float factor = gain * 3.0517578125e-05f;
  const __m256 f = _mm256_set1_ps(factor);
  LONG i = 0;
  auto convert8 = [&](LONG at) QK_AVX2 {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    _mm256_storeu_ps(d + at, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v)), f));
  };
  for (; count - i >= 32; i += 32) {
    convert8(i);
    convert8(i + 8);
    convert8(i + 16);
    convert8(i + 24);
  }
  for (; count - i >= 8; i += 8) convert8(i);
  S16ToF32Single(d + i, s + i, count - i, factor);
}

void QK_AVX2 Avx2_F32_F64(void* dst, const void* src, LONG count, float gain) {
  if (count <= 0) return;
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const double*>(src);
  const bool unity = static_cast<double>(gain) == 1.0;
  const __m256d g = _mm256_set1_pd(gain);
  LONG i = 0;
  for (; count - i >= 8; i += 8) {
    __m256d a = _mm256_loadu_pd(s + i), b = _mm256_loadu_pd(s + i + 4);
    if (!unity) {
      a = _mm256_mul_pd(a, g);
      b = _mm256_mul_pd(b, g);
    }
    _mm256_storeu_ps(d + i, _mm256_set_m128(_mm256_cvtpd_ps(b), _mm256_cvtpd_ps(a)));
  }
  Scalar<QKSAMPLETYPE_F32, QKSAMPLETYPE_F64>(d + i, s + i, count - i, gain);
}

void QK_AVX2 Avx2_F64_F32(void* dst, const void* src, LONG count, float gain) {
  if (count <= 0) return;
  auto* d = static_cast<double*>(dst);
  auto* s = static_cast<const float*>(src);
  const bool unity = static_cast<double>(gain) == 1.0;
  const __m256d g = _mm256_set1_pd(gain);
  LONG i = count;
  for (; i >= 8; i -= 8) {
    const __m256 v = _mm256_loadu_ps(s + i - 8);
    __m256d a = _mm256_cvtps_pd(_mm256_castps256_ps128(v)), b = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    if (!unity) {
      a = _mm256_mul_pd(a, g);
      b = _mm256_mul_pd(b, g);
    }
    _mm256_storeu_pd(d + i - 8, a);
    _mm256_storeu_pd(d + i - 4, b);
  }
  Scalar<QKSAMPLETYPE_F64, QKSAMPLETYPE_F32>(d, s, i, gain);
}

void QK_AVX2 Avx2_S24_F32(void* dst, const void* src, LONG count, float gain) {
  if (count <= 0) return;
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const float*>(src);
  LONG i = 0;
  if (static_cast<double>(gain) == 1.0) {
    // Overlapping stores while at least 3 samples (9 bytes) follow the eight being written.
    for (; count - i >= 35; i += 32) {
      const __m256i a = F32ToS24Unity(_mm256_loadu_ps(s + i)), b = F32ToS24Unity(_mm256_loadu_ps(s + i + 8));
      const __m256i c = F32ToS24Unity(_mm256_loadu_ps(s + i + 16)), e = F32ToS24Unity(_mm256_loadu_ps(s + i + 24));
      BYTE* o = d + size_t(i) * 3;
      Store8x24Over(o, a);
      Store8x24Over(o + 24, b);
      Store8x24Over(o + 48, c);
      Store8x24Over(o + 72, e);
    }
    for (; count - i >= 16; i += 16)
      Store16x24(d + size_t(i) * 3, F32ToS24Unity(_mm256_loadu_ps(s + i)), F32ToS24Unity(_mm256_loadu_ps(s + i + 8)));
  } else {
    const __m256d g = _mm256_set1_pd(gain);
    for (; count - i >= 16; i += 16) {
      const __m128i a0 = F32ToS24Gain(_mm_loadu_ps(s + i), g), a1 = F32ToS24Gain(_mm_loadu_ps(s + i + 4), g);
      const __m128i b0 = F32ToS24Gain(_mm_loadu_ps(s + i + 8), g), b1 = F32ToS24Gain(_mm_loadu_ps(s + i + 12), g);
      Store16x24(d + size_t(i) * 3, _mm256_set_m128i(a1, a0), _mm256_set_m128i(b1, b0));
    }
  }
  Scalar<QKSAMPLETYPE_S24, QKSAMPLETYPE_F32>(d + size_t(i) * 3, s + i, count - i, gain);
}

}  // namespace qkac

#undef QK_AVX2
