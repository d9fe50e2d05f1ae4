// Tonal measurements of a bitmap rectangle and the tone curve built from them: per-channel
// histograms, a summed colour histogram and a brightness histogram; minimum, maximum and mean per
// channel; a brightness tone table applied with the colour ratios kept; histogram equalization.
//
// Operands are (header, bits, rectangle, stride): bits null means the pixels after the header,
// a null rectangle the whole bitmap (otherwise it is clipped to it), stride 0 the stride rule.
// Rectangles run in the top-down frame, right and bottom exclusive.
//
// A channel of depth d has 2^d bins of unsigned 32-bit counts. Depths by type (red, green, blue;
// alpha): 25 5-5-5; 1, 26 5-6-5; none, 27 8-8-8; none, 28 and 29 8-8-8; 8, 30 and 33 10-10-10; 2,
// 31 16-16-16; 16. The summed and brightness histograms have 2^(red depth) bins.
#pragma once
#include "base/qkapi.h"

// Minimum, maximum and mean of each channel, a value i of a channel of depth d counting as
// i / (2^d - 1). A channel without counted pixels (or without bits) holds 0, 0, 0.
struct tQKDIBSTATS {
  float redMin, redMax, redMean;
  float greenMin, greenMax, greenMean;
  float blueMin, blueMax, blueMean;
  float alphaMin, alphaMax, alphaMean;
};
static_assert(sizeof(tQKDIBSTATS) == 48);

// Counts the channel values of every pixel of the rectangle into the arrays given (null arrays are
// not counted). red, green, blue, alpha and brightness are zeroed first (each with the bins of its
// channel; alpha with one bin for types without alpha, which is then not counted). summed[i] is
// red[i] + green[i] + blue[i] over the channel arrays given (for 5-6-5 green[2i] + green[2i + 1]).
// brightness[i] counts the pixels whose trunc((blue + green + red) / 3) is i, for types 28, 29 and
// 31 only (the others leave it zeroed). S_OK, also for an empty rectangle; E_POINTER for a null
// header; E_NOTIMPL for types outside 23..33 and for palette (23, 24) and float (32) bitmaps (the
// arrays are zeroed all the same, except for the float type, whose channels have no bins).
QK_API HRESULT QkDibHistogram(const BITMAPINFOHEADER* header, const void* bits, const RECT* rect, INT32 stride,
                              DWORD* red, DWORD* green, DWORD* blue, DWORD* alpha, DWORD* summed,
                              DWORD* brightness);

// The statistics of the rectangle from its channel histograms. S_OK; E_POINTER for a null header
// or record; QkDibHistogram's failure codes (the record is then left alone); E_OUTOFMEMORY.
QK_API HRESULT QkDibStats(const BITMAPINFOHEADER* header, const void* bits, const RECT* rect, INT32 stride,
                          tQKDIBSTATS* stats);

// Scales each pixel of a 16-bit RGBA bitmap (type 31) through a brightness tone table of 65536
// entries, keeping the ratios of its colour channels: with m = min(trunc((blue + green + red) / 3)
// + 1, 65535) and k = table[m], each colour channel becomes trunc(c x k / m). When the three
// together exceed 3 x 65535 they all become 65535; otherwise a channel over 65535 is cut to it and
// its excess shared out between the other two (red first, then green, then blue). Alpha is left
// alone. reserved is not read. S_OK, also for an empty rectangle; E_POINTER for a null header or
// table; E_NOTIMPL for every other type.
QK_API HRESULT QkDibLUT(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride, const WORD* table,
                        DWORD reserved);

// Histogram equalization: the tone table entry i is (count of pixels of brightness up to i) x
// 2^(red depth) / (n + 1), n the pixels of the clipped rectangle, applied with QkDibLUT. Only
// type 31 bitmaps are equalized; the others end with E_NOTIMPL. S_OK, also when the clipped
// rectangle is empty; E_POINTER for a null header; E_OUTOFMEMORY.
QK_API HRESULT QkDibEqualize(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride);
