// Prepared operands of a two-operand bitmap operation: the pixel types, the rectangles clipped
// against their bitmaps and against each other, the first pixel of each rectangle, the strides,
// the colour tables, the scale between the rectangles and, for a palette destination, the inverse
// colour map. Rectangles run in the top-down frame (y = 0 is the top image row, the last row in
// memory), right and bottom exclusive; sub-pixel rectangles in 1/16384 pixel.
#pragma once
#include "base/qkapi.h"

// The whole-pixel block. The caller owns it (usually on its stack); only the quantizer is
// allocated, and DibCleanupGenericParam releases it.
struct tQKDIBGENERICPARAMS {
  INT32 scaled;        // 1 when the clipped rectangles differ in width or height
  INT32 xStart;        // source position of the first destination pixel, 1/16384 pixel (0)
  INT32 yStart;
  INT32 xStep;         // source advance per destination pixel, 1/16384 pixel (end-aligned)
  INT32 yStep;
  BITMAPINFOHEADER* dstHeader;
  double dstGamma;
  BYTE* dstBits;
  BYTE* dstFirst;      // first pixel of the rectangle's lowest row in memory
  INT32 dstBitOffset;  // bit of that pixel in its byte, from the most significant bit
  RECT dstRect;        // clipped
  INT32 dstWidth;
  INT32 dstHeight;
  INT32 dstStride;
  RGBQUAD* dstPalette; // header + biSize when biClrUsed is not 0
  BITMAPINFOHEADER* srcHeader;
  double srcGamma;
  BYTE* srcBits;
  BYTE* srcFirst;
  INT32 srcBitOffset;
  RECT srcRect;
  INT32 srcWidth;
  INT32 srcHeight;
  INT32 srcStride;
  RGBQUAD* srcPalette;
  BYTE* quantizer;     // inverse colour map of a palette destination (types 23, 24), owned
  RECT srcInset;       // how far clipping moved each side of the source rectangle inward
  DWORD flags;
};
static_assert(sizeof(tQKDIBGENERICPARAMS) == 200 && offsetof(tQKDIBGENERICPARAMS, dstHeader) == 24 &&
              offsetof(tQKDIBGENERICPARAMS, dstRect) == 60 && offsetof(tQKDIBGENERICPARAMS, srcHeader) == 96 &&
              offsetof(tQKDIBGENERICPARAMS, quantizer) == 168 && offsetof(tQKDIBGENERICPARAMS, flags) == 192);

// The sub-pixel block: every rectangle in 1/16384 pixel.
struct tQKDIBSUBPIXELPARAMS {
  BITMAPINFOHEADER* dstHeader;
  double dstGamma;
  BYTE* dstTopRow;     // bits + (biHeight - 1) * stride
  INT32 dstRowStep;    // -stride: to the row below in the image
  RGBQUAD* dstPalette;
  RECT dstClip;        // dstRect intersected with the destination bitmap
  RECT dstRect;        // as given (or the whole bitmap)
  BITMAPINFOHEADER* srcHeader;
  double srcGamma;
  BYTE* srcTopRow;
  INT32 srcRowStep;
  RGBQUAD* srcPalette;
  RECT srcRect;        // the part of the source that lands inside dstClip
  RECT srcClip;        // the source rectangle intersected with the source bitmap
  INT32 xStep;         // source advance per destination pixel between the first and last columns
  INT32 yStep;
  INT32 xScale;        // source size per destination size, 16384 = 1:1
  INT32 yScale;
  BYTE* quantizer;
  DWORD flags;
};
static_assert(sizeof(tQKDIBSUBPIXELPARAMS) == 176 && offsetof(tQKDIBSUBPIXELPARAMS, dstClip) == 40 &&
              offsetof(tQKDIBSUBPIXELPARAMS, srcHeader) == 72 && offsetof(tQKDIBSUBPIXELPARAMS, srcRect) == 112 &&
              offsetof(tQKDIBSUBPIXELPARAMS, xStep) == 144 && offsetof(tQKDIBSUBPIXELPARAMS, quantizer) == 160);

// Fills the block for a destination and a source operand (headers; bits, null for the pixels after
// the header; rectangles, null for the whole bitmap; strides, 0 for the stride rule). The block is
// cleared first. 1 when it is ready; 0 when there is nothing to do (rectangles empty after
// clipping) or the operands are not supported (a type outside 16..33, a palette destination
// without colours, no memory for its inverse colour map).
QK_API INT32 DibPrepareGenericParam(tQKDIBGENERICPARAMS* params, BITMAPINFOHEADER* dstHeader, double dstGamma,
                                    void* dstBits, const RECT* dstRect, INT32 dstStride,
                                    BITMAPINFOHEADER* srcHeader, double srcGamma, const void* srcBits,
                                    const RECT* srcRect, INT32 srcStride, DWORD flags);
// Releases the block's inverse colour map and clears the pointer, so a second call does nothing.
QK_API void DibCleanupGenericParam(tQKDIBGENERICPARAMS* params);
// The same for rectangles in 1/16384 pixel; both clipped rectangles are at least one pixel wide
// and high when it returns 1.
QK_API INT32 DibPrepareSubpixelParam(tQKDIBSUBPIXELPARAMS* params, BITMAPINFOHEADER* dstHeader, double dstGamma,
                                     void* dstBits, const RECT* dstRect, INT32 dstStride,
                                     BITMAPINFOHEADER* srcHeader, double srcGamma, const void* srcBits,
                                     const RECT* srcRect, INT32 srcStride, DWORD flags);
QK_API void DibCleanupSubpixelParam(tQKDIBSUBPIXELPARAMS* params);

// Clips a source and a destination rectangle (null: the whole bitmap) against their bitmaps,
// keeping them in correspondence: a side cut from one takes the same share from the other. A
// rectangle that misses its bitmap empties both. srcInsetOut (optional) receives how far each side
// of the source moved inward. The output rectangles must not be null.
QK_API void QkDibPrepareRects(const BITMAPINFOHEADER* dstHeader, RECT* dstRectOut, const RECT* dstRectIn,
                              const BITMAPINFOHEADER* srcHeader, RECT* srcRectOut, const RECT* srcRectIn,
                              RECT* srcInsetOut);
