// Caller-supplied mappings of the pixels of raw operands (see qkdibprepare.h): one lookup table
// for the channels, a table per channel, or a function called for every pixel pair.
//
// Pixels have four channels in memory order blue, green, red, alpha: 8-bit (pixel size 4) or
// 32-bit float. The lookup operations take every pixel size other than 4 for float pixels 16
// bytes apart. A byte table has 256 entries, a word table 65536 16-bit entries. 8-bit pixels
// always use byte tables; float pixels a byte table when the byte-table flag is non-zero, else a
// word table:
//   byte table: v := table[trunc(v x 255)] x 0.003921569f
//   word table: v := table[trunc(v x 65535)] x 1.5259022e-5f
// Float values are expected in 0..1; an index below the table's first entry (NaN included) reads
// the first entry, one past its last reads the last.
#pragma once
#include "base/qkapi.h"

// Called with the destination pixel's and the source pixel's address (4 bytes or 4 floats) and
// the caller's context; the result is not used. It may write the destination pixel.
typedef HRESULT (*QkDibCustomBlendFn)(void* dstPixel, void* srcPixel, void* context);

// Maps blue, green and red, and alpha when includeAlpha is non-zero, through one table. With
// limitToAlpha non-zero alpha is mapped first and each colour channel then becomes the smaller of
// its mapped value and the alpha, which keeps premultiplied pixels valid. E_POINTER for null
// bounds or a null table; S_OK for an empty clip.
QK_API HRESULT QkDibSingleLUT(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, DWORD pixelSize,
                              const void* table, DWORD byteTable, DWORD includeAlpha, INT32 limitToAlpha);

// Maps each channel through a table of its own; a null table leaves its channel unchanged.
// E_POINTER for null bounds; S_OK for an empty clip.
QK_API HRESULT QkDibPerChannelLUT(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, DWORD pixelSize,
                                  const void* redTable, const void* greenTable, const void* blueTable,
                                  const void* alphaTable, INT32 byteTable);

// Calls fn once for every pixel pair of a destination/source pair prepared as QkDibPrepareCopy,
// rows first to last, each left to right. Pixel sizes other than 4 and 16 make no calls. Writes
// nothing itself; destination and source may be the same bitmap. E_POINTER for a null function
// (before anything else); otherwise QkDibPrepareCopy's result.
QK_API HRESULT QkDibCustomBlend(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                DWORD pixelSize, QkDibCustomBlendFn fn, void* context);
