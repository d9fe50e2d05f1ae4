// AVX-512 forms of single <-> double conversion: sixteen samples per step, any alignment, the
// AVX2 forms for what is left. Each gives exactly the plain kernel's result.
#include "audio/formats/qkaudiocopy_kernel.h"
#include "audio/formats/qkimmintrin.h"

#define QK_AVX512 __attribute__((target("avx512f")))

namespace qkac {

namespace {

// The conversions with every lane selected and a defined pass-through operand (the plain
// intrinsics pass an undefined one, which the compiler warns about).
QK_AVX512 inline __m256 Narrow(__m512d v) { return _mm512_mask_cvtpd_ps(_mm256_setzero_ps(), 0xFF, v); }
QK_AVX512 inline __m512d Widen(__m256 v) { return _mm512_mask_cvtps_pd(_mm512_setzero_pd(), 0xFF, v); }

}  // namespace

// Single from double, walking forward (in place each store lands behind what was read).
QK_AVX512 void Avx512_F32_F64(void* dst, const void* src, LONG count, float gain) {
  if (count <= 0) return;
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const double*>(src);
  const bool unity = static_cast<double>(gain) == 1.0;
  const __m512d g = _mm512_set1_pd(gain);
  LONG i = 0;
  for (; count - i >= 16; i += 16) {
    __m512d a = _mm512_loadu_pd(s + i), b = _mm512_loadu_pd(s + i + 8);
    if (!unity) {
      a = _mm512_mul_pd(a, g);
      b = _mm512_mul_pd(b, g);
    }
    _mm256_storeu_ps(d + i, Narrow(a));
    _mm256_storeu_ps(d + i + 8, Narrow(b));
  }
  Avx2_F32_F64(d + i, s + i, count - i, gain);
}

// Double from single, walking backward so that it works in place: both halves of a step are read
// before either is written.
QK_AVX512 void Avx512_F64_F32(void* dst, const void* src, LONG count, float gain) {
  if (count <= 0) return;
  auto* d = static_cast<double*>(dst);
  auto* s = static_cast<const float*>(src);
  const bool unity = static_cast<double>(gain) == 1.0;
  const __m512d g = _mm512_set1_pd(gain);
  LONG i = count;
  for (; i >= 16; i -= 16) {
    __m512d a = Widen(_mm256_loadu_ps(s + i - 16)), b = Widen(_mm256_loadu_ps(s + i - 8));
    if (!unity) {
      a = _mm512_mul_pd(a, g);
      b = _mm512_mul_pd(b, g);
    }
    _mm512_storeu_pd(d + i - 8, b);
    _mm512_storeu_pd(d + i - 16, a);
  }
  Avx2_F64_F32(d, s, i, gain);
}

}  // namespace qkac

#undef QK_AVX512
