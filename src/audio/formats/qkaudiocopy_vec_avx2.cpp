// The vectorised conversion, channel-mapping and peak-scan kernels for AVX2.
#include <immintrin.h>

#include <utility>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "audio/formats/qkpeaks_scan.h"

#pragma GCC push_options
#pragma GCC target("avx2")
#define QK_VEC_NS avx2
#define QK_VEC_LEVEL 3
#include "audio/formats/qkaudiocopy_vec.inc"
#include "audio/formats/qkpeaks_vec.inc"
#include "audio/formats/qkvec_tables.inc"
#pragma GCC pop_options
