// Row kernels of the YUV conversions that hosts time against other libraries: each is one row
// function written plainly and again for AVX2 and AVX-512, every form giving the plain form's
// bytes for every input; the conversions choose one set per call (Chosen) and run its rows over
// the frame.
//
// Fixed-point kernels (the direct I420 decoder, the UYVY converters) repeat the integer expressions
// of their plain rows lane by lane. The single-precision kernels of the table conversions repeat
// the plain rows' float operations in the same order where they keep every step (the encoders' luma
// and chroma; the VBMI encoder adds its exact products by fused multiply-adds, which round the
// same). The VNNI encoder instead works out each code's exact value in integers and takes the float
// form wherever the two could floor differently. The 8-bit decodes instead add one integer per
// channel to the luma code: a channel is round-half-up(Y + t), t the float chroma term of the
// pixel's sample, and since Y + t is rounded once to single precision (within 2^-16 below 512) the
// result equals Y + floor(t + 0.5) unless t + 0.5 lies within that rounding of an integer from
// below; the vector forms compute floor(t + 0.5) from the same t and run every block holding such
// a sample (or a term whose t + 0.5 rounds to a whole number) by the plain row's float steps, in
// vectors. 10-bit luma (a quarter of the code) works the same way on floor(4t + 2),
// (code + floor(4t + 2)) >> 2.
#pragma once
#include "image/yuv/qkyuvframe.h"
#include "image/yuv/qkyuvmatrix.h"

