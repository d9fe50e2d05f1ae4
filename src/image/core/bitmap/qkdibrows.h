// Row bodies of the format conversion engine: whole rows of one pixel-type pair converted directly,
// without the pixel exchange's per-pixel calls. Each body converts one row of width pixels; row is
// the row's index inside the rectangle (0 for its bottom row), which chooses the dither row.
#pragma once
#include "base/qkapi.h"
#include "image/core/bitmap/qkgamma.h"

namespace qk::dibrows {

struct RowContext {
  const QkGammaCurve* curve;  // the body's curve (its table built for the body), or null
  const float* byteToFloat;   // the shared 8-bit-to-float table
  int bytes;                  // bytes of a row (the copy body)
};

using RowBody = void (*)(const BYTE* src, BYTE* dst, int width, int row, const RowContext& ctx);

// The ordered dither: the 4 x 4 Bayer matrix / 4080, [row & 3][column & 3].
extern const float kDither[4][4];

// The index of v (0..1) on a table of steps entries.
inline int TableIndex(float v, int steps) { return int(double(v * float(steps - 1)) + 0.000000015 + 0.5); }

// Bodies, by their pixel-type pair. Float sources are type 32; 8-bit ones 28/29 (BGRA) or 27 (BGR).
void FloatToBgra8(const BYTE*, BYTE*, int, int, const RowContext&);
void FloatToBgra8Curve(const BYTE*, BYTE*, int, int, const RowContext&);
void FloatToBgra8Dither(const BYTE*, BYTE*, int, int, const RowContext&);
void FloatToBgra8CurveDither(const BYTE*, BYTE*, int, int, const RowContext&);
void FloatToRgb24(const BYTE*, BYTE*, int, int, const RowContext&);
void FloatToRgb24Curve(const BYTE*, BYTE*, int, int, const RowContext&);
void FloatToRgb24Dither(const BYTE*, BYTE*, int, int, const RowContext&);
void FloatToRgb24CurveDither(const BYTE*, BYTE*, int, int, const RowContext&);
void FloatToRgb10A2(const BYTE*, BYTE*, int, int, const RowContext&);
void FloatToRgb10A2Curve(const BYTE*, BYTE*, int, int, const RowContext&);
void FloatToRgb10A2Dither(const BYTE*, BYTE*, int, int, const RowContext&);
void FloatToRgb10A2CurveDither(const BYTE*, BYTE*, int, int, const RowContext&);
void FloatCurve(const BYTE*, BYTE*, int, int, const RowContext&);
void Bgra8ToFloat(const BYTE*, BYTE*, int, int, const RowContext&);
void Bgra8ToFloatCurve(const BYTE*, BYTE*, int, int, const RowContext&);
void Rgb24ToFloat(const BYTE*, BYTE*, int, int, const RowContext&);
void Rgb24ToFloatCurve(const BYTE*, BYTE*, int, int, const RowContext&);
void Rgb24ToBgra8(const BYTE*, BYTE*, int, int, const RowContext&);
void Bgra8ToRgb24(const BYTE*, BYTE*, int, int, const RowContext&);
void Copy(const BYTE*, BYTE*, int, int, const RowContext&);

// The plain forms of the bodies that have vector forms (tests compare the two).
void FloatToBgra8Plain(const BYTE*, BYTE*, int, int, const RowContext&);
void Bgra8ToFloatPlain(const BYTE*, BYTE*, int, int, const RowContext&);
void Rgb24ToBgra8Plain(const BYTE*, BYTE*, int, int, const RowContext&);
void Bgra8ToRgb24Plain(const BYTE*, BYTE*, int, int, const RowContext&);
// Vector forms chosen at every row: 0 plain, 1 SSE2/SSSE3, 2 AVX2, as far as the processor has them
// and the allowed mask of QkGetCPUSupport permits (SSE2 and SSSE3 for level 1, the kernels' AVX2
// level for level 2). Limits the level to the one given and returns the limit in force (the highest
// level the processor has, when the level given is beyond it). For tests and benchmarks.
int SetVectorLevel(int level);

}  // namespace qk::dibrows
