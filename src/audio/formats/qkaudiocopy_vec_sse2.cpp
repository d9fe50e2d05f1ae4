// The vectorised conversion and channel-mapping kernels for SSE2.
#include <immintrin.h>

#include <utility>

#include "audio/formats/qkaudiocopy_kernel.h"

#define QK_VEC_NS sse2
#define QK_VEC_LEVEL 1
#include "audio/formats/qkaudiocopy_vec.inc"
