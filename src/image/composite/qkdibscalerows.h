// Row kernels of the 8-bit scalers, each a plain form and vector forms behind one dispatch that
// follows the allowed mask (qkcpu::VectorLevel(): plain, SSE2, AVX2 and up). Every vector form
// gives the plain form's bytes. Internal to the scalers; the tests reach them to compare the forms.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/qkapi.h"

namespace qk::scale::rows {

// Weighted sums of area averaging along a row: for each of n destination pixels x, the 2 x pairs
// source pixels from first[x] on, each pair weighted by the two 16-bit halves of
// weights[x * pairs + j] (low half the left pixel), are added to the four 32-bit sums acc[4x..4x+3]
// (channel by channel). Weights are at most 16384; the sums must stay below 2^31.
using AreaTapsFn = void (*)(const BYTE* row, const int32_t* first, const uint32_t* weights, int pairs, int n,
                            uint32_t* acc);
// Halving along both axes: each destination pixel is (a + b + c + d + 2) / 4 of the two pixels
// 2x, 2x + 1 of each of the two rows, channel by channel.
using AreaHalveFn = void (*)(const BYTE* row0, const BYTE* row1, BYTE* dst, int n);
// The stored averages: each sum s of n pixels becomes trunc(double(s) x inv + 1.5e-8 + 0.5)
// limited to 0..255. Sums below 2^31.
using AreaRoundFn = void (*)(const uint32_t* acc, BYTE* dst, int n, double inv);

// Bilinear interpolation of n destination pixels between two source rows in 16-bit arithmetic with
// 14-bit weights: pixel i reads source columns x0[i] and x1[i] at the column fraction fx[i]
// (0..16383) and the row fraction fy. With rx = 16383 - fx, wy0 = 4 x (16383 - fy), wy1 = 4 x fy and
// w(a, b) = (a x b) >> 16, each channel is the sum of (32 p x w(r or f, wy)) >> 16 over its four
// source pixels (p00 by rx and wy0, p01 by fx and wy0, p10 by rx and wy1, p11 by fx and wy1), plus
// 4, shifted right by 3, at most 255.
using BilinearPairsFn = void (*)(const BYTE* row0, const BYTE* row1, const int32_t* x0, const int32_t* x1,
                                 const uint16_t* fx, int fy, BYTE* dst, int n);

// Bicubic, the vertical pass over n source pixels (4 n channels) at the four rows' pixels from
// rows[0..3] with the fixed weights w[0..3]: out[j] = (sum of rows[k][j] x w[k] + 8192) / 16384,
// the quotient truncated towards zero.
using CubicColumnsFn = void (*)(const BYTE* const* rows, const int32_t* w, int16_t* out, int n);
// Bicubic, the horizontal pass: destination pixel i from the vertical sums of the four columns
// first[i] .. first[i] + 3 of v (four values a column) with the weights in the 16-bit halves of
// w01[i] and w23[i] (the first tap's low): each channel (sum of v x w + 8192) / 16384, truncated
// towards zero, limited to 0..255.
using CubicRowFn = void (*)(const int16_t* v, const int32_t* first, const uint32_t* w01, const uint32_t* w23,
                            BYTE* dst, int n);

void AreaTapsPlain(const BYTE* row, const int32_t* first, const uint32_t* weights, int pairs, int n, uint32_t* acc);
void AreaHalvePlain(const BYTE* row0, const BYTE* row1, BYTE* dst, int n);
void AreaRoundPlain(const uint32_t* acc, BYTE* dst, int n, double inv);
void BilinearPairsPlain(const BYTE* row0, const BYTE* row1, const int32_t* x0, const int32_t* x1, const uint16_t* fx,
                        int fy, BYTE* dst, int n);
void CubicColumnsPlain(const BYTE* const* rows, const int32_t* w, int16_t* out, int n);
void CubicRowPlain(const int16_t* v, const int32_t* first, const uint32_t* w01, const uint32_t* w23, BYTE* dst, int n);

// The AVX2 form of the bilinear pairs, and the AVX-512 one (qkdibscalerows_avx512.cpp) for
// processors with the foundation and the BW, VL and VBMI subsets (BilinearHasAvx512).
void BilinearPairsAvx2(const BYTE* row0, const BYTE* row1, const int32_t* x0, const int32_t* x1, const uint16_t* fx,
                       int fy, BYTE* dst, int n);
void BilinearPairsAvx512(const BYTE* row0, const BYTE* row1, const int32_t* x0, const int32_t* x1, const uint16_t* fx,
                         int fy, BYTE* dst, int n);
bool BilinearHasAvx512();

// The bilinear pairs of a run of n pixels whose columns serve every row of a call, with the columns'
// part of the work done once: BilinearPrepare (when the vector level has a prepared form, else
// null) fills BilinearPreparedBytes(n) bytes from the run's columns and fractions, the first phase
// pixels (0..7) set apart (a run whose destination lies phase pixels before a 32-byte boundary
// stores whole groups on boundaries); the prepared form then gives BilinearPairs' bytes for a row
// from them and the same columns and fractions. With stream, rows whose groups fall on boundaries
// are written past the caches (for destinations far larger than the caches).
size_t BilinearPreparedBytes(int n);
using BilinearPrepareFn = void (*)(const int32_t* x0, const int32_t* x1, const uint16_t* fx, int n, int phase,
                                   bool stream, BYTE* prepared);
using BilinearPreparedFn = void (*)(const BYTE* prepared, const BYTE* row0, const BYTE* row1, const int32_t* x0,
                                    const int32_t* x1, const uint16_t* fx, int fy, BYTE* dst, int n);
// The AVX2 prepared forms (qkdibscalerows_avx2.cpp), and the AVX-512 ones.
void BilinearPrepareAvx2(const int32_t* x0, const int32_t* x1, const uint16_t* fx, int n, int phase, bool stream,
                         BYTE* prepared);
void BilinearPreparedAvx2(const BYTE* prepared, const BYTE* row0, const BYTE* row1, const int32_t* x0,
                          const int32_t* x1, const uint16_t* fx, int fy, BYTE* dst, int n);
void BilinearPrepareAvx512(const int32_t* x0, const int32_t* x1, const uint16_t* fx, int n, int phase, bool stream,
                           BYTE* prepared);
void BilinearPreparedAvx512(const BYTE* prepared, const BYTE* row0, const BYTE* row1, const int32_t* x0,
                            const int32_t* x1, const uint16_t* fx, int fy, BYTE* dst, int n);
// Two destination rows between the same two source rows at once (row fractions fyA and fyB, into
// dstA and dstB), their source pixels read and spread once: each row the bytes of the prepared form.
using BilinearPreparedTwoFn = void (*)(const BYTE* prepared, const BYTE* row0, const BYTE* row1, const int32_t* x0,
                                       const int32_t* x1, const uint16_t* fx, int fyA, int fyB, BYTE* dstA,
                                       BYTE* dstB, int n);
void BilinearPreparedTwoAvx2(const BYTE* prepared, const BYTE* row0, const BYTE* row1, const int32_t* x0,
                             const int32_t* x1, const uint16_t* fx, int fyA, int fyB, BYTE* dstA, BYTE* dstB, int n);
void BilinearPreparedTwoAvx512(const BYTE* prepared, const BYTE* row0, const BYTE* row1, const int32_t* x0,
                               const int32_t* x1, const uint16_t* fx, int fyA, int fyB, BYTE* dstA, BYTE* dstB,
                               int n);

// The forms the allowed mask chooses now.
AreaTapsFn AreaTaps();
AreaHalveFn AreaHalve();
AreaRoundFn AreaRound();
BilinearPairsFn BilinearPairs();
BilinearPrepareFn BilinearPrepare();
BilinearPreparedFn BilinearPrepared();
BilinearPreparedTwoFn BilinearPreparedTwo();
CubicColumnsFn CubicColumns();
CubicRowFn CubicRow();

}  // namespace qk::scale::rows
