// Transfer functions applied to bitmaps: 8-bit BGRA decoded into linear float RGBA, float pixels
// re-encoded in place, and the older 8-bit and 16-bit gamma correction of any integer pixel type
// through a pair of lookup tables. Kinds are those of qk::kTransferFunctions (qkdiblut.h); the
// exponent handed to them is 1 / gamma, or 1 for a gamma of 0.
//
// Bitmap operands: header, bits (null: the pixels after the header), rectangle (null: the whole
// bitmap; clipped to it) and stride (0: the stride rule).
#pragma once
#include "base/qkapi.h"
#include "image/core/bitmap/qkgamma.h"

// Every channel of the source (types 28, 29), alpha included, through a 256-entry table of the
// kind's decoding function at i x (1 / 255), into the four floats of the destination (type 32).
// S_OK, also when there is nothing to do (a type outside 16..33, an empty rectangle); E_INVALIDARG
// for other pixel types, clipped rectangles of different sizes or a kind outside 0..5 (nothing
// is written).
QK_API HRESULT QkDibLinearize_QKRGBAFLOAT_From_RGBA(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect,
                                                    INT32 dstStride, BITMAPINFOHEADER* srcHeader,
                                                    const void* srcBits, const RECT* srcRect, INT32 srcStride,
                                                    INT32 kind, double gamma);

// Every float of a type-32 bitmap, alpha included, through the kind's encoding function, in
// place: exactly (in double precision) with useTable 0, else through a 256-entry table indexed by
// trunc(value x 255) kept in 0..255 (NaN: 0). S_OK, also for a bitmap of another type or nothing
// to do (nothing changes); E_INVALIDARG for a kind outside 0..5.
QK_API HRESULT QkDibApplyTransferFunc_QKRGBAFLOAT(BITMAPINFOHEADER* header, void* bits, const RECT* rect,
                                                  INT32 stride, INT32 kind, double gamma, DWORD useTable);

// Fills the 256-entry byte table and the 65,536-entry word table with the power law of exponent
// gamma x 0.45 (a gamma of 1 / 0.45 gives the identity): trunc(pow(i / max, e) x max), kept in
// 0..max. 1; 0 when either table is null (nothing written).
QK_API int QkBuildGammaTables(BYTE* byteTable, WORD* wordTable, double gamma);

// Blue, green and red of every pixel of the rectangle (any type 16..33) through the byte table
// when the pixel exchange works on 8-bit channels, through the word table when it works on 16-bit
// ones; float colours are taken as 16-bit levels (clamped to 0..1, rounded) into the word table
// and come back as level / 65535. Alpha keeps its value. flags are the
// exchange's. S_OK; S_FALSE when there is nothing to do (a type outside 16..33, an empty
// rectangle); E_INVALIDARG for a null table.
QK_API HRESULT QkDibGammaCorrect(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride,
                                 const BYTE* byteTable, const WORD* wordTable, DWORD flags);
