// The vectorised conversion and channel-mapping kernels for SSE4.1 (with SSSE3).
#include <immintrin.h>

#include <utility>

#include "audio/formats/qkaudiocopy_kernel.h"

#pragma GCC push_options
#pragma GCC target("sse4.1")
#define QK_VEC_NS sse41
#define QK_VEC_LEVEL 2
#include "audio/formats/qkaudiocopy_vec.inc"
#pragma GCC pop_options
