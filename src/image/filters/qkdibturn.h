// Lossless quarter and half turns of bitmaps, and a black-and-white error-diffusion dither.
//
// Rotation operands: a header, a bits pointer (used as given, required) and a stride in bytes
// (0: ((biBitCount x biWidth + 31) / 32) x 4). Coordinates are memory coordinates: x counts pixels
// from the start of a row, y rows in memory order. Pixels of 2, 3, 4 or 16 bytes are moved as
// opaque groups of bytes. Header mismatches are E_INVALIDARG and other pixel sizes E_NOTIMPL,
// before anything is written; a null header or bits pointer is E_POINTER.
#pragma once
#include "base/qkapi.h"

// Turns a w x h source into the h x w destination. clockwise 0 moves source pixel (x, y) to
// destination (h - 1 - y, x); any other value moves it to (y, w - 1 - x). With both bits pointers
// 16-byte aligned, strides that are multiples of 16 and SSE2, 4-byte pixels go through 4 x 4
// block transposes shared out over an OpenMP team; the results are the same either way.
QK_API HRESULT QkDibRotate90(BITMAPINFOHEADER* dstHeader, void* dstBits, INT32 dstStride,
                             const BITMAPINFOHEADER* srcHeader, const void* srcBits, INT32 srcStride,
                             DWORD clockwise);
// Source pixel (x, y) to destination (w - 1 - x, h - 1 - y); both images the same size.
QK_API HRESULT QkDibRotate180(BITMAPINFOHEADER* dstHeader, void* dstBits, INT32 dstStride,
                              const BITMAPINFOHEADER* srcHeader, const void* srcBits, INT32 srcStride);
// The half turn within one bitmap: rows y and h - 1 - y exchanged, each reversed; the middle row
// of an odd height reversed in place.
QK_API HRESULT QkDibRotate180InPlace(BITMAPINFOHEADER* header, void* bits, INT32 stride);

// Floyd-Steinberg style dither of the grey value (blue + green + red) / 3 of 4-byte source pixels
// into destination pixels 0xFFFFFFFF (grey with diffused error >= 127) or 0. Raw operands,
// prepared as QkDibPrepareCopy (whose failure codes it returns). The first and last column of the
// region and its last row are not written. Other pixel sizes write nothing (S_OK); E_OUTOFMEMORY
// when the two error rows cannot be allocated.
QK_API HRESULT QkDibBiLevelDither(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                  const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                  INT32 bytesPerPixel);
