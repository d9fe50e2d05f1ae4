// Signal primitives: FFTs of complex single and real double data, complex multiply and conjugate,
// square root, minimum and maximum, uniform random numbers, aligned allocation and the
// processor's clock counter. The FFTs run on KissFFT; the rest are our own loops.
//
// Every primitive reports a status s (0 success, above 0 a warning, below 0 an error) mapped by
// QkPerfMapStatus: success is 0x0004E600, never 0, so callers test the result's sign.
#pragma once
#include <cstdint>

#include "base/qkapi.h"

typedef int32_t QkPerfStatus;

// Status numbers of the primitives.
#define QKPERF_STS_NO_ERR 0
#define QKPERF_STS_SQRT_NEG_ARG 3  // warning: a negative source element (its result is NaN)
#define QKPERF_STS_NON_INTEL_CPU 20
#define QKPERF_STS_BAD_ARG_ERR (-5)
#define QKPERF_STS_SIZE_ERR (-6)
#define QKPERF_STS_NULL_PTR_ERR (-8)
#define QKPERF_STS_MEM_ALLOC_ERR (-9)
#define QKPERF_STS_FFT_ORDER_ERR (-15)
#define QKPERF_STS_FFT_FLAG_ERR (-16)
#define QKPERF_STS_CONTEXT_MATCH_ERR (-17)
#define QKPERF_STS_CPU_NOT_SUPPORTED_ERR (-9998)
#define QKPERF_STS_NOT_SUPPORTED_MODE_ERR (-9999)

// The mapped success code.
#define QKPERF_S_OK ((HRESULT)0x0004E600)

// FFT normalisation flags (exactly one): which direction divides by N, or both by sqrt(N).
#define QKPERF_FFT_DIV_FWD_BY_N 1
#define QKPERF_FFT_DIV_INV_BY_N 2
#define QKPERF_FFT_DIV_BY_SQRTN 4
#define QKPERF_FFT_NODIV_BY_ANY 8

// FFT lengths are 2^order, order 0 to this.
#define QKPERF_FFT_MAX_ORDER 24

enum QkPerfHintAlgorithm : int32_t {
  QkPerfAlgHintNone = 0,
  QkPerfAlgHintFast = 1,
  QkPerfAlgHintAccurate = 2,
};

// s = -9999 counts as -255 and -9998 as -256; then (0x4E600 + s) | 0x40000 for s >= 0 and
// (0x4E600 + |s|) | 0x80040000 for s < 0.
QK_API HRESULT QkPerfMapStatus(int status);
QK_API HRESULT QkPerfStatusToHRESULT(QkPerfStatus status);
// 0, 1, 2 for 0, 1, 2; other values are passed on (and refused by the FFT set-up).
QK_API int QkPerfMapHintAlgorithm(QkPerfHintAlgorithm hint);

// length bytes (floats), aligned to 64 bytes; null for a length below 1 or on failure. Free with
// QkPerfsFree (null is ignored).
QK_API uint8_t* QkPerfsMalloc_8u(int length);
QK_API float* QkPerfsMalloc_32f(int length);
QK_API void QkPerfsFree(void* p);
// The processor's time-stamp counter.
QK_API uint64_t QkPerfGetCpuClocks();

// Complex data are (real, imaginary) pairs. Null pointers: the null-pointer error; a length below
// 1: the size error.
QK_API HRESULT QkPerfsConj_64fc_I(void* data, int length);
// srcDst[i] *= src[i].
QK_API HRESULT QkPerfsMul_64fc_I(const void* src, void* srcDst, int length);
QK_API HRESULT QkPerfsSqrt_32f(const float* src, float* dst, int length);
QK_API HRESULT QkPerfsMinMax_32f(const float* src, int length, float* minimum, float* maximum);
QK_API HRESULT QkPerfsMinMax_64f(const double* src, int length, double* minimum, double* maximum);
// Uniform values in [low, high) from the generator state *seed, which is updated.
QK_API HRESULT QkPerfsRandUniform_Direct_32f(float* dst, int length, float low, float high, unsigned int* seed);

// FFT plans: opaque handles for a length 2^order, a normalisation flag and a hint.
// Plans of one length share their tables, which are made once per length and direction
// for the process and kept until it unloads the library. The order error for an order outside
// 0 .. QKPERF_FFT_MAX_ORDER, the flag error for a flag not listed above, the bad-argument error
// for a hint outside 0 .. 2; *plan is null after a failure.
QK_API HRESULT QkPerfsFFTInitAlloc_C_32fc(void** plan, int order, int flag, QkPerfHintAlgorithm hint);
QK_API HRESULT QkPerfsFFTInitAlloc_R_64f(void** plan, int order, int flag, QkPerfHintAlgorithm hint);
// The context-match error for a handle of the other kind.
QK_API HRESULT QkPerfsFFTFree_C_32fc(void* plan);
QK_API HRESULT QkPerfsFFTFree_R_64f(void* plan);
// Bytes of the work buffer that the transforms take (which need none when given null: they then
// allocate for the call).
QK_API HRESULT QkPerfsFFTGetBufSize_C_32fc(const void* plan, int* size);
QK_API HRESULT QkPerfsFFTGetBufSize_R_64f(void* plan, int* size);
// 2^order complex floats from src to dst (which may be src).
QK_API HRESULT QkPerfsFFTFwd_CToC_32fc(const void* src, void* dst, const void* plan, uint8_t* buffer);
QK_API HRESULT QkPerfsFFTInv_CToC_32fc(const void* src, void* dst, const void* plan, uint8_t* buffer);
// 2^order doubles in place. The spectrum is packed ("Perm"): for N >= 2 the real parts of terms 0
// and N/2 first, then the real and imaginary parts of terms 1 to N/2 - 1.
QK_API HRESULT QkPerfsFFTFwd_RToPerm_64f_I(double* data, const void* plan, uint8_t* buffer);
QK_API HRESULT QkPerfsFFTInv_PermToR_64f_I(double* data, const void* plan, uint8_t* buffer);

// Channel c of frames interleaved frames goes to dst[c]. S_OK, also when channels < 1 or
// frames < 1 (nothing copied); E_POINTER for a null source, array or destination to copy.
QK_API HRESULT QkPerfsDeinterleave_32f(const float* src, int channels, int frames, float** dst);

// QkPerf_Initialize (the kernel's start-up calls it) is declared in base/qkneighbours.h.
