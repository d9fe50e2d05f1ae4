// The vectorised conversion and channel-mapping kernels for AVX2.
#include <immintrin.h>

#include <utility>

#include "audio/formats/qkaudiocopy_kernel.h"

#pragma GCC push_options
#pragma GCC target("avx2")
#define QK_VEC_NS avx2
#define QK_VEC_LEVEL 3
#include "audio/formats/qkaudiocopy_vec.inc"
#pragma GCC pop_options
