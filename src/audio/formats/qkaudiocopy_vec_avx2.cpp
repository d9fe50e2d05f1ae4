// The vectorised conversion and peak-scan kernels for AVX2.
#include <array>
#include <utility>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "audio/formats/qkimmintrin.h"
#include "audio/formats/qkpeaks_scan.h"

// Everything below is compiled for the instruction set.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define QK_VEC_NS avx2
#define QK_VEC_LEVEL 3
#define QK_VEC_COPY_TABLES
#include "audio/formats/qkaudiocopy_vec.inc"
#include "audio/formats/qkpeaks_vec.inc"
#include "audio/formats/qkvec_tables.inc"
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
