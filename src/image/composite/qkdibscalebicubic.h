// Bicubic scaling: the process-wide cubic weight table (Keys' cubic convolution, a = -0.5) that
// the bicubic scalers and the polygon rasterizer read.
#pragma once
#include "base/qkapi.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/raster/qkabufsample.h"

// 4096 rows, row r for the fraction t = r / 4096: the weights of the taps at distances 1 + t, t,
// 1 - t and 2 - t, left (or top) to right (or bottom); a 14-bit fraction f reads row f >> 2. As
// single-precision floats, and as those floats * 16384 truncated.
extern QK_API float QkBicubicWeightsFloat[4096][4];
extern QK_API INT32 QkBicubicWeightsFixed[4096][4];

// Fills both tables on the first call (once per process, safe from any thread); later calls
// return at once.
QK_API void QkBuildBicubicWeightTable();

namespace qk {
// The table as the image core's rasterizer takes it (registered by the library's start-up).
extern const raster::BicubicWeightTable kBicubicWeightTable;
// The four scaling entries as the image core's QkDibCopy takes them (registered by the library's
// start-up).
extern const DibScalers kDibScalers;
}  // namespace qk

// Bicubic scaling (four-tap cubic convolution with the table above, sampling at pixel centres) of
// the same operands, with the same arguments, results and edge handling as the bilinear scalers
// (qkdibscalebilinear.h). With averageOnReduce a reduced axis is area-averaged and the other
// interpolated cubically; both axes reduced go to QkDibScale_BilinearSubPixel. 8-bit results and
// float alpha are clamped, float colours are not.
QK_API HRESULT QkDibScale_BiCubicSubPixel(void* dstBits, const SIZE* dstSize, INT32 dstStride, const RECT* dstRect,
                                          const void* srcBits, const SIZE* srcSize, INT32 srcStride,
                                          const RECT* srcRect, INT32 bytesPerPixel, INT32 averageOnReduce,
                                          INT32 overwriteEdges);
// The same with rectangles in whole pixels; equal sizes copy the rows unchanged.
QK_API HRESULT QkDibScale_BiCubic(void* dstBits, const SIZE* dstSize, INT32 dstStride, const RECT* dstRect,
                                  const void* srcBits, const SIZE* srcSize, INT32 srcStride, const RECT* srcRect,
                                  INT32 bytesPerPixel, INT32 averageOnReduce, INT32 overwriteEdges);
