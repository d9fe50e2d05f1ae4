// The windowed sinc with the anti-alias filter in its loop (qkresample2_fused.h) at the AVX2
// level.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "audio/dsp/qkiir.h"
#include "audio/dsp/qkresample2_kernels.h"
#include "audio/formats/qkimmintrin.h"
#include "base/qkcpu.h"

// Everything below, the sinc kernel of qkresample2_sinc.h included (whose copy here has internal
// linkage), is compiled for AVX2; every header it includes is included above, at the default
// target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "audio/dsp/qkresample2_fused.h"

namespace {

struct TwoSums {
  QK_SIDE static void Of(const double* w, const double* const* x, double* v) {
    v[0] = SincDotYmm(w, x[0]);
    v[1] = SincDotYmm(w, x[1]);
  }
};

template <class T>
qkresample2::Kernel FilteredFor(uint32_t sections) {
  if (sections == 0) return nullptr;
  if (sections <= 2) return FilteredSinc<T, qkiir::PipeAvx2<1>, TwoSums>;
  if (sections <= 4) return FilteredSinc<T, qkiir::PipeAvx2<2>, TwoSums>;
  if (sections <= 6) return FilteredSinc<T, qkiir::PipeAvx2<3>, TwoSums>;
  return nullptr;
}

}  // namespace

namespace qkresample2 {

Kernel FilteredSincAvx2(uint32_t workType, uint32_t sections) {
  return workType == QKSAMPLETYPE_F32 ? FilteredFor<F32W>(sections) : FilteredFor<F64W>(sections);
}

}  // namespace qkresample2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
