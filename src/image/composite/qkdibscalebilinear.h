// Bilinear scaling of 8-bit BGRA (4 bytes per pixel) and float RGBA (16 bytes per pixel) raw
// operands, with optional area averaging along reduced axes.
#pragma once
#include "base/qkapi.h"
#include "image/core/bitmap/qkdibparams.h"

// Scales srcRect of the source into dstRect of the destination (rectangles in 1/16384 pixel, null:
// the whole image; sizes in whole pixels; pixel (x, y) at bits + y * stride + x * bytesPerPixel).
// Channels are interpolated alike and nothing is premultiplied; 8-bit results are clamped, float
// results are not. Destination pixels only partly inside dstRect are blended with what is there
// by their coverage, or written when overwriteEdges is set. With averageOnReduce an axis whose
// source extent per destination pixel is over one pixel is area-averaged instead of interpolated.
// S_OK, also when nothing is to be drawn; E_POINTER for missing bits; E_INVALIDARG when scaling
// is asked of pixels other than 4 or 16 bytes.
QK_API HRESULT QkDibScale_BilinearSubPixel(void* dstBits, const SIZE* dstSize, INT32 dstStride, const RECT* dstRect,
                                           const void* srcBits, const SIZE* srcSize, INT32 srcStride,
                                           const RECT* srcRect, INT32 bytesPerPixel, INT32 averageOnReduce,
                                           INT32 overwriteEdges);
// The same with rectangles in whole pixels. Equal sizes copy the rows unchanged, for pixels of
// any positive size.
QK_API HRESULT QkDibScale_Bilinear(void* dstBits, const SIZE* dstSize, INT32 dstStride, const RECT* dstRect,
                                   const void* srcBits, const SIZE* srcSize, INT32 srcStride, const RECT* srcRect,
                                   INT32 bytesPerPixel, INT32 averageOnReduce, INT32 overwriteEdges);

namespace qk::scale {
// Whole-pixel rectangle to 1/16384 pixel, held inside 32 bits.
RECT ToSubPixel(const RECT& r);
// The unscaled row copy of the whole-pixel entries for a prepared record.
void CopyRows(const tQKDIBSUBPIXELPARAMS& p, int bytesPerPixel);
}  // namespace qk::scale
