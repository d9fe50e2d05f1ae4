// The vectorised channel-mapping kernels for SSE4.1 (with SSSE3).
#include <array>
#include <utility>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "audio/formats/qkimmintrin.h"

// Everything below is compiled for the instruction set.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1")
#endif
#define QK_VEC_NS sse41
#define QK_VEC_LEVEL 2
#define QK_VEC_CHANNEL_TABLES
#include "audio/formats/qkaudiocopy_vec.inc"
#include "audio/formats/qkvec_tables.inc"
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