namespace qk::yuvrows {

// The fixed-point block of a matrix record as the I420 rows use it: blue from Cb, red from Cr.
struct I420Consts {
  int cUB, cUG, cVG, cVR;
  int offB, offG, offR;
};
// Pixel x of a row: luma y[x], chroma u[x / 2] and v[x / 2] (14-bit fixed point).
using I420Row = void (*)(const BYTE* y, const BYTE* u, const BYTE* v, BYTE* dst, int width, const I420Consts& k);

// The 12-bit coefficients of the UYVY converters.
struct UYVYDecodeConsts {
  int crR, crG, cbG, cbB;
};
struct UYVYEncodeConsts {
  int yR, yG, yB, cbR, cbG, cbB, crR, crG, crB;  // chroma in 1/2048: it weighs a pair's sum
};
// `pairs` UYVY pairs into 2 * pairs BGRA pixels, and back.
using UYVYToBGRARow = void (*)(const BYTE* src, BYTE* dst, int pairs, const UYVYDecodeConsts& k);
using BGRAToUYVYRow = void (*)(const BYTE* src, BYTE* dst, int pairs, const UYVYEncodeConsts& k);

// One or two luma rows that share a chroma row, and the BGRA rows they go to. `ahead`: bytes from
// a BGRA row to the row the next call writes in its place (0 when not known), which the vector
// forms fetch into the cache as they go: a frame's rows go to a bottom-up bitmap from its last
// row to its first, a walk down memory that the processor's own prefetching follows poorly. The
// same for the luma rows and the chroma samples (Cb, Cr) the next call reads: the processor's
// prefetching starts each new row late.
struct LumaRows {
  const BYTE* y[2];
  BYTE* dst[2];
  int count;  // 1 or 2
  int64_t ahead;
  int64_t lumaAhead, cbAhead, crAhead;
};
// 8-bit planar or semi-planar rows into 8-bit BGRA by the levels: pixel x takes its row's luma y[x]
// and chroma sample i = min(x / 2, samples - 1), Cb at cb[i * step] and Cr at cr[i * step] (NV12:
// step 2, Cr the byte after Cb; separate planes: step 1).
using Planar8Row = void (*)(const LumaRows& rows, const BYTE* cb, const BYTE* cr, int step, int samples, int width,
                            const QkYUVDecodeLevels& l);
// P010 (or, low10, PL10) rows into 8-bit BGRA: luma words, chroma pairs uv, pixel x taking pair
// min(x / 2, pairs - 1); neutral chroma without uv or without a pair.
using Words10Row = void (*)(const LumaRows& rows, const BYTE* uv, int pairs, int width, bool low10,
                            const QkYUVDecodeLevels& l);

// Two rows of 8-bit BGRA into luma rows and one chroma row (4:2:0), whole 2 x 2 blocks: `blocks`
// blocks, luma dithered by rows ditherA and ditherB and the columns, chroma by ditherC and the
// sample; Cb of block i at cb[i * step], Cr at cr[i * step].
struct Encode420Rows {
  const BYTE* srcA;
  const BYTE* srcB;
  BYTE* yA;
  BYTE* yB;
  BYTE* cb;
  BYTE* cr;
  int step;
  int ditherA, ditherB, ditherC;
  int64_t srcAhead;  // bytes from a BGRA row to the row the next call reads in its place (as above)
};
using Encode420Row = void (*)(const Encode420Rows& rows, int blocks, const QkYUVEncodeLevels& l);

struct Kernels {
  I420Row i420;
  UYVYToBGRARow uyvyToBgra;
  BGRAToUYVYRow bgraToUyvy;
  Planar8Row planar8;
  Words10Row words10;
  Encode420Row encode420;
};

// Levels of the kernels: 0 plain, 1 SSE2 (the direct converters' own loops; plain rows here), 2
// AVX2, 3 AVX-512 (foundation, byte and word, doubleword and quadword, vector length), 4 AVX-512
// with the byte permutes (VBMI): the 4:2:0 encoder of its own, the rest as at 3; 5 VBMI with the
// dot products (VNNI): the 4:2:0 encoder in integers, the rest as at 3.
constexpr int kPlain = 0, kSse2 = 1, kAvx2 = 2, kAvx512 = 3, kAvx512Vbmi = 4, kAvx512Vnni = 5;
// Whether this processor and the allowed mask let the kernels of a level run.
bool Runs(int level);
// The highest level that runs.
int Chosen();
// The kernels of a level (those of the level below where a level has none).
const Kernels& At(int level);
inline const Kernels& Current() { return At(Chosen()); }

// Plain rows, which the vector forms call for their edges and for blocks they leave.
void I420RowPlain(const BYTE* y, const BYTE* u, const BYTE* v, BYTE* dst, int width, const I420Consts& k);
void UYVYToBGRARowPlain(const BYTE* src, BYTE* dst, int pairs, const UYVYDecodeConsts& k);
void BGRAToUYVYRowPlain(const BYTE* src, BYTE* dst, int pairs, const UYVYEncodeConsts& k);
void Planar8RowPlain(const LumaRows& rows, const BYTE* cb, const BYTE* cr, int step, int samples, int width,
                     const QkYUVDecodeLevels& l);
void Words10RowPlain(const LumaRows& rows, const BYTE* uv, int pairs, int width, bool low10,
                     const QkYUVDecodeLevels& l);
// The rows' pixels from `x` (even) on: the parts the vector forms leave to the plain rows.
LumaRows RowsFrom(const LumaRows& rows, int x, int bytesPerLuma);
// Pixels `x` (even) to `width` - 1 of 10-bit rows by the plain row, each with the pair the whole
// row gives it (past the last pair, the last one).
void Words10RowPlainFrom(const LumaRows& rows, const BYTE* uv, int pairs, int x, int width, bool low10,
                         const QkYUVDecodeLevels& l);
void Encode420RowPlain(const Encode420Rows& rows, int blocks, const QkYUVEncodeLevels& l);
// Blocks `first` to `blocks` - 1 of the rows by the plain row.
void Encode420RowPlainFrom(const Encode420Rows& rows, int first, int blocks, const QkYUVEncodeLevels& l);

I420Consts I420ConstsOf(const tQKYUVCOLORMATRIXEX& m);

// Whether k * v is exact in single precision for every byte v: k is 0, or normal (and far from
// the ends of the range) with at most 16 significant bits.
bool ExactForBytes(float k);

// The integer 4:2:0 encoders (the VNNI level's and the AVX2 level's) work out Q, each code's exact
// value E with the weights rounded to units of 2^-23, in 32-bit integers, and take the float form
// wherever Q lies within the margin of a whole number (qkyuvrows_avx512.cpp tells how).
constexpr int kEncode420Shift = 23;
constexpr int32_t kEncode420Fraction = (1 << kEncode420Shift) - 1;
// The integer weights of the levels and the bounds, or ok = false where the levels do not fit them.
struct Encode420Weights {
  bool ok;
  int32_t units[3];       // luma weights B, G, R in units (all >= 0)
  int32_t luma[3];        // dwords of signed bytes (B, G, R, 0): bytes 2, 1, 0 of the weights
  int32_t lumaMargin;     // a power of two above |F - E| + |Q - E| of luma, in units
  int32_t chromaMargin;   // a power of two above the same of chroma
  int32_t chromaBias;     // chromaOffset, which Q leaves out and the packing adds
  // Word pairs (B, R) and (G, 0) of the high and low words of the weights; the 0 takes the high
  // and low words of the dither's start when a row's constants are made.
  int32_t cbHigh[2], cbLow[2], crHigh[2], crLow[2];
};
// The weights of the levels, kept for the process for the last few levels (a frame's rows all use
// the same levels, and working them out costs about as much as a short row).
Encode420Weights Encode420WeightsOf(const QkYUVEncodeLevels& l);

// Fetches the cache line of row + ahead + offset (no fault wherever it lies).
inline void FetchAhead(const BYTE* row, int64_t ahead, int64_t offset) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(row) + uintptr_t(ahead + offset)), 0, 3);
}

// The vector forms (defined where the build has them).
extern const Kernels kAvx2Kernels;
extern const Kernels kAvx512Kernels;
extern const Kernels kAvx512VbmiKernels;
extern const Kernels kAvx512VnniKernels;

}  // namespace qk::yuvrows
