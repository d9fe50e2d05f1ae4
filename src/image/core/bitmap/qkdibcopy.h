// Copying pixels between bitmaps of any two types 16..33, with clipping, scaling, gamma, palette
// quantizing and softened edges, and filling a rectangle with one colour.
#pragma once
#include "base/qkapi.h"
#include "base/qkresult.h"
#include "image/core/bitmap/qkdibparams.h"

// Flags of QkDibCopy beyond the pixel exchange's own (presets 0xF, 0x10, 0x20, 0x40): a preset of
// 3 or more chooses the high-quality paths (scalers for like types, the sub-pixel path, end-aligned
// steps and dithering).
enum : DWORD {
  QKDIBCOPY_SOFT_TOP = 0x1000,
  QKDIBCOPY_SOFT_BOTTOM = 0x2000,
  QKDIBCOPY_SOFT_LEFT = 0x4000,
  QKDIBCOPY_SOFT_RIGHT = 0x8000,
  QKDIBCOPY_SOFT_MASK = 0xF000,
  QKDIBCOPY_SOFT_WIDTH_MASK = 0xFF0000,  // softening width in destination pixels, bits 16..23
  QKDIBCOPY_SUBPIXEL = 0x1000000,        // rectangles in 1/16384 pixel
  QKDIBCOPY_REDUCE = 0x2000000,          // the scalers' reduction switch
  QKDIBCOPY_BICUBIC = 0x4000000,         // bicubic scalers instead of bilinear
  QKDIBCOPY_LAST = 0x8000000,            // the scalers' last argument; no coverage blending of partial edge pixels
};


// Copies the source rectangle into the destination rectangle (null: the whole bitmap; bits null:
// the packed pixels; stride 0: the stride rule). S_OK, or QK_E_UNSUPPORTEDMEDIATYPE when the
// whole-pixel conversion finds nothing to do or unsupported operands (nothing is written then).
QK_API HRESULT QkDibCopy(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, INT32 dstStride,
                         BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT* srcRect, INT32 srcStride,
                         DWORD flags, double dstGamma, double srcGamma);
// Fills the rectangle (null: the whole bitmap; with QKDIBCOPY_SUBPIXEL in 1/16384 pixel, truncated
// to whole pixels) with one colour of channels 0..1, converted by truncation (no range check: the
// low bits of the scaled value are kept). S_OK (also for an empty rectangle); E_NOTIMPL for a
// type outside 16..33; the quantizer's error for a palette bitmap.
QK_API HRESULT QkDibSet(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride, float red, float green,
                        float blue, float alpha, DWORD flags);

// The engines behind QkDibCopy, on prepared blocks. Each returns S_OK.
// The whole-pixel conversion: fast row bodies for the common pairs, the pixel exchange otherwise.
QK_API HRESULT QkDibCopy_ConvertFormat(tQKDIBGENERICPARAMS* params);
// The same walk fading the requested edges into the destination over the width of the flags.
QK_API HRESULT QkDibCopy_ConvertFeathered(tQKDIBGENERICPARAMS* params);
// A sub-pixel placement: border pixels blended with the destination by their covered area.
QK_API HRESULT QkDibCopy_ConvertSubpixel(tQKDIBSUBPIXELPARAMS* params);

struct tQKDIBXCHGPARAMS;
// Moves record's aPixel[0] toward under's aPixel[0] so that the result is under's pixel plus
// coverage / 16384 of the difference (wide: the 16-bit kind, else the 8-bit kind); noBlend leaves
// it as it is.
QK_API void QkDibCopy_BlendCoverage(tQKDIBXCHGPARAMS* record, const tQKDIBXCHGPARAMS* under, INT32 coverage,
                                    INT32 wide, INT32 noBlend);

// The scalers of the compositing subsystem that QkDibCopy hands like-type scaling to (BGRA 8-bit
// types 28/29 with each other, float RGBA 32 with itself): (destination top row, destination
// width and height, bytes to the row below, destination rectangle, the same four for the source,
// bytes per pixel, reduce 0/1, last 0/1). The whole-pixel forms take whole-pixel rectangles, the
// sub-pixel forms rectangles in 1/16384 pixel.
typedef HRESULT (*QKDIBSCALEPROC)(void* dstTopRow, const INT32* dstSize, INT32 dstRowStep, const RECT* dstRect,
                                  const void* srcTopRow, const INT32* srcSize, INT32 srcRowStep, const RECT* srcRect,
                                  INT32 bytesPerPixel, INT32 reduce, INT32 last);
namespace qk {
struct DibScalers {
  QKDIBSCALEPROC bilinear, bilinearSubPixel, bicubic, bicubicSubPixel;
};
// Registered by the library's start-up once the compositing subsystem is there (null: none).
// Without scalers a like-type scaled copy takes the conversion engine's paths (bilinear through
// the pixel exchange with a preset of 3 or more) and a sub-pixel one the sub-pixel conversion.
void RegisterDibScalers(const DibScalers* scalers);
}  // namespace qk
