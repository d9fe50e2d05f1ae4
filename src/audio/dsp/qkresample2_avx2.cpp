// The windowed sinc's sums of products in AVX2 and AVX-512: the plain kernel's four running sums
// as the four lanes of one vector (or of each half), so that every form gives the same bits.
#include "audio/dsp/qkresample2_kernels.h"
#include "audio/dsp/qkresample2_sinc.h"
#include "audio/formats/qkimmintrin.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace qkresample2 {

void SincDotsAvx2(const double* w, const double* const* x, int channels, float* o) {
  o[0] = static_cast<float>(SincDotYmm(w, x[0]));
  if (channels == 2) o[1] = static_cast<float>(SincDotYmm(w, x[1]));
}

void SincDotsAvx2(const double* w, const double* const* x, int channels, double* o) {
  o[0] = SincDotYmm(w, x[0]);
  if (channels == 2) o[1] = SincDotYmm(w, x[1]);
}

__attribute__((target("avx512f"))) void SincDotsAvx512(const double* w, const double* const* x, int channels,
                                                       float* o) {
  if (channels != 2) return SincDotsAvx2(w, x, channels, o);
  _mm_storel_pi(reinterpret_cast<__m64*>(o), _mm_cvtpd_ps(SincPairSumsWide(w, x)));
}

__attribute__((target("avx512f"))) void SincDotsAvx512(const double* w, const double* const* x, int channels,
                                                       double* o) {
  if (channels != 2) return SincDotsAvx2(w, x, channels, o);
  _mm_storeu_pd(o, SincPairSumsWide(w, x));
}

}  // namespace qkresample2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
