// Softening the line-to-line flicker of interlaced frames: a 3 x 3 binomial blend into a
// destination and an in-place vertical (1, 2, 1) / 4 filter. Pixels are four channels of 8 bits
// (bytes per pixel 4) or of 32-bit floats (16), channels treated alike in memory order; other pixel
// sizes are E_NOTIMPL. Above and below mean the rows at -stride and +stride.
#pragma once
#include "base/qkapi.h"

// Every pixel of the region becomes the 3 x 3 blend (weights 4 centre, 2 direct, 1 diagonal, over
// 16) of its source neighbourhood, neighbours clamped to the region's edges. 8-bit: the integer
// sum shifted right by 4; float: weights 0.25, 0.125, 0.0625, unclamped. Raw operands prepared as
// QkDibPrepareCopy, whose failure codes it returns; an empty region is S_OK. The regions must not
// overlap.
QK_API HRESULT QkDibFieldBlend(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                               const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                               INT32 bytesPerPixel);

// Filters the rectangle (null: the whole image; clipped to width x height) in place with
// (above + 2 x row + below) / 4, the region's first and last rows being their own neighbours
// above and below; every row is filtered from unfiltered pixels. 8-bit: shifted right by 2; float:
// times 0.25. reserved is not read. S_OK, also for an empty clip (nothing changes); E_POINTER for
// null bits with pixels to filter; E_OUTOFMEMORY, with the image untouched, when a row buffer
// (rows of 4096 bytes or more) cannot be allocated.
QK_API HRESULT QkDibInterlaceFilter(void* bits, DWORD width, DWORD height, INT32 stride, const RECT* rect,
                                    UINT64 reserved, INT32 bytesPerPixel);
