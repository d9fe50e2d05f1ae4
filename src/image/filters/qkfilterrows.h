// Row kernels of the 8-bit filters, each a plain form and vector forms behind one dispatch that
// follows the allowed mask (qkcpu::VectorLevel(): plain, SSE2, AVX2 and up). Every vector form
// gives the plain form's bytes. Internal to the filters; the tests reach them to compare the forms.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/qkapi.h"

namespace qk::filterrows {

// One row of the fixed 3 x 3 blur (1 2 1 / 2 4 2 / 1 2 1, the sum shifted right by 4) of width
// BGRA pixels from the rows above, at and below it, the first and last columns standing in for
// their missing neighbours. scratch holds 4 x width 16-bit values (the vector forms' column sums).
using Blur3x3RowFn = void (*)(const BYTE* up, const BYTE* mid, const BYTE* down, BYTE* out, int width,
                              uint16_t* scratch);

void Blur3x3RowPlain(const BYTE* up, const BYTE* mid, const BYTE* down, BYTE* out, int width, uint16_t* scratch);

// The form the allowed mask chooses now.
Blur3x3RowFn Blur3x3Row();

// The recursive Gaussian's coefficients along one direction: causal numerator n[0..3], anticausal
// numerator m[0..3] (for the samples 1 to 4 ahead), the shared denominator d[0..3] (its first term
// 1 implied) and the steady-state gains of the two passes on a constant line.
struct GaussCoef {
  double n[4], m[4], d[4];
  double gc, ga;
};

// The line filter on count channels of n samples (channel c of sample i at in + i x step +
// offset[c], bytes when is8, else floats), causal outputs into pos[4 i + slot[c]], anticausal ones
// into neg[4 i + slot[c]]. Each channel's chain evaluates its sums in the order of the terms as
// written, left to right, in double precision; every vector form keeps that order.
void GaussLine(const BYTE* in, ptrdiff_t step, size_t n, bool is8, int count, const INT32* offset, const INT32* slot,
               double* pos, double* neg, const GaussCoef& k);
// The nearest byte of a filtered value, ties to even; 0 below (and for NaN), 255 above.
BYTE GaussByte(double v);

// The two passes of the whole-pixel 8-bit Gaussian, over an intermediate kept in strips of
// kGaussStrip columns (each strip's rows one after another, so that the columns read it in order).
// Rows: rows rows of width BGRA pixels from src filtered along the row; the value of pixel i of row r
// is float(causal + anticausal), four floats at mid + r x midStride + (i / kGaussStrip) x
// stripStride + 16 (i % kGaussStrip). scratch holds GaussRowsScratch(width) doubles. The caller
// hands rows over kGaussRowBlock at a time (any count works), with stream set when the
// intermediate is far larger than the caches (a form may then write it past them).
constexpr int kGaussStrip = 8;
constexpr int kGaussRowBlock = 8;
constexpr size_t GaussRowsScratch(int width) { return 64 * size_t(width) + 496; }
using GaussRowsFn = void (*)(const BYTE* src, ptrdiff_t srcStride, int rows, int width, const GaussCoef& k,
                             double* scratch, BYTE* mid, ptrdiff_t midStride, ptrdiff_t stripStride, bool stream);
// Columns: pixels (at most kGaussStrip) columns of the intermediate, height rows midStride apart,
// filtered down the columns into BGRA bytes at dst (GaussByte of causal + anticausal). scratch holds
// GaussColumnsScratch(height) doubles.
constexpr size_t GaussColumnsScratch(int height) { return 8 * size_t(kGaussStrip) * (size_t(height) + 8); }
using GaussColumnsFn = void (*)(const BYTE* mid, ptrdiff_t midStride, int height, int pixels, const GaussCoef& k,
                                double* scratch, BYTE* dst, ptrdiff_t dstStride);

void GaussRowsPlain(const BYTE* src, ptrdiff_t srcStride, int rows, int width, const GaussCoef& k, double* scratch,
                    BYTE* mid, ptrdiff_t midStride, ptrdiff_t stripStride, bool stream);
void GaussColumnsPlain(const BYTE* mid, ptrdiff_t midStride, int height, int pixels, const GaussCoef& k,
                       double* scratch, BYTE* dst, ptrdiff_t dstStride);

// The AVX2 forms (qkfilterrows_avx2.cpp), for processors with AVX2.
void GaussRowsAvx2(const BYTE* src, ptrdiff_t srcStride, int rows, int width, const GaussCoef& k, double* scratch,
                   BYTE* mid, ptrdiff_t midStride, ptrdiff_t stripStride, bool stream);
void GaussColumnsAvx2(const BYTE* mid, ptrdiff_t midStride, int height, int pixels, const GaussCoef& k,
                      double* scratch, BYTE* dst, ptrdiff_t dstStride);

// The AVX-512 forms (qkfilterrows_avx512.cpp), for processors with the foundation and the BW, DQ and
// VL subsets (GaussHasAvx512).
void GaussRowsAvx512(const BYTE* src, ptrdiff_t srcStride, int rows, int width, const GaussCoef& k, double* scratch,
                     BYTE* mid, ptrdiff_t midStride, ptrdiff_t stripStride, bool stream);
void GaussColumnsAvx512(const BYTE* mid, ptrdiff_t midStride, int height, int pixels, const GaussCoef& k,
                        double* scratch, BYTE* dst, ptrdiff_t dstStride);
bool GaussHasAvx512();

// The forms the allowed mask chooses now: the AVX-512 ones at that level, the AVX2 ones at AVX2,
// else the plain ones.
GaussRowsFn GaussRows();
GaussColumnsFn GaussColumns();

}  // namespace qk::filterrows
