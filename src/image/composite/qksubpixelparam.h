// Sub-pixel geometry of the compositing and scaling kernels for operands given as raw memory.
#pragma once
#include "base/qkapi.h"
#include "image/core/bitmap/qkdibparams.h"

// Fills the sub-pixel record for a destination and a source given as bits (stored, never read),
// size in whole pixels, signed stride (stored as given; pixel (x, y) lies at bits + y * stride +
// x * bytes per pixel) and rectangle in 1/16384 pixel (null: the whole image). The record is
// cleared first; the header, gamma, colour-table, quantizer and flags fields stay zero, the bits
// go to dstTopRow and srcTopRow and the strides to dstRowStep and srcRowStep as given.
//
// dstClip: the destination rectangle clipped to the destination; dstRect: the rectangle as
// requested; srcClip: the source rectangle clipped to the source; srcRect: the part of srcClip
// that lands on dstClip. xScale/yScale: source extent per destination pixel (16384 = 1:1), the
// clipped source stretched over the whole requested destination; xStep/yStep: the step that puts
// the first and last destination columns (rows) of dstClip on the first and last source columns
// (rows) of srcRect, 0 when dstClip is under two pixels.
//
// 1 when there is something to draw; 0 when not: a clipped source under one pixel, a requested or
// clipped destination under 1/16 pixel, no overlap, a null record or size, a size of 131072
// pixels or more (whose sub-pixel extent does not fit 32 bits), or a magnification so large that
// a scale truncates to 0. After 0 the record must not be used.
QK_API INT32 QkPrepareSubpixelParam(tQKDIBSUBPIXELPARAMS* params, void* dstBits, const SIZE* dstSize,
                                    INT32 dstStride, const RECT* dstRect, const void* srcBits, const SIZE* srcSize,
                                    INT32 srcStride, const RECT* srcRect);
