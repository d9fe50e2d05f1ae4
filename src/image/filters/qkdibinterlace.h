// Operations on the two fields of interlaced frames (the even and the odd image rows): a copy
// that keeps one field and rebuilds the other from its neighbours (a line-interpolating
// deinterlace, converting the pixel format on the way), and the weaving of one field of a bitmap
// into another, by rows or, for bitmaps turned a quarter turn, by columns.
//
// Bitmap operands: header, bits (null: the pixels after the header), stride (0: the stride rule);
// image row 0 is the top of the picture, whichever way the rows are stored.
#pragma once
#include "base/qkapi.h"

// The flag of QkDibCopyInterlace for rectangles given in 1/16384 pixel (truncated to whole pixels).
constexpr DWORD QKDIBINTERLACE_SUBPIXELRECTS = 0x1000000;

// Copies the source rectangle (null: the whole bitmap) into the destination rectangle of the same
// size through the pixel exchange (any types 16..33; flags are the exchange's). Source image rows r
// with (r + 1) mod 2 == mode are copied (mode 0 keeps the odd rows, 1 the even ones, any other mode
// none); every other row becomes the mean of its neighbours above and below inside the rectangle,
// an edge row or a one-row rectangle taking its one neighbour (or itself) twice. Means are taken in
// the exchange's working pixels: (a + b) >> 1 for bytes and words, (a + b) * 0.5 for floats. The
// rectangles are clipped to their bitmaps, the source and destination keeping their correspondence;
// the rows are shared out over an OpenMP team. S_OK, also for an empty rectangle (nothing written);
// E_POINTER for a null header; E_NOTIMPL for a type outside 16..33 or rectangles of different sizes;
// the failure code of the palette destination's colour quantizer or of the exchange.
QK_API HRESULT QkDibCopyInterlace(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, INT32 dstStride,
                                  BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT* srcRect,
                                  INT32 srcStride, DWORD mode, DWORD flags);

// Copies one field's rows of the source into the same rows of the destination. Field 1 is the
// image rows 0, 2, 4, ..., field 0 the rows 1, 3, 5, ...; any other value the rows stored at memory
// positions 0, 2, 4, ... of a bottom-up bitmap (its last image row and every second one above).
// The two bitmaps must have equal widths, heights (with their sign) and bits per pixel (the types
// themselves may differ), else E_NOTIMPL. S_OK; E_POINTER for a null header.
QK_API HRESULT QkDibMergeFields(BITMAPINFOHEADER* dstHeader, void* dstBits, INT32 dstStride,
                                BITMAPINFOHEADER* srcHeader, const void* srcBits, INT32 srcStride, DWORD field);

// The same for the columns of bitmaps of 32 or 128 bits per pixel: field 1 starts at column 1 of
// an even width (column 0 of an odd one), field 0 the other way round, any other value at column 0;
// every second column from there is copied in every row. E_NOTIMPL for any other pixel size.
QK_API HRESULT QkDibMergeFieldsRotated(BITMAPINFOHEADER* dstHeader, void* dstBits, INT32 dstStride,
                                       BITMAPINFOHEADER* srcHeader, const void* srcBits, INT32 srcStride,
                                       DWORD field);
