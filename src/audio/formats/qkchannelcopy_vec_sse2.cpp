// The vectorised channel-mapping kernels for SSE2.
#include <array>
#include <utility>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "audio/formats/qkimmintrin.h"

#define QK_VEC_NS sse2
#define QK_VEC_LEVEL 1
#define QK_VEC_CHANNEL_TABLES
#include "audio/formats/qkaudiocopy_vec.inc"
#include "audio/formats/qkvec_tables.inc"
