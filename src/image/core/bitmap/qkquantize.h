// The palette quantizer: a palette for the colours of an image, and the inverse colour map that
// turns any colour into the index of its nearest palette entry. Both work on 5 bits per channel,
// cell (R >> 3) * 1024 + (G >> 3) * 32 + (B >> 3) of a 32 x 32 x 32 cube.
#pragma once
#include "base/qkapi.h"

// Chooses up to dst->biClrUsed colours covering the colours of the source rectangle (null: the
// whole image; bits null: the packed pixels; stride 0: the stride rule) and writes them to the
// destination's colour table from its first entry; entries beyond keep their values, the header
// and pixels are untouched. The flags go to the pixel exchange that reads the source. S_OK (also
// for an empty area); E_NOTIMPL for a source type outside 16..33 or a destination other than type
// 23 or 24; E_INVALIDARG for null headers or a destination biClrUsed of 0 or above 256;
// E_OUTOFMEMORY.
QK_API HRESULT QkDibQuantizePalette(BITMAPINFOHEADER* dst, const BITMAPINFOHEADER* src, const void* srcBits,
                                    const RECT* srcRect, LONG srcStride, DWORD flags);

// The inverse colour map of the biClrUsed colour entries after the header: a locked movable block
// of 32768 palette indices (free it with GlobalHandle, GlobalUnlock, GlobalFree), each cell mapped
// to an entry at the least city-block distance on the 5-bit grid (ties to the entry whose region
// reaches the cell first in index order; an entry sharing its cell with an earlier one gets none).
// S_OK; E_INVALIDARG for null arguments or a biClrUsed of 0 or above 256 (*map null);
// E_OUTOFMEMORY (*map null).
QK_API HRESULT QkDibCreateColorQuantizer(BYTE** map, const BITMAPINFOHEADER* palette);
