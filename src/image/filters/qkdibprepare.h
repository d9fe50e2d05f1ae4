// The operand front end of the image filters: clipping a destination/source pair (or a single
// operand) to its valid pixels and turning it into a width, a height and first-pixel addresses; the
// record a plug-in runs its own pixel loop from; the bilinear fetch of one pixel at a sub-pixel
// position; and the unscaled copy and fill built on the front end.
//
// Raw operands are a bits pointer, a bounds rectangle (the valid pixels, required), a signed
// stride used as given and an optional rectangle (null: the bounds). Pixel (x, y) lies at
// bits + y * stride + x * bytesPerPixel. Rectangles are whole pixels, right and bottom exclusive;
// rectangles that do not overlap intersect to (0, 0, 0, 0).
#pragma once
#include "base/qkapi.h"

// One operand of a prepared plug-in pair (header operands: rows stored bottom-up).
struct tQKDIBPLUGINOPERAND {
  BITMAPINFOHEADER* header;
  BYTE* bits;         // as the caller passed it
  BYTE* first;        // first byte of the clipped rectangle; its other rows follow at +stride
  INT32 bitOffset;    // bit of the first pixel inside that byte (0 for the accepted types)
  const RECT* rect;   // the clipped rectangle, kept inside the record that holds this operand
  INT32 width;
  INT32 height;
  DWORD stride;       // bytes per row (the computed stride when the caller passed 0)
};
static_assert(sizeof(tQKDIBPLUGINOPERAND) == 56 && offsetof(tQKDIBPLUGINOPERAND, rect) == 32 &&
              offsetof(tQKDIBPLUGINOPERAND, stride) == 48);

struct tQKDIBPLUGINPARAMS {
  tQKDIBPLUGINOPERAND dst;
  tQKDIBPLUGINOPERAND src;
  RECT srcInset;      // how far clipping moved each edge of the source rectangle inwards
  DWORD option;       // the caller's, unchanged
  BYTE reserved[8];   // zero
  // Storage of the two clipped rectangles that dst.rect and src.rect point to.
  RECT dstClip;
  RECT srcClip;
};
static_assert(sizeof(tQKDIBPLUGINPARAMS) == 176 && offsetof(tQKDIBPLUGINPARAMS, srcInset) == 112 &&
              offsetof(tQKDIBPLUGINPARAMS, option) == 128 && offsetof(tQKDIBPLUGINPARAMS, reserved) == 132);

// Prepares a destination/source pair of equal-sized rectangles. All four outputs are required
// (E_POINTER) and are zeroed first; both bounds are required (E_POINTER); bytesPerPixel below 1 is
// E_INVALIDARG. The requested rectangles must have the same size (E_INVALIDARG), and after
// clipping the source must still cover the clipped destination pixel for pixel (E_INVALIDARG);
// an empty clip is S_OK with zero outputs.
QK_API HRESULT QkDibPrepareCopy(DWORD* width, DWORD* height, const BYTE** srcFirst, BYTE** dstFirst, void* dstBits,
                                const RECT* dstBounds, INT32 dstStride, const RECT* dstRect, const void* srcBits,
                                const RECT* srcBounds, INT32 srcStride, const RECT* srcRect, INT32 bytesPerPixel);
// QkDibPrepareCopy that also writes the source region (source coordinates) and, when dstClip is
// given, the destination region. Neither rectangle is written when there is nothing to do.
QK_API HRESULT QkDibPrepareTransform(RECT* srcRegion, DWORD* width, DWORD* height, const BYTE** srcFirst,
                                     BYTE** dstFirst, void* dstBits, const RECT* dstBounds, INT32 dstStride,
                                     const RECT* dstRect, const void* srcBits, const RECT* srcBounds,
                                     INT32 srcStride, const RECT* srcRect, INT32 bytesPerPixel, RECT* dstClip);
// The single-operand form: the rectangle (null: the bounds) clipped to the bounds.
QK_API HRESULT QkDibPrepareSet(DWORD* width, DWORD* height, BYTE** first, void* bits, const RECT* bounds,
                               INT32 stride, const RECT* rect, INT32 bytesPerPixel);

// Fills a plug-in record for two header operands of one pixel type: 28 or 29 (isFloat 0) or 32
// (isFloat 1). Rectangles null: the whole image; strides 0: the computed stride; the bits pointers
// are used as given. E_POINTER for a null record or header; E_INVALIDARG for types that differ or
// are not accepted, or clipped rectangles of different sizes. An empty clip is S_OK with empty 1.
// isFloat and empty may be null.
QK_API HRESULT DibPreparePluginParam(tQKDIBPLUGINPARAMS* params, BITMAPINFOHEADER* dstHeader, void* dstBits,
                                     const RECT* dstRect, INT32 dstStride, BITMAPINFOHEADER* srcHeader,
                                     void* srcBits, const RECT* srcRect, INT32 srcStride, DWORD option,
                                     DWORD* isFloat, DWORD* empty);

// Bilinear fetch at (x, y) in 1/16384 pixel from an image of width x height pixels whose row 0 is
// at bits. 1 when a pixel was fetched; 0, with an all-zero pixel, when the position lies outside.
QK_API int QkGetSubPixel32Safe(BYTE* pixel, const BYTE* bits, INT32 width, INT32 height, INT32 stride, INT32 x,
                               INT32 y);
QK_API int QkGetSubPixel128Safe(float* pixel, const BYTE* bits, INT32 width, INT32 height, INT32 stride, INT32 x,
                                INT32 y);
// The 2x2 blend at topLeft (the pixel to the right and the row below must exist); fractions in
// 1/16384 (0..16383).
QK_API void QkGetSubPixel32Fast(BYTE* pixel, const BYTE* topLeft, INT32 stride, INT32 fx, INT32 fy);
QK_API void QkGetSubPixel128Fast(float* pixel, const BYTE* topLeft, INT32 stride, INT32 fx, INT32 fy);

// Copies a rectangle byte for byte (prepared as QkDibPrepareCopy; the regions must not overlap).
QK_API HRESULT QkDibCopyUnscaled(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                 const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                 INT32 bytesPerPixel);
// Fills a rectangle with one colour (components nominally 0..1): 4 bytes per pixel stores bytes
// v * 255 clamped and truncated, 16 stores the components as floats unchanged; other pixel sizes
// are E_NOTIMPL.
QK_API HRESULT QkDibSetUnscaled(void* bits, const RECT* bounds, INT32 stride, const RECT* rect,
                                INT32 bytesPerPixel, double red, double green, double blue, double alpha);

// Not provided: E_NOTIMPL.
QK_API HRESULT QkDibChannelLine();
QK_API HRESULT QkDibLine();
