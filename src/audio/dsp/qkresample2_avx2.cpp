// The windowed sinc's sums of products in AVX2: the plain kernel's four running sums as the four
// lanes of one vector, so that both give the same bits.
#include "audio/dsp/qkresample2_kernels.h"
#include "audio/formats/qkimmintrin.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

// Lane j: the products of taps j, j + 4 .. j + 20, summed in that order from 0; the 25th tap
// joins lane 0, then the lanes add in pairs.
inline double SincDotAvx2(const double* w, const double* x) {
  __m256d acc = _mm256_setzero_pd();
  for (int k = 0; k < QKRESAMPLE2_TAPS - 1; k += 4)
    acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(w + k), _mm256_loadu_pd(x + k)));
  alignas(32) double lane[4];
  _mm256_store_pd(lane, acc);
  const double a0 = lane[0] + w[QKRESAMPLE2_TAPS - 1] * x[QKRESAMPLE2_TAPS - 1];
  return (a0 + lane[1]) + (lane[2] + lane[3]);
}

}  // namespace

namespace qkresample2 {

void SincDotsAvx2(const double* w, double* const* rows, int start, int channels, double* out) {
  out[0] = SincDotAvx2(w, rows[0] + start);
  if (channels == 2) out[1] = SincDotAvx2(w, rows[1] + start);
}

}  // namespace qkresample2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
