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
// The stepper's state (a member of the kernel's side of work, an object on the stack) lives in
// registers through the outputs' loop; the steps that write it come only on some passes, so
// without this GCC keeps a flag per vector of state for whether the loop wrote it and sets them
// all at every step (about a tenth of the loop's work). Nothing here is shared between threads.
#pragma GCC optimize("allow-store-data-races")
#endif

#include "audio/dsp/qkresample2_fused.h"

namespace {

struct TwoSums {
  template <class Raw>
  QK_SIDE static void Of(const double* w, const double* const* x, Raw* o) {
    o[0] = static_cast<Raw>(SincDotYmm(w, x[0]));
    o[1] = static_cast<Raw>(SincDotYmm(w, x[1]));
  }
};

}  // namespace

// Two sections a vector, up to six.
qkresample2::Kernel qkresample2::FilteredSincAvx2(uint32_t workType, uint32_t sections) {
  return FilteredKernel<qkiir::PipeAvx2, 2, 3, TwoSums>(workType, sections);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
